// The completion request worker with a stand-in search: the document stores
// around the cursor, "Conflict", failures with their own message, and the
// switch to a loaded specialised context.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/MainWorker.h"
#include "server/PredictionContext.h"
#include "server/guessModel.h"
#include "server/md5.h"
#include "tests/server/AnswerCapture.h"

namespace {

using nlohmann::json;

const char kAndroidCode[] = "import android.app.Activity;\nclass A extends Activity {\n  void f() {\n    int ";
const char kSpringCode[] = "import org.springframework.stereotype.Service;\n@Service\nclass S {\n  ";

std::string md5Of(const std::string& text) { return MD5(text).hexdigest(); }

// Each test uses files of its own, so the process-wide guess cache of one
// test never answers for another.
std::string freshFile() {
  static std::atomic<int> n{0};
  return "worker-test-" + std::to_string(n++) + ".java";
}

class MainWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddContext("java", "java");
    // Both stores start from nothing for every test.
    Utf8String empty;
    PredictionContext::cs.GetCode(empty, 0, "");
    PredictionContext::csLater.GetCode(empty, 0, "");
  }

  std::shared_ptr<PredictionContext> AddContext(const std::string& ext, const std::string& model) {
    auto ctx = std::make_shared<PredictionContext>();
    ctx->model = model;
    ctx->lang = "java";
    contexts_[ext] = ctx;
    return ctx;
  }

  // A predict request for the whole text before the cursor.
  static json Whole(const std::string& code, const std::string& fileid, const std::string& ext = "java") {
    return {{"type", "predict"}, {"ext", ext}, {"code", code}, {"md5", md5Of(code)}, {"offset", "0"},
            {"fileid", fileid}};
  }

  // Runs a worker over `request` with the stand-in search.
  MainWorker Run(json& request) {
    MainWorker worker(&request, contextOf(request, contexts_), &contexts_, search_);
    worker.Work();
    return worker;
  }

  // The worker's error, or "" when it succeeded.
  std::string ErrorOf(json request) {
    MainWorker worker = Run(request);
    return worker.GetError() ? *worker.GetError() : "";
  }

  // The stand-in search: remembers what it was given and answers
  // {"full": <the code's length>}; throws `failure_` when set.
  CompletionSearch search_ = [this](PredictionContext& ctx, std::string& code, json& request) {
    searchedContext_ = &ctx;
    searchedCode_ = code;
    ++searches_;
    if (!failure_.empty()) throw std::runtime_error(failure_);
    if (nullAnswer_) return std::shared_ptr<json>();
    return std::make_shared<json>(json{{"full", std::to_string(code.size())}});
  };

  server_test::AnswerCapture capture_;
  ContextMap contexts_;
  PredictionContext* searchedContext_ = nullptr;
  std::string searchedCode_;
  int searches_ = 0;
  std::string failure_;
  bool nullAnswer_ = false;
};

TEST_F(MainWorkerTest, RebuildsTheTextBeforeTheCursor) {
  struct Step {
    const char* code;
    const char* offset;
    const char* wholeAfter;  // the text the search sees; md5 is taken of it
    const char* wantError;   // "" for success
  };
  const Step kSteps[] = {
      {"class A {\n", "0", "class A {\n", ""},
      {"  int x", "10", "class A {\n  int x", ""},
      {"y", "16", "class A {\n  int y", ""},         // keeps 16 characters, replaces the last
      {"é", "17", "class A {\n  int yé", ""},        // a two-byte character counts as one
      {"z", "18", "class A {\n  int yéz", ""},
      {"q", "99", "", "Conflict"},                    // beyond the stored text
      {"q", "-1", "", "Conflict"},
      {"x", "1", "wrong on purpose", "Conflict"},     // digest mismatch
      {"class B {}", "0", "class B {}", ""},          // a whole text recovers
      {"!", "not a number", "!", ""},                 // reads 0: replaces the text
  };
  const std::string file = freshFile();
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(s.code) + " at " + s.offset);
    json req = {{"type", "predict"}, {"ext", "java"}, {"code", s.code}, {"offset", s.offset},
                {"md5", md5Of(s.wholeAfter)}, {"fileid", file}};
    const int before = searches_;
    EXPECT_EQ(ErrorOf(req), s.wantError);
    if (std::string(s.wantError).empty()) {
      EXPECT_EQ(searchedCode_, s.wholeAfter);
      EXPECT_EQ(searches_, before + 1);
    } else {
      EXPECT_EQ(searches_, before);
    }
  }
}

