/*
 * Sends request lines to the server's request code and checks the answer lines and the log text
 * that result. A test either gives serveLine one line or lets serveRequests read a whole stream,
 * and then collects the output through the fixture's capture. Loops that expect one answer per
 * case rely on Answers() returning just the lines written since the previous call. The last test
 * stands apart and checks how Boost paths convert between narrow UTF-8 and wide text.
 */
#include "server/requestLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <boost/filesystem/path.hpp>
#include <string>
#include <vector>

#include "tests/server/AnswerCapture.h"
#include "text/pch.h"

namespace {

using nlohmann::json;

class RequestLoopTest : public ::testing::Test {
 protected:
  // The answer lines written so far.
  std::vector<std::string> Answers() { return capture_.Answers(); }

  // Runs the whole input through the loop and returns what it answered. The loop must return 0
  // both at an exit line and at the end of the input; a different value fails the test, but the
  // answers are still handed back.
  std::vector<std::string> Serve(const std::string& input) {
    std::istringstream in(input);
    EXPECT_EQ(serveRequests(in, contexts_), 0);
    return Answers();
  }

  server_test::AnswerCapture capture_;
  // Googletest builds a new fixture for each test, so the map starts empty every time.
  ContextMap contexts_;
};

// A line leads to a pong, an error answer or silence. The id in an error answer is the request's
// own when it is a string, otherwise "none". A wrongly typed id is reported for the known type
// ping, while an unknown type stays silent even with such an id.
TEST_F(RequestLoopTest, AnswersOrIgnoresEachLine) {
  struct Case {
    const char* line;
    const char* want;  // nullptr: no answer
  };
  // The library keeps object keys sorted, so the answers read err, id, type whatever the order in
  // the request. Characters outside ASCII come back escaped, and those above U+FFFF as a surrogate
  // pair: for U+1F600 the remainder 0xF600 splits into 0x3D and 0x200, giving d83d and de00.
  const Case kCases[] = {
      {R"({"type":"ping"})", R"({"err":0,"id":"none","type":"pong"})"},
      {R"({"type":"ping","id":"7"})", R"({"err":0,"id":"7","type":"pong"})"},
      {R"({"id":"7","type":"ping","extra":[1,2]})", R"({"err":0,"id":"7","type":"pong"})"},
      {"{\"type\":\"ping\"}\r", R"({"err":0,"id":"none","type":"pong"})"},
      {R"({"type":"ping","id":"\u00e9"})", R"({"err":0,"id":"\u00e9","type":"pong"})"},
      {"{\"type\":\"ping\",\"id\":\"\xF0\x9F\x98\x80\"}", R"({"err":0,"id":"\ud83d\ude00","type":"pong"})"},
      {R"({"type":"Ping"})", nullptr},
      {R"({"type":"predictx"})", nullptr},
      {R"({"type":"predict"})", R"({"err":"[json.exception.out_of_range.403] key 'ext' not found","id":"none"})"},
      {R"({"type":""})", nullptr},
      // An unknown type gets no answer whatever its id is.
      {R"({"type":"Ping","id":1})", nullptr},
      {R"({"type":"nosuch","id":null})", nullptr},
      {R"({"type":"nosuch","id":["a"]})", nullptr},
      {R"([{"type":"ping"}])", R"({"err":"[json.exception.type_error.306] cannot use value() with array","id":"none"})"},
      {R"({"type":"ping","id":7})", R"({"err":"[json.exception.type_error.302] type must be string, but is number","id":"none"})"},
      {R"({"type":"ping","id":null})", R"({"err":"[json.exception.type_error.302] type must be string, but is null","id":"none"})"},
      {R"({"id":"3"})", R"({"err":"[json.exception.out_of_range.403] key 'type' not found","id":"3"})"},
      {R"({"type":5,"id":"4"})", R"({"err":"[json.exception.type_error.302] type must be string, but is number","id":"4"})"},
      {"5", R"({"err":"[json.exception.type_error.306] cannot use value() with number","id":"none"})"},
      {R"("ping")", R"({"err":"[json.exception.type_error.306] cannot use value() with string","id":"none"})"},
      {"null", R"({"err":"[json.exception.type_error.306] cannot use value() with null","id":"none"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    serveLine(c.line, contexts_);
    std::vector<std::string> got = Answers();
    if (c.want == nullptr) {
      EXPECT_TRUE(got.empty());
    } else {
      // Stops the test here if there is no answer, because got[0] would then read past the end.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.want);
    }
    // A refused request, such as predict without ext, must not leave an entry behind.
    EXPECT_TRUE(contexts_.empty());
  }
}

TEST_F(RequestLoopTest, InvalidJsonIsLoggedNotAnswered) {
  // The strings holding a NUL need an explicit length, since a plain literal would be cut there.
  // The ping object is 15 bytes, so with its NUL it makes 16.
  const std::string kBad[] = {
      "   ", "exit ", "{", "{\"type\":\"ping\"", "{'type':'ping'}", "\xFF",
      "{\"type\":\"ping\",\"id\":\"\xC3\"}", "{\"type\":\"ping\"} x", "nul", "\t",
      // The parser stops at a NUL byte as if the input ended there; a line
      // holding one is still not valid JSON, whatever comes before it.
      std::string("{\"type\":\"ping\"}\0", 16),
      std::string("{\"type\":\"ping\",\"id\":\"a\"}\0garbage", 32),
      std::string("\0{\"type\":\"ping\"}", 16),
      std::string("{\"type\":\"ping\"} \0 ", 18),
  };
  for (const std::string& line : kBad) {
    SCOPED_TRACE(testing::PrintToString(line));
    // Without this the newline count below would include the messages of earlier lines.
    capture_.ClearLog();
    serveLine(line, contexts_);
    EXPECT_TRUE(Answers().empty());
    const std::string log = capture_.Log();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(log.rfind("json::parse failed:\n", 0), 0u) << log;
    // The heading and a parser message of one line make two newlines.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  }
}

TEST_F(RequestLoopTest, LoopSkipsBlankLinesAndStopsAtExit) {
  struct Case {
    const char* name;
    std::string input;
    size_t answers;
  };
  // Only a line that is exactly "exit" ends the loop. With a trailing blank it is ordinary invalid
  // JSON, so the ping after it is still answered.
  const Case kCases[] = {
      {"empty line", "\n{\"type\":\"ping\"}\n", 1},
      {"exit stops", "{\"type\":\"ping\"}\nexit\n{\"type\":\"ping\"}\n", 1},
      {"exit with blank", "exit \n{\"type\":\"ping\"}\n", 1},
      {"no last newline", "{\"type\":\"ping\"}\n{\"type\":\"ping\"}", 2},
      {"exit without newline", "exit", 0},
      {"nothing", "", 0},
      // The line with the NUL is invalid JSON; the loop goes on with the next.
      {"NUL inside", std::string("{\"type\":\"ping\"}\0\n{\"type\":\"ping\"}\n", 33), 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Serve(c.input).size(), c.answers);
  }
}

TEST_F(RequestLoopTest, RespondSetsErrAndIdLast) {
  // The old err and id must be replaced by 0 and the id passed in, while data survives.
  json answer = {{"err", "x"}, {"id", "old"}, {"data", {1, 2}}};
  respond(answer, "9");
  // A null value becomes an object when a key is first assigned, so it can be answered like an
  // empty one.
  json null;
  respond(null, "10");
  json notObject = json::array({1});
  EXPECT_THROW(respond(notObject, "x"), json::type_error);
  respondMessage("hello", "11");
  respondError("bad", "12");
  std::vector<std::string> got = Answers();
  // Five calls were made but four lines are expected: the array threw before anything was written.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"data":[1,2],"err":0,"id":"9"})");
  EXPECT_EQ(got[1], R"({"err":0,"id":"10"})");
  EXPECT_EQ(got[2], R"({"err":0,"id":"11","msg":"hello"})");
  EXPECT_EQ(got[3], R"({"err":"bad","id":"12"})");
}

TEST_F(RequestLoopTest, InvalidUtf8AnswersAreStillWritten) {
  struct Case {
    std::string text;
    const char* want;
  };
  // Each broken sequence becomes one U+FFFD: the two stray bytes FF FE give two, the cut sequence
  // E2 82 gives one. A NUL is valid text and is merely escaped.
  const Case kCases[] = {
      {"a\xC3", R"({"err":"a\ufffd","id":"1"})"},
      {"\xFF\xFE", R"({"err":"\ufffd\ufffd","id":"1"})"},
      {"\xE2\x82", R"({"err":"\ufffd","id":"1"})"},
      {std::string("a\0b", 3), R"({"err":"a\u0000b","id":"1"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_NO_THROW(respondError(c.text, "1"));
    std::vector<std::string> got = Answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
  // The replacement must also reach strings nested inside an array, not just err.
  json piece = {{"data", {"x\xF0\x9F"}}};
  EXPECT_NO_THROW(respond(piece, "2"));
  EXPECT_EQ(Answers().at(0), R"({"data":["x\ufffd"],"err":0,"id":"2"})");
}

TEST_F(RequestLoopTest, ClosedReaderDoesNotStopTheLoop) {
  capture_.CloseReader();
  std::istringstream in("{\"type\":\"ping\"}\n{\"type\":\"ping\"}\n");
  EXPECT_EQ(serveRequests(in, contexts_), 0);
  // Reaching the end of the stream shows that the second request was read after the first answer
  // could not be written.
  EXPECT_TRUE(in.eof());
  const std::string log = capture_.Log();
  EXPECT_NE(log.find("answer write failed: "), std::string::npos);
  // Logged once, not once per answer.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace

namespace {

// Converts in both directions, so a one-sided conversion would be noticed. The bytes C3 A9, for
// example, must become the single wide character U+00E9 and then turn back into the same two
// bytes.
TEST(ImbueUtf8PathTest, PathsFromRequestTextAreUtf8) {
  imbueUtf8BoostPath();
  struct Case {
    const char* narrow;
    std::wstring wide;
  };
  const Case kCases[] = {
      {"models/\xC3\xA9t\xC3\xA9.bin", L"models/\u00e9t\u00e9.bin"},
      {"\xE2\x82\xAC", L"\u20ac"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {"plain", L"plain"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.narrow);
    EXPECT_EQ(boost::filesystem::path(c.narrow).wstring(), c.wide);
    EXPECT_EQ(boost::filesystem::path(c.wide).string(), c.narrow);
  }
}

}  // namespace
