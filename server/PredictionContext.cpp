#include "server/PredictionContext.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "bridge/Analyzer.h"
#include "model/Config.h"
#include "model/Session.h"
#include "server/quickLoad.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "text/pch.h"

using nlohmann::json;

// The document stores live with the front end that uses them.
CodeStore PredictionContext::cs;
// Static like cs: one pair of stores serves all contexts, so requests with different "ext" values
// edit the same two texts.
CodeStore PredictionContext::csLater;

namespace {

// The main session uses this when its container names no output; base and completer sessions get
// it without asking.
const char kDefaultOutputName[] = "transformer/outputs";

// The string value of a required request key.
std::string requiredString(const json& request, const char* key) {
  auto it = request.find(key);
  // Tests for absence and wrong type together, so both give a message that names the key instead
  // of the JSON library's own error.
  if (it == request.end() || !it->is_string()) {
    throw std::invalid_argument(std::string("init: \"") + key + "\" must be given as a string");
  }
  return it->get<std::string>();
}

// The path of an optional key; "" when absent, "none" or "". A present
// value that is not a string is refused.
std::string optionalPath(const json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end()) return "";
  // JSON null counts as a present value and is refused here; leave the key out or send "none" to
  // skip the file.
  if (!it->is_string()) throw std::invalid_argument(std::string("init: \"") + key + "\" must be a string");
  std::string path = it->get<std::string>();
  return path == "none" ? "" : path;
}

// A container's parts, the graph owned until a session takes it.
struct Container {
  std::string vocabText;
  std::string settingsText;
  unsigned graphSize = 0;
  std::unique_ptr<char[]> graph;
};

// Makes a session from a container's graph and settings. The session owns
// the graph bytes and the settings from the call on, also when its
// constructor throws; `new` is evaluated before the arguments release them,
// so a failed allocation leaves them with the caller's unique pointers.
std::shared_ptr<Session> makeSession(Container& container, std::unique_ptr<Config> config,
                                     const std::string& outputName) {
  return std::shared_ptr<Session>(new Session(container.graph.release(), config.release(),
                                              static_cast<long>(container.graphSize), outputName));
}

// `what` names the kind of table in the messages. Parse errors are wrapped to add the path,
// because the parser sees only a stream and cannot tell which file failed.
json readJsonFile(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error(std::string("Can't open ") + what + " file " + path);
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("Bad ") + what + " file " + path + ": " + e.what());
  }
}

// Fills a local table and returns it when every member has passed, so a bad file never leaves a
// half-read filter in the context. An empty array is accepted and gives its word an empty list.
std::shared_ptr<PredictionContext::SortFilter> readSortFilter(const std::string& path) {
  const json table = readJsonFile(path, "sort filter");
  if (!table.is_object()) throw std::runtime_error("Bad sort filter file " + path + ": not a JSON object");
  auto filter = std::make_shared<PredictionContext::SortFilter>();
  for (const auto& member : table.items()) {
    if (!member.value().is_array()) {
      throw std::runtime_error("Bad sort filter file " + path + ": \"" + member.key() + "\" is not an array");
    }
    auto strings = std::make_shared<std::vector<std::string>>();
    for (const json& s : member.value()) {
      if (!s.is_string()) {
        throw std::runtime_error("Bad sort filter file " + path + ": \"" + member.key() +
                                 "\" holds a value that is not a string");
      }
      strings->push_back(s.get<std::string>());
    }
    filter->emplace(member.key(), std::move(strings));
  }
  return filter;
}

// Needs ctx.vocab to be loaded already, since the table is keyed by token text in the file but by
// token id in memory.
void readMissRescues(const std::string& path, PredictionContext& ctx) {
  const json table = readJsonFile(path, "miss rescue");
  if (!table.is_object()) throw std::runtime_error("Bad miss rescue file " + path + ": not a JSON object");
  for (const auto& member : table.items()) {
    // Tokens this vocabulary lacks are skipped without an error, so a table may list more tokens
    // than the model knows.
    if (!ctx.vocab->Contains(member.key())) continue;
    const int id = static_cast<int>(ctx.vocab->GetId(member.key()));
    auto copy = std::make_unique<json>(member.value());
    // The map takes over the copy only if the id was new. Otherwise the first value stays, and the
    // unique pointer frees the copy.
    if (ctx.missRescues->emplace(id, copy.get()).second) copy.release();
    ctx.missRescueIds->insert(id);
  }
}

// Takes the context out of the map again unless the load got to the end.
class MapEntryGuard {
 public:
  // Create the guard only after the check for a taken key and the insertion: it erases by key, and
  // would otherwise remove a context loaded earlier. The map must outlive it.
  MapEntryGuard(ContextMap& contexts, std::string ext) : contexts_(contexts), ext_(std::move(ext)) {}
  ~MapEntryGuard() {
    if (!committed_) contexts_.erase(ext_);
  }
  void commit() { committed_ = true; }

 private:
  ContextMap& contexts_;
  std::string ext_;
  bool committed_ = false;
};

// Hands quick_load the main model's modelConfig, not a fresh one. loadModel reads fileNameInput
// from it for the base settings afterwards, so keep that order.
void loadBaseModel(const std::string& path, ModelConfig& modelConfig, Container& base) {
  base.graph.reset(quick_load(path, base.vocabText, base.graphSize, base.settingsText, modelConfig));
  if (!base.graph) throw std::runtime_error("Can't open base model " + path);
}