TEST_F(MainWorkerTest, EmptyDigestSkipsTheCheck) {
  json req = Whole("abc", freshFile());
  req["md5"] = "";
  EXPECT_EQ(ErrorOf(req), "");
  // An upper-case digest is a mismatch.
  req["md5"] = "900150983CD24FB0D6963F7D28E17F72";
  EXPECT_EQ(ErrorOf(req), "Conflict");
  req["md5"] = "900150983cd24fb0d6963f7d28e17f72";
  EXPECT_EQ(ErrorOf(req), "");
}

TEST_F(MainWorkerTest, KeepsTheTextAfterTheCursorReversed) {
  const std::string file = freshFile();
  struct Step {
    const char* laterCode;
    const char* laterOffset;
    const char* after;  // the text after the cursor, in document order
  };
  const Step kSteps[] = {
      {"vwxyz", "0", "vwxyz"},
      {"abc", "2", "abcyz"},  // the new fragment, then the last two characters
      {"", "5", "abcyz"},
      {"é", "3", "écyz"},
      {"", "0", ""},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(s.laterCode) + " keeping " + s.laterOffset);
    Utf8String reversed(s.after);
    reversed.reverse();
    json req = Whole("x", file);
    req["laterCode"] = s.laterCode;
    req["laterOffset"] = s.laterOffset;
    req["laterMd5"] = md5Of(reversed.getRaw());
    EXPECT_EQ(ErrorOf(req), "");
    EXPECT_EQ(PredictionContext::csLater.Text().getRaw(), reversed.getRaw());
  }
}

TEST_F(MainWorkerTest, AfterTextConflicts) {
  json req = Whole("x", freshFile());
  req["laterCode"] = "abc";
  req["laterMd5"] = md5Of("abc");  // the digest in document order is not the stored one
  EXPECT_EQ(ErrorOf(req), "Conflict");
  // The text before the cursor was stored before the failing step.
  EXPECT_EQ(PredictionContext::cs.Text().getRaw(), "x");
  req["laterMd5"] = md5Of("cba");
  EXPECT_EQ(ErrorOf(req), "");
  req = Whole("y", freshFile());
  req["laterCode"] = "q";
  req["laterOffset"] = "9";
  EXPECT_EQ(ErrorOf(req), "Conflict");
}

