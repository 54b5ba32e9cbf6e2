/*
 * Exercises HttpAnalyzerExecutor against a local HTTP fixture: the exact bytes it sends, how it
 * filters and wraps the service's answer, and when its failed flag is set or cleared. Tests hand a
 * request to Execute through a small helper, then compare the returned JSON with the flag, the
 * requests the fixture recorded and the log. Problems are expected back as an "err" member, not as
 * exceptions. Standard error is redirected as well, to show that the executor writes nothing
 * there.
 */
#include "bridge/HttpAnalyzerExecutor.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/bridge/http_fixture.h"
#include "tests/bridge/test_support.h"

namespace {

using bridge_test::HttpFixture;
using bridge_test::LockedBuf;
using bridge_test::LogCapture;
using nlohmann::json;

class HttpExecutorTest : public ::testing::Test {
 protected:
  // The err_ member is declared before oldErr_, so the buffer is already constructed when
  // std::cerr is pointed at it. Swapping the two members would install an unconstructed buffer.
  HttpExecutorTest() : oldErr_(std::cerr.rdbuf(&err_)) {}
  // The old buffer must be back before err_ is destroyed, or later writes to std::cerr would reach
  // a dead object.
  ~HttpExecutorTest() override { std::cerr.rdbuf(oldErr_); }

  // Has the same members as the analyser's own analysis request. The blank in the project path
  // makes the encoding visible in the address line.
  json Analysis(const std::string& current = "", const std::string& code = "int x;") {
    return {{"code", code},           {"current", current}, {"file", "src/A.java"},
            {"forceWait", false},      {"language", "java"}, {"laterCode", ""},
            {"mavenUserSettings", ""}, {"project", "/home/u/My Project"}};
  }
  json Call(HttpAnalyzerExecutor& e, json request, unsigned long long timeoutMs = 200) {
    return e.Execute(request, true, timeoutMs);
  }
  std::string Err() { return err_.Text(); }

  LogCapture log;

