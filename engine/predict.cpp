#include "engine/predict.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bridge/Analyzer.h"
#include "bridge/Tokenizer.h"
#include "engine/PredictionContext.h"
#include "engine/base_predict.h"
#include "engine/pars.h"
#include "engine/masking.h"
#include "engine/scoring.h"
#include "engine/split.h"
#include "engine/unk_completer.h"
#include "engine/utils.h"
#include "text/BpeTokenizer.h"
#include "text/pch.h"
#include "text/time_util.h"
#include "text/utils.h"

using nlohmann::json;

const std::unordered_map<std::string, std::string> lang2ext = {
    {"java", "java"}, {"python", "py"}, {"cpp", "cpp"}, {"javascript", "js"}, {"typescript", "ts"}};
const std::unordered_set<std::string> stopTokens = {"<ENTER>", "<EOF>", "<UNK>"};
const std::unordered_set<std::string> specialStopTokens = {")", "]", "}"};

namespace {

constexpr size_t kContextWindow = 256;
constexpr int kLongSearchSteps = 40;
constexpr double kEmptyAnalysisStop = 0.9;
constexpr double kArgumentThreshold = 0.8;
constexpr int kPieceRepeatLimit = 4;
constexpr size_t kPrefillLimit = 10;
// The outside tokenizer gets at most this much of the text before the
// cursor: a file of ordinary size whole, of a larger one (generated code, a
// log opened by mistake) its end from a line start. The model sees only the
// last kContextWindow pieces, which lie far inside it; a huge text whole
// would cost seconds and many times its size in tokens.
constexpr size_t kTokenizerTextBytes = 1u << 20;

// The part of `code` the outside tokenizer gets (see kTokenizerTextBytes).
std::string tokenizerText(const std::string& code) {
  if (code.size() <= kTokenizerTextBytes) return code;
  size_t from = code.size() - kTokenizerTextBytes;
  const size_t lineStart = code.find('\n', from);
  if (lineStart != std::string::npos) {
    from = lineStart + 1;
  } else {
    // No line in it starts: cut at a character, never inside one.
    while (from < code.size() && (static_cast<unsigned char>(code[from]) & 0xC0) == 0x80) ++from;
  }
  return code.substr(from);
}

// Index of the first largest entry; 0 for an empty vector. NaN never wins.
size_t argMaxOf(const std::vector<float>& p) {
  size_t best = 0;
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] > p[best] || (std::isnan(p[best]) && !std::isnan(p[i]))) best = i;
  }
  return best;
}

float at(const std::vector<float>& p, size_t i) { return i < p.size() ? p[i] : 0.0f; }

std::string optString(const json& request, const char* key, const char* dflt) {
  return request.value(key, std::string(dflt));
}

// The request's own text of `key`, "" when it is absent. Throws as
// optString does for a value that is not a string.
const std::string& optStringRef(const json& request, const char* key) {
  static const std::string kNone;
  auto it = request.find(key);
  if (it == request.end()) return kNone;
  if (!it->is_string()) optString(request, key, "");
  return it->get_ref<const std::string&>();
}

bool optSwitch(const json& request, const char* key, const char* dflt) {
  return optString(request, key, dflt) == "true";
}

const std::unordered_map<std::string, BpeScoreAlgorithm>& translateMap() {
  static const std::unordered_map<std::string, BpeScoreAlgorithm> map = {
      {"sum", BpeScoreAlgorithm::sum},
      {"average", BpeScoreAlgorithm::average},
      {"topMulti10", BpeScoreAlgorithm::topMulti10},
      {"topMulti50", BpeScoreAlgorithm::topMulti50},
      {"tovo", BpeScoreAlgorithm::tovo}};
  return map;
}

// Drops the first `n` bytes of `word`, moving the cut forward to the next
// character boundary so that no UTF-8 character is split.
std::string dropPrefixBytes(const std::string& word, size_t n) {
  if (n >= word.size()) return std::string();
  while (n < word.size() && (static_cast<unsigned char>(word[n]) & 0xC0) == 0x80) ++n;
  return word.substr(n);
}

json rescueCopies(const std::vector<const json*>& rescues) {
  json out = json::array();
  for (const json* r : rescues) out.push_back(r ? *r : json());
  return out;
}

using WordSet = std::unordered_set<std::string>;

// The text around the cursor as the search sees it. The set-up makes it;
// the search appends what it generates to the tokens and the pieces.
struct SearchInput {
  std::shared_ptr<LangUtil> langUtil;      // the rule set of the request (the subword one)
  std::string current;                     // what of the partial token the completion has not covered yet
  std::string typedPrefix;                 // the partial token as the search began
  std::vector<std::string> allTokens;      // the tokens before the cursor, then every generated word
  std::vector<std::string> tokensAfter;    // the tokens right of the cursor
  std::string stopWord;                    // the first token after the cursor that is no closing bracket
  // The pieces fed to the model: at most 256 of the context, then the generated ones.
  std::vector<std::string> contextPieces;
  std::vector<int> contextIds;             // the model ids of the context's pieces
  std::vector<int> extraIds;               // the second model input (the file name's pieces), or empty
  bool afterReleaseToken = false;          // the last token before the cursor releases the analysis
  size_t initialTokenCount = 0;            // how many tokens stood before the cursor when the search began
};

// The main session's latest output. A subword model with a piece
// vocabulary ends its output with two blocks of one entry per piece; they
// are cut off into pieceProbs and restProbs after every call.
struct ModelOutput {
  std::shared_ptr<std::vector<float>> nextProbs;   // the distribution of the next piece; maskings replace it
  std::shared_ptr<std::vector<float>> pieceProbs;  // the first piece block
  std::vector<float> restProbs;                    // the second piece block
  std::clock_t modelClock = 0;                     // processor clock before the latest model call
};

// What the static analysis allows at the cursor, and how the search uses it.
struct AnalysisState {
  std::shared_ptr<Analyzer> analyzer;                // the analyser set of the request
  std::shared_ptr<WordSet> analysisResult;           // the words it allows (never null after the join)
  std::shared_ptr<WordSet> candidateSet;             // the words the masking lets through
  std::vector<std::pair<std::string, float>> analysisScores;  // the analysis words scored, best first
  WordSet lineKnownWords, lineIdentifiers;           // the words of the cursor's line
  // Handed to each analysis call, which does not read it.
  std::shared_ptr<WordSet> unusedWords = std::make_shared<WordSet>();
  WordSet newIdentifiers;                            // generated identifiers, added to every masking
  bool allowFilter = false;       // the rules let the analysis words restrict the model here
  bool startAllowFilter = false;  // allowFilter as the search began
  bool softRequirement = false;   // the rules ask to ignore an empty analysis
  bool skipScores = false;        // an unknown-word completer serves where the analysis may not restrict
  bool launchFlag = false;        // the latest word asks for a new analysis
  bool prefixHandled = false;     // the typed prefix has had its analysis refresh
  bool relaunched = false;        // the search asked the analyser again
  bool rescore = false;           // score the analysis words again after the next model call
  bool resultForHere = true;      // the analyser was asked at the position the next step fills
  unsigned analysisMs = 0;        // processor milliseconds spent on analysis and masking
  AnalysisWait wait;              // the waits of every analyser call, within one deadline
};

// The decode session of a request, given back to its codec at the end.
struct DecodeSessionRelease {
  std::shared_ptr<BpeTokenizer> bpe;
  void operator()(BpeDecodeSession* s) const {
    if (bpe) bpe->DestoryDecodeSession(s);
  }
};

// What the search has built so far, over all its steps.
struct SearchProgress {
  std::vector<WordWithProb> words;             // the completion: each recorded word with its probability
  std::vector<bool> modelsOwn;                 // per word of words: each of its pieces was the model's best
  bool pieceModelsOwn = true;                  // the pieces of the word being built were the model's best
  std::vector<std::string> stepPieces;         // every generated piece, in order
  std::vector<float> chosenProbs;              // the probability of each generated piece, for the decoder
  std::string partialWord;                     // the text of the word being built from pieces
  std::string consumedPrefix;                  // the part of the partial token that generated pieces covered
  std::vector<WordWithProb> generatedPieces;   // each step's piece with its unmasked probability
  std::vector<std::shared_ptr<std::vector<float>>> stepProbs;  // each step's distribution as the step began
  std::vector<SingleCut> cutHistory;           // the state after each step that fed the model
  std::vector<const json*> rescues;            // miss-rescue values of the generated ids, each once
  bool notClosedByPars = true;                 // no stopping token or closing bracket ended the line
  int parsCount = 0;                           // bracket balance of the cursor's line, with generated words
  int parsAtCursor = 0;                        // parsCount as the search began
  std::shared_ptr<std::unordered_map<std::string, int>> unmatchedPars;  // brackets open before the cursor
  int step = 0;                                // 0 for the first step
  int maxSteps = kLongSearchSteps;             // the word limit
  std::unique_ptr<BpeDecodeSession, DecodeSessionRelease> decodeSession;  // the decoder's state
  int predictMs = 0;                           // processor milliseconds counted for the model
};

// The values of one step, made afresh at its start.
struct StepValues {
  std::string startCurrent;          // the uncovered partial token as the step began
  std::vector<float> startProbs;     // the step's distribution before any masking
  size_t argMax = 0;                 // the best entry after the token-bag masking
  size_t modelArgMax = 0;            // the best entry of the model's own distribution
  std::string bestPiece;             // its token
  std::unordered_set<int> addedIds;  // ids the token bag let in
};

// What a step chose: its piece, the entry it took, the probability of its
// word and the words it completes.
struct PieceChoice {
  std::string piece;                        // the last piece the step feeds
  size_t index = 0;                         // its entry of nextProbs
  float wordProb = 1.0f;                    // the probability the completion gives the step's word
  std::vector<WordWithProb> decodedWords;   // the words the piece completes (normally none or one)
  std::vector<int> newIds;                  // the ids to feed to the model at the end of the step
};

