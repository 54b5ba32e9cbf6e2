// The request loop of the real server binary, over its standard input and
// output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/ServerProcess.h"

namespace {

// A request without an id is answered with the id "none", so tests using this pair cannot tell two
// such answers apart.
const char kPing[] = R"({"type":"ping"})";
const char kPong[] = R"({"err":0,"id":"none","type":"pong"})";
// The id "after" marks the closing ping, so its answer cannot be mistaken for one that a test case
// asked for.
const char kAfter[] = R"({"type":"ping","id":"after"})";
const char kAfterPong[] = R"({"err":0,"id":"after","type":"pong"})";

// GoogleTest builds a new fixture for each test, so each one gets its own server process and log.
// Within one test the log keeps growing.
class RequestLoopE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Sends each line; then a ping that must be the next answer after `want`,
  // which shows both that nothing else was answered and that later requests
  // are still served.
  void ExpectAnswers(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    for (const std::string& line : lines) ASSERT_TRUE(server_.Send(line));
    ASSERT_TRUE(server_.Send(kAfter));
    for (const std::string& w : want) {
      std::string got;
      ASSERT_TRUE(server_.ReadLine(&got)) << "missing answer " << w;
      EXPECT_EQ(got, w);
    }
    // A surplus answer to an earlier line would arrive here in place of the closing pong and fail
    // the comparison.
    std::string got;
    ASSERT_TRUE(server_.ReadLine(&got));
    EXPECT_EQ(got, kAfterPong);
  }

  // Ends input and expects a clean exit with no further answer.
  void ExpectCleanEnd() {
    // Input has to be closed first: the server goes on serving until "exit" or the end of input,
    // so waiting for the end of its output before that would not finish.
    server_.CloseStdin();
    EXPECT_TRUE(server_.ReadsEof());
    EXPECT_EQ(server_.WaitExit(), 0);
  }

  int CountInLog(const std::string& what) const {
    const std::string log = server_.Log();
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  e2e::ServerProcess server_;
};

TEST_F(RequestLoopE2ETest, ServesEachKindOfLine) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
    int parseFailures;  // "json::parse failed:" lines logged
  };
  // The cases share one server, so each also shows that the line before it did no lasting harm.
  // Text that is not valid JSON is logged and gets no answer, while valid JSON of the wrong shape
  // gets an error answer, under "none" when no string id can be read. An empty line is skipped
  // silently, but blanks count as a parse failure, and so does "exit " because only the exact word
  // ends the loop.
  const Case kCases[] = {
      {"ping without id", {kPing}, {kPong}, 0},
      {"ping with id", {R"({"type":"ping","id":"7"})"}, {R"({"err":0,"id":"7","type":"pong"})"}, 0},
      {"blank line", {""}, {}, 0},
      {"line of blanks", {"   "}, {}, 1},
      {"exit and a blank", {"exit "}, {}, 1},
      {"unknown type", {R"({"type":"nosuch"})"}, {}, 0},
      {"type in other case", {R"({"type":"Ping"})"}, {}, 0},
      {"ext never loaded",
       {R"({"type":"predict","ext":"java","id":"p"})", R"({"type":"tokenize","ext":"java","id":"t"})"},
       {R"({"err":"Ext not init","id":"p"})", R"({"err":"Ext not init","id":"t"})"},
       0},
      {"json array",
       {R"([{"type":"ping"}])"},
       {R"({"err":"[json.exception.type_error.306] cannot use value() with array","id":"none"})"},
       0},
      {"numeric id",
       {R"({"type":"ping","id":7})"},
       {R"({"err":"[json.exception.type_error.302] type must be string, but is number","id":"none"})"},
       0},
      {"no type",
       {R"({"id":"x"})"},
       {R"({"err":"[json.exception.out_of_range.403] key 'type' not found","id":"x"})"},
       0},
      {"invalid utf-8", {"{\"type\":\"ping\",\"id\":\"\xC3\x28\"}"}, {}, 1},
      {"non-ascii id escaped",
       {"{\"type\":\"ping\",\"id\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"},
       {R"({"err":0,"id":"\u00e9\ud83d\ude00","type":"pong"})"},
       0},
      {"carriage return stays in the line", {"{\"type\":\"ping\"}\r"}, {kPong}, 0},
      {"several in order",
       {R"({"type":"ping","id":"1"})", "", R"({"type":"ping","id":"2"})"},
       {R"({"err":0,"id":"1","type":"pong"})", R"({"err":0,"id":"2","type":"pong"})"},
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Earlier cases have left their own failures in the shared log, so only the growth is
    // compared: the second failing case starts from 1 and must end at 2.
    const int before = CountInLog("json::parse failed:");
    ExpectAnswers(c.lines, c.want);
    EXPECT_EQ(CountInLog("json::parse failed:") - before, c.parseFailures);
  }
  ExpectCleanEnd();
}

TEST_F(RequestLoopE2ETest, ExitEndsEvenWithMoreLines) {
  // Both lines go out in one write, so the ping is sent before the server can react to "exit". The
  // end of output with no pong shows it was left unserved.
  ASSERT_TRUE(server_.SendRaw("exit\n" + std::string(kPing) + "\n"));
  EXPECT_TRUE(server_.ReadsEof());
  EXPECT_EQ(server_.WaitExit(), 0);
}

TEST_F(RequestLoopE2ETest, LastLineWithoutNewlineIsServed) {
  ASSERT_TRUE(server_.SendRaw(R"({"type":"ping","id":"last"})"));
  // Without a newline, only the end of input tells the server that the line is complete, so the
  // close must come before the read.
  server_.CloseStdin();
  std::string got;
  ASSERT_TRUE(server_.ReadLine(&got));
  EXPECT_EQ(got, R"({"err":0,"id":"last","type":"pong"})");
  EXPECT_TRUE(server_.ReadsEof());
  EXPECT_EQ(server_.WaitExit(), 0);
}

TEST_F(RequestLoopE2ETest, EndOfInputEndsCleanly) {
  EXPECT_EQ(server_.Ask(kPing), kPong);
  ExpectCleanEnd();
}

TEST_F(RequestLoopE2ETest, ClosedOutputDoesNotKillTheServer) {
  // With the reading end gone, the server's writes fail, and on POSIX systems the default action
  // of SIGPIPE would end the process.
  server_.CloseStdout();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(server_.Send(kPing));
  server_.CloseStdin();
  EXPECT_EQ(server_.WaitExit(), 0);
  // Fifty pings meet a closed output, yet one failure line is expected. The count is taken after
  // the exit, when the log can no longer grow.
  EXPECT_EQ(CountInLog("answer write failed: "), 1);
}

TEST_F(RequestLoopE2ETest, RunsInAFreshWorkFolder) {
  EXPECT_EQ(server_.Ask(kPing), kPong);
  EXPECT_NE(server_.Folder(), VP_WORKDIR);
  ExpectCleanEnd();
}

}  // namespace
