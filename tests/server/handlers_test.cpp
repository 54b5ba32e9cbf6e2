// The "tokenize", "changedEvent" and "status" requests, called directly with
// contexts built by hand and analysers whose executors only record.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/Analyzer.h"
#include "engine/split.h"
#include "server/PredictionContext.h"
#include "server/guessModel.h"
#include "server/handlers.h"
#include "tests/server/AnswerCapture.h"
#include "text/BpeTokenizer.h"
#include "tools/container/TxlContainer.h"

namespace {

using nlohmann::json;

// The tiny codec plus a third raw word "c", which the tiny codec cannot
// encode: the two codecs answer "c" differently.
const char kWiderCodecModel[] = "4 0\n9601 4\n1000 5\n1001 6\n1002 7\n1 0 2 3\n";
// Has to go with kWiderCodecModel. Because only this pair knows "c", the answer for "c" shows
// which codec a handler picked.
const char kWiderCodecRawVocab[] = "a b c";

// Records every request it is sent and answers {}.
class RecordingExecutor : public Executor {
 public:
  RecordingExecutor() : Executor("REC", nullptr) {}
  // Stores a copy of the request, so later changes by the caller don't alter the record. It
  // returns at once and ignores the timeout.
  json Execute(json& request, bool log, unsigned long long timeoutMs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    return json::object();
  }
  // Returns a copy made under the lock, so a test can walk through it while Execute may still be
  // called from another thread.
  std::vector<json> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<json> requests_;
};

// Each test gets its own contexts and answer capture, but the analyser cache and lastAnalyzer are
// global and outlive the fixture, so they are emptied on both sides of a test.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PredictionContext::analysisCache.clear();
    lastAnalyzer.reset();
  }
  // Drops the recording analysers too, so that later tests in the process can't find them in the
  // cache.
  void TearDown() override {
    PredictionContext::analysisCache.clear();
    lastAnalyzer.reset();
  }

  // Model and language are "java" whatever the ext, which is just the key that requests name. The
  // returned pointer shares the object in the map, so a test can still change the language or
  // switch analysis off afterwards.
  std::shared_ptr<PredictionContext> AddContext(const std::string& ext, const char* codec = nullptr,
                                                const char* rawVocab = nullptr) {
    auto ctx = std::make_shared<PredictionContext>();
    ctx->model = "java";
    ctx->lang = "java";
    // Without a codec bpe is left as the context's constructor made it, which gives the tests
    // their context without a tokenizer.
    if (codec) ctx->bpe = std::make_shared<BpeTokenizer>(codec, rawVocab);
    contexts_[ext] = ctx;
    return ctx;
  }

  // An analyser set for the key of (saServer, "none", lang), cached, whose
  // one executor records.
  std::shared_ptr<RecordingExecutor> CacheAnalyzer(const std::string& saServer, const std::string& lang) {
    Analyzer::AnalyzerConfig config;
    config.saServer = saServer;
    config.language = lang;
    auto analyzer = std::make_shared<Analyzer>(config, std::make_shared<const bool>(false), false);
    auto executor = std::make_shared<RecordingExecutor>();
    analyzer->executors.push_back(executor);
    // The key comes from the same GetId that names an analyser by its settings; a request finds
    // this entry only if its settings lead to the same id.
    PredictionContext::analysisCache.insert(Analyzer::GetId(config), analyzer);
    return executor;
  }

  // Takes the request by value because handlers get a mutable reference. An exception becomes a
  // "throws: " string, so one table can list answers and failures alike.
  std::string Ask(void (*handler)(json&, const std::string&, ContextMap&), json request) {
    try {
      handler(request, "t", contexts_);
    } catch (const std::exception& e) {
      return std::string("throws: ") + e.what();
    }
    // Gives an empty string for no answer and "<several>" for more than one, so comparing with a
    // JSON line also checks that exactly one line was written.
    return capture_.Answer();
  }

  // Gets the expected pieces straight from splitWord, so the tests check how a handler cuts the
  // text at blanks and which codec it takes, not the codec's own output.
  static std::vector<std::string> Pieces(const std::string& word, std::shared_ptr<BpeTokenizer> bpe) {
    std::vector<std::string> out;
    splitWord(word, bpe, out);
    return out;
  }

  server_test::AnswerCapture capture_;
  ContextMap contexts_;
};

TEST_F(HandlersTest, TokenizeSplitsEachWord) {
  auto ctx = AddContext("java", containerwriter::kTinyCodecModel, containerwriter::kTinyCodecRawVocab);
  const json a = Pieces("a", ctx->bpe);
  const json ab = Pieces("a b", ctx->bpe);
  // If "a" split into nothing, the comparisons below would prove little.
  ASSERT_FALSE(a.empty());
  struct Case {
    const char* data;
    json want;
  };
  // The answer holds one list of pieces per word, so "a  a" gives two lists and blank text gives
  // an empty outer list.
  const Case kCases[] = {
      {"a", json::array({a})},
      {"a  a", json::array({a, a})},  // two blanks: still two words
      {" a ", json::array({a})},
      {"", json::array()},
      {"   ", json::array()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("\"") + c.data + "\"");
    // The json library sorts object keys when it dumps, so the wanted object can be compared as
    // text.
    json want = {{"data", c.want}, {"err", 0}, {"id", "t"}};
    EXPECT_EQ(Ask(handleTokenize, {{"ext", "java"}, {"data", c.data}}), want.dump());
  }
}

