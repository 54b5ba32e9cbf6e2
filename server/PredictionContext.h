#pragma once
// Language contexts and model loading.
//
// A PredictionContext is one loaded language context: the main model
// (vocabulary, settings, session), for subword models also the codec, the
// piece vocabulary and an optional base model, an optional unknown-word
// completer, the sort-filter and miss-rescue tables, the language and model
// names, and four switches read from the environment when it is created.
// "init" builds one with loadModel and stores it in the context map; it is
// not changed afterwards, so the workers of a completion request may read it
// without locks through the shared pointers.
//
// "init" request keys (string values; an optional path "none" or "" is absent):
//   "data" (required)   main model container; its folder holds "pkg" and "bpe_freq.txt"
//   "ext" (required)    the context's key
//   "model" (required), "lang" (required)
//   "baseModel"         base model container, read only for subword models
//   "unk_completer"     unknown-word completer container
//   "sort_filter"       JSON object: candidate word -> array of strings
//   "missrescues"       JSON object: vocabulary token -> any JSON value
//   "model_type"        "normal" (default), "copynet_single_bpe_token", "copynet_full_bpe_word"
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/compute/detail/lru_cache.hpp>
#include <nlohmann/json.hpp>

#include "server/CodeStore.h"
#include "server/requestLoop.h"

class Analyzer;
class BpeTokenizer;
class Session;
class Vocab;

class PredictionContext {
 public:
  using SortFilter = std::unordered_map<std::string, std::shared_ptr<std::vector<std::string>>>;
  // The map owns its JSON values; they are freed when the last owner of the
  // map lets go.
  using MissRescues = std::unordered_map<int, nlohmann::json*>;

  // An empty context: empty missRescues and missRescueIds, the four
  // switches read from the environment (presence tests: a variable set to
  // "" counts as present).
  PredictionContext();
  ~PredictionContext();
  PredictionContext(const PredictionContext&) = delete;
  PredictionContext& operator=(const PredictionContext&) = delete;

  std::shared_ptr<Session> unkSession;  // unknown-word completer; null when none
  std::shared_ptr<Vocab> unkVocab;      // its vocabulary; null when none
  std::shared_ptr<SortFilter> sortFilter;      // null when "sort_filter" is not given
  std::shared_ptr<MissRescues> missRescues;    // vocabulary id -> JSON value
  std::shared_ptr<std::unordered_set<int>> missRescueIds;  // the keys of missRescues
  std::shared_ptr<BpeTokenizer> bpe;    // the subword codec; null without one
  bool debug = false;        // TWLDEBUG is present
  bool debugExe = false;     // TWLDEBUGEXE is present
  bool saForceWait = false;  // TWLSAFORCEWAIT is present
  bool saEnabled = true;     // TWLNOSA is NOT present
  std::shared_ptr<Vocab> vocab;      // the main model's vocabulary
  std::shared_ptr<Vocab> baseVocab;  // subword contexts: the base model's (empty-text vocabulary without one)
  std::shared_ptr<Vocab> pkgVocab;   // subword contexts: piece vocabulary; null when "pkg" is missing or empty
  std::shared_ptr<Session> session;      // the main model's session
  std::shared_ptr<Session> baseSession;  // subword contexts with a base model only
  std::string lang;   // "java", "python", "javascript", "typescript" or "cpp"
  std::string model;  // model name; "java" enables the specialised-model guess

  // Analysers by Analyzer::GetId, least recently used dropped first,
  // capacity 3. insert leaves a present key as it is; contains does not
  // change the order; get marks the entry most recently used.
  // Main thread only.
  static boost::compute::detail::lru_cache<std::string, std::shared_ptr<Analyzer>> analysisCache;
  // The document stores of the text before the cursor and of the text after
  // it (kept reversed). Main thread only.
  static CodeStore cs;
  static CodeStore csLater;
};

// The analyser set of the latest completion request; null until the first.
// Main thread only.
extern std::shared_ptr<Analyzer> lastAnalyzer;

// Config::mem_len of the main model of the latest successful "init": the
// chunk size in which every context's model is fed. 128 (the settings'
// default) until the first "init" succeeds; a failed "init" leaves it as it
// was. Main thread only.
extern int32_t MEM_LEN;

// Loads the context that the "init" request describes and stores it in
// contexts under "ext". Returns 0 when loaded, 1 when the main container
// cannot be opened, -1 when "ext" already names a loaded context (the graph
// read for it is freed); the map is unchanged for 1 and -1.
// Throws std::exception with a message for every other failure: a required
// key absent or not a string, a truncated container (ContainerError), a
// "baseModel" that cannot be opened, settings with fewer than eight fields or
// with n_layer, d_model or mem_len <= 0, a graph or codec that does not load,
// a table file that cannot be read or has the wrong shape. A failure leaves
// neither the context map nor MEM_LEN changed. Main thread only.
int loadModel(const nlohmann::json& request, ContextMap& contexts);

// The "init" request: loadModel; answers {"err":0,"id":id}, or
// "Data file error" for results 1 and -1. Other failures are thrown to the
// request loop, which answers them with their message.
void handleInit(nlohmann::json& request, const std::string& id, ContextMap& contexts);

// The "getvocab" request: {"data": the tokens of the context's vocabulary in
// id order} for a loaded context with a subword codec, else "Ext not init".
void handleGetVocab(nlohmann::json& request, const std::string& id, ContextMap& contexts);
