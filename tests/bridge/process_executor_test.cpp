#include "bridge/ProcessExecutor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tests/bridge/test_support.h"

namespace {

using bridge_test::LogCapture;
using bridge_test::MsSince;
using bridge_test::WaitFor;
using nlohmann::json;
namespace fs = boost::filesystem;

// True when process `pid` has ended (a zombie or gone).
bool Ended(int pid) {
  // A process that is gone has no stat file, so the read fails and counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The program name stands in parentheses and may itself hold ')' or spaces, so the search runs
  // from the end. In "12 (a) b) Z 1" the last ')' is followed by a space and then the state
  // letter, at close + 2.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// The log capture is a member, so it starts empty for each test and outlives the executors local
// to the test body; what their destructors log is still captured.
class ProcessExecutorTest : public ::testing::Test {
 protected:
  // An executor "TK" running the fake child in `mode`.
  std::shared_ptr<ProcessExecutor> Make(std::vector<std::string> args, bool debug = false) {
    auto e = std::make_shared<ProcessExecutor>("TK", FAKE_CHILD, std::make_shared<const bool>(debug), args);
    // The first wait serves a call that starts the child, the second a call that finds it running.
    // Both count only for calls that pass 0 as their timeout.
    e->SetDefaultWaits(5000, 2000);
    return e;
  }
  // The request is taken by value because Execute writes the "id" into the object it is given;
  // this lets tests pass a braced list.
  json Call(ProcessExecutor& e, json request, unsigned long long timeoutMs = 0, bool log = true) {
    return e.Execute(request, log, timeoutMs);
  }
  LogCapture log;
};

TEST_F(ProcessExecutorTest, EchoesWithSuccessiveIdsAndWraps) {
  auto e = Make({"echo"});
  for (unsigned want = 0; want < 3; ++want) {
    json request = {{"n", want}};
    json answer = e->Execute(request, true, 0);
    EXPECT_EQ(request["id"], want);
    EXPECT_EQ(answer["id"], want);
    EXPECT_EQ(answer["echo"]["n"], want);
  }
  // Ids run up to 10000 and start again at 0.
  while (e->GetId() != 10000) {
  }
  // The three calls used ids 0 to 2 and the loop drew 3 to 10000, so this call gets the first id
  // after the wrap.
  EXPECT_EQ(Call(*e, {{"n", 1}})["id"], 0u);
}

TEST_F(ProcessExecutorTest, ChildSeesOnlyItsOwnStandardStreams) {
  // Another child's pipes are open in the server meanwhile; none of them,
  // nor any other descriptor of the server, reaches this child.
  auto other = Make({"echo"});
  // The child is started by the first call, not by the constructor; without this call the other
  // executor would have no pipes open.
  Call(*other, {{"n", 1}});
  auto e = Make({"fds"});
  EXPECT_EQ(Call(*e, {{"n", 1}})["fds"], json({0, 1, 2}));
}

TEST_F(ProcessExecutorTest, ArgumentsReachTheProgramUnchanged) {
  // Spaces, shell characters and an empty argument would be split, run or lost if the command line
  // went through a shell.
  std::vector<std::string> args = {"echo", "a b", "$(touch x); *", ""};
  auto e = Make(args);
  EXPECT_EQ(Call(*e, {{"q", 1}})["argv"], json(args));
}

TEST_F(ProcessExecutorTest, RequestLineIsCompactSortedAndEscaped) {
  auto e = Make({"echo"});
  // The caller's own "id" is overwritten by the executor's 0, and the non-ASCII letter leaves as
  // an escape, so the line is pure ASCII.
  json answer = Call(*e, {{"zeta", "\xc3\xa7"}, {"alpha", {1, 2}}, {"id", "old"}});
  EXPECT_EQ(answer["raw"], R"({"alpha":[1,2],"id":0,"zeta":"\u00e7"})");
}

TEST_F(ProcessExecutorTest, AnswersRoutedOutOfOrder) {
  auto e = Make({"reverse"});
  auto first = std::async(std::launch::async, [&] { return Call(*e, {{"n", 1}}, 5000); });
  // The second call waits until the first has logged the start, so the two do not compete to start
  // the child.
  ASSERT_TRUE(WaitFor([&] { return log.Count("Starting") == 1; }));
  auto second = std::async(std::launch::async, [&] { return Call(*e, {{"n", 2}}, 5000); });
  json a = first.get(), b = second.get();
  EXPECT_EQ(a["echo"]["n"], 1) << a;
  EXPECT_EQ(b["echo"]["n"], 2) << b;
}

TEST_F(ProcessExecutorTest, NoiseLinesAreSkipped) {
  auto e = Make({"noise"}, true);
  json answer = Call(*e, {{"n", 7}});
  EXPECT_EQ(answer["echo"]["n"], 7);
  // Each line that is not an object with a valid unsigned "id" is dropped and
  // logged with "-id=?"; "" and "pong" are not logged at all.
  struct Case { const char* line; };
  // Some of these are valid JSON and fail only on the id: 99999999999 is an integer, but larger
  // than 4294967295, the top of a 32-bit unsigned.
  const Case kInvalid[] = {{"not json at all"}, {R"({"id":"3"})"}, {R"({"id":-1})"},
                           {R"({"id":1.5})"},   {R"({"id":99999999999})"}, {"[1,2,3]"}};
  // The answer can reach the caller before the last noise line is logged, so the count is polled.
  ASSERT_TRUE(WaitFor([&] { return log.Count("-id=?") == 6; }));
  std::string text = log.Text();
  for (const Case& c : kInvalid) {
    SCOPED_TRACE(c.line);
    EXPECT_NE(text.find("===>Executor output: TK-id=?<===\n" + std::string(c.line) + "\n"), std::string::npos);
  }
  EXPECT_EQ(text.find("\npong\n"), std::string::npos);
  // An empty line, had it been logged, would show as the header followed by two newlines.
  EXPECT_EQ(log.Count("-id=?<===\n\n"), 0u);
}

// The line form of a call: the child's line itself, trimmed, whether its
// "id" is read in place (plain text) or by a parse (an escape, or noise
// around it); failures are Execute's answers written out.
TEST_F(ProcessExecutorTest, LineCallsGiveTheChildsLine) {
  struct Case { const char* mode; json request; };
  const Case kCases[] = {
      {"echo", {{"n", 1}}},
      {"echo", {{"s", "\xc3\xa7 \"q\" \\"}}},  // written back with \u00e7: read by a parse
      {"noise", {{"n", 2}}},
      {"reverse", {{"n", 3}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode + c.request.dump());
    auto e = Make({c.mode});
    json request = c.request;
    std::future<std::string> second;
    if (std::string(c.mode) == "reverse") {  // answered only with a second request
      second = std::async(std::launch::async, [&] {
        json other = {{"n", 4}};
        return e->ExecuteLine(other, true, 5000);
      });
    }
    const std::string line = e->ExecuteLine(request, true, 5000);
    EXPECT_EQ(line, json::parse(line).dump());  // the child writes compactly; nothing around it is kept
    const json answer = json::parse(line);
    // The comparison uses the request as it stands after the call, so an id written into it must
    // be in the echo too.
    EXPECT_EQ(answer["echo"], request);
    if (second.valid()) {
      EXPECT_EQ(json::parse(second.get())["echo"]["n"], 4);
    }
  }
  auto silent = Make({"silent"});
  json request = {{"n", 5}};
  EXPECT_EQ(silent->ExecuteLine(request, true, 50), R"({"err":"TK Executor timed out"})");
}

TEST_F(ProcessExecutorTest, DebugLinesFollowTheLogFlag) {
  auto e = Make({"echo"}, true);
  Call(*e, {{"a", 1}}, 0, true);
  std::string text = log.Text();
  EXPECT_NE(text.find("===>Executor input: TK-id=0<===\n{\"a\":1,\"id\":0}\n============================\n"),
            std::string::npos);
  EXPECT_NE(text.find("===>Executor: TK-id=0 awaiters.insert...<===\n"), std::string::npos);
  EXPECT_NE(text.find("===>Executor output: TK-id=0<===\n"), std::string::npos);
  EXPECT_NE(text.find("===>Executor: TK-id=0 awaiters.erase!<===\n"), std::string::npos);
  // Debug stays on for this executor, so only the log flag can keep id 1 out of the log.
  Call(*e, {{"a", 2}}, 0, false);
  text = log.Text();
  EXPECT_EQ(text.find("TK-id=1"), std::string::npos);
}

TEST_F(ProcessExecutorTest, LateAnswerDroppedAsUnknownQid) {
  auto e = Make({"delay", "300"}, true);
  // The caller gives up at 50 ms, while the child answers at about 300 ms and then finds no one
  // waiting for id 0.
  EXPECT_EQ(Call(*e, {{"n", 1}}, 50), json({{"err", "TK Executor timed out"}}));
  EXPECT_TRUE(WaitFor([&] { return log.Count("===>Executor: TK-id=0 qid not found in awaiters<===") == 1; }));
}

TEST_F(ProcessExecutorTest, DefaultWaitsDependOnWhoStartedTheChild) {
  auto e = Make({"delay", "300"});
  // The child's 300 ms lie between the two waits, 5000 and 100, so success or timeout tells which
  // one was used.
  e->SetDefaultWaits(5000, 100);
  EXPECT_EQ(Call(*e, {{"n", 1}})["echo"]["n"], 1);  // started here: the long wait
  EXPECT_EQ(Call(*e, {{"n", 2}}), json({{"err", "TK Executor timed out"}}));
  int pid = e->ChildPid();
  ::kill(pid, SIGKILL);
  // SIGKILL takes effect a little later; calling before the child has ended could send the request
  // to the dying process instead of a new one.
  ASSERT_TRUE(WaitFor([&] { return Ended(pid); }));
  EXPECT_EQ(Call(*e, {{"n", 3}})["echo"]["n"], 3);  // restarted here: the long wait again
  EXPECT_EQ(log.Count("Starting "), 2u);
  // Signal 0 only tests whether the pid exists. A zombie still exists, so this asks for more than
  // Ended does.
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }));  // the old child was reaped
}