// The answer being assembled: the answer object itself and what the first
// step gathers for its "sort" and "log".
struct AnswerInProgress {
  std::shared_ptr<json> answer;              // the answer object; an early answer is its skeleton
  std::vector<SortData> sortList;            // single-word candidates gathered on the first step
  std::shared_ptr<WordSet> analysisWords;    // analysis words to re-score for "sort", or null
  bool baseLaunched = false;                 // the base-model ranking was started
  bool firstWordTaken = false;               // the first completed word became a candidate
  std::shared_ptr<WordSet> emptyWords = std::make_shared<WordSet>();  // stays empty; for the proposals
  std::vector<std::string> sortDebugLines;   // debug lines of the first analysis-word scoring
  json logObj = json::object();              // the answer's "log"
};

// What the request asks of the search, read once from the request object
// (every option is a string; a missing key takes its default) and constant
// from then on.
struct SearchOptions {
  std::string rightText;      // "rt": the text right of the cursor on its line
  // "laterCode": the text after the cursor, sent with every analysis; the
  // request's own text (the request outlives the search), not a copy.
  const std::string* laterCode = nullptr;
  int ngen = 10;              // "ngen": the word limit of a context without a codec
  bool forceWait = false;     // "saForceWait" or the context's switch: analyses wait without limit
  long long timeLimitMs = 200;  // "timeout": processor milliseconds for the search; none with forceWait
  std::clock_t startClock = 0;  // processor clock when the time limit starts
  std::chrono::steady_clock::time_point startWall;  // wall clock then: the analysers' deadline starts
  bool nosamode = false;      // "nosamode": analysis off, refreshes off, the "nosamode" answer object
  bool analysisOn = false;    // static analysis runs for this request (context switch, "nosamode", "nosa")
  float probThreshold = 0.3f;  // "prob_th_rnn": a word below it stops the search
  int longResultCuts = 0;     // "long_result_cuts": how many low-probability words make cuts
  bool supportRetrigger = false;  // "supportRetrigger": the answer may ask the editor to ask again
  bool useTokenBag = true;    // not "noTokenBag": which of the two maskings the search uses
  BpeScoreAlgorithm scoreAlgorithm = BpeScoreAlgorithm::tovo;  // "bpeScoreAlgorithm"
  std::vector<std::string> skipTokens;  // "prob_th_skip_token" split at '~': exempt from probThreshold
  AnalysisConfig analysisConfig;        // project, file, Java home and Maven settings of the analysis
  Analyzer::AnalyzerConfig analyzerConfig;  // which analyser set serves the request
};

// Reads the options in a fixed order; the time limit starts once it is
// settled. Throws the JSON library's type error for a non-string option or a
// missing "rt", std::out_of_range for an unknown score algorithm.
SearchOptions readOptions(const json& request, const PredictionContext& ctx) {
  SearchOptions o;
  o.rightText = request.at("rt").get<std::string>();
  o.analysisConfig.file = optString(request, "fileid", "");
  o.laterCode = &optStringRef(request, "laterCode");
  o.analysisConfig.project = optString(request, "projectRoot", "");
  o.analyzerConfig.saExecutor = optString(request, "saExecutor", "none");
  o.ngen = std::atoi(optString(request, "ngen", "10").c_str());
  o.analysisConfig.mavenUserSettings = optString(request, "mavenConfigPath", "none");
  o.analysisConfig.javaHome = optString(request, "javaHome", "none");
  o.analyzerConfig.saServer = optString(request, "saServer", "default");
  o.analyzerConfig.language = ctx.lang;
  o.forceWait = optSwitch(request, "saForceWait", "false") || ctx.saForceWait;
  if (o.forceWait) {
    o.timeLimitMs = std::numeric_limits<long long>::max();
  } else {
    o.timeLimitMs = std::atol(optString(request, "timeout", "200").c_str());
  }
  o.startClock = std::clock();
  o.startWall = std::chrono::steady_clock::now();
  o.nosamode = optSwitch(request, "nosamode", "false");
  bool nosa = false;
  if (!o.nosamode && ctx.saEnabled) nosa = optSwitch(request, "nosa", "false");
  o.analysisOn = !o.nosamode && ctx.saEnabled && !nosa;
  o.probThreshold = static_cast<float>(std::atof(optString(request, "prob_th_rnn", "0.3").c_str()));
  o.longResultCuts = static_cast<int>(std::atof(optString(request, "long_result_cuts", "0").c_str()));
  o.supportRetrigger = optSwitch(request, "supportRetrigger", "false");
  o.useTokenBag = !optSwitch(request, "noTokenBag", "false");
  const std::string algorithm = optString(request, "bpeScoreAlgorithm", "tovo");
  auto it = translateMap().find(algorithm);
  if (it == translateMap().end()) {
    throw std::out_of_range("unknown bpeScoreAlgorithm: " + algorithm);
  }
  o.scoreAlgorithm = it->second;
  o.skipTokens = splitString(optString(request, "prob_th_skip_token", ".~(~)~=~;"), "~");
  return o;
}

// The work of one completion request, in four stages: the set-up (options,
// tokens and pieces, the analysis started, the model fed with the context),
// the join of the analysis, the steps, and the assembly of the answer. Its
// state is grouped in the structs above by owner and lifetime. Members are
// declared so that the futures come after everything their tasks read:
// destruction waits for the tasks before that data goes.
class CompletionSearch {
 public:
  CompletionSearch(PredictionContext& ctx, std::string& code, json& request)
      : ctx_(ctx), code_(code), opts_(readOptions(request, ctx)) {}

  ~CompletionSearch() {
    if (baseFuture_.valid()) {
      try {
        baseFuture_.get();
      } catch (const std::exception& e) {
        *mylogStream << "base model ranking failed: " << e.what() << std::endl;
      } catch (...) {
        logLine("base model ranking failed");
      }
    }
    if (analysisFuture_.valid()) {
      analysisFuture_.wait_for(std::chrono::milliseconds(processSearchShared().analysisWaitCeilingMs));
    }
  }

  // Returns the answer object; an early answer is the skeleton unchanged.
  std::shared_ptr<json> run() {
    out_.answer = std::make_shared<json>(json::object());
    (*out_.answer)["current"] = "";
    (*out_.answer)["data"] = json::array();
    (*out_.answer)["r_completion"] = json::array();
    (*out_.answer)["retrigger"] = true;
    (*out_.answer)["sort"] = json::array();
    if (!setUp()) return out_.answer;
    joinAnalysis();
    while (step()) {
    }
    dropRepeatedTail();
    dropSelfAssignment();
    dropSameOperands();
    dropDanglingGreater();
    assemble();
    return out_.answer;
  }

 private:
  // ---- Set-up --------------------------------------------------------------

  // Returns false for an early answer (the skeleton as it stands).
  bool setUp() {
    if (!opts_.rightText.empty() && std::isalpha(static_cast<unsigned char>(opts_.rightText[0])) &&
        !code_.empty() && code_.back() != ' ') {
      return false;
    }
    const bool hasCodec = ctx_.bpe != nullptr;
    input_.langUtil = LangUtil::GetInstance(hasCodec ? ctx_.lang + "_bpe" : ctx_.lang, ctx_.vocab);
    // The cursor stands inside a string its line leaves open. The rules
    // would cut the string off and complete the code before it, and an
    // editor would write that completion into the string, after what is
    // typed there: nothing is offered instead.
    if (input_.langUtil->EndsInOpenString(code_)) return false;
    input_.langUtil->SplitLastToken(code_, input_.current);

    std::clock_t tokenizeClock = std::clock();
    auto ext = lang2ext.find(ctx_.lang);
    requestTokenizer(ctx_)->Tokenize(input_.allTokens, input_.tokensAfter, tokenizerText(code_), opts_.rightText,
                                     ext == lang2ext.end() ? std::string() : ext->second);
    input_.langUtil->RemoveEmptyLines(input_.allTokens);
    if (hasCodec) {
      // Only the last kContextWindow pieces the vocabulary holds are fed, so
      // only the end of the file is cut into pieces: a tail wide enough for
      // them, widened when too few of its pieces are in the vocabulary.
      for (size_t want = kContextWindow;; want *= 4) {
        bool whole = false;
        std::vector<std::string> pieces = ctx_.bpe->EncodePkgTail(input_.allTokens, ctx_.vocab, want, &whole);
        input_.contextPieces.clear();
        input_.contextPieces.reserve(pieces.size());
        for (std::string& p : pieces) {
          if (ctx_.vocab->Contains(p)) input_.contextPieces.push_back(std::move(p));
        }
        if (whole || input_.contextPieces.size() >= kContextWindow) break;
      }
    }
    if (ctx_.debug) {
      *mylogStream << "tokenize cost time: " << cpuMsSince(tokenizeClock) << "ms" << std::endl;
    }
    if (!input_.langUtil->PreProcess(input_.allTokens)) return false;
    for (const std::string& t : input_.tokensAfter) {
      if (!specialStopTokens.count(t)) {
        input_.stopWord = t;
        break;
      }
    }
    if (input_.contextPieces.size() > kContextWindow) {
      input_.contextPieces = vectorslice(input_.contextPieces, input_.contextPieces.size() - kContextWindow);
    }
    input_.langUtil->TokensToIndices(input_.contextIds, input_.contextPieces);
    if (input_.contextIds.empty()) return false;

    if (ctx_.session->config->fileNameInput) {
      std::vector<std::string> name{getRealFileName(opts_.analysisConfig.file)};
      std::vector<std::string> pieces = ctx_.bpe->EncodePkg(name, ctx_.vocab);
      input_.langUtil->TokensToIndices(input_.extraIds, pieces);
    }

    const Analyzer::AnalyzerConfig& analyzerConfig = opts_.analyzerConfig;
    analysis_.analyzer = cachedAnalyzer(analyzerConfig.language, analyzerConfig.saServer, analyzerConfig.saExecutor,
                                        ctx_, opts_.analysisOn);
    analysis_.analyzer->enabled = opts_.analysisOn;
    lastAnalyzer = analysis_.analyzer;
    analysis_.wait = analysisWait();

    input_.afterReleaseToken = input_.langUtil->isReleaseStaticAnalysis(
        input_.allTokens.empty() ? std::string() : input_.allTokens.back());
    analysisFuture_ =
        startAnalysis(code_, input_.current, input_.afterReleaseToken, !opts_.analysisOn && !opts_.nosamode);
    feedContext();
    return true;
  }

