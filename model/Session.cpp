/*
 * Runs a language model graph step by step through the TensorFlow C API, carrying each layer's
 * memory from one call to the next. The constructor checks the settings, allocates the memory,
 * imports the graph, resolves its operations and then opens the session, in that order. Each
 * predict feeds ids plus memory, checks all outputs, and then replaces the memory with what the
 * graph returned. The first computed step after a reset is cached, so that a sequence with the
 * same opening can skip that run.
 */
#include "model/Session.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "model/tf_utils.h"
#include "text/pch.h"

namespace {

// gpu_options { allow_growth: true } and allow_soft_placement: true, as a
// serialised ConfigProto.
const unsigned char kSessionConfig[6] = {0x32, 0x02, 0x20, 0x01, 0x38, 0x01};

struct StatusDeleter {
  void operator()(TF_Status* s) const { TF_DeleteStatus(s); }
};
using StatusPtr = std::unique_ptr<TF_Status, StatusDeleter>;

// The tensors of one run; deleted however the run ends.
class TensorList {
 public:
  // Output lists start with n null slots for TensorFlow to fill, while input lists start empty and
  // grow by push. Slots still null after a failed run do no harm, because DeleteTensors skips
  // them.
  explicit TensorList(size_t n = 0) : tensors_(n, nullptr) {}
  ~TensorList() { tf_utils::DeleteTensors(tensors_); }
  // The list owns its tensors, so a copy would delete them a second time.
  TensorList(const TensorList&) = delete;
  TensorList& operator=(const TensorList&) = delete;
  void push(TF_Tensor* t) { tensors_.push_back(t); }
  TF_Tensor** data() { return tensors_.data(); }
  TF_Tensor* operator[](size_t i) const { return tensors_[i]; }
  int size() const { return static_cast<int>(tensors_.size()); }
  bool anyNull() const { return std::find(tensors_.begin(), tensors_.end(), nullptr) != tensors_.end(); }

 private:
  std::vector<TF_Tensor*> tensors_;
};

// The reason goes to the log, while the caller gets a fixed text that is the same for each failed
// run.
[[noreturn]] void failRun(const std::string& why) {
  *mylogStream << "Error run session " << why << std::endl;
  throw std::runtime_error("Error run session");
}

// A fetched memory or distribution must be a float tensor of exactly the
// expected number of values before anything is copied out of it.
bool isFloatOfSize(TF_Tensor* t, size_t values) {
  return t != nullptr && TF_TensorType(t) == TF_FLOAT && TF_TensorByteSize(t) == values * sizeof(float) &&
         (values == 0 || TF_TensorData(t) != nullptr);
}

}  // namespace

TF_Operation* Safe_TF_GraphOperationByName(TF_Graph* graph, const char* name) {
  if (graph == nullptr || name == nullptr) return nullptr;
  return TF_GraphOperationByName(graph, name);
}

bool isDistilled(TF_Graph* graph) {
  return Safe_TF_GraphOperationByName(graph, "student/Placeholder") != nullptr;
}

