#pragma once
// A Session runs one language model, a frozen Transformer-XL style graph,
// one call at a time over a sequence of token ids, and keeps the network's
// recurrent memory between calls.
//
// Graph interface (n = n_layer; "P" + k means the prefix followed by k):
//   plain:        inputs  "Placeholder" (ids [1, L] int32), "Placeholder_1" ..
//                         "Placeholder_n" (memories [mem_len, 1, d_model])
//                 outputs outputName ([P, 1, V] float), "transformer/StopGradient",
//                         "transformer/StopGradient_1" .. "_(n-1)" (new memories)
//   second input: inputs  "Placeholder", "Placeholder_1" (20 extra ids [1, 20]),
//                         "Placeholder_2" .. "Placeholder_(n+1)"; outputs as plain
//   distilled:    inputs  "Placeholder", "student/Placeholder",
//                         "student/Placeholder_1" .. "_(n-1)"
//                 outputs "student/" + outputName, "student/transformer/StopGradient",
//                         "student/transformer/StopGradient_1" .. "_(n-1)"
// A graph is distilled when it has an operation "student/Placeholder".
//
// Thread safety: a Session is used by one thread at a time; no lock is taken.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/Config.h"
#include "tensorflow/c/c_api.h"

class Session {
 public:
  // Number of ids of the second input.
  static constexpr size_t kExtraIds = 20;
  // The most memory values the settings may ask for, over all layers (1 GiB
  // of floats; a large Transformer-XL holds some 40 million). The session
  // keeps them twice (memory and first-step snapshot), zeroed at once.
  static constexpr int64_t kMaxMemoryValues = int64_t(1) << 28;

  // Imports the graph and creates the TensorFlow session. Takes ownership of
  // `config` and of `graphBytes` (an array allocated with new[]; freed once the
  // import is done, or at once when construction fails earlier), also when it
  // throws.
  // Throws std::runtime_error: "Can't load graph" for bytes that do not
  // import; "Create TensorFlow session failed" when the session is refused;
  // a message naming the operation when the graph lacks one the session feeds
  // or fetches; std::invalid_argument for a null config, a non-positive
  // n_layer, d_model or mem_len, settings whose memory (n_layer x mem_len x
  // d_model floats) passes kMaxMemoryValues, or a distilled graph with a
  // second input.
  Session(const char* graphBytes, Config* config, long graphSize, std::string outputName);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Feeds `ids` after everything fed since the last reset and returns the
  // distribution after the last of them (a new vector). `extra` is the second
  // input (fitted to 20 ids); pass it empty for graphs without one.
  // The first call after a reset replays the cached first call when its ids and
  // second input are the same, without running the graph.
  // Throws std::invalid_argument for empty ids or a missing second input, and
  // std::runtime_error("Error run session") when the run fails or its outputs
  // have the wrong size; the memory then stays as it was, the history keeps
  // the appended ids.
  std::shared_ptr<std::vector<float>> predict(const std::vector<int>& ids,
                                              const std::vector<int>& extra);

  // Starts a new sequence: unstepped, zero memory, empty history. The
  // first-step cache stays.
  void reset();

  // Allocates fresh memory and snapshot buffers, zeroes the memory, unstepped.
  void memory_init();

  // The state below is read by callers and tests; only Session writes it.
  std::unique_ptr<TF_Graph, void (*)(TF_Graph*)> graph;
  std::vector<int64_t> memoryDims;                // {mem_len, 1, d_model}
  std::vector<std::vector<float>> memories;       // n_layer buffers of mem_len * d_model
  std::vector<TF_Output> inputs;                  // in feeding order, index 0 each
  std::vector<TF_Output> outputs;                 // distribution, then one memory per layer
  TF_Session* tfSession = nullptr;                // owned; closed and deleted by ~Session
  std::vector<int32_t> firstIds;                  // ids of the first computing call after a reset
  std::vector<int32_t> firstExtra;                // its fitted second input (empty without one)
  std::vector<std::vector<float>> memorySnapshot; // the memory after that call
  std::vector<float> firstResult;                 // the distribution that call returned
  bool stepped = false;                           // a call since the last reset
  std::string outputName;
  std::vector<int32_t> history;                   // every id fed since the last reset
  std::unique_ptr<Config> config;                 // owned

 private:
  // The 20 ids the graph's second input gets for `extra`: the first 20 when
  // there are more, otherwise zeros followed by extra.
  static std::vector<int32_t> fitExtra(const std::vector<int>& extra);
  // Folds the copy slots of `result` into the vocabulary ids of the history
  // and fits the result to Config::vocabSize values.
  void foldCopySlots(std::vector<float>& result) const;
  void lookUpOperations();
};

// Whether `graph` has the operation "student/Placeholder".
bool isDistilled(TF_Graph* graph);

// The operation named `name`, or null when `graph` or `name` is null or no
// such operation exists.
TF_Operation* Safe_TF_GraphOperationByName(TF_Graph* graph, const char* name);
