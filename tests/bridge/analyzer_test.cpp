/*
 * Tests how Analyzer builds its executors, merges their answers, limits its waits and turns the
 * result into completion words. Most tests place FakeExecutor objects directly in the executor
 * list, then check the merged JSON, the request and limit that reached the fake, and the number of
 * matching log lines. A few use a fake child program or a local HTTP fixture to exercise the real
 * executors. In the timing tests a lower bound shows that a wait took place, and an upper bound
 * shows that it was cut short. Tests of the status poll inject a processor clock instead of
 * waiting.
 */
#include "bridge/Analyzer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bridge/ProcessExecutor.h"
#include "lang/langUtils.h"
#include "tests/bridge/fake_executor.h"
#include "tests/bridge/http_fixture.h"
#include "tests/bridge/test_support.h"
#include "text/Vocab.h"

namespace {

using bridge_test::FakeExecutor;
using bridge_test::LogCapture;
using bridge_test::MsSince;
using nlohmann::json;
namespace fs = boost::filesystem;
using WordSet = std::unordered_set<std::string>;

class AnalyzerTest : public ::testing::Test {
 protected:
  // Releases every fake that went through WithFakes, since a hung one may still have a call
  // waiting when the test body ends. The body of the destructor runs before the members are
  // destroyed, so the log capture still exists at that point.
  ~AnalyzerTest() override {
    for (auto& f : fakes_) f->Release();
  }
  // An enabled analyser for `language` with the given fake executors.
  std::shared_ptr<Analyzer> WithFakes(std::vector<std::shared_ptr<FakeExecutor>> fakes,
                                      const std::string& language = "java") {
    // An empty saServer yields no built-in executors, so the set holds exactly the fakes added
    // below.
    Analyzer::AnalyzerConfig config{"", "none", language};
    auto a = std::make_shared<Analyzer>(config, std::make_shared<const bool>(false), true);
    for (auto& f : fakes) {
      // The order of insertion matters: merged results and tasks follow the order of this list.
      a->executors.push_back(f);
      fakes_.push_back(f);
    }
    return a;
  }
  std::shared_ptr<FakeExecutor> Fake(json answer, int delayMs = 0) {
    return std::make_shared<FakeExecutor>(std::move(answer), delayMs);
  }
  // Sends a minimal request as an lvalue, which selects the form of execute that leaves the
  // caller's object intact.
  json Exec(Analyzer& a, unsigned long long timeoutMs = 1000) {
    json request = {{"code", "x"}};
    return a.execute(request, true, timeoutMs);
  }
  std::vector<std::string> Ids(Analyzer& a) {
    std::vector<std::string> ids;
    for (auto& e : a.executors) ids.push_back(e->id);
    return ids;
  }
  // Runs a word analysis with fixed code, file and project, so that a test varies only the prefix,
  // the keyword switch, the fallback words and the two flags. No AnalysisWait is passed, so the
  // default limits apply.
  std::shared_ptr<WordSet> Bpe(Analyzer& a, const std::string& current, bool noKeywords,
                               std::vector<std::string> fallback, bool skip = false, bool forceWait = false) {
    AnalysisConfig config{"/proj", "src/A.java", "/jdk", "/m2/settings.xml"};
    return a.StaticAnalysisBpe("class A { void f() { x.", "}", current, &config, std::make_shared<WordSet>(),
                               forceWait, LangUtil::GetInstance(a.language, nullptr), noKeywords, &fallback, skip);
  }

