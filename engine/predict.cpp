#include "engine/predict.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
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

long long analysisWaitCeilingMs = 120000;

namespace {

std::shared_ptr<Tokenizer>& tokenizerSlot() {
  static std::shared_ptr<Tokenizer> slot;
  return slot;
}

constexpr size_t kContextWindow = 256;
constexpr int kLongSearchSteps = 40;
constexpr double kEmptyAnalysisStop = 0.9;
constexpr double kArgumentThreshold = 0.8;
constexpr int kPieceRepeatLimit = 4;
constexpr size_t kPrefillLimit = 10;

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

// What the request asks of the search, read once from the request object
// (every option is a string; a missing key takes its default) and constant
// from then on.
struct SearchOptions {
  std::string rightText;      // "rt": the text right of the cursor on its line
  std::string laterCode;      // "laterCode": the text after the cursor, sent with every analysis
  int ngen = 10;              // "ngen": the word limit of a context without a codec
  bool forceWait = false;     // "saForceWait" or the context's switch: analyses wait without limit
  long long timeLimitMs = 200;  // "timeout": processor milliseconds for the search; none with forceWait
  std::clock_t startClock = 0;  // processor clock when the time limit starts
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
  o.laterCode = optString(request, "laterCode", "");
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

// The work of one completion request. Members are declared so that the
// futures come after everything their tasks read: destruction waits for the
// tasks before that data goes.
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
      analysisFuture_.wait_for(std::chrono::milliseconds(analysisWaitCeilingMs));
    }
  }

  std::shared_ptr<json> run() {
    answer_ = std::make_shared<json>(json::object());
    (*answer_)["current"] = "";
    (*answer_)["data"] = json::array();
    (*answer_)["r_completion"] = json::array();
    (*answer_)["retrigger"] = true;
    (*answer_)["sort"] = json::array();
    if (!setUp()) return answer_;
    joinAnalysis();
    while (step()) {
    }
    assemble();
    return answer_;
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
    langUtil_ = LangUtil::GetInstance(hasCodec ? ctx_.lang + "_bpe" : ctx_.lang, ctx_.vocab);
    langUtil_->SplitLastToken(code_, current_);

    std::clock_t tokenizeClock = std::clock();
    auto ext = lang2ext.find(ctx_.lang);
    requestTokenizer(ctx_)->Tokenize(allTokens_, tokensAfter_, code_, opts_.rightText,
                                     ext == lang2ext.end() ? std::string() : ext->second);
    langUtil_->RemoveEmptyLines(allTokens_);
    if (hasCodec) {
      std::vector<std::string> pieces = ctx_.bpe->EncodePkg(allTokens_, ctx_.vocab);
      contextPieces_.reserve(pieces.size());
      for (std::string& p : pieces) {
        if (ctx_.vocab->Contains(p)) contextPieces_.push_back(std::move(p));
      }
    }
    if (ctx_.debug) {
      *mylogStream << "tokenize cost time: " << cpuMsSince(tokenizeClock) << "ms" << std::endl;
    }
    if (!langUtil_->PreProcess(allTokens_)) return false;
    for (const std::string& t : tokensAfter_) {
      if (!specialStopTokens.count(t)) {
        stopWord_ = t;
        break;
      }
    }
    if (contextPieces_.size() > kContextWindow) {
      contextPieces_ = vectorslice(contextPieces_, contextPieces_.size() - kContextWindow);
    }
    langUtil_->TokensToIndices(contextIds_, contextPieces_);
    if (contextIds_.empty()) return false;

    if (ctx_.session->config->fileNameInput) {
      std::vector<std::string> name{getRealFileName(opts_.analysisConfig.file)};
      std::vector<std::string> pieces = ctx_.bpe->EncodePkg(name, ctx_.vocab);
      langUtil_->TokensToIndices(extraIds_, pieces);
    }

    Analyzer::AnalyzerConfig analyzerConfig = opts_.analyzerConfig;  // the analyser takes it by reference
    const std::string key = Analyzer::GetId(analyzerConfig);
    if (PredictionContext::analysisCache.contains(key)) {
      analyzer_ = *PredictionContext::analysisCache.get(key);
    } else {
      analyzer_ = std::make_shared<Analyzer>(analyzerConfig, ctx_.debugExe, opts_.analysisOn);
      PredictionContext::analysisCache.insert(key, analyzer_);
    }
    analyzer_->enabled = opts_.analysisOn;
    lastAnalyzer = analyzer_;

    afterReleaseToken_ = langUtil_->isReleaseStaticAnalysis(allTokens_.empty() ? std::string()
                                                                               : allTokens_.back());
    analysisFuture_ = startAnalysis(code_, current_, afterReleaseToken_, !opts_.analysisOn && !opts_.nosamode);
    feedContext();
    return true;
  }

  using WordsFuture = std::future<std::shared_ptr<std::unordered_set<std::string>>>;

  // Starts an analysis call on its own thread. The task holds copies of
  // everything it reads, so a request that fails, or gives up waiting, never
  // leaves it reading freed data.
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
    };
    auto task = std::make_shared<Task>(Task{analyzer_, code, opts_.laterCode, current, opts_.analysisConfig,
                                            std::make_shared<std::unordered_set<std::string>>(),
                                            opts_.forceWait, langUtil_, afterRelease, allTokens_, skipAnalyser});
    auto promise = std::make_shared<std::promise<std::shared_ptr<std::unordered_set<std::string>>>>();
    WordsFuture future = promise->get_future();
    std::thread([task, promise]() {
      try {
        promise->set_value(task->analyzer->StaticAnalysisBpe(
            task->code, task->laterCode, task->current, &task->config, task->unusedWords,
            task->forceWait, task->rules, task->afterRelease, &task->fallback, task->skip));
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
    if (future.wait_for(std::chrono::milliseconds(analysisWaitCeilingMs)) != std::future_status::ready) {
      *mylogStream << "analysis did not answer within " << analysisWaitCeilingMs << "ms; going on without it"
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
    auto out = ctx_.session->predict(ids, extraIds_);
    checkOutput(out);
    return out;
  }

  void feedContext() {
    ctx_.session->reset();
    modelClock_ = std::clock();
    logLine("First predict:");
    const size_t n = contextIds_.size();
    const size_t m = static_cast<size_t>(memLen());
    const int pieces = static_cast<int>(pieceVocabSize());
    if (n % m > 0) {
      nextProbs_ = callModel(std::vector<int>(contextIds_.begin(), contextIds_.begin() + n % m));
      pieceProbs_ = splitProbs(nextProbs_, restProbs_, pieces);
    }
    for (size_t start = n % m; start < n; start += m) {
      logLine("predict");
      nextProbs_ = callModel(std::vector<int>(contextIds_.begin() + start, contextIds_.begin() + start + m));
      logLine("predict over");
      logLine("splitProbs");
      restProbs_.clear();
      pieceProbs_ = splitProbs(nextProbs_, restProbs_, pieces);
      logLine("splitProbs");
    }
  }

  // ---- Joining the analysis ------------------------------------------------

  void joinAnalysis() {
    const bool hasCodec = ctx_.bpe != nullptr;
    decodeSession_ = std::unique_ptr<BpeDecodeSession, DecodeSessionRelease>(
        ctx_.bpe->NewDecodeSession(), DecodeSessionRelease{ctx_.bpe});
    unmatchedPars_ = get_unmatched_pars(allTokens_, tokensAfter_, langUtil_);
    get_line_info(allTokens_, langUtil_, lineKnownWords_, lineIdentifiers_, parsCount_, hasCodec);
    if (ctx_.debug) {
      logLine("current line=");
      print_set(lineIdentifiers_);
    }
    if (parsCount_ > 0) langUtil_->filterProbsInPars(nextProbs_, hasCodec);
    parsAtCursor_ = parsCount_;

    std::clock_t t = std::clock();
    allowFilter_ = langUtil_->allowStaticFilter(&allTokens_, allTokens_.size(), softRequirement_);
    analysisResult_ = awaitWords(analysisFuture_);
    analysisMs_ = static_cast<unsigned>(cpuMsSince(t));
    if (ctx_.debug) {
      *mylogStream << "current=" + current_ << std::endl;
      logLine("analysis result=");
    }

    candidateSet_ = std::make_shared<std::unordered_set<std::string>>(*analysisResult_);
    if (!afterReleaseToken_) {
      for (const auto* set : {&lineKnownWords_, &lineIdentifiers_}) {
        for (const std::string& w : *set) {
          if (current_.empty() || startswith(w, current_)) candidateSet_->insert(w);
        }
      }
      const bool python = ctx_.lang == "python";
      for (const char* w : {python ? "True" : "true", python ? "False" : "false"}) {
        if (ctx_.vocab->Contains(w) && startswith(w, current_)) candidateSet_->insert(w);
      }
    }

    logLine("analysis_result_probs");
    skipScores_ = ctx_.unkSession && ctx_.unkVocab && !allowFilter_;
    if (opts_.useTokenBag && !skipScores_) {
      analysisScores_ = analysis_result_probs(analysisResult_, pieceProbs_, ctx_.pkgVocab, restProbs_,
                                              ctx_.bpe, opts_.scoreAlgorithm, ctx_.debug, sortDebugLines_);
    }
    logLine("analysis_result_probs");

    maxSteps_ = (hasCodec || lastLineIsLoopFor(allTokens_, "")) ? kLongSearchSteps : opts_.ngen;
    startAllowFilter_ = allowFilter_;
    launchFlag_ = afterReleaseToken_;
    typedPrefix_ = current_;
    prefixHandled_ = typedPrefix_.empty();
    initialTokenCount_ = allTokens_.size();
  }

  // ---- One step --------------------------------------------------------------

  // Returns false when the search stops.
  bool step() {
    logLine("loop begin");
    const long long elapsed = cpuMsSince(modelClock_);
    const size_t vocabSize = ctx_.vocab->size();
    const std::string stepStartCurrent = current_;

    std::vector<float> startProbs = *nextProbs_;
    stepProbs_.push_back(nextProbs_);
    argMax_ = argMaxOf(*nextProbs_);
    logLine("sort1");
    if (step_ == 0) prefillFromAnalysis();
    logLine("sort2");

    addedIds_.clear();
    bestPiece_.clear();
    newIds_.clear();

    if (opts_.useTokenBag && allowFilter_ && !analysisResult_->empty()) {
      std::clock_t t = std::clock();
      logLine("staticAnalysisFilterBpe");
      candidateSet_->insert(newIdentifiers_.begin(), newIdentifiers_.end());
      nextProbs_ = staticAnalysisFilterBpe(candidateSet_, nextProbs_, static_cast<int>(vocabSize),
                                           current_, ctx_.vocab, addedIds_, ctx_.missRescues,
                                           launchFlag_);
      logLine("staticAnalysisFilterBpe");
      argMax_ = argMaxOf(*nextProbs_);
      analysisMs_ += static_cast<unsigned>(cpuMsSince(t));
    }

    index2token(static_cast<int>(argMax_), bestPiece_, ctx_.vocab, contextPieces_, copyOffset(),
                modelType());
    if (step_ == 0) firstStepCandidates();
    predictMs_ += static_cast<int>(elapsed);

    bool forceWord = opts_.useTokenBag && allowFilter_ && !analysisResult_->empty() &&
                     !analysisScores_.empty() && bestPiece_ != "<ENTER>" &&
                     (bestPiece_.find("<e>") == std::string::npos ||
                      (!current_.empty() && !startswith(bestPiece_, current_)));
    std::vector<std::string> forcedPieces;
    if (forceWord) {
      logLine("splitWordToSub");
      forcedPieces = forcedPiecesOf(splitWordToSub(analysisScores_[0].first, ctx_.pkgVocab, ctx_.bpe));
      logLine("splitWordToSub");
      forceWord = !forcedPieces.empty();
    }
    if (forceWord) {
      forceBestAnalysisWord(forcedPieces);
    } else if (!chooseModelPiece()) {
      return false;
    }

    if (skipScores_ && !firstWordTaken_ && !decodedWords_.empty()) takeFirstWord();
    if (ctx_.debug) {
      *mylogStream << "after filter:[argMax:" << argMax_ << ",bestWord:" << piece_
                   << ",prob:" << at(*nextProbs_, argMax_) << "]" << std::endl;
    }
    generatedPieces_.emplace_back(piece_, at(startProbs, argMax_));

    for (WordWithProb& w : decodedWords_) {
      if (!passesWordRules(w, stepStartCurrent)) return false;
      recordWord(w);
    }
    if (words_.size() > static_cast<size_t>(std::max(maxSteps_, 0))) return false;
    if (stopFlag_ && !decodedWords_.empty()) return false;

    const long long spent = cpuMsSince(opts_.startClock);
    if (spent > opts_.timeLimitMs) {
      *mylogStream << "predict stop (time limit exceeded) " << spent << " > " << opts_.timeLimitMs
                   << std::endl;
      return false;
    }
    if (!decodedWords_.empty() && !opts_.nosamode && !refreshAnalysis()) return false;

    int repeated = repeatPatternLength2(words_, langUtil_, "");
    if (repeated >= 1) {
      dropLast(words_, repeated);
      dropLast(allTokens_, repeated);
      dropLast(contextPieces_, repeated);
      return false;
    }
    return feedStep();
  }

  template <typename T>
  static void dropLast(std::vector<T>& v, long n) {
    v.resize(v.size() - std::min(v.size(), static_cast<size_t>(std::max(n, 0L))));
  }

  int copyOffset() const {
    return static_cast<int>(nextProbs_->size()) - static_cast<int>(ctx_.vocab->size());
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

  void appendPiece(const std::string& p) {
    stepPieces_.push_back(p);
    newIds_.push_back(static_cast<int>(ctx_.vocab->GetId(p)));
    contextPieces_.push_back(p);
  }

  void forceBestAnalysisWord(const std::vector<std::string>& pieces) {
    bestProb_ = analysisScores_[0].second;
    std::string forced;
    if (step_ != 0) decodedWords_.clear();
    logLine(" for bestresults");
    std::string tok;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const std::string& p = pieces[i];
      forced += p;
      if (i + 1 == pieces.size()) {
        if (ctx_.vocab->Contains(p + "<e>")) {
          tok = p + "<e>";
        } else {
          appendPiece(p);
          tok = "<e>";
        }
      } else {
        tok = p;
      }
      appendPiece(tok);
    }
    logLine(" for bestresults");
    current_.clear();
    decodedWords_.emplace_back(forced, bestProb_);
    piece_ = tok;
  }

  // The step's piece when no analysis word is forced: the model's own
  // best piece after the empty-analysis stops, the prefix filter and the
  // no-token-bag masking, then decoded into the words it completes. Returns
  // false when a rule stops the search.
  bool chooseModelPiece() {
    std::vector<float>& probs = *nextProbs_;
    const size_t vocabSize = ctx_.vocab->size();
    logLine("one class");
    if (!contextPieces_.empty() && contextPieces_.back().find("<e>") != std::string::npos &&
        ctx_.vocab->Contains("<e>")) {
      const unsigned e = ctx_.vocab->GetId("<e>");
      if (e < probs.size()) probs[e] = 0.0f;
    }

    if (opts_.analysisOn && !(allowFilter_ && !analysisResult_->empty())) {
      if (softRequirement_) {
        logLine("predict (ignore empty analysis under soft requirement)");
      } else if (analyzer_->GetStatus() == Status::initialized) {
        if (launchFlag_) {
          logLine("predict stop (stop prob in empty analysis & first dot)");
          return false;
        }
        if (allowFilter_ && static_cast<double>(at(probs, argMax_)) < kEmptyAnalysisStop &&
            !langUtil_->isConstantTag(bestPiece_) && !addedIds_.count(static_cast<int>(argMax_))) {
          logLine("predict stop (stop prob in empty analysis)");
          return false;
        }
      } else {
        logLine("predict (ignore empty analysis for non-initialized status)");
      }
    }

    if (!current_.empty()) prefixFilter();

    if (!opts_.useTokenBag && opts_.analysisOn && allowFilter_) {
      candidateSet_->insert(newIdentifiers_.begin(), newIdentifiers_.end());
      nextProbs_ = staticAnalysisFilterBpeNoTokenBag(
          candidateSet_, nextProbs_, static_cast<int>(vocabSize), words_.empty() ? typedPrefix_ : "",
          partialWord_, ctx_.vocab, addedIds_, ctx_.missRescues, *ctx_.bpe, launchFlag_);
      normalise(*nextProbs_);
    }

    std::vector<float>& masked = *nextProbs_;
    argMax_ = argMaxOf(masked);
    if (masked.empty() || !(masked[argMax_] != 0.0f)) return false;

    std::vector<std::string> extra;
    const bool isVocab = index2token(static_cast<int>(argMax_), piece_, ctx_.vocab, contextPieces_,
                                     extra, copyOffset(), modelType());
    const float chosen = masked[argMax_];
    const bool fullWordCopy = !isVocab && modelType() == copynet_full_bpe_word;
    if (!fullWordCopy) {
      partialWord_ += piece_;
      stepPieces_.push_back(piece_);
      contextPieces_.push_back(piece_);
      chosenProbs_.push_back(chosen);
    } else {
      partialWord_ = piece_;
      if (!extra.empty()) extra.erase(extra.begin());
      for (const std::string& e : extra) {
        stepPieces_.push_back(e);
        contextPieces_.push_back(e);
        chosenProbs_.push_back(chosen);
      }
    }

    if (!current_.empty()) {
      if (startswith(piece_, current_)) {
        consumedPrefix_ += piece_.substr(0, current_.size());
        current_.clear();
      } else if (startswith(current_, piece_)) {
        consumedPrefix_ += piece_;
        current_ = current_.substr(std::min(piece_.size(), current_.size()));
      }
    }

    const int r = repeatPatternLength(stepPieces_, langUtil_);
    if (r >= kPieceRepeatLimit) {
      dropLast(contextPieces_, r - 1);
      std::vector<float>& p = *nextProbs_;
      std::string tok;
      for (size_t i = 0; i < p.size(); ++i) {
        index2token(static_cast<int>(i), tok, ctx_.vocab, contextPieces_, copyOffset(), modelType());
        if (!startswith(tok, "<e>", 0, false)) p[i] = 0.0f;
      }
      argMax_ = argMaxOf(p);
      index2token(static_cast<int>(argMax_), piece_, ctx_.vocab, contextPieces_, copyOffset(),
                  modelType());
      contextPieces_.push_back(piece_);
    }

    if (stopTokens.count(piece_)) return false;
    if (parsAtCursor_ >= 1 && (piece_ == "," || piece_ == ",<e>")) {
      logLine("predict stop (comma while in pars)");
      return false;
    }

    if (!fullWordCopy) {
      newIds_.push_back(static_cast<int>(ctx_.vocab->GetId(piece_)));
    } else {
      if (!extra.empty()) extra.erase(extra.begin());
      for (size_t i = 1; i < extra.size(); ++i) {
        newIds_.push_back(static_cast<int>(ctx_.vocab->GetId(extra[i])));
      }
    }

    decodedWords_ = ctx_.bpe->DecodePkg(decodeSession_.get(), contextPieces_,
                                        static_cast<int>(contextPieces_.size()) - 1, chosenProbs_);
    if (!allowFilter_ && !analysisResult_->empty()) {
      bestProb_ = 1.0f;
      if (!decodedWords_.empty() && analysisResult_->count(decodedWords_.back().word)) {
        logLine("predict stop (duplicate definition)");
        decodedWords_.clear();
        stopFlag_ = true;
        return false;
      }
    } else {
      bestProb_ = 1.0f;
      if (!decodedWords_.empty()) {
        current_.clear();
        partialWord_.clear();
        double sum = 0.0;
        for (float v : *nextProbs_) sum += v;
        bestProb_ = sum > 0.0 ? static_cast<float>(at(*nextProbs_, argMax_) / sum) : 0.0f;
      }
    }
    logLine("one class");
    return true;
  }

  // Keeps only the entries whose token continues the partial token.
  void prefixFilter() {
    std::vector<float>& p = *nextProbs_;
    const std::vector<std::string>& tokens = ctx_.vocab->tokens;
    const size_t vocabSize = std::min(tokens.size(), p.size());
    const bool hasCodec = ctx_.bpe != nullptr;
    const bool python = ctx_.lang == "python";
    const bool boolMatches = startswith(python ? "True" : "true", current_) ||
                             startswith(python ? "False" : "false", current_);
    double sum = 0.0;
    for (size_t id = 0; id < vocabSize; ++id) {
      const std::string& tok = tokens[id];
      const bool keep = (boolMatches && tok == "<bool>") || startswithbpe(tok, current_, hasCodec);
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
  bool passesWordRules(WordWithProb& w, const std::string& stepStartCurrent) {
    const float top = at(*nextProbs_, argMax_);
    if (top == 0.0f || stopTokens.count(w.word) || (!stopWord_.empty() && w.word == stopWord_)) {
      *mylogStream << "predict stop (stopping token \"" << w.word << "\")" << std::endl;
      if (w.word != "<UNK>") notClosedByPars_ = false;
      return false;
    }
    if (LangUtil::tags.count(w.word)) {
      if (w.word != "<bool>") {
        logLine("predict stop (tags)");
        return false;
      }
      const bool f = !stepStartCurrent.empty() && (stepStartCurrent[0] == 'f' || stepStartCurrent[0] == 'F');
      const bool python = ctx_.lang == "python";
      w.word = f ? (python ? "False" : "false") : (python ? "True" : "true");
    }
    if (set_unmatched_pars(unmatchedPars_, langUtil_, w.word)) {
      logLine("predict stop (match pars)");
      notClosedByPars_ = false;
      return false;
    }
    if (opts_.probThreshold > w.prob &&
        std::find(opts_.skipTokens.begin(), opts_.skipTokens.end(), w.word) == opts_.skipTokens.end()) {
      *mylogStream << "predict stop (stopping probability " << top << " )" << std::endl;
      return false;
    }
    const size_t n = allTokens_.size();
    if (step_ > 0 && n >= 3 && !langUtil_->isKeyWord(allTokens_[n - 2]) && n > initialTokenCount_ &&
        allTokens_[n - 1] == "(" && w.word != ")" && static_cast<double>(w.prob) < kArgumentThreshold) {
      logLine("predict stop (function input parameters)");
      return false;
    }
    if (addedIds_.count(static_cast<int>(argMax_)) && ctx_.missRescues) {
      auto it = ctx_.missRescues->find(static_cast<int>(argMax_));
      if (it != ctx_.missRescues->end() &&
          std::find(rescues_.begin(), rescues_.end(), it->second) == rescues_.end()) {
        rescues_.push_back(it->second);
      }
    }
    return true;
  }

  void recordWord(WordWithProb w) {
    if (step_ == 0) code_ += " ";
    if (!w.word.empty()) allTokens_.push_back(w.word);
    launchFlag_ = langUtil_->isLaunchStaticAnalysis(w.word);
    code_ += langUtil_->convertForJoinCode(w.word) + " ";
    if (!w.word.empty()) {
      if (words_.empty() && !typedPrefix_.empty()) w.word = dropPrefixBytes(w.word, typedPrefix_.size());
      words_.emplace_back(w.word, bestProb_);
      if (langUtil_->isIdentifier(w.word)) newIdentifiers_.insert(w.word);
    }
    const size_t last = allTokens_.empty() ? 0 : allTokens_.size() - 1;
    if (langUtil_->IsLpar(w.word, last, allTokens_)) {
      ++parsCount_;
    } else if (langUtil_->IsRpar(w.word, last, allTokens_)) {
      --parsCount_;
    }
  }

  // Returns false when the refresh stops the search.
  bool refreshAnalysis() {
    const std::string last = allTokens_.empty() ? std::string() : allTokens_.back();
    allowFilter_ = langUtil_->allowStaticFilter(&allTokens_, allTokens_.size(), softRequirement_);
    bool refresh = false;
    bool again = false;
    if (allowFilter_) {
      if (!prefixHandled_) {
        prefixHandled_ = true;
        again = true;
      } else {
        again = langUtil_->isReleaseStaticAnalysis(last);
      }
      refresh = again || !langUtil_->isConstantTag(last);
    }
    logLine("ready to StaticAnalysisBpe");
    if (refresh && !ctx_.bpe && !opts_.analysisOn) {
      logLine("predict (ignore empty analysis for not enabled analysis)");
      return true;
    }
    if (!refresh) return true;
    std::clock_t t = std::clock();
    bool empty = analysisResult_->empty();
    if (launchFlag_ || (again && !relaunched_)) {
      unusedWords_->clear();
      WordsFuture refreshed = startAnalysis(code_, "", launchFlag_, !opts_.analysisOn);
      analysisResult_ = awaitWords(refreshed);
      empty = analysisResult_->empty();
      relaunched_ = true;
    }
    candidateSet_ = std::make_shared<std::unordered_set<std::string>>(*analysisResult_);
    candidateSet_->insert(lineKnownWords_.begin(), lineKnownWords_.end());
    candidateSet_->insert(lineIdentifiers_.begin(), lineIdentifiers_.end());
    if (empty) {
      addedIds_ = *ctx_.missRescueIds;
      if (analyzer_->GetStatus() != Status::initialized) {
        logLine("predict (ignore empty analysis for non-initialized status)");
      } else if (static_cast<double>(at(*nextProbs_, argMax_)) < kEmptyAnalysisStop &&
                 !addedIds_.count(static_cast<int>(argMax_))) {
        logLine("predict stop (stop prob in empty analysis)");
        return false;
      }
    }
    analysisMs_ += static_cast<unsigned>(cpuMsSince(t));
    if (opts_.useTokenBag) {
      std::vector<std::string> dropped;
      analysisScores_ = analysis_result_probs(analysisResult_, pieceProbs_, ctx_.pkgVocab, restProbs_,
                                              ctx_.bpe, opts_.scoreAlgorithm, ctx_.debug, dropped);
    }
    return true;
  }

  bool feedStep() {
    logLine("ready to model predict");
    modelClock_ = std::clock();
    if (newIds_.empty()) return false;
    nextProbs_ = callModel(newIds_);
    logLine("ready to model predict");
    restProbs_.clear();
    pieceProbs_ = splitProbs(nextProbs_, restProbs_, static_cast<int>(pieceVocabSize()));
    if (parsCount_ > 0) langUtil_->filterProbsInPars(nextProbs_, ctx_.bpe != nullptr);
    std::clock_t t = std::clock();
    SingleCut cut;
    cut.words = words_;
    cut.retrigger = notClosedByPars_;
    cut.rescues = rescues_;
    cut.prevLen = allTokens_.size();
    cutHistory_.push_back(std::move(cut));
    logLine("loop end");
    ++step_;
    predictMs_ += static_cast<int>(cpuTicksToMs(static_cast<long long>(t) - static_cast<long long>(modelClock_)));
    return true;
  }

  // ---- First-step candidates -------------------------------------------------

  void prefillFromAnalysis() {
    if (!allowFilter_ || analysisScores_.empty()) return;
    for (const auto& scored : analysisScores_) {
      if (sortList_.size() >= kPrefillLimit) break;
      if (!startswith(scored.first, current_)) continue;
      sortList_.emplace_back(scored.first, 0, scored.second);
    }
  }

  void firstStepCandidates() {
    if (!isWord(bestPiece_) && !sortList_.empty()) sortList_.clear();
    if (!sortList_.empty()) return;
    if (ctx_.baseSession) {
      if (allowFilter_) {
        analysisWords_ = analysisResult_;
        return;
      }
      auto baseRules = LangUtil::GetInstance(ctx_.lang, ctx_.baseVocab);
      // The task gets its own copy of the candidate set: the search keeps
      // adding generated identifiers to the original.
      auto candidates = std::make_shared<std::unordered_set<std::string>>(*candidateSet_);
      baseFuture_ = std::async(std::launch::async, base_predict, ctx_.baseSession, ctx_.lang,
                               ctx_.sortFilter, ctx_.baseVocab, allTokens_, current_, analysisResult_,
                               unusedWords_, afterReleaseToken_, candidates, lineKnownWords_,
                               lineIdentifiers_, allowFilter_, opts_.analysisOn, tokensAfter_, baseRules);
      baseLaunched_ = true;
      return;
    }
    if (!skipScores_) {
      analysisWords_ = analysisResult_;
      return;
    }
    std::string text;
    if (ctx_.lang == "java" && !allowFilter_) {
      std::string name = langUtil_->variable_generator(&allTokens_, current_, candidateSet_, emptyWords_);
      if (!name.empty()) {
        SortData d(name, 0, 1.0f);
        d.forced = true;
        sortList_.push_back(std::move(d));
        text += name + ":rule:1 ";
      }
    }
    auto ids = std::make_shared<std::vector<int>>();
    langUtil_->SplitToChar(ids, code_ + current_, ctx_.unkVocab);
    bool repeat = false;
    std::string word = current_ + unk_completer_predict(ctx_, ids, true, &repeat, langUtil_, current_,
                                                        allowFilter_, candidateSet_, emptyWords_);
    if (std::none_of(sortList_.begin(), sortList_.end(),
                     [&word](const SortData& d) { return d.word == word; })) {
      SortData d(word, 0, 1.0f);
      d.forced = !allowFilter_;
      sortList_.push_back(std::move(d));
    }
    text += word + ":char:1 ";
    logObj_["sort3gen"] = text;
  }

  void takeFirstWord() {
    const WordWithProb& w = decodedWords_.front();
    if (std::none_of(sortList_.begin(), sortList_.end(),
                     [&w](const SortData& d) { return d.word == w.word; })) {
      SortData d(w.word, 0, w.prob);
      d.forced = !allowFilter_;
      sortList_.insert(sortList_.begin(), std::move(d));
    }
    std::string text = logObj_.contains("sort3gen") ? logObj_["sort3gen"].get<std::string>() : "";
    std::ostringstream score;
    score << w.prob;
    logObj_["sort3gen"] = text + w.word + ":bpe:" + score.str() + " ";
    firstWordTaken_ = true;
  }

  // ---- Answer assembly -------------------------------------------------------

  json cutEntries() {
    json entries = json::array();
    const size_t n = words_.size();
    if (n < 2 || cutHistory_.size() < 3) return entries;
    const long k = std::min<long>(opts_.longResultCuts, static_cast<long>(n));
    if (k <= 0) return entries;
    std::vector<float> probs;
    for (const WordWithProb& w : words_) probs.push_back(w.prob);
    std::nth_element(probs.begin(), probs.begin() + (k - 1), probs.end());
    const float threshold = std::min(probs[k - 1], 0.5f);
    for (size_t i = 0; i + 1 < cutHistory_.size() - 1; ++i) {
      const SingleCut& later = cutHistory_[i + 1];
      if (later.words.empty() || !(later.words.back().prob <= threshold)) continue;
      SingleCut& cand = cutHistory_[i];
      if (cand.words.empty()) continue;
      if (cand.words.size() >= n) break;
      cand.words[0] = words_[0];
      json entry;
      entry["prob"] = reducePi(cand.words);
      entry["tokens"] = extractWords(cand.words);
      entry["current"] = consumedPrefix_;
      entry["retrigger"] = cand.retrigger;
      entry["rescues"] = rescueCopies(cand.rescues);
      entry["prevLen"] = cand.prevLen;
      entries.push_back(std::move(entry));
    }
    std::reverse(entries.begin(), entries.end());
    return entries;
  }

  void rescoreAnalysisWords() {
    std::vector<BpeSortData> records;
    const Vocab& vocab = *ctx_.vocab;
    auto probOf = [&](size_t stepIndex, const std::string& piece) -> float {
      if (stepIndex >= stepProbs_.size() || !vocab.Contains(piece)) return 0.0f;
      float v = at(*stepProbs_[stepIndex], vocab.GetId(piece));
      return std::isnan(v) ? 0.0f : v;
    };
    for (const std::string& w : *analysisWords_) {
      BpeSortData rec;
      rec.word = w;
      std::vector<std::string> pieces;
      if (!w.empty()) splitWord(w, ctx_.bpe, pieces);
      if (generatedPieces_.empty() || pieces.empty()) {
        records.push_back(std::move(rec));
        continue;
      }
      for (size_t i = 0; i < pieces.size() && i < generatedPieces_.size(); ++i) {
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
        if (q != generatedPieces_[i].word) {
          rec.matchedPieces = static_cast<int32_t>(i);
          rec.score = p;
          break;
        }
        if (lastPiece) {
          rec.matchedPieces = static_cast<int32_t>(i + 1);
          rec.score = p;
          break;
        }
        if (i + 1 == generatedPieces_.size()) {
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
      sortList_.push_back(std::move(d));
    }
  }

  json probsHistory() const {
    json history = json::array();
    for (size_t s = 0; s < stepProbs_.size(); ++s) {
      const std::vector<float>& p = *stepProbs_[s];
      const size_t k = std::min<size_t>(s == 0 ? 400 : 20, p.size());
      std::vector<unsigned> ids(p.size());
      for (unsigned i = 0; i < ids.size(); ++i) ids[i] = i;
      auto key = [&p](unsigned i) { return std::isnan(p[i]) ? -INFINITY : p[i]; };
      if (k < ids.size()) {
        std::nth_element(ids.begin(), ids.begin() + k, ids.end(),
                         [&key](unsigned a, unsigned b) { return key(a) > key(b); });
      }
      json one = json::array();
      for (size_t j = 0; j < k; ++j) {
        if (p[ids[j]] > 0.0f) one.push_back(json::array({ids[j], p[ids[j]]}));
      }
      history.push_back(std::move(one));
    }
    return history;
  }

  void assemble() {
    json& answer = *answer_;
    if (ctx_.debug) {
      *mylogStream << "analyze cost time: " << analysisMs_ << "ms" << std::endl;
      *mylogStream << "predict cost time: " << predictMs_ << "ms" << std::endl;
      *mylogStream << "unk complete cost time: " << 0 << "ms" << std::endl;
    }
    json cuts = cutEntries();
    answer["prob"] = reducePi(words_);
    answer["data"] = extractWords(words_);
    answer["current"] = consumedPrefix_;

    // The candidates the first step gathered win; else the analysis words
    // re-scored; else the base-model ranking.
    if (sortList_.empty() && analysisWords_) {
      rescoreAnalysisWords();
    } else if (sortList_.empty() && baseLaunched_) {
      auto result = baseFuture_.get();
      sortList_ = std::move(result.first);
      logObj_["sort"] = std::move(result.second);
    }

    if (opts_.nosamode) {
      json nosa;
      nosa["probsHistory"] = probsHistory();
      nosa["rawProbs"] = startAllowFilter_ ? json(generatedPieces_) : json::array();
      nosa["sortAllowStaticFilter"] = startAllowFilter_;
      answer["nosamode"] = std::move(nosa);
    }
    logObj_["tokenProbs"] = generatedPieces_;
    if (!sortDebugLines_.empty()) logObj_["sortDebugStr"] = sortDebugLines_;
    answer["log"] = logObj_;

    json sort = json::array();
    for (const SortData& d : sortList_) sort.push_back(d);
    answer["sort"] = std::move(sort);
    answer["cuts"] = std::move(cuts);
    answer["retrigger"] = opts_.supportRetrigger && (notClosedByPars_ || langUtil_->Retrigger(words_));
    answer["tokenLen"] = allTokens_.size();
    answer["rescues"] = rescueCopies(rescues_);

    removeDuplicates(answer_, opts_.supportRetrigger);
    for (json& entry : answer["cuts"]) {
      entry["r_completion"] = completePars(langUtil_, entry["tokens"].get<std::vector<std::string>>(),
                                           allTokens_, entry["prevLen"].get<size_t>());
      entry.erase("prevLen");
    }
    answer["r_completion"] = completePars(langUtil_, answer["data"].get<std::vector<std::string>>(),
                                          allTokens_, answer["tokenLen"].get<size_t>());
    answer.erase("tokenLen");
  }

  // ---- Working values ----------------------------------------------------------

  PredictionContext& ctx_;
  std::string& code_;

  const SearchOptions opts_;

  std::shared_ptr<json> answer_;
  std::shared_ptr<LangUtil> langUtil_;
  std::string current_;
  std::vector<std::string> allTokens_, tokensAfter_;
  std::string stopWord_;
  std::vector<std::string> contextPieces_;
  std::vector<int> contextIds_, extraIds_;
  std::shared_ptr<Analyzer> analyzer_;
  bool afterReleaseToken_ = false;
  std::shared_ptr<std::vector<float>> nextProbs_, pieceProbs_;
  std::vector<float> restProbs_;
  std::clock_t modelClock_ = 0;
  std::shared_ptr<std::unordered_set<std::string>> unusedWords_ =
      std::make_shared<std::unordered_set<std::string>>();
  std::shared_ptr<std::unordered_set<std::string>> emptyWords_ =
      std::make_shared<std::unordered_set<std::string>>();

  std::string typedPrefix_, consumedPrefix_;
  std::shared_ptr<std::unordered_set<std::string>> analysisResult_, candidateSet_, analysisWords_;
  std::vector<std::pair<std::string, float>> analysisScores_;
  std::vector<std::string> sortDebugLines_;
  std::unordered_set<std::string> lineKnownWords_, lineIdentifiers_;
  int parsCount_ = 0, parsAtCursor_ = 0;
  std::shared_ptr<std::unordered_map<std::string, int>> unmatchedPars_;
  bool allowFilter_ = false, startAllowFilter_ = false, softRequirement_ = false, skipScores_ = false;
  bool launchFlag_ = false, prefixHandled_ = false, relaunched_ = false;
  std::vector<WordWithProb> decodedWords_, words_;
  std::vector<std::string> stepPieces_;
  std::vector<float> chosenProbs_;
  std::string partialWord_;
  std::vector<int> newIds_;
  std::vector<WordWithProb> generatedPieces_;
  std::vector<std::shared_ptr<std::vector<float>>> stepProbs_;
  std::vector<SingleCut> cutHistory_;
  std::vector<const json*> rescues_;
  bool notClosedByPars_ = true;
  std::unordered_set<std::string> newIdentifiers_;
  std::unordered_set<int> addedIds_;
  std::string bestPiece_, piece_;
  float bestProb_ = 1.0f;
  bool stopFlag_ = false;
  int step_ = 0;
  int maxSteps_ = kLongSearchSteps;
  size_t initialTokenCount_ = 0;
  size_t argMax_ = 0;
  unsigned analysisMs_ = 0;
  int predictMs_ = 0;
  // The decode session of the request, given back to its codec at the end.
  struct DecodeSessionRelease {
    std::shared_ptr<BpeTokenizer> bpe;
    void operator()(BpeDecodeSession* s) const {
      if (bpe) bpe->DestoryDecodeSession(s);
    }
  };
  std::unique_ptr<BpeDecodeSession, DecodeSessionRelease> decodeSession_;

  std::vector<SortData> sortList_;
  bool baseLaunched_ = false;
  bool firstWordTaken_ = false;
  json logObj_ = json::object();

  // Futures last: released first, after waiting for their tasks.
  std::future<std::shared_ptr<std::unordered_set<std::string>>> analysisFuture_;
  std::future<std::pair<std::vector<SortData>, json>> baseFuture_;
};

}  // namespace

std::shared_ptr<Tokenizer> requestTokenizer(const PredictionContext& ctx) {
  std::shared_ptr<Tokenizer>& slot = tokenizerSlot();
  if (!slot) {
    bool debugExe = ctx.debugExe;
    slot = std::make_shared<Tokenizer>("./tk", debugExe);
  }
  return slot;
}

void setRequestTokenizer(std::shared_ptr<Tokenizer> tokenizer) { tokenizerSlot() = std::move(tokenizer); }

std::shared_ptr<json> predict(PredictionContext& ctx, std::string& code, json& request) {
  CompletionSearch search(ctx, code, request);
  return search.run();
}