 private:
  LockedBuf err_;
  std::streambuf* oldErr_;
};

// Encoding works byte by byte with upper-case hex digits: the two UTF-8 bytes C3 A7 become %C3%A7.
// Letters, digits and "-._~" stay as they are, and a blank becomes %20, not "+".
TEST_F(HttpExecutorTest, UrlEncode) {
  struct Case { const char* in; const char* want; };
  const Case kCases[] = {
      {"a b/\xc3\xa7", "a%20b%2F%C3%A7"},
      {"/home/u/My Project", "%2Fhome%2Fu%2FMy%20Project"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {"?&=+%", "%3F%26%3D%2B%25"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HttpAnalyzerExecutor::url_encode(c.in), c.want);
  }
}

TEST_F(HttpExecutorTest, RequestBytesExactly) {
  HttpFixture server(HttpFixture::Mode::kJson200, R"([{"text":"a"}])");
  // The slash at the end of the address must not be doubled in the request path.
  HttpAnalyzerExecutor e("HTTPSA", server.url() + "/", false);
  // The code travels as the raw body, and its length is counted in bytes: 6 for "int x;", 1 for
  // the newline and 2 for the last character make 9.
  json answer = Call(e, Analysis("", "int x;\n\xc3\xa7"));
  EXPECT_EQ(answer, json::parse(R"({"result":[{"text":"a"}],"status":2})"));
  ASSERT_EQ(server.Requests().size(), 1u);
  std::string port = std::to_string(server.port());
  EXPECT_EQ(server.Requests()[0],
            "POST /getChoices?lang=java&path=src%2FA.java&projID=%2Fhome%2Fu%2FMy%20Project HTTP/1.0\r\n"
            "Host: 127.0.0.1:" + port + "\r\n"
            "Accept: */*\r\n"
            "Content-Length: 9\r\n"
            "Content-Type: text/plain\r\n"
            "Connection: close\r\n\r\n"
            "int x;\n\xc3\xa7");
  // Header lines are echoed to the log, then one empty line.
  EXPECT_NE(log.Text().find("Content-Type: application/json\r\nX-Test: 1\r\n\n"), std::string::npos);
  EXPECT_EQ(Err(), "") << "the executor writes only to the log stream";
}

TEST_F(HttpExecutorTest, PrefixFilterOnCurrent) {
  HttpFixture server(HttpFixture::Mode::kJson200, R"([{"text":"getName"},{"text":"size"},{"text":"GetX","k":1}])");
  HttpAnalyzerExecutor e("HTTPSA", server.url(), false);
  // The prefix is compared without regard to case, so "get" keeps "GetX", and a kept item retains
  // its other members. An empty prefix keeps all three.
  EXPECT_EQ(Call(e, Analysis("get"))["result"], json::parse(R"([{"text":"getName"},{"text":"GetX","k":1}])"));
  EXPECT_EQ(Call(e, Analysis(""))["result"].size(), 3u);
}

TEST_F(HttpExecutorTest, StatusPollNeedsNoService) {
  HttpAnalyzerExecutor e("HTTPSA", "http://127.0.0.1:1", false);
  json poll = {{"code", "status"}};
  EXPECT_EQ(Call(e, poll), json({{"status", 2}}));
  // The content of "code" alone decides: even a full analysis request is answered as a status
  // poll, without using the network, when its code is exactly "status".
  EXPECT_EQ(Call(e, Analysis("", "status")), json({{"status", 2}}));
  EXPECT_FALSE(e.failed);
}

TEST_F(HttpExecutorTest, AddressForms) {
  struct Case { const char* url; const char* errPrefix; bool failed; };
  // An empty host is refused before any lookup and leaves the flag clear, while a failed lookup
  // sets it. A path after the port is not split off, so that address ends as a lookup failure too.
  // Names under .invalid are reserved and never resolve.
  const Case kCases[] = {
      {"http://", "host is empty", false},
      {"http://127.0.0.1:7999/path", "resolve", true},
      {"http://no-such-host.invalid", "resolve", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    HttpAnalyzerExecutor e("HTTPSA", c.url, false);
    json answer = Call(e, Analysis());
    ASSERT_TRUE(answer.contains("err"));
    EXPECT_EQ(answer["err"].get<std::string>().rfind(c.errPrefix, 0), 0u) << answer;
    EXPECT_EQ(e.failed.load(), c.failed);
  }
}

TEST_F(HttpExecutorTest, DefaultPortIs7999InHostHeader) {
  HttpFixture server(HttpFixture::Mode::kJson200, "[]", 7999);
  // The fixture asks for a fixed port that another program may hold, in which case the test is
  // skipped.
  if (server.port() != 7999) GTEST_SKIP() << "port 7999 is taken";
  HttpAnalyzerExecutor e("HTTPSA", "HTTP://127.0.0.1", false);
  EXPECT_EQ(Call(e, Analysis())["status"], 2);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].find("\r\nHost: 127.0.0.1:7999\r\n"), std::string::npos);
}

TEST_F(HttpExecutorTest, FailedSetOn404AndClearedOnSuccess) {
  HttpFixture bad(HttpFixture::Mode::k404);
  HttpFixture good(HttpFixture::Mode::kJson200, "[]");
  HttpAnalyzerExecutor e("HTTPSA", bad.url(), false);
  json answer = Call(e, Analysis());
  EXPECT_EQ(answer, json({{"err", "std::exception"}}));
  EXPECT_TRUE(e.failed);
  EXPECT_EQ(log.Count("Response returned with status code 404\n"), 1u);
  EXPECT_NE(log.Text().find("Exception: std::exception\n"), std::string::npos);
  HttpAnalyzerExecutor e2("HTTPSA", good.url(), false);
  // The flag is set by hand to show that one successful answer clears it, even when the result
  // list is empty.
  e2.failed = true;
  EXPECT_EQ(Call(e2, Analysis()), json::parse(R"({"result":[],"status":2})"));
  EXPECT_FALSE(e2.failed);
}

TEST_F(HttpExecutorTest, InvalidAnswers) {
  struct Case { HttpFixture::Mode mode; const char* body; const char* errPart; };
  const Case kCases[] = {
      {HttpFixture::Mode::kNotJson, "", "parse_error"},
      {HttpFixture::Mode::kBadStatusLine, "", "std::exception"},
      {HttpFixture::Mode::kJson200, R"([{"name":"x"}])", "key 'text' not found"},
      {HttpFixture::Mode::kJson200, R"([{"text":5}])", "type_error"},
      {HttpFixture::Mode::kJson200, R"([1])", "type_error"},
      {HttpFixture::Mode::kBigBody, "", "body too large"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.errPart);
    HttpFixture server(c.mode, c.body);
    HttpAnalyzerExecutor e("HTTPSA", server.url(), false);
    // The first limit is the network deadline in milliseconds, the second the largest accepted
    // body in bytes, kept small here so that the big body exceeds it.
    e.SetLimits(2000, 4096);
    json answer = Call(e, Analysis("x"));
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_NE(answer["err"].get<std::string>().find(c.errPart), std::string::npos) << answer;
    EXPECT_NE(log.Text().find(std::string("Exception: ") + answer["err"].get<std::string>()), std::string::npos);
    EXPECT_TRUE(e.failed);
  }
  // The log spans all six cases, and just one of them may report an invalid response.
  EXPECT_EQ(log.Count("Invalid response\n"), 1u);
  EXPECT_EQ(Err(), "") << "the executor writes only to the log stream";
}

TEST_F(HttpExecutorTest, ChangeEventLacksMembers) {
  HttpFixture server(HttpFixture::Mode::kJson200);
  HttpAnalyzerExecutor e("HTTPSA", server.url(), false);
  // The event has no language, and reading that as a string raises before a connection is opened,
  // so the service sees nothing. The error still comes back as "err" and still sets the flag.
  json event = {{"code", "x"}, {"file", "f"}, {"forceWait", false}, {"project", "p"}, {"type", "changedEvent"}};
  json answer = Call(e, event);
  EXPECT_NE(answer["err"].get<std::string>().find("type must be string, but is null"), std::string::npos);
  EXPECT_TRUE(e.failed);
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_FALSE(event.contains("language"));
}

// The caller's limit is the caller's own wait, not a network deadline.
TEST_F(HttpExecutorTest, SlowAnswerPastTheCallersLimitIsAnAnswer) {
  HttpFixture server(HttpFixture::Mode::kJson200, R"([{"text":"alpha"}])");
  // The answer takes 300 ms against a caller limit of 50 ms. Execute stays until it arrives and
  // leaves the flag clear; giving up earlier is the analyser's part.
  server.SetDelays({300});
  HttpAnalyzerExecutor e("HTTPSA", server.url(), false);
  EXPECT_EQ(Call(e, Analysis(), 50), json::parse(R"({"result":[{"text":"alpha"}],"status":2})"));
  EXPECT_FALSE(e.failed);
}

TEST_F(HttpExecutorTest, HungServiceEndsByTheDeadline) {
  HttpFixture server(HttpFixture::Mode::kHang);
  HttpAnalyzerExecutor e("HTTPSA", server.url(), false);
  // The 300 ms deadline ends the call, not the caller's limit, which is 0 here. The error text
  // starts with the step that ran out of time, the read.
  e.SetLimits(300, 1 << 20);
  auto start = std::chrono::steady_clock::now();
  json answer = Call(e, Analysis(), 0);
  EXPECT_LT(bridge_test::MsSince(start), 5000);
  EXPECT_EQ(answer["err"].get<std::string>().rfind("read_until: ", 0), 0u) << answer;
  EXPECT_TRUE(e.failed);
}

}  // namespace