  LogCapture log;
  std::vector<std::shared_ptr<FakeExecutor>> fakes_;
};

// The key is the saServer text unchanged, a colon and the language, with typescript and javascript
// both written as js. The list entries are matched strictly: " default" with a leading blank
// selects nothing. Empty entries are skipped, and the http scheme is recognised in upper case too.
TEST_F(AnalyzerTest, ConfigurationGivesKeyAndExecutors) {
  struct Case {
    const char* saServer;
    const char* language;
    const char* key;
    std::vector<std::string> ids;
  };
  const Case kCases[] = {
      {"default,http://127.0.0.1:9000", "java", "default,http://127.0.0.1:9000:java", {"SA", "HTTPSA"}},
      {"default", "typescript", "default:js", {"SA"}},
      {"default", "javascript", "default:js", {"SA"}},
      {"default", "cpp", "default:cpp", {}},
      {"", "java", ":java", {}},
      {"foo", "java", "foo:java", {}},
      {" default", "java", " default:java", {}},
      {"default,,HTTP://h:1/", "java", "default,,HTTP://h:1/:java", {"SA", "HTTPSA"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.saServer) + "|" + c.language);
    Analyzer::AnalyzerConfig config{c.saServer, "none", c.language};
    EXPECT_EQ(Analyzer::GetId(config), c.key);
    bool debug = false;
    Analyzer a(config, debug, true);
    EXPECT_EQ(Ids(a), c.ids);
    EXPECT_EQ(a.id, c.key);
  }
}

// A set constructed as disabled never builds its executors or its id, so switching `enabled` on
// afterwards does not bring them back. Executing such a set gives the neutral answer: no words,
// status 2, no tasks.
TEST_F(AnalyzerTest, DisabledSetKeepsNoExecutors) {
  Analyzer::AnalyzerConfig config{"default", "none", "java"};
  bool debug = false;
  Analyzer a(config, debug, false);
  a.enabled = true;
  EXPECT_TRUE(a.executors.empty());
  EXPECT_EQ(a.id, "");
  EXPECT_EQ(Exec(a), json::parse(R"({"result":[],"status":2,"tasks":[]})"));
}

// Runs the built-in analysers from a work folder where "twl-node" and a
// "python" are the fake child, which answers with its arguments as words.
TEST_F(AnalyzerTest, BuiltInProgramsAndArguments) {
  // The programs are looked up relative to the current folder and through PATH, both of which
  // belong to the whole process. The test therefore works in a uniquely named folder and keeps the
  // old values to put back at the end.
  fs::path dir = fs::temp_directory_path() / fs::unique_path("vp-an-%%%%%%%%");
  fs::create_directories(dir / "bin");
  fs::create_symlink(FAKE_CHILD, dir / "twl-node");
  fs::create_symlink(FAKE_CHILD, dir / "bin" / "python");
  // This link sits in the current folder as a decoy for the PATH search, which must return the one
  // in bin by its absolute path. It is used only when saExecutor names "./python" outright.
  fs::create_symlink(FAKE_CHILD, dir / "python");
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // Relative and empty entries are never searched, so ./python is not found.
  setenv("PATH", (":.:bin:" + (dir / "bin").string()).c_str(), 1);

  struct Case { const char* language; const char* saExecutor; std::string key; const char* arg; };
  const Case kCases[] = {
      {"java", "none", "default:java", "./sa.js"},
      {"typescript", "none", "default:js", "./jssa.js"},
      {"python", "none", "default:" + (dir / "bin" / "python").string(), "./main.py"},
      {"python", "./python", "default:./python", "./main.py"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    Analyzer::AnalyzerConfig config{"default", c.saExecutor, c.language};
    EXPECT_EQ(Analyzer::GetId(config), c.key);
    bool debug = false;
    Analyzer a(config, debug, true);
    ASSERT_EQ(a.executors.size(), 1u);
    json merged = Exec(a, 5000);
    // The fake child echoes its arguments as words, so a result of [{"text":"./sa.js"}] proves
    // which script the program was started with.
    EXPECT_EQ(merged["result"], json::parse(std::string(R"([{"text":")") + c.arg + R"("}])"));
  }
  // Now no absolute PATH entry holds a python, while the empty and "." entries would still lead to
  // the decoy. The search must come back empty, which leaves nothing after the colon in the key
  // and no executor in the set.
  setenv("PATH", (":.:" + (dir / "nothing").string()).c_str(), 1);
  Analyzer::AnalyzerConfig none{"default", "none", "python"};
  EXPECT_EQ(Analyzer::GetId(none), "default:");
  bool debug = false;
  EXPECT_TRUE(Analyzer(none, debug, true).executors.empty());

  setenv("PATH", oldPath.c_str(), 1);
  // The process leaves the work folder before it is deleted.
  fs::current_path(cwd);
  fs::remove_all(dir);
}

// The current folder is switched to the temporary folder, which is expected to hold no analyser
// program. The failed start must not escape from execute: it is logged with the system's own
// message and the set answers as if it had no words.
TEST_F(AnalyzerTest, MissingProgramBecomesAnError) {
  Analyzer::AnalyzerConfig config{"default", "none", "java"};
  bool debug = false;
  fs::path cwd = fs::current_path();
  fs::current_path(fs::temp_directory_path());
  Analyzer a(config, debug, true);
  EXPECT_EQ(Exec(a), json::parse(R"({"result":[],"status":2,"tasks":[]})"));
  fs::current_path(cwd);
  EXPECT_EQ(log.Count("static analyzer error: No such file or directory\n"), 1u);
}

// In these rows the merged status is the first one that is neither 0 nor 2, and 2 when there is
// none. So {0, 1, 2} gives 1, {3, 1} gives 3 rather than the smaller value, and {-5, 0, 1} gives
// -5. An answer without a status also leaves 2.
TEST_F(AnalyzerTest, MergeStatus) {
  struct Case { std::vector<int> statuses; int want; };
  const Case kCases[] = {
      {{0, 1, 2}, 1}, {{2, 1}, 1}, {{0, 0}, 2}, {{3, 1}, 3}, {{}, 2}, {{-1}, -1}, {{-5, 0, 1}, -5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.statuses));
    std::vector<std::shared_ptr<FakeExecutor>> fakes;
    for (int s : c.statuses) fakes.push_back(Fake({{"status", s}}));
    auto a = WithFakes(fakes);
    EXPECT_EQ(Exec(*a)["status"], c.want);
  }
  auto absent = WithFakes({Fake(json::object())});
  EXPECT_EQ(Exec(*absent)["status"], 2);
}

// The first executor needs 150 ms and the second answers at once, yet the first one's words come
// first: the merge follows the list, not the order of arrival. Tasks are joined without
// conversion, so the number 3 stays a number beside the strings.
TEST_F(AnalyzerTest, ResultsAndTasksInExecutorOrder) {
  auto slow = Fake({{"result", {{{"text", "a"}}, {{"text", "b"}}}}, {"tasks", {"t1"}}}, 150);
  auto fast = Fake({{"result", {{{"text", "c"}}}}, {"tasks", {"t2", 3}}});
  auto a = WithFakes({slow, fast});
  json merged = Exec(*a);
  EXPECT_EQ(merged, json::parse(R"({"result":[{"text":"a"},{"text":"b"},{"text":"c"}],"status":2,"tasks":["t1","t2",3]})"));
  EXPECT_EQ(slow->LastTimeout(), 1000u);
}

// A request handed over as an rvalue may be moved from, yet all three executors must still receive
// it in full. Giving the original to one executor before the others have their copies would show
// up here as a missing or emptied request.
TEST_F(AnalyzerTest, EveryExecutorGetsTheWholeRequest) {
  const json request = {{"code", std::string(1000, 'x')}, {"current", "ge"}, {"laterCode", "}"}};
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken over" : "the caller's");
    std::vector<std::shared_ptr<FakeExecutor>> fakes = {Fake(json::object()), Fake(json::object()),
                                                        Fake(json::object())};
    auto a = WithFakes(fakes);
    json sent = request;
    if (taken) {
      a->execute(std::move(sent), true, 1000, nullptr);
    } else {
      a->execute(sent, true, 1000);
      EXPECT_EQ(sent, request);  // the caller may send it again
    }
    for (auto& f : fakes) EXPECT_EQ(f->LastRequest(), request);
  }
}

// An answer with "err" loses its words as well, which is why "x" is absent from the result. An
// exception from an executor is logged in the same form as an "err" text, and neither disturbs the
// words and status of the executor that worked.
TEST_F(AnalyzerTest, ErrorsAreLoggedAndContributeNothing) {
  auto failing = Fake({{"err", "SA Executor timed out"}, {"result", {{{"text", "x"}}}}});
  auto raising = Fake(json::object());
  raising->Throw("boom");
  auto good = Fake({{"result", {{{"text", "y"}}}}, {"status", 1}});
  auto a = WithFakes({failing, raising, good});
  EXPECT_EQ(Exec(*a), json::parse(R"({"result":[{"text":"y"}],"status":1,"tasks":[]})"));
  EXPECT_EQ(log.Count("static analyzer error: SA Executor timed out\n"), 1u);
  EXPECT_EQ(log.Count("static analyzer error: boom\n"), 1u);
}

// Unlike an executor's own failure, a member of the wrong type makes execute throw. The last two
// rows are numbers that an int cannot hold: 99999999999 is beyond the 32-bit maximum of
// 2147483647.
TEST_F(AnalyzerTest, InvalidAnswerMembersRaise) {
  const json kInvalid[] = {
      json::parse(R"({"status":"2"})"), json::parse(R"({"result":{"text":"a"}})"),
      json::parse(R"({"tasks":"t"})"),  json::parse(R"({"err":5})"),
      json::parse(R"({"status":1e300})"), json::parse(R"({"status":99999999999})"),
  };
  for (const json& answer : kInvalid) {
    SCOPED_TRACE(answer.dump());
    auto a = WithFakes({Fake(answer)});
    EXPECT_ANY_THROW(Exec(*a));
  }
}

// The limit applies to each executor in turn, so two hung ones cost 2 * 200 = 400 ms. The lower
// bound of 390 allows for timer rounding and still rules out a single shared wait of 200 ms.
TEST_F(AnalyzerTest, TwoHungExecutorsCostTwoWaits) {
  auto one = Fake(json::object());
  auto two = Fake(json::object());
  one->Hang();
  two->Hang();
  auto a = WithFakes({one, two});
  auto start = std::chrono::steady_clock::now();
  json merged = Exec(*a, 200);
  long long ms = MsSince(start);
  EXPECT_GE(ms, 390);
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(merged, json::parse(R"({"result":[],"status":2,"tasks":[]})"));
  EXPECT_EQ(log.Count("static analyzer error: timeout\n"), 2u);
}

TEST_F(AnalyzerTest, VeryLongFiniteLimitStillWaits) {
  // A limit far beyond any real wait (but not the no-limit value) waits for
  // the answer like a long limit, never ends the wait at once.
  struct Case { const char* name; unsigned long long timeoutMs; };
  // Such limits overflow a signed 64-bit count of nanoseconds: 2^44 ms is about 1.76e19 ns, while
  // the maximum is about 9.22e18. A limit that wrapped into the past would end the wait before the
  // fake's 100 ms are over, losing the word and logging a timeout.
  const Case kCases[] = {
      {"one below no limit", Executor::kNoLimit - 1},
      {"2^62 ms", 1ull << 62},
      {"2^44 ms", 1ull << 44},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto slow = Fake({{"result", {{{"text", "w"}}}}}, 100);
    auto a = WithFakes({slow});
    json merged = Exec(*a, c.timeoutMs);
    EXPECT_EQ(merged["result"], json::parse(R"([{"text":"w"}])"));
    EXPECT_EQ(log.Count("static analyzer error: timeout"), 0u);
  }
}

// The answer comes 300 ms after the request, but the caller stops waiting after 50. The analyser
// is destroyed while that call is still running, so the call must not depend on it; the 400 ms
// sleep gives the call time to finish before the test ends.
TEST_F(AnalyzerTest, LateAnswerIsDropped) {
  auto late = Fake({{"result", {{{"text", "late"}}}}}, 300);
  auto a = WithFakes({late});
  EXPECT_EQ(Exec(*a, 50)["result"], json::array());
  a.reset();  // the detached thread still holds the executor
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(late->Calls(), 1u);
}

// A set failed flag ends the wait early: the limit is 2000 ms, the fake never answers, and the
// call must still be back within 1500. The skipped wait is logged as an ordinary timeout.
TEST_F(AnalyzerTest, FailedExecutorIsNotWaitedFor) {
  auto hung = Fake(json::object());
  hung->Hang();
  hung->failed = true;
  auto a = WithFakes({hung});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exec(*a, 2000)["result"], json::array());
  EXPECT_LT(MsSince(start), 1500);
  EXPECT_EQ(log.Count("static analyzer error: timeout\n"), 1u);
}