TEST_F(MainWorkerTest, SwitchesToALoadedSpecialisedContext) {
  struct Case {
    const char* name;
    const char* code;
    const char* model;       // of the request's context
    const char* loaded;      // specialised context loaded, or ""
    const char* wantExt;     // realProfModel
    const char* wantProf;    // ext of profModel, or "" for none
  };
  const Case kCases[] = {
      {"android loaded", kAndroidCode, "java", "android(Java)", "android(Java)", ""},
      {"android not loaded", kAndroidCode, "java", "", "java", "android(Java)"},
      {"spring loaded", kSpringCode, "java", "springboot(Java)", "springboot(Java)", ""},
      {"spring not loaded", kSpringCode, "java", "", "java", "springboot(Java)"},
      {"spring while android loaded", kSpringCode, "java", "android(Java)", "java", "springboot(Java)"},
      {"plain java", "class A {", "java", "android(Java)", "java", ""},
      {"other model", kAndroidCode, "Java", "android(Java)", "java", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    contexts_.clear();
    std::shared_ptr<PredictionContext> own = AddContext("java", c.model);
    std::shared_ptr<PredictionContext> special;
    if (*c.loaded) special = AddContext(c.loaded, "java");

    json req = Whole(c.code, freshFile());
    MainWorker worker = Run(req);
    ASSERT_EQ(worker.GetError(), nullptr);
    json out = *worker.GetOutput();
    EXPECT_EQ(out["realProfModel"], c.wantExt);
    EXPECT_EQ(searchedContext_, std::string(c.wantExt) == "java" ? own.get() : special.get());
    if (*c.wantProf) {
      EXPECT_EQ(out["profModel"], modelMap.at(c.wantProf).toJson());
    } else {
      EXPECT_FALSE(out.contains("profModel")) << out.dump();
    }
    EXPECT_EQ(out["full"], std::to_string(std::string(c.code).size()));
  }
}

TEST_F(MainWorkerTest, RemembersTheGuessForTheFile) {
  const std::string file = freshFile();
  AddContext("android(Java)", "java");
  json req = Whole(kAndroidCode, file);
  MainWorker first = Run(req);
  ASSERT_EQ(first.GetError(), nullptr);
  EXPECT_EQ(guessModelCache(file), &modelMap.at("android(Java)"));
  // Within the window the import is no longer needed.
  req = Whole("class A {", file);
  MainWorker second = Run(req);
  EXPECT_EQ((*second.GetOutput())["realProfModel"], "android(Java)");
}

TEST_F(MainWorkerTest, FailuresAnswerTheirOwnMessage) {
  struct Case {
    const char* name;
    json request;
    const char* failure;  // thrown by the search, or ""
    const char* want;
  };
  const Case kCases[] = {
      {"search failure", Whole("a", "f1"), "Unknown language: cpp_bpe", "Unknown language: cpp_bpe"},
      {"no md5", {{"ext", "java"}, {"code", "a"}, {"offset", "0"}}, "",
       "[json.exception.out_of_range.403] key 'md5' not found"},
      {"no code", {{"ext", "java"}, {"md5", ""}, {"offset", "0"}}, "",
       "[json.exception.out_of_range.403] key 'code' not found"},
      {"numeric offset", {{"ext", "java"}, {"code", "a"}, {"md5", ""}, {"offset", 0}}, "",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"numeric laterOffset", {{"ext", "java"}, {"code", "a"}, {"md5", ""}, {"offset", "0"}, {"laterOffset", 2}}, "",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"numeric fileid", {{"ext", "java"}, {"code", "a"}, {"md5", ""}, {"offset", "0"}, {"fileid", 1}}, "",
       "[json.exception.type_error.302] type must be string, but is number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    failure_ = c.failure;
    EXPECT_EQ(ErrorOf(c.request), c.want);
    EXPECT_NE(capture_.Log().find(c.want), std::string::npos);
  }
}

TEST_F(MainWorkerTest, NullSearchAnswerIsAFailure) {
  nullAnswer_ = true;
  EXPECT_EQ(ErrorOf(Whole("a", freshFile())), "completion search gave no answer");
}

TEST_F(MainWorkerTest, OutputIsNullUntilTheSearchSucceeds) {
  json req = Whole("a", freshFile());
  MainWorker worker(&req, contexts_["java"], &contexts_, search_);
  EXPECT_EQ(worker.GetOutput(), nullptr);
  failure_ = "boom";
  worker();
  ASSERT_NE(worker.GetOutput(), nullptr);
  EXPECT_TRUE(worker.GetOutput()->is_null());
  EXPECT_EQ(*worker.GetError(), "boom");
}

TEST_F(MainWorkerTest, ServePredictAnswersAndLogs) {
  json req = Whole("abc", freshFile());
  servePredict(req, "7", contexts_, search_);
  EXPECT_EQ(capture_.Answer(), R"({"err":0,"full":"3","id":"7","realProfModel":"java"})");
  EXPECT_NE(capture_.Log().find("reverseT took "), std::string::npos);
  EXPECT_NE(capture_.Log().find("response time: "), std::string::npos);

  req["md5"] = md5Of("other");
  servePredict(req, "8", contexts_, search_);
  EXPECT_EQ(capture_.Answer(), R"({"err":"Conflict","id":"8"})");

  failure_ = "session run failed";
  req = Whole("abc", freshFile());
  servePredict(req, "9", contexts_, search_);
  EXPECT_EQ(capture_.Answer(), R"({"err":"session run failed","id":"9"})");
}

TEST_F(MainWorkerTest, UnknownExtIsRefusedBeforeTheStores) {
  json req = Whole("abc", freshFile(), "nowhere");
  EXPECT_THROW(servePredict(req, "1", contexts_, search_), std::runtime_error);
  EXPECT_EQ(contexts_.count("nowhere"), 0u);
  EXPECT_EQ(PredictionContext::cs.Text().getRaw(), "");
  json noExt = {{"code", "a"}};
  EXPECT_THROW(contextOf(noExt, contexts_), json::exception);
}

}  // namespace
