#pragma once
// A language context for driving the completion search down a known path.
//
// The codec is character level: every raw word (a letter, a digit, a symbol,
// a tag) is one piece, and the word-start mark merges with each first
// character, so "get" encodes as the pieces g, e, t<e>. The main vocabulary
// holds "<UNK>", "<e>", "<ENTER>", "<EOF>", every plain character c and c
// joined with "<e>", and the tags in both forms.
//
// The model is a scripted graph: the distribution after a fed piece is a
// row chosen by that piece (`Script`), so each test spells out the path.
// The outside tokenizer is a fake that splits the code at blanks and turns
// line breaks into "<ENTER>"; the analyser is a fake executor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/Analyzer.h"
#include "bridge/Executor.h"
#include "engine/PredictionContext.h"
#include "model/Session.h"
#include "text/BpeTokenizer.h"
#include "tests/bridge/test_support.h"
#include "text/Vocab.h"

namespace search_fixture {

// Answers the analysis request with `words` and `status` (2: ready); the
// status poll with `status`.
class FakeAnalyser : public Executor {
 public:
  explicit FakeAnalyser(std::vector<std::string> words, int hangMs = 0, int status = 2)
      : Executor("SA", nullptr), words_(std::move(words)), hangMs_(hangMs), status_(status) {}
  nlohmann::json Execute(nlohmann::json& request, bool, unsigned long long) override {
    ++calls;
    if (request.value("code", "") == "status") return {{"status", status_}};
    if (hangMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hangMs_));
    nlohmann::json result = nlohmann::json::array();
    for (const std::string& w : words_) result.push_back({{"text", w}});
    return {{"result", result}, {"status", status_}};
  }
  std::atomic<int> calls{0};

 private:
  std::vector<std::string> words_;
  int hangMs_;
  int status_;
};

// A session over a scripted graph whose distribution after id i is table[i]
// (see ScriptedLmSpec), with one layer, d_model 2 and memory length memLen.
// A non-empty byFileName makes it a model with the second input (the
// file-name ids): the row of the input's last id is added to every
// distribution.
std::shared_ptr<Session> ScriptedSession(const std::vector<std::vector<float>>& table, int memLen = 128,
                                         int burnMatmuls = 0,
                                         const std::vector<std::vector<float>>& byFileName = {});

// The next-piece rows of a scripted model: after piece `from`, piece `to`
// gets probability `p`; the rest of the row is spread evenly.
struct Step {
  std::string from, to;
  float p = 0.9f;
};

// For a model with the second input: when the file name's last piece is
// `namePiece`, piece `to` gets `p` more after every piece.
struct NameBoost {
  std::string namePiece, to;
  float p;
};

class SearchTest : public ::testing::Test {
 public:
  // Characters of the raw vocabulary (besides the tags).
  static const std::vector<std::string>& Chars();
  static std::vector<std::string> MainTokens();
  // The code the outside tokenizer got last.
  static std::string lastTokenizerText;

 protected:
  static void SetUpTestSuite();

  void SetUp() override;
  void TearDown() override;

  // Builds the context: codec, vocabulary, scripted session. A non-empty
  // `pieceBlock` adds a piece vocabulary of the plain characters; the model
  // output then carries its two blocks, each entry the map's value for the
  // piece (0.001 for the others).
  // A non-empty `byFileName` gives the model the second input (the file-name
  // ids) with these boosts.
  void Load(const std::vector<Step>& script, int memLen = 128, int burnMatmuls = 0,
            const std::map<std::string, float>& pieceBlock = {}, const std::vector<NameBoost>& byFileName = {});

  // Puts a fake analyser for the language (the analyser set's language, as
  // the context's) with these words and status into the analyser cache,
  // which it empties first (the cache keeps an entry it already holds).
  std::shared_ptr<FakeAnalyser> Analyse(const std::vector<std::string>& words, int hangMs = 0, int status = 2,
                                        const std::string& language = "java");

  // Runs a completion of `code` with right text `rt` and the extra options.
  nlohmann::json Complete(std::string code, const std::string& rt = "",
                          nlohmann::json options = nlohmann::json::object());

  std::string Log() { return log_.Text(); }
  bool Logged(const std::string& line) { return Log().find(line) != std::string::npos; }
  int Count(const std::string& line);

  std::unique_ptr<PredictionContext> ctx_;
  bridge_test::LockedBuf log_;
  std::ostream logStream_{&log_};
  std::ostream* savedLog_ = nullptr;
};

}  // namespace search_fixture