  // All the analyser waits of the request end by one wall-clock deadline,
  // the request's own limit after its options were read; the first analysis
  // of a set, whose programs may still be starting, may wait longer.
  AnalysisWait analysisWait() {
    AnalysisWait w;
    if (opts_.forceWait) {
      w.perAnalyserMs = Executor::kNoLimit;
      return w;
    }
    const bool starting = opts_.analysisOn && analysis_.analyzer->ClaimFirstAnalysis();
    const unsigned long long limitMs =
        starting ? Analyzer::kStartWaitMs : static_cast<unsigned long long>(std::max(0LL, opts_.timeLimitMs));
    if (starting) w.perAnalyserMs = Analyzer::kStartWaitMs;
    w.deadline = std::make_shared<AnalysisDeadline>(limitMs, opts_.startWall);
    return w;
  }

  using WordsFuture = std::future<std::shared_ptr<std::unordered_set<std::string>>>;

  // Starts an analysis call on its own thread. The task holds copies of
  // everything it reads, so a request that fails, or gives up waiting, never
  // leaves it reading freed data; its copies of the two texts become the
  // analysis request's own.
  WordsFuture startAnalysis(const std::string& code, const std::string& current, bool afterRelease,
                            bool skipAnalyser) {
    struct Task {
      std::shared_ptr<Analyzer> analyzer;
      std::string code, laterCode, current;
      AnalysisConfig config;
      std::shared_ptr<std::unordered_set<std::string>> unusedWords;
      bool forceWait;
      std::shared_ptr<LangUtil> rules;
      bool afterRelease;
      std::vector<std::string> fallback;
      bool skip;
      AnalysisWait wait;
    };
    auto task =
        // A skipped analyser never reads the texts.
        std::make_shared<Task>(Task{analysis_.analyzer, skipAnalyser ? std::string() : code,
                                    skipAnalyser ? std::string() : *opts_.laterCode, current, opts_.analysisConfig,
                                    std::make_shared<std::unordered_set<std::string>>(), opts_.forceWait,
                                    input_.langUtil, afterRelease, input_.allTokens, skipAnalyser,
                                    analysis_.wait});
    auto promise = std::make_shared<std::promise<std::shared_ptr<std::unordered_set<std::string>>>>();
    WordsFuture future = promise->get_future();
    std::thread([task, promise]() {
      try {
        promise->set_value(task->analyzer->StaticAnalysisBpe(
            std::move(task->code), std::move(task->laterCode), task->current, &task->config, task->unusedWords,
            task->forceWait, task->rules, task->afterRelease, &task->fallback, task->skip, task->wait));
      } catch (...) {
        try {
          promise->set_exception(std::current_exception());
        } catch (...) {
        }
      }
    }).detach();
    return future;
  }

  // The words of an analysis call, waiting at most the ceiling; none when
  // it did not answer in time (its thread is left to finish on its own).
  static std::shared_ptr<std::unordered_set<std::string>> awaitWords(WordsFuture& future) {
    const long long ceilingMs = processSearchShared().analysisWaitCeilingMs;
    if (future.wait_for(std::chrono::milliseconds(ceilingMs)) != std::future_status::ready) {
      *mylogStream << "analysis did not answer within " << ceilingMs << "ms; going on without it"
                   << std::endl;
      future = {};
      return std::make_shared<std::unordered_set<std::string>>();
    }
    auto result = future.get();
    return result ? result : std::make_shared<std::unordered_set<std::string>>();
  }

  int memLen() const {
    if (MEM_LEN <= 0) throw std::runtime_error("memory length of the loaded models is not positive");
    return MEM_LEN;
  }

  // A model output must hold the vocabulary and both piece blocks.
  void checkOutput(const std::shared_ptr<std::vector<float>>& out) const {
    const size_t need = ctx_.vocab->size() + 2 * pieceVocabSize();
    if (!out || out->size() < need) {
      throw std::runtime_error("model output has " + std::to_string(out ? out->size() : 0) +
                               " entries, fewer than its vocabulary and piece blocks (" +
                               std::to_string(need) + ")");
    }
  }

  size_t pieceVocabSize() const { return ctx_.pkgVocab ? ctx_.pkgVocab->size() : 0; }

  std::shared_ptr<std::vector<float>> callModel(const std::vector<int>& ids) {
    auto out = ctx_.session->predict(ids, input_.extraIds);
    checkOutput(out);
    return out;
  }

  // Feeds the context's ids from a fresh memory in the chunks the memory
  // takes; after the last call nextProbs is the distribution of the piece
  // after the whole context.
  void feedContext() {
    ctx_.session->reset();
    model_.modelClock = std::clock();
    logLine("First predict:");
    const int pieces = static_cast<int>(pieceVocabSize());
    forEachChunk(input_.contextIds, memLen(), [&](const std::vector<int>& chunk, bool full) {
      if (full) logLine("predict");
      model_.nextProbs = callModel(chunk);
      if (full) {
        logLine("predict over");
        logLine("splitProbs");
      }
      model_.restProbs.clear();
      model_.pieceProbs = splitProbs(model_.nextProbs, model_.restProbs, pieces);
      if (full) logLine("splitProbs");
    });
  }

  // ---- Joining the analysis ------------------------------------------------

  // Waits for the analysis and prepares what the steps use: the brackets
  // open around the cursor, the words of the cursor's line, the candidate
  // words (analysis words, line words, true and false) and the analysis
  // words' scores, the step limit and the starting flags.
  void joinAnalysis() {
    const bool hasCodec = ctx_.bpe != nullptr;
    progress_.decodeSession = std::unique_ptr<BpeDecodeSession, DecodeSessionRelease>(
        ctx_.bpe->NewDecodeSession(), DecodeSessionRelease{ctx_.bpe});
    progress_.unmatchedPars = get_unmatched_pars(input_.allTokens, input_.tokensAfter, input_.langUtil);
    get_line_info(input_.allTokens, input_.langUtil, analysis_.lineKnownWords, analysis_.lineIdentifiers,
                  progress_.parsCount, hasCodec);
    if (ctx_.debug) {
      logLine("current line=");
      print_set(analysis_.lineIdentifiers);
    }
    if (progress_.parsCount > 0) input_.langUtil->filterProbsInPars(model_.nextProbs, hasCodec);
    progress_.parsAtCursor = progress_.parsCount;

    std::clock_t t = std::clock();
    analysis_.allowFilter = input_.langUtil->allowStaticFilter(&input_.allTokens, input_.allTokens.size(),
                                                               analysis_.softRequirement);
    analysis_.analysisResult = awaitWords(analysisFuture_);
    analysis_.analysisMs = static_cast<unsigned>(cpuMsSince(t));
    if (ctx_.debug) {
      *mylogStream << "current=" + input_.current << std::endl;
      logLine("analysis result=");
    }

    analysis_.candidateSet = std::make_shared<std::unordered_set<std::string>>(*analysis_.analysisResult);
    if (!input_.afterReleaseToken) {
      for (const auto* set : {&analysis_.lineKnownWords, &analysis_.lineIdentifiers}) {
        for (const std::string& w : *set) {
          if (input_.current.empty() || startswith(w, input_.current)) analysis_.candidateSet->insert(w);
        }
      }
      for (const char* w : {trueWord(ctx_.lang), falseWord(ctx_.lang)}) {
        if (ctx_.vocab->Contains(w) && startswith(w, input_.current)) analysis_.candidateSet->insert(w);
      }
    }

    logLine("analysis_result_probs");
    analysis_.skipScores = ctx_.unkSession && ctx_.unkVocab && !analysis_.allowFilter;
    if (opts_.useTokenBag && !analysis_.skipScores) scoreAnalysisWords(out_.sortDebugLines);
    logLine("analysis_result_probs");

    progress_.maxSteps =
        (hasCodec || lastLineIsLoopFor(input_.allTokens, "")) ? kLongSearchSteps : opts_.ngen;
    analysis_.startAllowFilter = analysis_.allowFilter;
    analysis_.launchFlag = input_.afterReleaseToken;
    input_.typedPrefix = input_.current;
    analysis_.prefixHandled = input_.typedPrefix.empty();
    input_.initialTokenCount = input_.allTokens.size();
  }

  // ---- One step --------------------------------------------------------------

