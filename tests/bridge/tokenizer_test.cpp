#include "bridge/Tokenizer.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <system_error>

#include "tests/bridge/fake_executor.h"
#include "tests/bridge/test_support.h"

namespace {

using bridge_test::FakeExecutor;
using nlohmann::json;
using Tokens = std::vector<std::string>;

class TokenizerTest : public ::testing::Test {
 protected:
  // Tokenizes with a program whose answer is `answer`.
  void Run(const json& answer, Tokens& before, Tokens& after) {
    fake = std::make_shared<FakeExecutor>(answer);
    Tokenizer tokenizer(fake);
    tokenizer.Tokenize(before, after, "int x", "y;", "java");
  }
  std::shared_ptr<FakeExecutor> fake;
  bridge_test::LogCapture log;
};

TEST_F(TokenizerTest, Answers) {
  struct Case { const char* answer; Tokens before; Tokens after; };
  const Case kCases[] = {
      {R"({"data":[["a"],[]],"id":0})", {"a"}, {}},
      {R"({"data":[["int","x"],["y",";"]],"id":0})", {"int", "x"}, {"y", ";"}},
      {R"({"data":[["a","<ENTER>"]],"id":0})", {"a", "<ENTER>"}, {}},
      {R"({"data":[null,["b"]],"id":0})", {}, {"b"}},
      {R"({"data":null,"id":0})", {}, {}},
      {R"({"id":0})", {}, {}},
      {R"({"err":"TK Executor timed out"})", {}, {}},
      {R"({"err":"TK Executor has empty response"})", {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    Tokens before, after;
    Run(json::parse(c.answer), before, after);
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(after, c.after);
  }
  EXPECT_EQ(fake->LastRequest(), json::parse(R"({"data":["int x","y;","java"]})"));
  EXPECT_EQ(fake->LastTimeout(), 0u);
}

TEST_F(TokenizerTest, InvalidAnswersRaise) {
  const char* kInvalid[] = {
      R"({"data":"a"})", R"({"data":{"a":1}})", R"({"data":["a"]})", R"({"data":[[1]]})",
      R"({"data":[[],[null]]})", R"({"data":[{"x":1}]})",
  };
  for (const char* answer : kInvalid) {
    SCOPED_TRACE(answer);
    Tokens before, after;
    EXPECT_THROW(Run(json::parse(answer), before, after), json::exception);
  }
}

TEST_F(TokenizerTest, MissingProgramRaisesThrough) {
  bool debug = false;
  Tokenizer tokenizer((boost::filesystem::temp_directory_path() / "vp-no-such-tk").string(), debug);
  Tokens before, after;
  EXPECT_THROW(tokenizer.Tokenize(before, after, "x", "", "java"), std::system_error);
  EXPECT_EQ(tokenizer.executor->id, "TK");
}

}  // namespace