TEST_F(ProcessExecutorTest, NoLimitWaitsForTheAnswer) {
  auto e = Make({"delay", "200"});
  // Both default waits are shorter than the child's 200 ms, so an answer can only come if kNoLimit
  // overrides them.
  e->SetDefaultWaits(50, 50);
  EXPECT_EQ(Call(*e, {{"n", 1}}, Executor::kNoLimit)["echo"]["n"], 1);
}

TEST_F(ProcessExecutorTest, RestartReleasesWaitingCalls) {
  // The child ends without answering, but its grandchild keeps the output
  // open, so only the restart can release the waiting call.
  auto e = Make({"orphan"});
  // The limit of 20000 ms is far beyond the 5 seconds allowed below, so a release in time cannot
  // be this call's own timeout.
  auto waiting = std::async(std::launch::async, [&] { return Call(*e, {{"n", 1}}, 20000); });
  ASSERT_TRUE(WaitFor([&] { return e->ChildPid() > 0; }));
  int pid = e->ChildPid();
  // The next call restarts the child only if it finds the old one ended.
  ASSERT_TRUE(WaitFor([&] { return Ended(pid); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(*e, {{"n", 2}}, 200), json({{"err", "TK Executor timed out"}}));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The error text tells the causes apart: "has empty response" means released without an answer,
  // "timed out" means the deadline passed.
  EXPECT_EQ(waiting.get(), json({{"err", "TK Executor has empty response"}}));
  EXPECT_LT(MsSince(start), 5000);
}

TEST_F(ProcessExecutorTest, CloseReleasesACallInFlightAndStartsNoChild) {
  // Modes that never answer: one reads its input, one does not.
  const char* const kModes[] = {"silent", "noread"};
  for (size_t i = 0; i < std::size(kModes); ++i) {
    const char* mode = kModes[i];
    SCOPED_TRACE(mode);
    auto e = Make({mode});
    auto waiting = std::async(std::launch::async, [&] { return Call(*e, {{"n", 1}}, 20000); });
    // The pid shows that a child is up, not how far the call has come, so Close has to release it
    // whether or not its line is written.
    ASSERT_TRUE(WaitFor([&] { return e->ChildPid() > 0; }));
    int pid = e->ChildPid();
    e->Close();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), json({{"err", "TK Executor has empty response"}}));
    EXPECT_TRUE(WaitFor([&] { return Ended(pid); }));
    EXPECT_EQ(Call(*e, {{"n", 2}}, 20000), json({{"err", "TK Executor has empty response"}}));
    e->Close();  // again: nothing more happens
    // The log is shared by both rounds: one start after the first mode and two after the second,
    // so the call made after Close added none.
    EXPECT_EQ(log.Count("Starting "), i + 1);
  }
}