  // One step: mask the distribution, choose a piece (the best analysis word
  // forced whole, or the model's own piece), record the words it completes
  // if they pass the word rules, stop on the step and time limits, maybe
  // ask the analyser again, and feed the new ids to the model. Returns false
  // when the search stops.
  bool step() {
    logLine("loop begin");
    const long long elapsed = cpuMsSince(model_.modelClock);
    const size_t vocabSize = ctx_.vocab->size();
    StepValues s;
    s.startCurrent = input_.current;

    s.startProbs = *model_.nextProbs;
    progress_.stepProbs.push_back(model_.nextProbs);
    s.argMax = argMaxOf(*model_.nextProbs);
    s.modelArgMax = s.argMax;
    logLine("sort1");
    if (progress_.step == 0) prefillFromAnalysis();
    logLine("sort2");

    // The analysis words mask the model only where the analyser was asked
    // (and inside the word that starts there): the members it allowed after
    // "a." are no guide to the argument of "a.get(".
    if (opts_.useTokenBag && analysis_.allowFilter && !analysis_.analysisResult->empty() &&
        analysis_.resultForHere) {
      std::clock_t t = std::clock();
      logLine("staticAnalysisFilterBpe");
      analysis_.candidateSet->insert(analysis_.newIdentifiers.begin(), analysis_.newIdentifiers.end());
      // Inside a word no punctuation goes on with it (the launch flag keeps
      // it out).
      const bool insideWord = !progress_.partialWord.empty();
      model_.nextProbs = staticAnalysisFilterBpe(maskWords(), model_.nextProbs, static_cast<int>(vocabSize),
                                                 input_.current, ctx_.vocab, s.addedIds, ctx_.missRescues,
                                                 launchedHere() || insideWord);
      logLine("staticAnalysisFilterBpe");
      s.argMax = argMaxOf(*model_.nextProbs);
      analysis_.analysisMs += static_cast<unsigned>(cpuMsSince(t));
    }

    index2token(static_cast<int>(s.argMax), s.bestPiece, ctx_.vocab, input_.contextPieces, copyOffset(),
                modelType());
    if (progress_.step == 0) firstStepCandidates(s.bestPiece);
    progress_.predictMs += static_cast<int>(elapsed);

    // An analysis word is forced only where the analyser itself was asked,
    // from scores of this very position.
    const bool forceWord = opts_.useTokenBag && analysis_.allowFilter && !analysis_.analysisResult->empty() &&
                           analysis_.resultForHere && !analysis_.analysisScores.empty() && s.bestPiece != "<ENTER>" &&
                           (s.bestPiece.find("<e>") == std::string::npos ||
                            (!input_.current.empty() && !startswith(s.bestPiece, input_.current)));
    const std::pair<std::string, float>* forced = forceWord ? wordToForce() : nullptr;
    std::vector<std::string> forcedPieces;
    if (forced) {
      logLine("splitWordToSub");
      // Inside a word only the rest of the forced word is fed.
      const std::string rest = forced->first.substr(progress_.partialWord.size());
      forcedPieces = forcedPiecesOf(splitWordToSub(rest, ctx_.pkgVocab, ctx_.bpe));
      logLine("splitWordToSub");
    }
    std::optional<PieceChoice> chosen =
        !forcedPieces.empty() ? forceBestAnalysisWord(forcedPieces, *forced, s.argMax) : chooseModelPiece(s);
    if (!chosen) return false;
    PieceChoice& c = *chosen;

    if (analysis_.skipScores && !out_.firstWordTaken && !c.decodedWords.empty())
      takeFirstWord(c.decodedWords.front());
    if (ctx_.debug) {
      *mylogStream << "after filter:[argMax:" << c.index << ",bestWord:" << c.piece
                   << ",prob:" << at(*model_.nextProbs, c.index) << "]" << std::endl;
    }
    progress_.generatedPieces.emplace_back(c.piece, at(s.startProbs, c.index));

    progress_.pieceModelsOwn = progress_.pieceModelsOwn && forcedPieces.empty() && c.index == s.modelArgMax;
    for (WordWithProb& w : c.decodedWords) {
      if (!passesWordRules(w, s, c)) return false;
      recordWord(w, c.wordProb);
    }
    if (!c.decodedWords.empty()) progress_.pieceModelsOwn = true;
    // The scores belong to the position before the word; a refresh scores
    // the analysis words again once the model has read it.
    if (!c.decodedWords.empty()) {
      analysis_.analysisScores.clear();
      analysis_.resultForHere = false;
    }
    if (progress_.words.size() > static_cast<size_t>(std::max(progress_.maxSteps, 0))) return false;

    const long long spent = cpuMsSince(opts_.startClock);
    if (spent > opts_.timeLimitMs) {
      *mylogStream << "predict stop (time limit exceeded) " << spent << " > " << opts_.timeLimitMs
                   << std::endl;
      return false;
    }
    if (!c.decodedWords.empty() && !opts_.nosamode && !refreshAnalysis(s, c)) return false;

    // The words as the line shows them: the first one whole, with the bytes
    // typed before the cursor ("static static" where "s" was typed is a
    // repeat, though the completion's first word reads "tatic").
    std::vector<std::string> generated(input_.allTokens.begin() + static_cast<long>(tokensBeforeCursor()),
                                       input_.allTokens.end());
    int repeated = repeatPatternLength(generated, input_.langUtil);
    if (repeated >= 1) {
      dropLast(progress_.words, repeated);
      dropLast(progress_.modelsOwn, repeated);
      dropLast(input_.allTokens, repeated);
      dropLast(input_.contextPieces, repeated);
      return false;
    }
    if (!c.decodedWords.empty() && dropRepeatedTail(false)) return false;
    return feedStep(c.newIds);
  }

  // The latest word launched an analysis and the analyser was asked here:
  // only its words may follow, no punctuation. A launch token that asks no
  // analysis (JavaScript's brackets are constant tokens and release none)
  // leaves the words of an earlier position, beside which punctuation stays.
  bool launchedHere() const { return analysis_.launchFlag && analysis_.resultForHere; }

  // The words the token-bag masking lets through: the candidate words where
  // a word starts; inside a word, what the candidate words that begin with
  // its pieces so far still have to spell ("" for a word already whole, so
  // that it may end there).
  std::shared_ptr<WordSet> maskWords() const {
    const std::string& partial = progress_.partialWord;
    if (partial.empty()) return analysis_.candidateSet;
    auto rest = std::make_shared<WordSet>();
    for (const std::string& w : *analysis_.candidateSet) {
      if (startswith(w, partial, 0, false)) rest->insert(w.substr(partial.size()));
    }
    return rest;
  }

  // How many of the tokens stood before the cursor: the search appends its
  // words after them.
  size_t tokensBeforeCursor() const { return std::min(input_.initialTokenCount, input_.allTokens.size()); }

  // Where the line at the end of the tokens starts (after the last line end).
  size_t lineStartOfTokens() const {
    const std::vector<std::string>& tokens = input_.allTokens;
    size_t lineStart = tokens.size();
    while (lineStart > 0 && tokens[lineStart - 1] != "<ENTER>") --lineStart;
    return lineStart;
  }

  // A line that ends by repeating a block of its own words, whole or in
  // part ("return(size==return(size"), loses the copy unless each of its
  // words was the model's own best choice at every piece (a condition said
  // twice loses its copy all the same).
  // Checked after every step for a whole copy (true when one was cut) and
  // once the search has ended also for a copy in part.
  bool dropRepeatedTail(bool partial = true) {
    const std::vector<std::string>& tokens = input_.allTokens;
    const size_t lineStart = lineStartOfTokens();
    const std::vector<std::string> line(tokens.begin() + static_cast<long>(lineStart), tokens.end());
    const size_t n = repeatedTail(line, progress_.words.size(), partial);
    if (n == 0) return false;
    // A condition said twice ("a == b || a == b ||") adds nothing, whoever
    // chose it.
    const bool conditionAgain = !partial && (line.back() == "||" || line.back() == "&&");
    const std::vector<bool>& own = progress_.modelsOwn;
    if (!conditionAgain && std::all_of(own.end() - static_cast<long>(n), own.end(), [](bool b) { return b; }))
      return false;
    cutGenerated(n, "repeated words");
    return true;
  }

  // A line whose statement assigns a value to itself ("d [ i ] = d [ i ] ;",
  // or without the ";" as lines often end in JavaScript) does nothing: the
  // copy the search generated goes, whoever chose it.
  void dropSelfAssignment() {
    const std::vector<std::string>& tokens = input_.allTokens;
    const size_t lineStart = lineStartOfTokens();
    if (tokens.size() <= lineStart) return;
    const size_t end = tokens.size() - (tokens.back() == ";" ? 1 : 0);
    if (end <= lineStart || (end - lineStart) % 2 == 0) return;
    const size_t len = (end - lineStart) / 2;
    const size_t eq = lineStart + len;
    if (tokens[eq] != "=" || !std::equal(tokens.begin() + static_cast<long>(lineStart),
                                         tokens.begin() + static_cast<long>(eq), tokens.begin() + static_cast<long>(eq + 1)))
      return;
    const size_t copy = tokens.size() - eq - 1;
    // Without the ";" the statement may still go on ("x = x + 1"); only a
    // copy after the completion's first word goes, so that a word being
    // completed stays ("qux = q" offers "ux").
    const size_t most = progress_.words.size() - (end == tokens.size() && !progress_.words.empty() ? 1 : 0);
    if (copy > most ||
        std::none_of(tokens.begin() + static_cast<long>(eq + 1), tokens.begin() + static_cast<long>(end),
                     [&](const std::string& t) { return input_.langUtil->isIdentifier(t); }))
      return;
    cutGenerated(copy, "repeated words");
  }

  // A completion ending in ">" (or ">>", ">>>") that closes no "<" of its
  // line ends on a comparison or a shift with nothing to compare ("length >"
  // before a literal): the operator goes, as the answer clean-up drops "<".
  // One that closes type arguments ("List < String >") stays.
  void dropDanglingGreater() {
    const std::vector<std::string>& tokens = input_.allTokens;
    if (progress_.words.empty() || tokens.empty()) return;
    const std::string& last = tokens.back();
    if (last != ">" && last != ">>" && last != ">>>") return;
    long open = 0;
    for (size_t i = lineStartOfTokens(); i + 1 < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      if (t == "<") ++open;
      if (t == ">" || t == ">>" || t == ">>>") open -= static_cast<long>(t.size());
    }
    if (open > 0) return;
    cutGenerated(1, "dangling operator");
  }

