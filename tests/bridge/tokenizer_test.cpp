/*
 * Checks how Tokenizer turns a program's JSON answer into its two token lists. The fixture puts a
 * FakeExecutor with a fixed answer in the program's place, so a case starts no process;
 * LineExecutor hands back raw text instead, which exercises the reading of the line itself. The
 * last test gives Tokenizer a path with no program behind it and expects the error from the call.
 */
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
    // Replaces the executor of the previous call, so after a loop of cases fake holds what the
    // last one recorded.
    fake = std::make_shared<FakeExecutor>(answer);
    Tokenizer tokenizer(fake);
    tokenizer.Tokenize(before, after, "int x", "y;", "java");
  }
  std::shared_ptr<FakeExecutor> fake;
  bridge_test::LogCapture log;
};

TEST_F(TokenizerTest, Answers) {
  struct Case { const char* answer; Tokens before; Tokens after; };
  // Item 0 of "data" fills before and item 1 fills after. A null or absent item, a null or absent
  // "data" and an "err" answer leave the lists empty without raising.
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
  // The request is compared whole: both texts, then the language, and no other key.
  EXPECT_EQ(fake->LastRequest(), json::parse(R"({"data":["int x","y;","java"]})"));
  EXPECT_EQ(fake->LastTimeout(), 0u);
}

TEST_F(TokenizerTest, InvalidAnswersRaise) {
  // Unlike null, a "data" that is no array, an item that is no list and a token that is no string
  // must throw.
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

// An executor whose answer is a given line, as a program writes it.
class LineExecutor : public FakeExecutor {
 public:
  explicit LineExecutor(std::string line) : FakeExecutor(json()), line_(std::move(line)) {}
  std::string ExecuteLine(json& request, bool log, unsigned long long timeoutMs) override {
    // Passes the request through the base class, but its answer is dropped: line_ is returned in
    // its place.
    Execute(request, log, timeoutMs);
    return line_;
  }

 private:
  std::string line_;
};

// Answer lines read in place and lines left to the JSON library give the
// same tokens; a bad one raises as it always did.
TEST_F(TokenizerTest, AnswerLines) {
  struct Case { const char* line; Tokens before; Tokens after; bool raises; };
  // In the raising rows the lists keep what was read before the bad value: ["a","b",3] leaves
  // before as {a, b} and then throws. A third item of "data" is ignored, even with a number and an
  // object in it, and a top-level array gives empty lists.
  const Case kCases[] = {
      {R"( {"id":0, "data" : [ ["a", "b"] , ["c"] , [1, {"x":[]}] ] } )", {"a", "b"}, {"c"}, false},
      {R"({"data":[["\"s\"","\\","a\/b\tc"]],"id":0})", {"\"s\"", "\\", "a/b\tc"}, {}, false},
      {R"({"data":[],"id":0})", {}, {}, false},
      {R"({"data":[["\u00e7a"],["\u00e9"]],"id":0})", {"\xc3\xa7" "a"}, {"\xc3\xa9"}, false},
      {"{\"data\":[[\"\xc3\xa7\"]],\"id\":0}", {"\xc3\xa7"}, {}, false},
      {R"({"data":[["a"]],"data":[["b"]],"id":0})", {"b"}, {}, false},  // the library's rule: the last
      {R"([["a"]])", {}, {}, false},
      {R"({"data":[["a","b",3]],"id":0})", {"a", "b"}, {}, true},  // the library's partial list, then its error
      {R"({"data":[["a"],"b"],"id":0})", {"a"}, {}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    auto fake = std::make_shared<LineExecutor>(c.line);
    Tokenizer tokenizer(fake);
    Tokens before, after;
    if (c.raises) {
      EXPECT_THROW(tokenizer.Tokenize(before, after, "int x", "y;", "java"), json::exception);
    } else {
      tokenizer.Tokenize(before, after, "int x", "y;", "java");
    }
    EXPECT_EQ(before, c.before);
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(TokenizerTest, MissingProgramRaisesThrough) {
  bool debug = false;
  // The construction stands outside EXPECT_THROW, so it must succeed without the program; the
  // failure has to surface from Tokenize.
  Tokenizer tokenizer((boost::filesystem::temp_directory_path() / "vp-no-such-tk").string(), debug);
  Tokens before, after;
  EXPECT_THROW(tokenizer.Tokenize(before, after, "x", "", "java"), std::system_error);
  EXPECT_EQ(tokenizer.executor->id, "TK");
}

}  // namespace