// A 404 makes the HTTP executor raise and marks it as failed, the flag that lets later calls skip
// their wait. The exception carries no text of its own, so the log shows only the generic
// std::exception.
TEST_F(AnalyzerTest, HttpExecutorFailedFlagSkipsTheWait) {
  bridge_test::HttpFixture bad(bridge_test::HttpFixture::Mode::k404);
  Analyzer::AnalyzerConfig config{bad.url(), "none", "java"};
  bool debug = false;
  Analyzer a(config, debug, true);
  ASSERT_EQ(Ids(a), std::vector<std::string>{"HTTPSA"});
  json request = {{"code", "x"}, {"current", ""}, {"file", "f"}, {"language", "java"}, {"project", "p"}};
  a.execute(request, true, 1000);
  EXPECT_TRUE(a.executors[0]->failed);
  EXPECT_EQ(log.Count("static analyzer error: std::exception\n"), 1u);
}

// A service that answers once after the caller's limit and then quickly:
// the late answer still reaches the executor, so its failed flag clears (or
// never sets) and the next call's words arrive.
TEST_F(AnalyzerTest, SlowThenFastHttpServiceAnswersTheSecondCall) {
  struct Case { const char* name; bool failedBefore; };
  const Case kCases[] = {{"fresh executor", false}, {"executor failed before", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bridge_test::HttpFixture service(bridge_test::HttpFixture::Mode::kJson200, R"([{"text":"alpha"}])");
    // The first answer takes 400 ms against a limit of 200, so that call returns no words. The
    // second takes 50 ms and fits.
    service.SetDelays({400, 50});
    Analyzer::AnalyzerConfig config{service.url(), "none", "java"};
    bool debug = false;
    Analyzer a(config, debug, true);
    ASSERT_EQ(Ids(a), std::vector<std::string>{"HTTPSA"});
    a.executors[0]->failed = c.failedBefore;
    json request = {{"code", "x"}, {"current", ""}, {"file", "f"}, {"language", "java"}, {"project", "p"}};
    EXPECT_EQ(a.execute(request, true, 200)["result"], json::array());
    // Waits until the first answer has been sent and the flag is clear. Without this the second
    // call could start while the flag is still set and give up early.
    ASSERT_TRUE(bridge_test::WaitFor([&] { return service.answered() == 1 && !a.executors[0]->failed; }));
    EXPECT_EQ(a.execute(request, true, 200)["result"], json::parse(R"([{"text":"alpha"}])"));
    EXPECT_FALSE(a.executors[0]->failed);
  }
}

// The processor clock is a local variable, so the test can step across the limit without waiting.
// Ticks are cut down to whole milliseconds, and a poll needs more than 5000 of them: 5000999 ticks
// count as 5000 and 5001000 as 5001.
TEST_F(AnalyzerTest, StatusPollAtMostEveryFiveSecondsOfProcessorTime) {
  auto fake = Fake({{"status", 1}, {"tasks", {"indexing"}}});
  auto a = WithFakes({fake});
  std::clock_t now = 0;
  a->SetProcessClock([&now] { return now; });
  EXPECT_EQ(a->GetStatus(), Status::unknown);  // 0 ms since the start: no poll
  EXPECT_EQ(fake->Calls(), 0u);
  now = 5000999;  // still 5000 ms: no poll
  EXPECT_EQ(a->GetStatus(), Status::unknown);
  now = 5001000;  // 5001 ms of processor time: polls
  EXPECT_EQ(a->GetStatus(), static_cast<Status>(1));
  EXPECT_EQ(fake->LastRequest(), json({{"code", "status"}}));
  EXPECT_EQ(fake->LastTimeout(), 0u);
  now += 4000000;
  // Only 4000 ms have passed since the poll, so both values come from what that poll stored and
  // the call count stays at 1.
  auto pair = a->GetStatus2();
  EXPECT_EQ(fake->Calls(), 1u);
  EXPECT_EQ(pair.first, static_cast<Status>(1));
  EXPECT_EQ(pair.second, json({"indexing"}));
}

// ---- The analysis request and the change event. ----

TEST_F(AnalyzerTest, AnalysisRequestMembers) {
  auto fake = Fake(json::object());
  auto a = WithFakes({fake}, "java");
  // The whole request object is compared, so an added or missing key fails the test. The keyword
  // switch and the fallback words are handled on this side and must not appear in it.
  Bpe(*a, "ge", false, {});
  EXPECT_EQ(fake->LastRequest(),
            json({{"code", "class A { void f() { x."}, {"current", "ge"}, {"file", "src/A.java"},
                  {"forceWait", false}, {"language", "java"}, {"laterCode", "}"},
                  {"mavenUserSettings", "/m2/settings.xml"}, {"project", "/proj"}}));
  EXPECT_EQ(fake->LastTimeout(), 200u);
  EXPECT_EQ(log.Count("static analyzer request cost: "), 1u);
  EXPECT_EQ(log.Count("static analyzer parse cost "), 1u);
  EXPECT_EQ(log.Count("static analyzer transform cost: "), 1u);
}

TEST_F(AnalyzerTest, KeywordAndFallbackCases) {
  auto java = LangUtil::GetInstance("java", nullptr);
  // The language keeps its keywords in two lists, and a completion may offer words from both.
  WordSet allKeywords(java->keyWords.begin(), java->keyWords.end());
  allKeywords.insert(java->statementKeyWords.begin(), java->statementKeyWords.end());
  WordSet sKeywords;
  for (const std::string& k : allKeywords) {
    if (k[0] == 's') sKeywords.insert(k);
  }
  ASSERT_FALSE(sKeywords.empty());
  const json kNamed = {{"result", {{{"text", "getName"}}, {{"text", "getClass"}}}}};
  const json kNothing = json::object();
  const std::vector<std::string> kFallback = {"String", "s", "=", "<ENTER>", "str"};

  struct Case {
    const char* name;
    json answer;
    std::string current;
    bool noKeywords;
    bool skip;
    WordSet want;
  };
  WordSet namedPlusAll = allKeywords;
  namedPlusAll.insert({"getName", "getClass"});
  // The rows fix an order of sources. Analyser words and keywords that match the prefix come
  // first, and the fallback is used only when these leave the set empty. The fallback prefix
  // ignores case, so "s" keeps "String", and it drops markers such as "<ENTER>" even for an empty
  // prefix. A marker that comes from the analyser itself is kept. With `skip` the analyser is not
  // called and only the fallback counts.
  const Case kCases[] = {
      {"get: analyser words, no keyword matches", kNamed, "get", false, false, {"getName", "getClass"}},
      {"empty current: every keyword added", kNamed, "", false, false, namedPlusAll},
      {"nothing, no keywords: fallback", kNothing, "s", true, false, {"String", "s", "str"}},
      {"nothing, keywords: keywords, no fallback", kNothing, "s", false, false, sKeywords},
      {"nothing, empty current: fallback without markers", kNothing, "", true, false, {"String", "s", "=", "str"}},
      {"skip: fallback only", kNamed, "s", false, true, {"String", "s", "str"}},
      {"analyser marker words stay", {{"result", {{{"text", "<ENTER>"}}}}}, "", true, false, {"<ENTER>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto fake = Fake(c.answer);
    auto a = WithFakes({fake}, "java");
    EXPECT_EQ(*Bpe(*a, c.current, c.noKeywords, kFallback, c.skip), c.want);
    EXPECT_EQ(fake->Calls(), c.skip ? 0u : 1u);
  }
}

TEST_F(AnalyzerTest, FallbackAfterMemberAccessHoldsOnlyMemberNames) {
  // The tokens of "if (a === b1 && $x) { _y = \u00e9t\u00e9 + 2; } b1.": after the
  // final "." only names can follow, keywords among them ("t.true").
  const std::vector<std::string> kAfterDot = {"if", "(", "a", "===", "b1", "&&", "$x", ")", "{", "_y", "=",
                                              "\xc3\xa9t\xc3\xa9", "+", "<int>", ";", "}", "<ENTER>", "b1", "."};
  std::vector<std::string> beforeName = kAfterDot;
  // Only the last token changes, from "." to "=", which shows that this token alone switches the
  // filter. The operators and brackets come back, while "<int>" and "<ENTER>" stay out as markers.
  beforeName.back() = "=";
  struct Case {
    const char* name;
    std::vector<std::string> fallback;
    std::string current;
    bool noKeywords;
    bool skip;
    WordSet want;
  };
  // Keywords are off in all rows, so "if" can only come from the fallback tokens, where it counts
  // as a possible member name. The word with accented letters shows that bytes outside ASCII count
  // as part of a name.
  const Case kCases[] = {
      {"after a dot: names and keywords only", kAfterDot, "", true, false, {"if", "a", "b1", "$x", "_y", "\xc3\xa9t\xc3\xa9"}},
      {"after a dot, analysis off: the same", kAfterDot, "", true, true, {"if", "a", "b1", "$x", "_y", "\xc3\xa9t\xc3\xa9"}},
      {"after a dot with a typed prefix", kAfterDot, "b", true, false, {"b1"}},
      {"elsewhere: every token but the markers", beforeName, "", true, false,
       {"if", "(", "a", "===", "b1", "&&", "$x", ")", "{", "_y", "=", "\xc3\xa9t\xc3\xa9", "+", ";", "}"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = WithFakes({Fake(json::object())}, "javascript");
    EXPECT_EQ(*Bpe(*a, c.current, c.noKeywords, c.fallback, c.skip), c.want);
  }
}

// With the analyser skipped, even the three cost lines of a normal analysis must be missing from
// the log.
TEST_F(AnalyzerTest, SkipAnalyserLogsNoTiming) {
  auto fake = Fake({{"result", {{{"text", "x"}}}}});
  auto a = WithFakes({fake});
  Bpe(*a, "", false, {"a"}, true);
  EXPECT_EQ(log.Count("static analyzer"), 0u);
}

// Keywords are on and a fallback word is given, yet the result is empty: a disabled set, or one
// without executors, returns before either source is used. The result is still a valid set and not
// null.
TEST_F(AnalyzerTest, DisabledOrEmptySetAnswersEmptyAtOnce) {
  auto fake = Fake({{"result", {{{"text", "x"}}}}});
  auto a = WithFakes({fake});
  a->enabled = false;
  EXPECT_TRUE(Bpe(*a, "", false, {"a"})->empty());
  EXPECT_EQ(fake->Calls(), 0u);
  auto none = WithFakes({});
  EXPECT_TRUE(Bpe(*none, "", false, {"a"})->empty());
}

// The answer takes 400 ms, twice the usual limit of 200, so the word can arrive only if forceWait
// lifts the limit. The flag is also passed on to the analyser in the request.
TEST_F(AnalyzerTest, ForceWaitWaitsWithoutLimit) {
  auto slow = Fake({{"result", {{{"text", "slowWord"}}}}}, 400);
  auto a = WithFakes({slow});
  EXPECT_EQ(Bpe(*a, "slow", true, {}, false, true)->count("slowWord"), 1u);
  EXPECT_EQ(slow->LastRequest()["forceWait"], true);
  EXPECT_EQ(slow->LastTimeout(), Executor::kNoLimit);
}

TEST_F(AnalyzerTest, AnalysisUpdatesStatusAndTasks) {
  auto fake = Fake({{"status", 1}, {"tasks", {"index"}}, {"result", json::array()}});
  auto a = WithFakes({fake});
  std::clock_t now = 0;
  a->SetProcessClock([&now] { return now; });
  // 7000 ms of processor time would make a status poll due. The analysis below refreshes the
  // stored status and tasks and restarts the interval, so GetStatus2 sends nothing.
  now = 7000000;
  Bpe(*a, "", true, {});
  EXPECT_EQ(a->GetStatus2(), std::make_pair(static_cast<Status>(1), json({"index"})));
  EXPECT_EQ(fake->Calls(), 1u);  // the analysis counted as the poll
}

// A bad item is not skipped: the whole analysis throws. The three rows are an item without "text",
// a "text" that is not a string, and an item that is not an object.
TEST_F(AnalyzerTest, ResultItemWithoutTextRaises) {
  const json kInvalid[] = {json::parse(R"({"result":[{"name":"a"}]})"), json::parse(R"({"result":[{"text":1}]})"),
                           json::parse(R"({"result":["a"]})")};
  for (const json& answer : kInvalid) {
    SCOPED_TRACE(answer.dump());
    auto a = WithFakes({Fake(answer)});
    EXPECT_THROW(Bpe(*a, "", true, {}), json::type_error);
  }
}

// The fake needs 600 ms, so returning within 550 proves that the call did not wait for the answer.
// The 200 ms limit holds even though forceWait is true; here that flag is only passed on in the
// request. A disabled set sends nothing, so the count stays at 1.
TEST_F(AnalyzerTest, ChangeEventWaitsAtMost200Ms) {
  auto slow = Fake(json::object(), 600);
  auto a = WithFakes({slow});
  auto start = std::chrono::steady_clock::now();
  a->SendChangedEvent("int x;", "/proj", "A.java", true);
  EXPECT_LT(MsSince(start), 550);
  EXPECT_EQ(slow->LastRequest(), json({{"code", "int x;"}, {"file", "A.java"}, {"forceWait", true},
                                       {"project", "/proj"}, {"type", "changedEvent"}}));
  EXPECT_EQ(slow->LastTimeout(), 200u);
  a->enabled = false;
  a->SendChangedEvent("x", "p", "f", false);
  EXPECT_EQ(slow->Calls(), 1u);
}

// ---- One deadline for all the analyser waits of a completion. ----

TEST_F(AnalyzerTest, DeadlineCutsTheWaitsOfSeveralExecutors) {
  // Two analysers that never answer would cost 200 ms each; a deadline of
  // 250 ms ends both waits by then, and says so once.
  auto one = Fake(json::object());
  auto two = Fake(json::object());
  one->Hang();
  two->Hang();
  auto a = WithFakes({one, two});
  // The deadline is one shared object that both calls below use, which is how the second call
  // knows that the time is already up and that the message has been logged.
  auto deadline = std::make_shared<AnalysisDeadline>(250);
  auto start = std::chrono::steady_clock::now();
  json request = {{"code", "x"}};
  json merged = a->execute(request, true, 200, deadline);
  // The first wait uses its full 200 ms and the second gets the remaining 50. The upper bound of
  // 380 stays below the 400 ms that two full waits would take.
  const long long ms = MsSince(start);
  EXPECT_GE(ms, 240);
  EXPECT_LT(ms, 380);
  EXPECT_EQ(merged, json::parse(R"({"result":[],"status":2,"tasks":[]})"));
  EXPECT_EQ(log.Count("static analyzer deadline reached (250 ms)\n"), 1u);
  EXPECT_EQ(log.Count("static analyzer error: timeout\n"), 2u);

  // Past the deadline nothing more is sent, and nothing waits.
  start = std::chrono::steady_clock::now();
  merged = a->execute(request, true, 200, deadline);
  EXPECT_LT(MsSince(start), 50);
  EXPECT_EQ(one->Calls(), 1u);
  EXPECT_EQ(two->Calls(), 1u);
  // Each executor that is passed over still logs a timeout, so two more lines bring the count to
  // 4, although the call counts show that nothing was sent.
  EXPECT_EQ(log.Count("static analyzer error: timeout\n"), 4u);
  EXPECT_EQ(log.Count("static analyzer deadline reached"), 1u);
}

TEST_F(AnalyzerTest, AnalysesOfOneCompletionShareTheDeadline) {
  // A scripted slow analyser (150 ms an answer) asked three times within a
  // 250 ms deadline: the first answer comes, the second wait ends at the
  // deadline, the third call sends nothing. The waits add up to the
  // deadline, not to three times 200 ms.
  auto slow = Fake({{"result", {{{"text", "slowWord"}}}}}, 150);
  auto a = WithFakes({slow});
  AnalysisWait wait;
  wait.deadline = std::make_shared<AnalysisDeadline>(250);
  AnalysisConfig config;
  auto ask = [&] {
    // Built anew for each question, so all three start with the same fallback. That word appears
    // only when the analyser contributed nothing, which makes it the sign of a wait that was cut.
    std::vector<std::string> fallback{"fallbackWord"};
    return a->StaticAnalysisBpe("x.", "", "", &config, nullptr, false, nullptr, true, &fallback, false, wait);
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask()->count("slowWord"), 1u);
  EXPECT_EQ(slow->LastTimeout(), 200u);
  auto second = ask();
  EXPECT_EQ(second->count("slowWord"), 0u);
  EXPECT_EQ(second->count("fallbackWord"), 1u);
  auto third = ask();
  EXPECT_EQ(third->count("fallbackWord"), 1u);
  // The first answer uses 150 ms and the second wait the remaining 100. Three complete answers
  // would take 450 ms, above the upper bound.
  const long long ms = MsSince(start);
  EXPECT_GE(ms, 240);
  EXPECT_LT(ms, 400);
  EXPECT_EQ(slow->Calls(), 2u);
  EXPECT_EQ(log.Count("static analyzer deadline reached (250 ms)\n"), 1u);
}

TEST_F(AnalyzerTest, DeadlineTable) {
  // How one analysis call of a 150 ms analyser ends, by its own limit and
  // the deadline.
  struct Case {
    const char* name;
    unsigned long long perAnalyserMs;
    unsigned long long deadlineMs;  // kNoLimit: no deadline
    bool answered;
    bool reached;
  };
  // With an analyser of 150 ms, the smaller of the two limits decides whether the word arrives,
  // and the deadline message is expected only when the deadline was the one that cut the wait. A
  // limit of 100 under a deadline of 1000 therefore loses the word without that message. The last
  // row requires the start wait to be long enough for such an answer.
  const Case kCases[] = {
      {"both wide", 200, 1000, true, false},
      {"no deadline", 200, Executor::kNoLimit, true, false},
      {"own limit first", 100, 1000, false, false},
      {"deadline first", 1000, 100, false, true},
      {"deadline passed", 200, 0, false, true},
      {"start wait", Analyzer::kStartWaitMs, Analyzer::kStartWaitMs, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The log collects lines across the rows, so it is emptied before each one to keep the counts
    // separate.
    log.Clear();
    auto slow = Fake({{"result", {{{"text", "slowWord"}}}}}, 150);
    auto a = WithFakes({slow});
    AnalysisWait wait;
    wait.perAnalyserMs = c.perAnalyserMs;
    if (c.deadlineMs != Executor::kNoLimit) wait.deadline = std::make_shared<AnalysisDeadline>(c.deadlineMs);
    AnalysisConfig config;
    std::vector<std::string> fallback;
    auto words = a->StaticAnalysisBpe("x.", "", "", &config, nullptr, false, nullptr, true, &fallback, false, wait);
    EXPECT_EQ(words->count("slowWord"), c.answered ? 1u : 0u);
    EXPECT_EQ(log.Count("static analyzer deadline reached"), c.reached ? 1u : 0u);
  }
}

// The answer takes 300 ms and the deadline is 50. With forceWait the word must still arrive, and
// the executor is given no limit at all.
TEST_F(AnalyzerTest, ForceWaitIgnoresTheDeadline) {
  auto slow = Fake({{"result", {{{"text", "slowWord"}}}}}, 300);
  auto a = WithFakes({slow});
  AnalysisWait wait;
  wait.deadline = std::make_shared<AnalysisDeadline>(50);
  AnalysisConfig config;
  std::vector<std::string> fallback;
  auto words = a->StaticAnalysisBpe("x.", "", "", &config, nullptr, true, nullptr, true, &fallback, false, wait);
  EXPECT_EQ(words->count("slowWord"), 1u);
  EXPECT_EQ(slow->LastTimeout(), Executor::kNoLimit);
}

TEST_F(AnalyzerTest, StatusPollDueAfterTheDeadlineIsNotSent) {
  auto fake = Fake({{"status", 1}});
  fake->Hang();
  auto a = WithFakes({fake});
  // This stands for 6000 ms of processor time, beyond the 5000 ms between polls, so a poll is due
  // from the start.
  std::clock_t now = 6000000;
  a->SetProcessClock([&now] { return now; });
  auto passed = std::make_shared<AnalysisDeadline>(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a->GetStatus(passed), Status::unknown);
  EXPECT_LT(MsSince(start), 50);
  EXPECT_EQ(fake->Calls(), 0u);
  EXPECT_EQ(log.Count("static analyzer deadline reached (0 ms)\n"), 1u);
  // The poll stays due: the next one within a live deadline waits for the
  // analyser only as long as the deadline lets it.
  start = std::chrono::steady_clock::now();
  // The status now reads initialized although the analyser never answered. It differs from the
  // unknown above because this poll was really sent, as the call count of 1 confirms.
  EXPECT_EQ(a->GetStatus(std::make_shared<AnalysisDeadline>(150)), Status::initialized);
  const long long ms = MsSince(start);
  EXPECT_GE(ms, 140);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(fake->Calls(), 1u);
}

// The claim succeeds once in the life of an analyser, even when the set is empty. The third call
// shows that it stays used up and does not alternate.
TEST_F(AnalyzerTest, OnlyTheFirstAnalysisGetsTheStartWait) {
  auto a = WithFakes({});
  EXPECT_TRUE(a->ClaimFirstAnalysis());
  EXPECT_FALSE(a->ClaimFirstAnalysis());
  EXPECT_FALSE(a->ClaimFirstAnalysis());
}

// WarmUp starts the set's program without waiting for it: the fake child
// (which answers after 300 ms) is running, and has the status poll, while
// WarmUp has long returned.
TEST_F(AnalyzerTest, WarmUpStartsTheProgramsInTheBackground) {
  Analyzer::AnalyzerConfig config{"", "none", "java"};
  auto a = std::make_shared<Analyzer>(config, std::make_shared<const bool>(false), true);
  // The child's arguments do two jobs: they make it answer after 300 ms, and they come back as the
  // words "delay" and "300" in the result checked below.
  auto child = std::make_shared<ProcessExecutor>("SA", FAKE_CHILD, std::make_shared<const bool>(false),
                                                 std::vector<std::string>{"delay", "300"});
  a->executors.push_back(child);
  auto start = std::chrono::steady_clock::now();
  a->WarmUp();
  // The bound is below the child's 300 ms, so a WarmUp that waited for the answer would fail here.
  EXPECT_LT(MsSince(start), 100);
  EXPECT_TRUE(bridge_test::WaitFor([&] { return child->ChildPid() > 0; }));
  // The analysis that follows finds the program started: one start only.
  json request = {{"code", "x"}};
  // The limit has to cover what is left of the warm-up poll's answer as well as the analysis
  // itself, since both go to the same child.
  json merged = a->execute(request, true, 2000);
  EXPECT_EQ(merged["result"], json::parse(R"([{"text":"delay"},{"text":"300"}])"));
  EXPECT_EQ(log.Count("Starting "), 1u);
}

// The start fails in the background, after WarmUp may already have returned, so the test waits for
// the log line instead of checking once.
TEST_F(AnalyzerTest, WarmUpOfAMissingProgramIsLogged) {
  Analyzer::AnalyzerConfig config{"", "none", "java"};
  auto a = std::make_shared<Analyzer>(config, std::make_shared<const bool>(false), true);
  a->addProcessExecutor("SA", "/nonexistent/vp-analyser", {});
  a->WarmUp();
  EXPECT_TRUE(bridge_test::WaitFor([&] { return log.Count("static analyzer warm-up failed: ") == 1u; }));
}

TEST_F(AnalyzerTest, OlderFormMapsWordsToIds) {
  auto fake = Fake({{"result", {{{"text", "a"}}, {{"text", "zz"}}, {{"text", "yy"}}, {{"text", "b"}}}}});
  auto a = WithFakes({fake});
  // Words get their ids by position: <UNK> is 0, a is 1 and b is 2.
  auto vocab = std::make_shared<Vocab>("<UNK> a b", " ");
  auto unknown = std::make_shared<WordSet>();
  AnalysisConfig config;
  auto ids = a->StaticAnalysis("x", "", "", &config, vocab, unknown, false);
  // Both "zz" and "yy" are outside the vocabulary and map to 0, which the set holds once, so four
  // words give three ids. Their texts are not lost: they are added to the caller's set of unknown
  // words.
  EXPECT_EQ(*ids, (std::unordered_set<int>{0, 1, 2}));
  EXPECT_EQ(*unknown, (WordSet{"zz", "yy"}));
}

}  // namespace