  // A completion that compares a value with itself or joins it to itself
  // by a logical operator ("a.b === a.b", "v || v") says nothing: the line
  // goes from the copy's operator on (from the copy where the operator was
  // typed), whoever chose it.
  void dropSameOperands() {
    const std::vector<std::string>& tokens = input_.allTokens;
    const size_t lineStart = lineStartOfTokens();
    const std::vector<std::string> line(tokens.begin() + static_cast<long>(lineStart), tokens.end());
    // The word being typed stays, a copy though it is.
    const size_t words = progress_.words.size();
    const size_t cut = sameOperandsCopy(line, input_.typedPrefix.empty() || words == 0 ? words : words - 1);
    if (cut >= line.size()) return;
    cutGenerated(line.size() - cut, "repeated words");
  }

  // The last n generated words go, logged as "predict cut (why)".
  void cutGenerated(size_t n, const char* why) {
    logLine((std::string("predict cut (") + why + ")").c_str());
    dropLast(progress_.words, static_cast<long>(n));
    dropLast(progress_.modelsOwn, static_cast<long>(n));
    dropLast(input_.allTokens, static_cast<long>(n));
  }

  template <typename T>
  static void dropLast(std::vector<T>& v, long n) {
    v.resize(v.size() - std::min(v.size(), static_cast<size_t>(std::max(n, 0L))));
  }

  int copyOffset() const {
    return static_cast<int>(model_.nextProbs->size()) - static_cast<int>(ctx_.vocab->size());
  }
  int32_t modelType() const { return ctx_.session->config->modelType; }

  // A forced word's pieces, without the empty piece a lone word-start mark
  // leaves; empty when a piece is not in the vocabulary, so that the model's
  // own piece is chosen instead.
  std::vector<std::string> forcedPiecesOf(const std::vector<std::string>& split) const {
    std::vector<std::string> pieces;
    for (const std::string& p : split) {
      if (!p.empty()) pieces.push_back(p);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string& p = pieces[i];
      const bool last = i + 1 == pieces.size();
      if (last && ctx_.vocab->Contains(p + "<e>")) continue;
      if (!ctx_.vocab->Contains(p) || (last && !ctx_.vocab->Contains("<e>"))) return {};
    }
    return pieces;
  }

  void appendPiece(const std::string& p, std::vector<int>& newIds) {
    progress_.stepPieces.push_back(p);
    newIds.push_back(static_cast<int>(ctx_.vocab->GetId(p)));
    input_.contextPieces.push_back(p);
  }

  // The analysis word to force: the best scored one, or, while part of the
  // typed prefix is not covered, the best scored one that continues it as
  // typed; one that continues it only with its case set aside when no
  // candidate word continues it as typed. Inside a word, the best scored one
  // that goes on from its pieces so far (and the typed rest) as they are, so
  // that only its rest is added. None when no word fits.
  const std::pair<std::string, float>* wordToForce() const {
    const std::vector<std::pair<std::string, float>>& scores = analysis_.analysisScores;
    const std::string& typed = input_.current;
    const std::string& partial = progress_.partialWord;
    if (!partial.empty()) {
      const std::string start = partial + typed;
      for (const auto& scored : scores) {
        if (scored.first.size() > partial.size() && startswith(scored.first, start, 0, false)) return &scored;
      }
      return nullptr;
    }
    if (typed.empty()) return &scores.front();
    for (const auto& scored : scores) {
      if (startswith(scored.first, typed, 0, false)) return &scored;
    }
    for (const std::string& w : *analysis_.candidateSet) {
      if (startswith(w, typed, 0, false)) return nullptr;
    }
    for (const auto& scored : scores) {
      if (startswith(scored.first, typed)) return &scored;
    }
    return nullptr;
  }