Session::Session(const char* graphBytes, Config* cfg, long graphSize, std::string outputName_)
    : graph(nullptr, tf_utils::DeleteGraph), outputName(std::move(outputName_)), config(cfg) {
  // Takes ownership before the first check, so that every throw below frees the array. The
  // settings are already held by the config member.
  std::unique_ptr<const char[]> bytes(graphBytes);
  if (!config) throw std::invalid_argument("Model session has no settings");
  if (config->n_layer <= 0 || config->d_model <= 0 || config->mem_len <= 0) {
    throw std::invalid_argument("Model settings need positive n_layer, d_model and mem_len (got " +
                                std::to_string(config->n_layer) + ", " +
                                std::to_string(config->d_model) + ", " +
                                std::to_string(config->mem_len) + ")");
  }
  // Each factor is below 2^31, so the product of three fits in 93 bits; check
  // it step by step.
  const int64_t perLayer = int64_t(config->mem_len) * int64_t(config->d_model);
  // perLayer is below 2^62. The second product is computed only when perLayer is at most 2^28, so
  // it stays below 2^59 and cannot overflow int64_t.
  if (perLayer > kMaxMemoryValues || perLayer * config->n_layer > kMaxMemoryValues) {
    throw std::invalid_argument("Model settings ask for a memory of " + std::to_string(config->n_layer) + " x " +
                                std::to_string(config->mem_len) + " x " + std::to_string(config->d_model) +
                                " floats, more than the " + std::to_string(kMaxMemoryValues) + " a session holds");
  }
  memoryDims = {config->mem_len, 1, config->d_model};
  memory_init();

  // From release() on, the bytes belong to the import, whose buffer frees them whether or not it
  // succeeds.
  graph.reset(tf_utils::LoadGraphFromStr(bytes.release(), graphSize));
  if (!graph) throw std::runtime_error("Can't load graph");
  stepped = false;
  // Comes before the session is created, so a throw for a missing operation leaves no session
  // behind to close.
  lookUpOperations();

  StatusPtr status(TF_NewStatus());
  TF_SessionOptions* options = TF_NewSessionOptions();
  TF_SetConfig(options, kSessionConfig, sizeof kSessionConfig, status.get());
  if (TF_GetCode(status.get()) == TF_OK) tfSession = TF_NewSession(graph.get(), options, status.get());
  TF_DeleteSessionOptions(options);
  if (TF_GetCode(status.get()) != TF_OK || tfSession == nullptr) {
    *mylogStream << TF_Message(status.get()) << std::endl;
    // The destructor does not run when a constructor throws, so a session that exists despite the
    // error has to be deleted here.
    if (tfSession != nullptr) {
      TF_DeleteSession(tfSession, status.get());
      tfSession = nullptr;
    }
    throw std::runtime_error("Create TensorFlow session failed");
  }
}

// Builds the operation names for the graph's variant and resolves them in feeding order, which
// predict relies on when it pushes tensors: ids, second input if there is one, then the memories.
// With n = 2 a plain graph takes Placeholder, _1 and _2; a second input occupies _1 and moves the
// memories to _2 and _3; a distilled graph takes Placeholder, student/Placeholder and
// student/Placeholder_1.
void Session::lookUpOperations() {
  const int n = config->n_layer;
  const bool distilled = isDistilled(graph.get());
  std::vector<std::string> inNames{"Placeholder"};
  if (config->fileNameInput) {
    if (distilled) throw std::invalid_argument("A distilled model graph takes no second input");
    for (int k = 1; k <= n + 1; ++k) inNames.push_back("Placeholder_" + std::to_string(k));
  } else if (distilled) {
    inNames.push_back("student/Placeholder");
    for (int k = 1; k < n; ++k) inNames.push_back("student/Placeholder_" + std::to_string(k));
  } else {
    for (int k = 1; k <= n; ++k) inNames.push_back("Placeholder_" + std::to_string(k));
  }
  const std::string prefix = distilled ? "student/" : "";
  // The distribution sits at index 0, so the new memory of layer k is at index k + 1. The first
  // memory name has no number, which is why the loop adds just n - 1 more.
  std::vector<std::string> outNames{prefix + outputName, prefix + "transformer/StopGradient"};
  for (int k = 1; k < n; ++k) outNames.push_back(prefix + "transformer/StopGradient_" + std::to_string(k));

  // Every name is checked here so that a graph missing one is never run.
  auto resolve = [this](const std::vector<std::string>& names, std::vector<TF_Output>& into) {
    into.clear();
    for (const std::string& name : names) {
      TF_Operation* op = Safe_TF_GraphOperationByName(graph.get(), name.c_str());
      if (op == nullptr) throw std::runtime_error("Model graph has no operation \"" + name + "\"");
      into.push_back(TF_Output{op, 0});
    }
  };
  resolve(inNames, inputs);
  resolve(outNames, outputs);
}

