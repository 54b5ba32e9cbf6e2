#pragma once
// One loaded language context, and the process-wide values that go with the
// contexts. Contexts are made by model loading ("init") and are read, not
// changed, by the requests afterwards.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/compute/detail/lru_cache.hpp>
#include <nlohmann/json.hpp>

class Analyzer;
class BpeTokenizer;
class CodeStore;
class Session;
class Vocab;

class PredictionContext {
 public:
  using SortFilter = std::unordered_map<std::string, std::shared_ptr<std::vector<std::string>>>;
  // The map owns its JSON values and frees them with the last holder.
  using MissRescues = std::unordered_map<int, nlohmann::json*>;

  // An empty context with empty miss-rescue tables; reads the four
  // environment switches (presence tests).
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

  // Analysers by their key, at most three; the least recently used goes.
  // Main thread only.
  static boost::compute::detail::lru_cache<std::string, std::shared_ptr<Analyzer>> analysisCache;
  // The document stores before and after the cursor (defined with the
  // request worker). Main thread only.
  static CodeStore cs;
  static CodeStore csLater;
};

// The analyser set of the latest completion request; null before the first.
extern std::shared_ptr<Analyzer> lastAnalyzer;

// The analyser set that `language`, `saServer` and `saExecutor` select:
// the one in PredictionContext::analysisCache under its key (the lookup
// makes it the most recently used), or a new one, built with `ctx`'s debug
// switch and `enable`, that goes into the cache. Main thread only.
std::shared_ptr<Analyzer> cachedAnalyzer(const std::string& language, const std::string& saServer,
                                         const std::string& saExecutor, const PredictionContext& ctx, bool enable);
// The memory length of the main model of the latest successful "init": the
// chunk size in which every context's model is fed.
extern int32_t MEM_LEN;
