// Specialised-model guessing and its per-file cache, on a clock the test
// moves by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/guessModel.h"

namespace {

const char kSpring[] = "package a;\nimport org.springframework.boot.SpringApplication;\nclass A {}";
const char kAndroid[] = "package a;\nimport android.app.Activity;\nclass A {}";
const char kBoth[] = "import android.os.Bundle;\nimport org.springframework.web.bind.annotation.*;\n";
const char kPlain[] = "package a;\nimport java.util.List;\nclass A {}";

class GuessCacheTest : public ::testing::Test {
 protected:
  GuessCacheTest() : cache_([this] { return now_; }, 4) {}

  // The ext of the guess, or "" for none.
  std::string Guess(const std::string& fileid, const std::string& text, const std::string& model = "java") {
    const ModelInfo* info = cache_.Guess(fileid, text, model);
    return info ? info->ext : "";
  }
  std::string Cached(const std::string& fileid) {
    const ModelInfo* info = cache_.Cached(fileid);
    return info ? info->ext : "";
  }
  void Advance(int64_t ms) { now_ += ms; }

  int64_t now_ = 1700000000000;
  GuessCache cache_;
};

TEST_F(GuessCacheTest, GuessesByImports) {
  struct Case {
    const char* text;
    const char* model;
    const char* want;
  };
  const Case kCases[] = {
      {kSpring, "java", "springboot(Java)"},
      {kAndroid, "java", "android(Java)"},
      {kBoth, "java", "springboot(Java)"},
      {kPlain, "java", ""},
      {"", "java", ""},
      {"import android", "java", ""},                  // no dot after the package
      {"// import android.app.X;", "java", "android(Java)"},  // anywhere in the text
      {kAndroid, "Java", ""},
      {kSpring, "javascript", ""},
      {kSpring, "", ""},
      {kSpring, "java ", ""},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.model) + " | " + c.text);
    // A fresh file each time, so no remembered guess answers.
    EXPECT_EQ(Guess("f" + std::to_string(n++), c.text, c.model), c.want);
  }
}

TEST_F(GuessCacheTest, ReusesAGuessForItsWindow) {
  struct Step {
    int64_t advanceMs;
    const char* text;
    const char* model;
    const char* wantGuess;
    const char* wantCached;
  };
  const Step kSteps[] = {
      {0, kPlain, "java", "", ""},                                    // failures are not stored
      {0, kAndroid, "java", "android(Java)", "android(Java)"},
      {5000, kPlain, "java", "android(Java)", "android(Java)"},       // text no longer has it
      {4999, kPlain, "python", "android(Java)", "android(Java)"},     // 9999 ms: still reused, any model
      {1, kPlain, "java", "", "android(Java)"},                       // 10000 ms: looks again, keeps the old
      {0, kSpring, "java", "springboot(Java)", "springboot(Java)"},  // a new guess replaces it
      {9999, kAndroid, "java", "springboot(Java)", "springboot(Java)"},
      {1, kAndroid, "java", "android(Java)", "android(Java)"},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(s.wantGuess) + " after +" + std::to_string(s.advanceMs));
    Advance(s.advanceMs);
    EXPECT_EQ(Guess("A.java", s.text, s.model), s.wantGuess);
    EXPECT_EQ(Cached("A.java"), s.wantCached);
  }
  EXPECT_EQ(Cached("other.java"), "");
}

TEST_F(GuessCacheTest, ReuseDoesNotRenewTheTime) {
  EXPECT_EQ(Guess("A.java", kAndroid), "android(Java)");
  Advance(6000);
  EXPECT_EQ(Guess("A.java", kPlain), "android(Java)");
  Advance(6000);  // 12000 ms after the guess, 6000 after the reuse
  EXPECT_EQ(Guess("A.java", kPlain), "");
}

TEST_F(GuessCacheTest, FilesAreKeptApart) {
  EXPECT_EQ(Guess("A.java", kAndroid), "android(Java)");
  EXPECT_EQ(Guess("B.java", kPlain), "");
  EXPECT_EQ(Guess("C.java", kSpring), "springboot(Java)");
  EXPECT_EQ(Cached("A.java"), "android(Java)");
  EXPECT_EQ(Cached("B.java"), "");
  EXPECT_EQ(Cached("C.java"), "springboot(Java)");
}

TEST_F(GuessCacheTest, StaysBoundedOverManyFiles) {
  // Sweep size 4: expired guesses go once more than four files are held.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Guess("file" + std::to_string(i), kAndroid), "android(Java)");
    Advance(1000);
    // At most the sweep size plus the guesses of the last 10 s (11 ticks),
    // doubled by the amortised sweep.
    ASSERT_LE(cache_.size(), 2u * (4u + 11u)) << "after " << i;
  }
  // A fresh guess survives the sweep.
  EXPECT_EQ(Cached("file999"), "android(Java)");
}

TEST_F(GuessCacheTest, KeepsFreshGuessesWhenSweeping) {
  // Ten files guessed within one window: all fresh, so none may go.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Guess("file" + std::to_string(i), kSpring), "springboot(Java)");
  EXPECT_EQ(cache_.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Cached("file" + std::to_string(i)), "springboot(Java)");
}

TEST(ModelInfoTest, TableRowsAndJson) {
  struct Case {
    const char* ext;
    const char* display;
  };
  const Case kCases[] = {
      {"springboot(Java)", "SpringBoot"},
      {"android(Java)", "Android"},
      {"wechat(Javascript)", "WeChat MiniProgram"},
  };
  ASSERT_EQ(modelMap.size(), 3u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ext);
    const ModelInfo& info = modelMap.at(c.ext);
    EXPECT_EQ(info.ext, c.ext);
    nlohmann::json j = info.toJson();
    EXPECT_EQ(j["display"], c.display);
    EXPECT_EQ(j["ext"], c.ext);
    ASSERT_TRUE(j["info"].is_object());
    EXPECT_EQ(j["info"].size(), 2u);
    EXPECT_FALSE(j["info"]["en-US"].get<std::string>().empty());
    EXPECT_FALSE(j["info"]["zh-CN"].get<std::string>().empty());
  }
  EXPECT_EQ(modelMap.at("wechat(Javascript)").info.at("en-US"), "WeChat mini program model.");
  EXPECT_EQ(modelMap.at("wechat(Javascript)").info.at("zh-CN"), "微信小程序模型");
  // Keys come out sorted.
  const std::string head = R"x({"display":"Android","ext":"android(Java)","info":{"en-US":)x";
  EXPECT_EQ(modelMap.at("android(Java)").toJson().dump().rfind(head, 0), 0u);
}

TEST(ModelInfoTest, NoTextsGiveNullInfo) {
  ModelInfo info;
  info.display = "X";
  info.ext = "x";
  EXPECT_EQ(info.toJson().dump(), R"({"display":"X","ext":"x","info":null})");
}

TEST(GuessModelTest, ProcessCacheRemembersPerFile) {
  const std::string file = "process-cache-test.java";
  EXPECT_EQ(guessModelCache(file), nullptr);
  const ModelInfo* info = guessModel(file, kAndroid, "java");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info, &modelMap.at("android(Java)"));
  EXPECT_EQ(guessModelCache(file), info);
  EXPECT_EQ(guessModel(file, kPlain, "cpp"), info);
}

}  // namespace