// The body runs before the members are destroyed, so the session is closed while its graph still
// exists. A failed close is logged, and the deletion goes ahead regardless.
Session::~Session() {
  if (tfSession != nullptr) {
    StatusPtr status(TF_NewStatus());
    TF_CloseSession(tfSession, status.get());
    if (TF_GetCode(status.get()) != TF_OK) {
      *mylogStream << "Error close session" << std::endl;
      *mylogStream << TF_Message(status.get()) << std::endl;
    }
    TF_DeleteSession(tfSession, status.get());
  }
}

void Session::memory_init() {
  // Despite its name this counts floats in one layer: 128 x 256 = 32768 with the default settings.
  const size_t rows = static_cast<size_t>(config->mem_len) * static_cast<size_t>(config->d_model);
  memories.assign(config->n_layer, std::vector<float>(rows, 0.0f));
  memorySnapshot.assign(config->n_layer, std::vector<float>(rows, 0.0f));
  stepped = false;
}

void Session::reset() {
  stepped = false;
  for (std::vector<float>& m : memories) std::fill(m.begin(), m.end(), 0.0f);
  history.clear();
}

// Short input is padded on the left: {7, 8, 9} becomes 17 zeros followed by 7, 8, 9. With 25 ids
// the last five are dropped.
std::vector<int32_t> Session::fitExtra(const std::vector<int>& extra) {
  std::vector<int32_t> fitted(kExtraIds, 0);
  if (extra.size() > kExtraIds) {
    std::copy(extra.begin(), extra.begin() + kExtraIds, fitted.begin());
  } else {
    std::copy(extra.begin(), extra.end(), fitted.begin() + (kExtraIds - extra.size()));
  }
  return fitted;
}

void Session::foldCopySlots(std::vector<float>& result) const {
  const size_t h = result.size();
  const size_t fed = history.size();
  const size_t vocab = config->vocabSize;
  // With a vocabulary of 5 and a result of 8 values, slots 5, 6 and 7 pair with the last three fed
  // ids. If fewer ids were fed, the loop starts later and leaves the leading slots unused. If more
  // ids were fed than the result has values, folding is skipped, which also keeps h - fed from
  // wrapping around.
  if (fed <= h) {
    // The last slot pairs with the last fed id, the one before with the id
    // before it, and so on.
    for (size_t j = std::max(vocab, h - fed); j < h; ++j) {
      const int32_t id = history[fed - (h - j)];
      // Keeps the larger value instead of adding: if id 2 was fed twice, it ends with the maximum
      // of its own value and both slots. Ids outside the result are passed over.
      if (id >= 0 && static_cast<size_t>(id) < h) result[id] = std::max(result[id], result[j]);
    }
  }
  // Cuts the copy slots off, or pads with zeros if the graph returned fewer values than the
  // vocabulary has.
  result.resize(vocab, 0.0f);
}