TEST_F(ProcessExecutorTest, ChildThatEndsReleasesItsCalls) {
  auto e = Make({"exitafter", "1"});
  EXPECT_EQ(Call(*e, {{"n", 1}}, 20000)["echo"]["n"], 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(*e, {{"n", 2}}, 20000), json({{"err", "TK Executor has empty response"}}));
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_EQ(Call(*e, {{"n", 3}}, 20000)["echo"]["n"], 3);  // a fresh child
  // Calls 1 and 2 use the first child and call 3 starts the second; the failed call is not retried
  // on a new child.
  EXPECT_EQ(log.Count("Starting "), 2u);
}

TEST_F(ProcessExecutorTest, ProgramThatFailsAtOnceDoesNotHoldTheCaller) {
  fs::path dir = fs::temp_directory_path() / fs::unique_path("vp-exec-%%%%%%%%");
  fs::create_directories(dir);
  fs::path exe = dir / "broken";
  {
    // The inner scope closes the script before it is run. An open one might not be flushed, and
    // Linux can refuse to execute a file that is open for writing.
    std::ofstream script(exe.string());
    // The interpreter exists, so the start itself succeeds; the process then exits at once without
    // reading the request.
    script << "#!/bin/false\n";
  }
  fs::permissions(exe, fs::owner_all);
  ProcessExecutor e("SA", exe, std::make_shared<const bool>(false));
  json request = {{"n", 1}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(e.Execute(request, true, 0), json({{"err", "SA Executor has empty response"}}));
  EXPECT_LT(MsSince(start), 5000);
  fs::remove_all(dir);
}

TEST_F(ProcessExecutorTest, AnswerOverTheLineLimitFailsItsCallAtOnce) {
  struct Case {
    const char* form;  // where the over-long answer has its "id"
  };
  const Case kCases[] = {{"last"}, {"first"}, {"none"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.form);
    auto e = Make({"long", "5000"});
    e->SetMaxLineBytes(1000);
    // A short answer first: the long one is then not the starting call's.
    EXPECT_EQ(Call(*e, {{"n", 1}})["echo"]["n"], 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Call(*e, {{"form", c.form}}, 20000), json({{"err", "TK Executor answer too long"}}));
    EXPECT_LT(MsSince(start), 5000);
    // The line is gone whole: the next answer is read as usual.
    EXPECT_EQ(Call(*e, {{"n", 2}})["echo"]["n"], 2);
  }
  EXPECT_EQ(log.Count("TK Executor answer line over 1000 bytes, dropped"), 3u);
}

TEST_F(ProcessExecutorTest, MissingProgramRaisesAndNextCallRetries) {
  fs::path dir = fs::temp_directory_path() / fs::unique_path("vp-exec-%%%%%%%%");
  fs::create_directories(dir);
  fs::path exe = dir / "prog";
  ProcessExecutor e("SA", exe, std::make_shared<const bool>(false), {"echo"});
  json request = {{"n", 1}};
  // The message is checked as well as the type: what() must be the bare system text, with no
  // prefix.
  try {
    e.Execute(request, true, 500);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& err) {
    EXPECT_STREQ(err.what(), "No such file or directory");
  }
  EXPECT_EQ(e.ChildPid(), -1);
  // The program now appears under the same path, so the same executor must try the start again and
  // not remember the failure.
  fs::create_symlink(FAKE_CHILD, exe);
  EXPECT_EQ(e.Execute(request, true, 5000)["echo"]["n"], 1);
  fs::remove_all(dir);
}

TEST_F(ProcessExecutorTest, NoPathSearchForABareName) {
  std::string dir = fs::path(FAKE_CHILD).parent_path().string();
  std::string old = getenv("PATH") ? getenv("PATH") : "";
  // The fake child's directory leads PATH, so a search would find the program, and the call would
  // not throw.
  setenv("PATH", (dir + ":" + old).c_str(), 1);
  fs::path cwd = fs::current_path();
  // Moving away also keeps the bare name from matching a file in the directory the tests run in.
  fs::current_path(fs::temp_directory_path());
  ProcessExecutor e("SA", "fake_child", std::make_shared<const bool>(false), {"echo"});
  json request = {{"n", 1}};
  EXPECT_THROW(e.Execute(request, true, 500), std::system_error);
  // Directory and PATH belong to the whole process, so both are put back for later tests;
  // EXPECT_THROW does not leave the function when it fails.
  fs::current_path(cwd);
  setenv("PATH", old.c_str(), 1);
}

TEST_F(ProcessExecutorTest, DirectoryIsNotAProgram) {
  // A directory usually carries execute permission too, so a check of that bit alone would not
  // turn it down.
  ProcessExecutor e("SA", fs::temp_directory_path(), std::make_shared<const bool>(false));
  json request = {{"n", 1}};
  EXPECT_THROW(e.Execute(request, true, 500), std::system_error);
}

TEST_F(ProcessExecutorTest, UnserialisableRequestRaisesAndSendsNothing) {
  auto e = Make({"echo"});
  // These bytes are not UTF-8, so the library throws while writing the request out. The call after
  // it shows that the executor stays usable.
  json bad = {{"s", "\xff\xfe"}};
  EXPECT_THROW(e->Execute(bad, true, 1000), json::type_error);
  EXPECT_EQ(Call(*e, {{"n", 1}})["echo"]["n"], 1);
}

TEST_F(ProcessExecutorTest, DestructorWithGrandchildReturnsPromptly) {
  auto e = Make({"grandchild"});
  EXPECT_EQ(Call(*e, {{"n", 1}})["echo"]["n"], 1);
  // The child's pid is also the id of its process group, so the negated value below addresses the
  // child and its grandchild together.
  int group = e->ChildPid();
  auto start = std::chrono::steady_clock::now();
  e.reset();
  EXPECT_LT(MsSince(start), 3000);
  // The whole group, grandchild included, is gone.
  EXPECT_TRUE(WaitFor([&] { return ::kill(-group, 0) != 0; }));
  // This is not polled: the join has to be logged before the destructor returns.
  EXPECT_EQ(log.Count("TK: pm_thread joined"), 1u);
}

TEST_F(ProcessExecutorTest, ChildThatStopsReadingDoesNotHangWriters) {
  auto e = Make({"noread"});
  // One MiB is far more than a Linux pipe holds by default (64 KiB), so a child that does not read
  // leaves the write unfinished.
  std::string big(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  auto a = std::async(std::launch::async, [&] { return Call(*e, {{"big", big}}, 300); });
  auto b = std::async(std::launch::async, [&] { return Call(*e, {{"big", big}}, 300); });
  // Each call ends with an error by its deadline: the one whose line was
  // cut short ends the child, which releases the other.
  for (json answer : {a.get(), b.get()}) {
    std::string err = answer.value("err", "");
    EXPECT_TRUE(err == "TK Executor timed out" || err == "TK Executor has empty response") << answer;
  }
  EXPECT_LT(MsSince(start), 3000);
  auto destroyStart = std::chrono::steady_clock::now();
  e.reset();
  EXPECT_LT(MsSince(destroyStart), 3000);
}

TEST_F(ProcessExecutorTest, WritingToAClosedInputIsNotFatal) {
  auto e = Make({"closein"});
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process; here the
  // caller must see no more than a timeout.
  EXPECT_EQ(Call(*e, {{"n", 1}}, 200), json({{"err", "TK Executor timed out"}}));
  EXPECT_EQ(Call(*e, {{"n", 2}}, 200), json({{"err", "TK Executor timed out"}}));
}

TEST_F(ProcessExecutorTest, NeverStartedLogsOnlyDestroy) {
  { ProcessExecutor e("TK", "tk", std::make_shared<const bool>(true)); }
  // No path follows "destroy" although one was given to the constructor; an executor that has
  // started its child logs the path there.
  EXPECT_EQ(log.Text(), "destroy \n");
}

TEST_F(ProcessExecutorTest, ReleasingTheLastBasePointerEndsTheChild) {
  // The shared pointer keeps the deleter of the type it was made with, so releasing it through the
  // base still destroys a ProcessExecutor.
  std::shared_ptr<Executor> base = Make({"echo"});
  json request = {{"n", 1}};
  base->Execute(request, true, 0);
  // The pid is taken while the executor lives, since it is needed after the release. The cast
  // holds because Make builds a ProcessExecutor.
  int pid = static_cast<ProcessExecutor&>(*base).ChildPid();
  base.reset();
  EXPECT_EQ(log.Count("TK: pm_thread joined"), 1u);
  EXPECT_NE(log.Text().find("destroy " FAKE_CHILD "\n"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(ProcessExecutorTest, DebugSwitchOutlivesItsOwner) {
  std::shared_ptr<ProcessExecutor> e;
  {
    bool flag = true;
    // The flag's scope ends before the first call, so the noise lines counted below are logged
    // when the variable no longer exists.
    e = std::make_shared<ProcessExecutor>("TK", FAKE_CHILD, flag, std::vector<std::string>{"noise"});
  }
  e->SetDefaultWaits(5000, 2000);
  EXPECT_EQ(Call(*e, {{"n", 1}})["echo"]["n"], 1);
  EXPECT_TRUE(WaitFor([&] { return log.Count("-id=?") == 6; }));
}

}  // namespace