TEST_F(HandlersTest, TokenizeFailures) {
  AddContext("java", containerwriter::kTinyCodecModel, containerwriter::kTinyCodecRawVocab);
  AddContext("plain");
  struct Case {
    const char* name;
    json request;
    const char* want;
  };
  // The optional "fileid" must be a string when it is present, even if the rest of the request is
  // good. Several wanted texts are the json library's own messages, so a change in its wording
  // fails these rows.
  const Case kCases[] = {
      {"unknown ext", {{"ext", "nowhere"}, {"data", "a"}}, "throws: Ext not init"},
      {"no ext", {{"data", "a"}}, "throws: [json.exception.out_of_range.403] key 'ext' not found"},
      {"no data", {{"ext", "java"}}, "throws: [json.exception.out_of_range.403] key 'data' not found"},
      {"numeric data", {{"ext", "java"}, {"data", 3}},
       "throws: [json.exception.type_error.302] type must be string, but is number"},
      {"numeric fileid", {{"ext", "java"}, {"data", "a"}, {"fileid", 3}},
       "throws: [json.exception.type_error.302] type must be string, but is number"},
      // Without a codec "data" is not read at all.
      {"no codec", {{"ext", "plain"}}, R"({"data":[],"err":0,"id":"t"})"},
      {"no codec, numeric data", {{"ext", "plain"}, {"data", 3}}, R"({"data":[],"err":0,"id":"t"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(handleTokenize, c.request), c.want);
  }
}

TEST_F(HandlersTest, TokenizeUsesTheRememberedGuess) {
  AddContext("java", containerwriter::kTinyCodecModel, containerwriter::kTinyCodecRawVocab);
  auto android = AddContext("android(Java)", kWiderCodecModel, kWiderCodecRawVocab);
  // The guess cache belongs to the process and SetUp doesn't clear it, so this file name must not
  // be shared with another test.
  const std::string file = "handlers-test-android.java";
  // Also the set-up step: this call stores the Android guess that the handler later looks up by
  // file name.
  ASSERT_NE(guessModel(file, "import android.os.Bundle;\n", "java"), nullptr);

  // The request says "java", yet the pieces must come from the android(Java) context, because the
  // remembered guess replaces the one asked for.
  const json want = {{"data", json::array({Pieces("c", android->bpe)})}, {"err", 0}, {"id", "t"}};
  EXPECT_EQ(Ask(handleTokenize, {{"ext", "java"}, {"data", "c"}, {"fileid", file}}), want.dump());
  // Another file stays with the request's codec, which cannot encode "c".
  const std::string other = Ask(handleTokenize, {{"ext", "java"}, {"data", "c"}, {"fileid", "other.java"}});
  // Checks only the start of the text, so the wording of the codec's error is left open.
  EXPECT_EQ(other.rfind("throws: ", 0), 0u) << other;
}

// The remembered guess counts only if the context named by "ext" has a codec itself. Here it has
// none, so the answer is empty although the Android context could encode "c".
TEST_F(HandlersTest, TokenizeGuessNeedsACodecInTheRequestContext) {
  AddContext("plain");
  AddContext("android(Java)", kWiderCodecModel, kWiderCodecRawVocab);
  const std::string file = "handlers-test-android-plain.java";
  ASSERT_NE(guessModel(file, "import android.os.Bundle;\n", "java"), nullptr);
  EXPECT_EQ(Ask(handleTokenize, {{"ext", "plain"}, {"data", "c"}, {"fileid", file}}),
            R"({"data":[],"err":0,"id":"t"})");
}

// The event names no "saServer", yet it reaches the analyser cached under "default", so that is
// the value used when the key is absent. The counts are read right after the answer, which means
// the event must have been passed on before the handler returns.
TEST_F(HandlersTest, ChangedEventReachesOnlyCachedAnalysers) {
  auto javaExecutor = CacheAnalyzer("default", "java");
  auto ctx = AddContext("java");
  const json event = {{"ext", "java"}, {"fileid", "A.java"}, {"code", "class A {}"}, {"projectRoot", "/p"}};

  EXPECT_EQ(Ask(handleChangedEvent, event), R"({"done":true,"err":0,"id":"t"})");
  ASSERT_EQ(javaExecutor->Requests().size(), 1u);
  json sent = javaExecutor->Requests()[0];
  // The fields are renamed on the way: "fileid" becomes "file" and "projectRoot" becomes
  // "project". A missing "saForceWait" is sent as false.
  EXPECT_EQ(sent, json({{"code", "class A {}"}, {"file", "A.java"}, {"forceWait", false}, {"project", "/p"},
                        {"type", "changedEvent"}}));

  json forced = event;
  // The request carries the string "true", while the executor receives a boolean.
  forced["saForceWait"] = "true";
  EXPECT_EQ(Ask(handleChangedEvent, forced), R"({"done":true,"err":0,"id":"t"})");
  ASSERT_EQ(javaExecutor->Requests().size(), 2u);
  EXPECT_EQ(javaExecutor->Requests()[1]["forceWait"], true);

  // Another analyser setting is not in the cache: nothing is sent or made.
  json other = event;
  other["saServer"] = "http://127.0.0.1:9";
  EXPECT_EQ(Ask(handleChangedEvent, other), R"({"done":true,"err":0,"id":"t"})");
  EXPECT_EQ(javaExecutor->Requests().size(), 2u);
  // Still one entry, so the miss did not add an analyser to the cache.
  EXPECT_EQ(PredictionContext::analysisCache.size(), 1u);
}

TEST_F(HandlersTest, ChangedEventWithAnalysisOff) {
  auto executor = CacheAnalyzer("default", "java");
  auto ctx = AddContext("java");
  struct Case {
    const char* name;
    bool saEnabled;
    json request;
    const char* want;
    size_t wantSent;
  };
  // The rows fix the order of the checks. With saEnabled false the handler answers before it looks
  // at "nosa", so a number there does no harm; with it true, "nosa" must be a string. Only the
  // exact text "true" stops the work, and otherwise "fileid" is read before "code".
  const Case kCases[] = {
      // Neither needs "code" or "fileid".
      {"nosa", true, {{"ext", "java"}, {"nosa", "true"}}, R"({"done":true,"err":0,"id":"t"})", 0},
      {"TWLNOSA", false, {{"ext", "java"}}, R"({"done":true,"err":0,"id":"t"})", 0},
      {"TWLNOSA, numeric nosa", false, {{"ext", "java"}, {"nosa", 1}}, R"({"done":true,"err":0,"id":"t"})", 0},
      {"nosa not exactly true", true, {{"ext", "java"}, {"nosa", "True"}},
       "throws: [json.exception.out_of_range.403] key 'fileid' not found", 0},
      {"no code", true, {{"ext", "java"}, {"fileid", "f"}},
       "throws: [json.exception.out_of_range.403] key 'code' not found", 0},
      {"numeric nosa", true, {{"ext", "java"}, {"nosa", true}},
       "throws: [json.exception.type_error.302] type must be string, but is boolean", 0},
      {"unknown ext", true, {{"ext", "py"}, {"fileid", "f"}, {"code", "x"}}, "throws: Ext not init", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Changes the context that the handler will find, since ctx and the map share one object.
    ctx->saEnabled = c.saEnabled;
    EXPECT_EQ(Ask(handleChangedEvent, c.request), c.want);
    // The executor serves all rows, so this compares the total sent so far, not the number for one
    // row.
    EXPECT_EQ(executor->Requests().size(), c.wantSent);
  }
}

TEST_F(HandlersTest, ChangedEventUsesTheContextsLanguage) {
  // Cached under "javascript", while the context below says "typescript"; the event arrives only
  // if both lead to the same analyser id.
  auto jsExecutor = CacheAnalyzer("default", "javascript");
  auto ctx = AddContext("ts");
  ctx->lang = "typescript";  // JavaScript and TypeScript share an analyser set
  EXPECT_EQ(Ask(handleChangedEvent, {{"ext", "ts"}, {"fileid", "a.ts"}, {"code", "let x"}}),
            R"({"done":true,"err":0,"id":"t"})");
  EXPECT_EQ(jsExecutor->Requests().size(), 1u);
}

// With no analyser used yet the answer is status 2 without a "tasks" key. Once lastAnalyzer is
// set, its status and tasks are reported.
TEST_F(HandlersTest, StatusBeforeAndAfterAnAnalyserWasUsed) {
  EXPECT_EQ(Ask(handleStatus, json::object()), R"({"err":0,"id":"t","status":{"status":2}})");

  Analyzer::AnalyzerConfig config;
  config.saServer = "none";
  config.language = "java";
  lastAnalyzer = std::make_shared<Analyzer>(config, std::make_shared<const bool>(false), false);
  // No other thread uses this analyser yet.
  lastAnalyzer->status = static_cast<Status>(5);
  lastAnalyzer->tasks = json::array({"indexing"});
  lastAnalyzer->lastStatusTime = 0;
  // The clock stands at 0, the same as lastStatusTime, so no time seems to have passed and the
  // handler answers from the fields set above.
  lastAnalyzer->SetProcessClock([] { return std::clock_t(0); });  // no poll is due
  EXPECT_EQ(Ask(handleStatus, json::object()),
            R"({"err":0,"id":"t","status":{"status":5,"tasks":["indexing"]}})");
}

}  // namespace