// A completer that yields no graph is logged and the load goes on without one, whereas a base
// model in the same state fails the load. Exceptions from the settings, vocabulary or session
// still end the load.
void loadUnkCompleter(const std::string& path, PredictionContext& ctx) {
  Container unk;
  ModelConfig unkModelConfig;
  unk.graph.reset(quick_load(path, unk.vocabText, unk.graphSize, unk.settingsText, unkModelConfig));
  if (!unk.graph) {
    logLine("load unkonwn completer fail!");
    return;
  }
  auto unkConfig = std::make_unique<Config>(unk.settingsText.c_str(), " ");
  ctx.unkVocab = std::make_shared<Vocab>(unk.vocabText.c_str(), " ");
  ctx.unkSession = makeSession(unk, std::move(unkConfig), kDefaultOutputName);
  logLine("load unkonwn completer!");
}

}  // namespace

// Reads the main container before looking at "ext", so a file that cannot be opened returns 1 even
// when the key is already taken.
int loadModel(const json& request, ContextMap& contexts) {
  const std::string dataPath = requiredString(request, "data");
  Container main;
  ModelConfig modelConfig;
  std::string subwordModel;
  std::string rawVocab;
  main.graph.reset(
      quick_load(dataPath, main.vocabText, main.graphSize, main.settingsText, modelConfig, subwordModel, rawVocab));
  if (!main.graph) return 1;

  const std::string ext = requiredString(request, "ext");
  if (contexts.count(ext)) return -1;  // main.graph frees the bytes just read

  auto ctx = std::make_shared<PredictionContext>();
  contexts[ext] = ctx;
  MapEntryGuard entry(contexts, ext);

  ctx->model = requiredString(request, "model");
  ctx->vocab = std::make_shared<Vocab>(main.vocabText.c_str(), " ");
  const std::string outputName = modelConfig.outputName.empty() ? kDefaultOutputName : modelConfig.outputName;
  auto config = std::make_unique<Config>(main.settingsText.c_str(), " ");
  // Has to be set before makeSession, which releases config to the session and leaves this pointer
  // null.
  config->fileNameInput = modelConfig.fileNameInput;
  ctx->session = makeSession(main, std::move(config), outputName);
  // Refers to the settings the session now owns, so the model type and vocabulary size set further
  // down reach the session.
  Config& mainConfig = *ctx->session->config;

  // A non-empty subword model marks the container as a subword one. Otherwise "baseModel" is not
  // even looked at, and the context gets no codec.
  if (!subwordModel.empty()) {
    const std::string basePath = optionalPath(request, "baseModel");
    Container base;
    if (!basePath.empty()) {
      loadBaseModel(basePath, modelConfig, base);
      auto baseConfig = std::make_unique<Config>(base.settingsText.c_str(), " ");
      baseConfig->fileNameInput = modelConfig.fileNameInput;
      ctx->baseSession = makeSession(base, std::move(baseConfig), kDefaultOutputName);
    }
    // For "data" of "m/java/main.bin" the side files are "m/java/pkg" and "m/java/bpe_freq.txt".
    const boost::filesystem::path folder = boost::filesystem::path(dataPath).parent_path();
    // Set even without a base model, then from empty text; baseSession is assigned only when one
    // was loaded.
    ctx->baseVocab = std::make_shared<Vocab>(base.vocabText.c_str(), " ");
    const std::string pkg = readPkgVocab((folder / "pkg").string());
    if (!pkg.empty()) ctx->pkgVocab = std::make_shared<Vocab>(pkg.c_str(), " ", (folder / "bpe_freq.txt").string());
    ctx->bpe = std::make_shared<BpeTokenizer>(subwordModel, rawVocab);
  }

  ctx->lang = requiredString(request, "lang");

  const std::string unkPath = optionalPath(request, "unk_completer");
  if (!unkPath.empty()) loadUnkCompleter(unkPath, *ctx);

  const std::string sortFilterPath = optionalPath(request, "sort_filter");
  if (!sortFilterPath.empty()) ctx->sortFilter = readSortFilter(sortFilterPath);

  const std::string missRescuePath = optionalPath(request, "missrescues");
  if (!missRescuePath.empty()) readMissRescues(missRescuePath, *ctx);

  // Any other string is accepted and acts like "normal": the model type and vocabulary size stay
  // as the settings gave them.
  const std::string modelType = request.contains("model_type") ? requiredString(request, "model_type") : "normal";
  if (modelType == "copynet_single_bpe_token" || modelType == "copynet_full_bpe_word") {
    mainConfig.modelType = modelType == "copynet_single_bpe_token" ? copynet_single_bpe_token : copynet_full_bpe_word;
    // The size of the vocabulary actually loaded replaces the number from the settings.
    mainConfig.vocabSize = ctx->vocab->size();
  }

  // Only a load that got this far counts: a failed one leaves the chunk size
  // of the contexts already loaded alone.
  MEM_LEN = mainConfig.mem_len;
  // Keep this after every step that can throw; once committed, the guard no longer removes the
  // entry.
  entry.commit();
  return 0;
}

void warmAnalysers(const PredictionContext& ctx) {
  if (!ctx.saEnabled || !ctx.bpe) return;
  cachedAnalyzer(ctx.lang, "default", "none", ctx, true)->WarmUp();
}

void handleInit(json& request, const std::string& id, ContextMap& contexts) {
  if (loadModel(request, contexts) != 0) {
    respondError("Data file error", id);
    return;
  }
  json answer = json::object();
  respond(answer, id);
  warmAnalysers(*contexts.at(request.at("ext").get<std::string>()));
}

void handleGetVocab(json& request, const std::string& id, ContextMap& contexts) {
  auto it = contexts.find(request.at("ext").get<std::string>());
  // A context loaded without a subword codec gets the same answer as an unknown key. An absent
  // "ext" throws at the lookup above instead.
  if (it == contexts.end() || !it->second->bpe) {
    respondError("Ext not init", id);
    return;
  }
  json answer = json::object();
  answer["data"] = it->second->vocab->tokens;
  respond(answer, id);
}