  // Takes an analysis word whole: all its pieces are fed at once, ended by
  // "<e>", and the word is the step's only decoded word. A word that
  // continues the typed prefix only with its case set aside covers the
  // prefix in its own case, as a model piece does.
  PieceChoice forceBestAnalysisWord(const std::vector<std::string>& pieces,
                                    const std::pair<std::string, float>& word, size_t argMax) {
    PieceChoice c;
    c.index = argMax;
    c.wordProb = word.second;
    if (progress_.partialWord.empty() && !input_.current.empty() &&
        !startswith(word.first, input_.current, 0, false)) {
      progress_.consumedPrefix += word.first.substr(0, input_.current.size());
    }
    std::string forced;
    logLine(" for bestresults");
    std::string tok;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string& p = pieces[i];
      forced += p;
      if (i + 1 == pieces.size()) {
        if (ctx_.vocab->Contains(p + "<e>")) {
          tok = p + "<e>";
        } else {
          appendPiece(p, c.newIds);
          tok = "<e>";
        }
      } else {
        tok = p;
      }
      appendPiece(tok, c.newIds);
    }
    logLine(" for bestresults");
    input_.current.clear();
    c.decodedWords.emplace_back(progress_.partialWord + forced, c.wordProb);
    progress_.partialWord.clear();
    c.piece = tok;
    return c;
  }

  // The step's piece when no analysis word is forced: the model's own
  // best piece after the empty-analysis stops, the prefix filter and the
  // no-token-bag masking, then decoded into the words it completes. Returns
  // nothing when a rule stops the search.
  std::optional<PieceChoice> chooseModelPiece(StepValues& s) {
    PieceChoice c;
    c.index = s.argMax;
    std::vector<float>& probs = *model_.nextProbs;
    const size_t vocabSize = ctx_.vocab->size();
    logLine("one class");
    if (!input_.contextPieces.empty() && input_.contextPieces.back().find("<e>") != std::string::npos &&
        ctx_.vocab->Contains("<e>")) {
      const unsigned e = ctx_.vocab->GetId("<e>");
      if (e < probs.size()) probs[e] = 0.0f;
    }

    if (opts_.analysisOn && !(analysis_.allowFilter && !analysis_.analysisResult->empty())) {
      if (analysis_.softRequirement) {
        logLine("predict (ignore empty analysis under soft requirement)");
      } else if (analysis_.analyzer->GetStatus(analysis_.wait.deadline) == Status::initialized) {
        if (analysis_.launchFlag) {
          logLine("predict stop (stop prob in empty analysis & first dot)");
          return std::nullopt;
        }
        if (analysis_.allowFilter && static_cast<double>(at(probs, c.index)) < kEmptyAnalysisStop &&
            !input_.langUtil->isConstantTag(s.bestPiece) && !s.addedIds.count(static_cast<int>(c.index))) {
          logLine("predict stop (stop prob in empty analysis)");
          return std::nullopt;
        }
      } else {
        logLine("predict (ignore empty analysis for non-initialized status)");
      }
    }

    if (!input_.current.empty()) prefixFilter();

    if (!opts_.useTokenBag && opts_.analysisOn && analysis_.allowFilter) {
      analysis_.candidateSet->insert(analysis_.newIdentifiers.begin(), analysis_.newIdentifiers.end());
      model_.nextProbs = staticAnalysisFilterBpeNoTokenBag(
          analysis_.candidateSet, model_.nextProbs, static_cast<int>(vocabSize),
          progress_.words.empty() ? input_.typedPrefix : "", progress_.partialWord, ctx_.vocab, s.addedIds,
          ctx_.missRescues, *ctx_.bpe, launchedHere());
      normalise(*model_.nextProbs);
    }

    banDoubledPieces(*model_.nextProbs);
    std::vector<float>& masked = *model_.nextProbs;
    c.index = argMaxOf(masked);
    if (masked.empty() || !(masked[c.index] != 0.0f)) return std::nullopt;

    std::vector<std::string> extra;
    const bool isVocab = index2token(static_cast<int>(c.index), c.piece, ctx_.vocab, input_.contextPieces,
                                     extra, copyOffset(), modelType());
    const float chosen = masked[c.index];
    const bool fullWordCopy = !isVocab && modelType() == copynet_full_bpe_word;
    if (!fullWordCopy) {
      progress_.partialWord += c.piece;
      progress_.stepPieces.push_back(c.piece);
      input_.contextPieces.push_back(c.piece);
      progress_.chosenProbs.push_back(chosen);
    } else {
      progress_.partialWord = c.piece;
      if (!extra.empty()) extra.erase(extra.begin());
      for (const std::string& e : extra) {
        progress_.stepPieces.push_back(e);
        input_.contextPieces.push_back(e);
        progress_.chosenProbs.push_back(chosen);
      }
    }

    if (!input_.current.empty()) {
      if (startswith(c.piece, input_.current)) {
        progress_.consumedPrefix += c.piece.substr(0, input_.current.size());
        input_.current.clear();
      } else if (startswith(input_.current, c.piece)) {
        progress_.consumedPrefix += c.piece;
        input_.current = input_.current.substr(std::min(c.piece.size(), input_.current.size()));
      }
    }

    const int r = repeatPatternLength(progress_.stepPieces, input_.langUtil);
    if (r >= kPieceRepeatLimit) {
      dropLast(input_.contextPieces, r - 1);
      std::vector<float>& p = *model_.nextProbs;
      std::string tok;
      for (size_t i = 0; i < p.size(); ++i) {
        index2token(static_cast<int>(i), tok, ctx_.vocab, input_.contextPieces, copyOffset(), modelType());
        if (!startswith(tok, "<e>", 0, false)) p[i] = 0.0f;
      }
      c.index = argMaxOf(p);
      index2token(static_cast<int>(c.index), c.piece, ctx_.vocab, input_.contextPieces, copyOffset(),
                  modelType());
      input_.contextPieces.push_back(c.piece);
    }

    if (stopTokens.count(c.piece)) return std::nullopt;
    if (progress_.parsAtCursor >= 1 && (c.piece == "," || c.piece == ",<e>")) {
      logLine("predict stop (comma while in pars)");
      return std::nullopt;
    }

    if (!fullWordCopy) {
      c.newIds.push_back(static_cast<int>(ctx_.vocab->GetId(c.piece)));
    } else {
      if (!extra.empty()) extra.erase(extra.begin());
      for (size_t i = 1; i < extra.size(); ++i) {
        c.newIds.push_back(static_cast<int>(ctx_.vocab->GetId(extra[i])));
      }
    }

    c.decodedWords =
        ctx_.bpe->DecodePkg(progress_.decodeSession.get(), input_.contextPieces,
                            static_cast<int>(input_.contextPieces.size()) - 1, progress_.chosenProbs);
    if (!c.decodedWords.empty()) progress_.partialWord.clear();
    if (!analysis_.allowFilter && !analysis_.analysisResult->empty()) {
      c.wordProb = 1.0f;
      // Only a name can be defined twice: the words of an empty analysis
      // are the tokens before the cursor, brackets and operators among them,
      // and the keywords join every analysis ("return" may begin the line
      // after a case label). And only where the analyser was asked: after a
      // "const" the search generated, the words are those allowed before
      // it, the names one may use there (in JavaScript every name of the
      // file, the later uses of the name being defined among them). Nor is
      // a name defined at the start of a line, where a rule set may let no
      // analysis word restrict the model for the line before (a JavaScript
      // line holding ':', an object's or a class body's "{"): a statement, a
      // key or a method begins there, and its name may well be one the
      // analyser knows.
      const bool startsLine = c.decodedWords.size() == 1 &&
                              (input_.allTokens.empty() || input_.allTokens.back() == "<ENTER>");
      if (!c.decodedWords.empty() && analysis_.resultForHere && !startsLine &&
          analysis_.analysisResult->count(c.decodedWords.back().word) &&
          input_.langUtil->isIdentifier(c.decodedWords.back().word)) {
        logLine("predict stop (duplicate definition)");
        return std::nullopt;
      }
    } else {
      c.wordProb = 1.0f;
      if (!c.decodedWords.empty()) {
        input_.current.clear();
        double sum = 0.0;
        for (float v : *model_.nextProbs) sum += v;
        c.wordProb = sum > 0.0 ? static_cast<float>(at(*model_.nextProbs, c.index) / sum) : 0.0f;
      }
    }
    logLine("one class");
    return c;
  }

  // Keeps only the entries whose token continues the partial token as it
  // is typed. Only where none of those is left, a word starts and the
  // analyser allows words that continue it with their case set aside, the
  // pieces of those words stay instead (and then cover the prefix in the
  // word's case).
  void prefixFilter() {
    std::vector<float>& p = *model_.nextProbs;
    const std::vector<std::string>& tokens = ctx_.vocab->tokens;
    const size_t vocabSize = std::min(tokens.size(), p.size());
    const bool hasCodec = ctx_.bpe != nullptr;
    const std::string& typed = input_.current;
    const bool boolMatches = startswith(trueWord(ctx_.lang), typed) || startswith(falseWord(ctx_.lang), typed);
    auto asTyped = [&](const std::string& tok) {
      return (boolMatches && tok == "<bool>") || startswith(tok, typed, 0, false) ||
             (hasCodec && typed.size() >= tok.size() && typed.compare(0, tok.size(), tok) == 0);
    };
    std::vector<std::string> otherCase;
    if (progress_.partialWord.empty()) {
      double typedSum = 0.0;
      for (size_t id = 0; id < vocabSize; ++id) {
        if (p[id] > 0.0f && asTyped(tokens[id])) typedSum += p[id];
      }
      if (!(typedSum > 0.0)) {
        for (const std::string& w : *analysis_.analysisResult) {
          if (startswith(w, typed) && !startswith(w, typed, 0, false)) otherCase.push_back(w);
        }
      }
    }
    // A piece of a word of otherCase: the word itself with "<e>", or a
    // beginning of it.
    auto beginsOtherCase = [&](const std::string& tok) {
      if (!startswithbpe(tok, typed, hasCodec)) return false;
      const bool ends = tok.size() >= 3 && tok.compare(tok.size() - 3, 3, "<e>") == 0;
      const std::string stem = ends ? tok.substr(0, tok.size() - 3) : tok;
      for (const std::string& w : otherCase) {
        if (ends ? w == stem : startswith(w, stem, 0, false)) return true;
      }
      return false;
    };
    double sum = 0.0;
    for (size_t id = 0; id < vocabSize; ++id) {
      const std::string& tok = tokens[id];
      const bool keep = otherCase.empty() ? asTyped(tok) : beginsOtherCase(tok);
      if (keep) {
        sum += p[id];
      } else {
        p[id] = 0.0f;
      }
    }
    if (sum > 0.0) {
      for (size_t id = 0; id < vocabSize; ++id) p[id] = static_cast<float>(p[id] / sum);
    }
  }

  // Inside a word, a piece that would spell the end of the word so far once
  // more ("ack" after "setDatagramPack", "with<e>" after "with", "tecode"
  // after "Bytecode") gets no probability: pieces joined twice make up
  // words nobody wrote. A run counts when it holds a letter and two
  // different bytes ("yyyy" is no doubling).
  void banDoubledPieces(std::vector<float>& p) const {
    const std::string& partial = progress_.partialWord;
    if (partial.empty()) return;
    const std::vector<std::string>& tokens = ctx_.vocab->tokens;
    const size_t vocabSize = std::min(tokens.size(), p.size());
    for (size_t id = 0; id < vocabSize; ++id) {
      if (!(p[id] > 0.0f)) continue;
      const std::string& tok = tokens[id];
      const size_t stemSize = tok.size() >= 3 && tok.compare(tok.size() - 3, 3, "<e>") == 0 ? tok.size() - 3 : tok.size();
      if (stemSize < 2 || partial.find(tok.data(), 0, stemSize) == std::string::npos) continue;
      const std::string word = partial + tok.substr(0, stemSize);
      if (endsInDoubledRun(word, stemSize)) p[id] = 0.0f;
    }
  }

  void normalise(std::vector<float>& p) const {
    double total = 0.0;
    for (float v : p) total += v;
    if (total > 0.0) {
      const size_t n = std::min(p.size(), ctx_.vocab->size());
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<float>(p[i] / total);
    }
  }

  // The rules a decoded word must pass, in order: it is no stopping token
  // (nor the token after the cursor); a placeholder stops the search, except
  // "<bool>", which becomes true or false by the partial token; it closes no
  // bracket opened before the cursor; its probability reaches the threshold
  // unless it is one of the exempt tokens; it is no weak first argument of a
  // call the search opened. A word that passes and was let in from the token
  // bag brings its miss-rescue value. False when a rule stops the search.
  bool passesWordRules(WordWithProb& w, const StepValues& s, const PieceChoice& c) {
    const float top = at(*model_.nextProbs, c.index);
    if (top == 0.0f || stopTokens.count(w.word) || (!input_.stopWord.empty() && w.word == input_.stopWord)) {
      *mylogStream << "predict stop (stopping token \"" << w.word << "\")" << std::endl;
      if (w.word != "<UNK>") progress_.notClosedByPars = false;
      return false;
    }
    if (LangUtil::tags.count(w.word)) {
      if (w.word != "<bool>") {
        logLine("predict stop (tags)");
        return false;
      }
      w.word = boolWord(s.startCurrent, ctx_.lang);
    }
    if (set_unmatched_pars(progress_.unmatchedPars, input_.langUtil, w.word)) {
      logLine("predict stop (match pars)");
      progress_.notClosedByPars = false;
      return false;
    }
    if (opts_.probThreshold > w.prob &&
        std::find(opts_.skipTokens.begin(), opts_.skipTokens.end(), w.word) == opts_.skipTokens.end()) {
      *mylogStream << "predict stop (stopping probability " << top << " )" << std::endl;
      return false;
    }
    const size_t n = input_.allTokens.size();
    if (progress_.step > 0 && n >= 3 && !input_.langUtil->isKeyWord(input_.allTokens[n - 2]) &&
        n > input_.initialTokenCount && input_.allTokens[n - 1] == "(" && w.word != ")" &&
        static_cast<double>(w.prob) < kArgumentThreshold) {
      logLine("predict stop (function input parameters)");
      return false;
    }
    if (s.addedIds.count(static_cast<int>(c.index)) && ctx_.missRescues) {
      auto it = ctx_.missRescues->find(static_cast<int>(c.index));
      if (it != ctx_.missRescues->end() && std::find(progress_.rescues.begin(), progress_.rescues.end(),
                                                     it->second) == progress_.rescues.end()) {
        progress_.rescues.push_back(it->second);
      }
    }
    return true;
  }

  // Adds a word that passed the rules to the tokens, the analysed code and
  // (without the typed prefix, for the first word) the completion, and
  // counts its bracket.
  void recordWord(WordWithProb w, float wordProb) {
    if (progress_.step == 0) code_ += " ";
    if (!w.word.empty()) input_.allTokens.push_back(w.word);
    analysis_.launchFlag = input_.langUtil->isLaunchStaticAnalysis(w.word);
    code_ += input_.langUtil->convertForJoinCode(w.word) + " ";
    if (!w.word.empty()) {
      if (progress_.words.empty() && !input_.typedPrefix.empty())
        w.word = dropPrefixBytes(w.word, input_.typedPrefix.size());
      progress_.words.emplace_back(w.word, wordProb);
      progress_.modelsOwn.push_back(progress_.pieceModelsOwn);
      if (input_.langUtil->isIdentifier(w.word)) analysis_.newIdentifiers.insert(w.word);
    }
    const size_t last = input_.allTokens.empty() ? 0 : input_.allTokens.size() - 1;
    if (input_.langUtil->IsLpar(w.word, last, input_.allTokens)) {
      ++progress_.parsCount;
    } else if (input_.langUtil->IsRpar(w.word, last, input_.allTokens)) {
      --progress_.parsCount;
    }
  }

  // After a recorded word: asks the analyser again when the rules allow the
  // analysis to restrict the model here and the word calls for it (it
  // launches an analysis, or the typed prefix or a release token has not had
  // its refresh yet), then rebuilds the candidate words and their scores.
  // Returns false when an empty analysis stops the search.
  bool refreshAnalysis(StepValues& s, const PieceChoice& c) {
    const std::string last = input_.allTokens.empty() ? std::string() : input_.allTokens.back();
    analysis_.allowFilter = input_.langUtil->allowStaticFilter(&input_.allTokens, input_.allTokens.size(),
                                                               analysis_.softRequirement);
    bool refresh = false;
    bool again = false;
    if (analysis_.allowFilter) {
      if (!analysis_.prefixHandled) {
        analysis_.prefixHandled = true;
        again = true;
      } else {
        again = input_.langUtil->isReleaseStaticAnalysis(last);
      }
      refresh = again || !input_.langUtil->isConstantTag(last);
    }
    logLine("ready to StaticAnalysisBpe");
    if (refresh && !ctx_.bpe && !opts_.analysisOn) {
      logLine("predict (ignore empty analysis for not enabled analysis)");
      return true;
    }
    if (!refresh) return true;
    std::clock_t t = std::clock();
    bool empty = analysis_.analysisResult->empty();
    if (analysis_.launchFlag || (again && !analysis_.relaunched)) {
      analysis_.unusedWords->clear();
      WordsFuture refreshed = startAnalysis(code_, "", analysis_.launchFlag, !opts_.analysisOn);
      analysis_.analysisResult = awaitWords(refreshed);
      empty = analysis_.analysisResult->empty();
      analysis_.relaunched = true;
      analysis_.resultForHere = true;
    }
    analysis_.candidateSet = std::make_shared<std::unordered_set<std::string>>(*analysis_.analysisResult);
    analysis_.candidateSet->insert(analysis_.lineKnownWords.begin(), analysis_.lineKnownWords.end());
    analysis_.candidateSet->insert(analysis_.lineIdentifiers.begin(), analysis_.lineIdentifiers.end());
    if (empty) {
      s.addedIds = *ctx_.missRescueIds;
      if (analysis_.analyzer->GetStatus(analysis_.wait.deadline) != Status::initialized) {
        logLine("predict (ignore empty analysis for non-initialized status)");
      } else if (static_cast<double>(at(*model_.nextProbs, c.index)) < kEmptyAnalysisStop &&
                 !s.addedIds.count(static_cast<int>(c.index))) {
        logLine("predict stop (stop prob in empty analysis)");
        return false;
      }
    }
    analysis_.analysisMs += static_cast<unsigned>(cpuMsSince(t));
    analysis_.rescore = opts_.useTokenBag;
    return true;
  }

  // Scores the analysis words with the model's latest output, the one for
  // the position the next step fills.
  void scoreAnalysisWords(std::vector<std::string>& debugLines) {
    analysis_.analysisScores =
        analysis_result_probs(analysis_.analysisResult, model_.pieceProbs, ctx_.pkgVocab, model_.restProbs,
                              ctx_.bpe, opts_.scoreAlgorithm, ctx_.debug, debugLines);
  }

  // Feeds the step's ids to the model and records the step's cut. Returns
  // false (the search stops) when there is nothing to feed.
  bool feedStep(const std::vector<int>& newIds) {
    logLine("ready to model predict");
    model_.modelClock = std::clock();
    if (newIds.empty()) return false;
    model_.nextProbs = callModel(newIds);
    logLine("ready to model predict");
    model_.restProbs.clear();
    model_.pieceProbs = splitProbs(model_.nextProbs, model_.restProbs, static_cast<int>(pieceVocabSize()));
    if (progress_.parsCount > 0) input_.langUtil->filterProbsInPars(model_.nextProbs, ctx_.bpe != nullptr);
    std::clock_t t = std::clock();
    if (analysis_.rescore) {
      analysis_.rescore = false;
      std::vector<std::string> dropped;
      scoreAnalysisWords(dropped);
    }
    SingleCut cut;
    cut.words = progress_.words;
    cut.retrigger = progress_.notClosedByPars;
    cut.rescues = progress_.rescues;
    cut.prevLen = input_.allTokens.size();
    progress_.cutHistory.push_back(std::move(cut));
    logLine("loop end");
    ++progress_.step;
    progress_.predictMs +=
        static_cast<int>(cpuTicksToMs(static_cast<long long>(t) - static_cast<long long>(model_.modelClock)));
    return true;
  }

  // ---- First-step candidates -------------------------------------------------

  // On the first step: up to 10 of the best scored analysis words that
  // continue the partial token become the "sort" candidates.
  void prefillFromAnalysis() {
    if (!analysis_.allowFilter || analysis_.analysisScores.empty()) return;
    for (const auto& scored : analysis_.analysisScores) {
      if (out_.sortList.size() >= kPrefillLimit) break;
      if (!startswith(scored.first, input_.current)) continue;
      out_.sortList.emplace_back(scored.first, 0, scored.second);
    }
  }

  // On the first step, once its best piece is known: decides where "sort"
  // comes from (the prefill, the analysis words to re-score, the base-model
  // ranking started here, or the variable-name and unknown-word proposals).
  // A first piece that is no word voids the prefill: no word may come. A
  // typed prefix says a word comes all the same; a piece that does not go on
  // from it (the line end, which every masking lets through) is not the
  // next piece, whatever its probability.
  void firstStepCandidates(const std::string& bestPiece) {
    if (!isWord(bestPiece) && input_.current.empty() && !out_.sortList.empty()) out_.sortList.clear();
    if (!out_.sortList.empty()) return;
    if (ctx_.baseSession) {
      if (analysis_.allowFilter) {
        out_.analysisWords = analysis_.analysisResult;
        return;
      }
      auto baseRules = LangUtil::GetInstance(ctx_.lang, ctx_.baseVocab);
      // The task gets its own copy of the candidate set: the search keeps
      // adding generated identifiers to the original.
      auto candidates = std::make_shared<std::unordered_set<std::string>>(*analysis_.candidateSet);
      baseFuture_ = std::async(std::launch::async, base_predict, ctx_.baseSession, ctx_.lang, ctx_.sortFilter,
                               ctx_.baseVocab, input_.allTokens, input_.current, analysis_.analysisResult,
                               analysis_.unusedWords, input_.afterReleaseToken, candidates,
                               analysis_.lineKnownWords, analysis_.lineIdentifiers, analysis_.allowFilter,
                               opts_.analysisOn, input_.tokensAfter, baseRules);
      out_.baseLaunched = true;
      return;
    }
    if (!analysis_.skipScores) {
      out_.analysisWords = analysis_.analysisResult;
      return;
    }
    std::string text;
    if (ctx_.lang == "java" && !analysis_.allowFilter) {
      std::string name = input_.langUtil->variable_generator(&input_.allTokens, input_.current,
                                                             analysis_.candidateSet, out_.emptyWords);
      if (!name.empty()) {
        SortData d(name, 0, 1.0f);
        d.forced = true;
        out_.sortList.push_back(std::move(d));
        text += name + ":rule:1 ";
      }
    }
    auto ids = std::make_shared<std::vector<int>>();
    input_.langUtil->SplitToChar(ids, code_ + input_.current, ctx_.unkVocab);
    bool repeat = false;
    std::string word = input_.current + unk_completer_predict(ctx_, ids, true, &repeat, input_.langUtil,
                                                              input_.current, analysis_.allowFilter,
                                                              analysis_.candidateSet, out_.emptyWords);
    if (!sortListHolds(word)) {
      SortData d(word, 0, 1.0f);
      d.forced = !analysis_.allowFilter;
      out_.sortList.push_back(std::move(d));
    }
    text += word + ":char:1 ";
    out_.logObj["sort3gen"] = text;
  }

  // Whether the "sort" candidates hold word already.
  bool sortListHolds(const std::string& word) const {
    return std::any_of(out_.sortList.begin(), out_.sortList.end(), [&word](const SortData& d) { return d.word == word; });
  }

  // The first completed word becomes the first "sort" candidate (on the
  // unknown-word path) and is noted in "sort3gen".
  void takeFirstWord(const WordWithProb& w) {
    if (!sortListHolds(w.word)) {
      SortData d(w.word, 0, w.prob);
      d.forced = !analysis_.allowFilter;
      out_.sortList.insert(out_.sortList.begin(), std::move(d));
    }
    std::string text = out_.logObj.contains("sort3gen") ? out_.logObj["sort3gen"].get<std::string>() : "";
    std::ostringstream score;
    score << w.prob;
    out_.logObj["sort3gen"] = text + w.word + ":bpe:" + score.str() + " ";
    out_.firstWordTaken = true;
  }

  // ---- Answer assembly -------------------------------------------------------

  // The shorter alternatives of a long completion: the state before each
  // step whose word is among the least likely, longest first.
  json cutEntries() {
    json entries = json::array();
    const size_t n = progress_.words.size();
    if (n < 2 || progress_.cutHistory.size() < 3) return entries;
    const long k = std::min<long>(opts_.longResultCuts, static_cast<long>(n));
    if (k <= 0) return entries;
    std::vector<float> probs;
    for (const WordWithProb& w : progress_.words) probs.push_back(w.prob);
    std::nth_element(probs.begin(), probs.begin() + (k - 1), probs.end());
    const float threshold = std::min(probs[k - 1], 0.5f);
    for (size_t i = 0; i + 1 < progress_.cutHistory.size() - 1; ++i) {
      const SingleCut& later = progress_.cutHistory[i + 1];
      if (later.words.empty() || !(later.words.back().prob <= threshold)) continue;
      SingleCut& cand = progress_.cutHistory[i];
      if (cand.words.empty()) continue;
      if (cand.words.size() >= n) break;
      cand.words[0] = progress_.words[0];
      json entry;
      entry["prob"] = reducePi(cand.words);
      entry["tokens"] = extractWords(cand.words);
      entry["current"] = progress_.consumedPrefix;
      entry["retrigger"] = cand.retrigger;
      entry["rescues"] = rescueCopies(cand.rescues);
      entry["prevLen"] = cand.prevLen;
      entries.push_back(std::move(entry));
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
  }

  // The completion's first word, when it is a word, joins the candidates
  // with its probability where they lack it. An empty analysis leaves
  // nothing else to rank. Inside a word being typed the answer's own line
  // begins with it though the ranked analysis words did not hold it (it came
  // through the line's names or the rescues): a keyword, a word the
  // vocabulary holds whole or one the code around the cursor uses leads
  // them, as the word the line offers; a word the model may have made up
  // of pieces comes last.
  void offerFirstWord() {
    if (progress_.words.empty() || progress_.consumedPrefix.size() != input_.typedPrefix.size()) return;
    if (!out_.sortList.empty() && input_.typedPrefix.empty()) return;
    const std::string word = progress_.consumedPrefix + progress_.words.front().word;
    const LangUtil& rules = *input_.langUtil;
    if (!rules.isIdentifier(word) && !rules.isKeyWord(word)) return;
    if (sortListHolds(word)) return;
    const auto before = input_.allTokens.begin();
    const auto beforeEnd = before + static_cast<std::ptrdiff_t>(tokensBeforeCursor());
    const bool leads = rules.isKeyWord(word) || ctx_.vocab->Contains(word + "<e>") ||
                       std::find(before, beforeEnd, word) != beforeEnd ||
                       std::find(input_.tokensAfter.begin(), input_.tokensAfter.end(), word) != input_.tokensAfter.end();
    out_.sortList.emplace(leads ? out_.sortList.begin() : out_.sortList.end(), word, 0, progress_.words.front().prob);
  }

  // Ranks the analysis words by how many of the generated pieces they follow
  // and by the probability of their piece where they part, into "sort".
  void rescoreAnalysisWords() {
    std::vector<BpeSortData> records;
    const Vocab& vocab = *ctx_.vocab;
    auto probOf = [&](size_t stepIndex, const std::string& piece) -> float {
      if (stepIndex >= progress_.stepProbs.size() || !vocab.Contains(piece)) return 0.0f;
      float v = at(*progress_.stepProbs[stepIndex], vocab.GetId(piece));
      return std::isnan(v) ? 0.0f : v;
    };
    for (const std::string& w : *out_.analysisWords) {
      BpeSortData rec;
      rec.word = w;
      std::vector<std::string> pieces;
      if (!w.empty()) splitWord(w, ctx_.bpe, pieces);
      if (progress_.stepProbs.empty() || pieces.empty()) {
        records.push_back(std::move(rec));
        continue;
      }
      // A search that stopped before its first piece still has the first
      // step's distribution: every word parts from the completion there.
      for (size_t i = 0; i < pieces.size() && (i == 0 || i < progress_.generatedPieces.size()); ++i) {
        std::string q = pieces[i];
        float p = probOf(i, q);
        const bool lastPiece = i + 1 == pieces.size();
        if (lastPiece && vocab.Contains(q + "<e>")) {
          const float withEnd = probOf(i, q + "<e>");
          if (withEnd >= p) {
            q += "<e>";
            p = withEnd;
          }
        }
        rec.pieces.emplace_back(q, p);
        if (i >= progress_.generatedPieces.size() || q != progress_.generatedPieces[i].word) {
          rec.matchedPieces = static_cast<int32_t>(i);
          rec.score = p;
          break;
        }
        if (lastPiece) {
          rec.matchedPieces = static_cast<int32_t>(i + 1);
          rec.score = p;
          break;
        }
        if (i + 1 == progress_.generatedPieces.size()) {
          rec.matchedPieces = static_cast<int32_t>(i + 1);
          rec.score = 0.0f;
          break;
        }
      }
      records.push_back(std::move(rec));
    }
    std::sort(records.begin(), records.end());
    std::reverse(records.begin(), records.end());
    int droppedGroup = -1;
    for (size_t i = 0; i < records.size(); ++i) {
      const BpeSortData& r = records[i];
      if (i > 0) {
        if (r.matchedPieces == droppedGroup) continue;
        const BpeSortData& prev = records[i - 1];
        if (r.matchedPieces == prev.matchedPieces && prev.score > 3.0f * r.score) {
          droppedGroup = r.matchedPieces;
          continue;
        }
      }
      SortData d(r.word, 0, r.score);
      d.probs = r.pieces;
      out_.sortList.push_back(std::move(d));
    }
  }

  // The "nosamode" view of each step's distribution: its largest entries
  // (400 on the first step, 20 later) as [id, probability].
  json probsHistory() const {
    json history = json::array();
    for (size_t s = 0; s < progress_.stepProbs.size(); ++s) {
      const std::vector<float>& p = *progress_.stepProbs[s];
      const size_t k = std::min<size_t>(s == 0 ? 400 : 20, p.size());
      std::vector<unsigned> ids(p.size());
      for (unsigned i = 0; i < ids.size(); ++i) ids[i] = i;
      if (k < ids.size()) {
        std::nth_element(ids.begin(), ids.begin() + k, ids.end(),
                         [&p](unsigned a, unsigned b) { return sortKey(p[a]) > sortKey(p[b]); });
      }
      json one = json::array();
      for (size_t j = 0; j < k; ++j) {
        if (p[ids[j]] > 0.0f) one.push_back(json::array({ids[j], p[ids[j]]}));
      }
      history.push_back(std::move(one));
    }
    return history;
  }

  // Turns the search's results into the answer's keys, then cleans the
  // answer up and adds the brackets still owed.
  void assemble() {
    json& answer = *out_.answer;
    if (ctx_.debug) {
      *mylogStream << "analyze cost time: " << analysis_.analysisMs << "ms" << std::endl;
      *mylogStream << "predict cost time: " << progress_.predictMs << "ms" << std::endl;
      *mylogStream << "unk complete cost time: " << 0 << "ms" << std::endl;
    }
    json cuts = cutEntries();
    answer["prob"] = reducePi(progress_.words);
    answer["data"] = extractWords(progress_.words);
    answer["current"] = progress_.consumedPrefix;

    // The candidates the first step gathered win; else the analysis words
    // re-scored; else the base-model ranking; else the completion's own
    // first word, which also leads the candidates inside a typed word when
    // they lack it.
    if (out_.sortList.empty() && out_.analysisWords) {
      rescoreAnalysisWords();
    } else if (out_.sortList.empty() && out_.baseLaunched) {
      auto result = baseFuture_.get();
      out_.sortList = std::move(result.first);
      out_.logObj["sort"] = std::move(result.second);
    }
    offerFirstWord();

    if (opts_.nosamode) {
      json nosa;
      nosa["probsHistory"] = probsHistory();
      nosa["rawProbs"] = analysis_.startAllowFilter ? json(progress_.generatedPieces) : json::array();
      nosa["sortAllowStaticFilter"] = analysis_.startAllowFilter;
      answer["nosamode"] = std::move(nosa);
    }
    out_.logObj["tokenProbs"] = progress_.generatedPieces;
    if (!out_.sortDebugLines.empty()) out_.logObj["sortDebugStr"] = out_.sortDebugLines;
    answer["log"] = out_.logObj;

    json sort = json::array();
    for (const SortData& d : out_.sortList) sort.push_back(d);
    answer["sort"] = std::move(sort);
    answer["cuts"] = std::move(cuts);
    answer["retrigger"] =
        opts_.supportRetrigger && (progress_.notClosedByPars || input_.langUtil->Retrigger(progress_.words));
    answer["tokenLen"] = input_.allTokens.size();
    answer["rescues"] = rescueCopies(progress_.rescues);

    removeDuplicates(out_.answer, opts_.supportRetrigger);
    for (json& entry : answer["cuts"]) {
      entry["r_completion"] = completePars(input_.langUtil, entry["tokens"].get<std::vector<std::string>>(),
                                           input_.allTokens, entry["prevLen"].get<size_t>());
      entry.erase("prevLen");
    }
    answer["r_completion"] = completePars(input_.langUtil, answer["data"].get<std::vector<std::string>>(),
                                          input_.allTokens, answer["tokenLen"].get<size_t>());
    answer.erase("tokenLen");
  }

  // ---- Working values ----------------------------------------------------------

  PredictionContext& ctx_;
  // The text before the cursor: without the partial token after the set-up,
  // then with every recorded word appended in the analyser's form.
  std::string& code_;
  const SearchOptions opts_;

  SearchInput input_;
  ModelOutput model_;
  AnalysisState analysis_;
  SearchProgress progress_;
  AnswerInProgress out_;

  // Futures last: released first, after waiting for their tasks.
  std::future<std::shared_ptr<std::unordered_set<std::string>>> analysisFuture_;
  std::future<std::pair<std::vector<SortData>, json>> baseFuture_;
};

}  // namespace

SearchShared& processSearchShared() {
  static SearchShared shared;
  return shared;
}

std::shared_ptr<Tokenizer> requestTokenizer(const PredictionContext& ctx) {
  std::shared_ptr<Tokenizer>& tokenizer = processSearchShared().tokenizer;
  if (!tokenizer) {
    bool debugExe = ctx.debugExe;
    tokenizer = std::make_shared<Tokenizer>("./tk", debugExe);
  }
  return tokenizer;
}

void setRequestTokenizer(std::shared_ptr<Tokenizer> tokenizer) {
  processSearchShared().tokenizer = std::move(tokenizer);
}

std::shared_ptr<json> predict(PredictionContext& ctx, std::string& code, json& request) {
  CompletionSearch search(ctx, code, request);
  return search.run();
}