std::shared_ptr<std::vector<float>> Session::predict(const std::vector<int>& ids,
                                                     const std::vector<int>& extra) {
  if (ids.empty()) throw std::invalid_argument("Model session was given no ids");
  // Appended before the run because foldCopySlots pairs slots with the ids of this very call. A
  // replayed call needs them too, since later calls fold against the full history.
  history.insert(history.end(), ids.begin(), ids.end());
  if (config->fileNameInput && extra.empty()) {
    throw std::invalid_argument("Model needs the file-name ids of its second input");
  }
  const std::vector<int32_t> idValues(ids.begin(), ids.end());
  const std::vector<int32_t> second = config->fileNameInput ? fitExtra(extra) : std::vector<int32_t>();

  // Replays the cached step if nothing has been fed since the reset and both inputs match.
  // Restoring the snapshot puts the memory where the run would have left it, so the next call
  // continues normally. A cached result whose first value is not above zero is computed again.
  if (!stepped && !firstResult.empty() && firstResult[0] > 0 && idValues == firstIds &&
      second == firstExtra) {
    memories = memorySnapshot;
    stepped = true;
    return std::make_shared<std::vector<float>>(firstResult);
  }

  TensorList in;
  const int64_t idDims[2] = {1, static_cast<int64_t>(idValues.size())};
  in.push(tf_utils::CreateTensor(TF_INT32, idDims, 2, idValues.data(), idValues.size() * sizeof(int32_t)));
  if (config->fileNameInput) {
    const int64_t extraDims[2] = {1, static_cast<int64_t>(kExtraIds)};
    in.push(tf_utils::CreateTensor(TF_INT32, extraDims, 2, second.data(), second.size() * sizeof(int32_t)));
  }
  // The memory goes in from the session's own buffers, without a copy: a
  // run only reads what it is fed, and the buffers outlive it.
  for (std::vector<float>& m : memories) {
    // The empty deallocator leaves the storage with the vector when the tensor is deleted.
    in.push(TF_NewTensor(TF_FLOAT, memoryDims.data(), static_cast<int>(memoryDims.size()), m.data(),
                         m.size() * sizeof(float), [](void*, size_t, void*) {}, nullptr));
  }
  if (in.anyNull()) failRun("cannot allocate the input tensors");

  TensorList out(outputs.size());
  StatusPtr status(TF_NewStatus());
  TF_SessionRun(tfSession, nullptr, inputs.data(), in.data(), in.size(), outputs.data(), out.data(),
                out.size(), nullptr, 0, nullptr, status.get());
  if (TF_GetCode(status.get()) != TF_OK) failRun(TF_Message(status.get()));

  // Check every output before anything is copied, so that a bad run leaves the
  // memory as it was.
  TF_Tensor* dist = out[0];
  // Requiring at least one position keeps positions - 1 below from wrapping around.
  if (dist == nullptr || TF_TensorType(dist) != TF_FLOAT || TF_NumDims(dist) != 3 ||
      TF_Dim(dist, 0) < 1 || TF_Dim(dist, 1) != 1 || TF_Dim(dist, 2) < 0) {
    failRun("the distribution \"" + outputName + "\" is not a float tensor [positions, 1, V]");
  }
  const size_t positions = static_cast<size_t>(TF_Dim(dist, 0));
  const size_t width = static_cast<size_t>(TF_Dim(dist, 2));
  if (!isFloatOfSize(dist, positions * width)) failRun("the distribution's size does not match its shape");
  const size_t memoryValues = memories.empty() ? 0 : memories[0].size();
  for (size_t k = 1; k < outputs.size(); ++k) {
    if (!isFloatOfSize(out[k], memoryValues)) {
      failRun("memory output " + std::to_string(k) + " does not hold " + std::to_string(memoryValues) +
              " floats");
    }
  }

  // Only the last position matters: for shape [3, 1, 100] the copy starts at value 200.
  const float* last = static_cast<const float*>(TF_TensorData(dist)) + (positions - 1) * width;
  std::vector<float> result(last, last + width);
  for (size_t k = 0; k < memories.size(); ++k) {
    // A graph may hand the fed memory back as it is: the two may overlap.
    std::memmove(memories[k].data(), TF_TensorData(out[k + 1]), memoryValues * sizeof(float));
  }
  // Done before the result is cached, so a replay returns the folded values as well.
  if (config->modelType == copynet_single_bpe_token) foldCopySlots(result);

  // Holds one entry: a first step that missed the cache overwrites the previous one. The snapshot
  // is taken after the new memory was copied in, as a replay needs the state after the step.
  if (!stepped) {
    firstIds = idValues;
    firstExtra = second;
    firstResult = result;
    memorySnapshot = memories;
  }
  stepped = true;
  return std::make_shared<std::vector<float>>(std::move(result));
}
