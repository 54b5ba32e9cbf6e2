// Completions end to end: the real server binary in a work folder built like
// the real one (the outside stand-ins copied from the build's work folder),
// with model folders written at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/md5.h"
#include "tests/e2e/CharModel.h"
#include "tests/e2e/ServerProcess.h"
#include "text/Utf8String.h"

namespace {

using nlohmann::json;

const char kPlainJava[] = "package demo;\n\nclass Demo {\n  int n;\n  void run() {\n    n = ";
const char kAndroidJava[] =
    "package demo;\nimport android.app.Activity;\nimport android.os.Bundle;\n\nclass Main extends Activity {\n"
    "  void onCreate(Bundle b) {\n    Bundle c = ";
const char kSpringJava[] =
    "package demo;\nimport org.springframework.stereotype.Service;\n\n@Service\nclass Orders {\n  int total() {\n"
    "    return ";

// The scripted models' answers. The Java model writes "n + 1;" after "=" and
// "1;" after "+"; every piece after which it has no step ends the line.
const std::vector<e2e::ScriptStep> kJavaScript = {
    {"=<e>", "n<e>"}, {"n<e>", "+<e>"}, {"+<e>", "1<e>"}, {"1<e>", ";<e>"}};
const json kPlainWords = {"n", "+", "1", ";"};
// The Android model writes "b" after "=": a word the analyser allows there.
const std::vector<e2e::ScriptStep> kAndroidScript = {{"=<e>", "b<e>"}};
const json kAndroidWords = {"b"};

std::string md5Of(const std::string& text) { return MD5(text).hexdigest(); }

std::string reversed(const std::string& text) {
  Utf8String s(text);
  s.reverse();
  return s.getRaw();
}

class PredictE2ETest : public ::testing::Test {
 protected:
  // The stand-ins a completion of Java code reaches: the tokenizer and the
  // Java analyser.
  void SetUp() override {
    for (const char* program : {"tk", "twl-node", "sa.js", "protocol.js", "jssa.js", "main.py"}) {
      ASSERT_TRUE(server_.AddWorkdirProgram(program)) << program;
    }
  }

  void Start(const std::vector<std::string>& env = {}) { ASSERT_TRUE(server_.Start(env)); }

  // A scripted model folder (the Java script unless given).
  std::string Model(const std::string& name, bool merges = true,
                    std::vector<e2e::ScriptStep> script = kJavaScript) {
    e2e::CharModelOptions options;
    options.merges = merges;
    options.script = std::move(script);
    return e2e::writeCharModel(server_.Folder() + "/" + name, options);
  }

  // Loads a context; expects success.
  void Init(const std::string& ext, const std::string& data, const std::string& lang = "java") {
    json req = {{"type", "init"}, {"id", "init-" + ext}, {"data", data}, {"ext", ext}, {"model", "java"},
                {"lang", lang}};
    ASSERT_EQ(server_.Ask(req.dump()), R"({"err":0,"id":"init-)" + ext + R"("})");
  }

  // A predict request for fragment `code` at `offset`, with the digest of
  // `whole`. It waits for the analyser's answer ("saForceWait"): the words
  // it allows decide the completion, and a loaded machine must not change
  // them by a time-out.
  static json Predict(const std::string& id, const std::string& code, const std::string& offset,
                      const std::string& whole, const std::string& fileid, const std::string& ext = "java") {
    return {{"type", "predict"}, {"id", id}, {"ext", ext}, {"code", code}, {"offset", offset},
            {"md5", md5Of(whole)}, {"fileid", fileid}, {"rt", ""}, {"saForceWait", "true"}};
  }
  static json Whole(const std::string& id, const std::string& code, const std::string& fileid,
                    const std::string& ext = "java") {
    return Predict(id, code, "0", code, fileid, ext);
  }

  // Sends the request; the parsed answer (null when none came).
  json Ask(const json& request) {
    const std::string line = server_.Ask(request.dump());
    if (line.empty()) return json();
    return json::parse(line);
  }

  // A successful completion answer for `id`, completed with `words` unless
  // that is null.
  static void ExpectCompletion(const json& answer, const std::string& id, const std::string& realExt,
                               const json& words = nullptr) {
    EXPECT_EQ(answer["err"], 0) << answer.dump();
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["realProfModel"], realExt) << answer.dump();
    if (!words.is_null()) {
      EXPECT_EQ(answer["data"], words) << answer.dump();
    }
  }
  static json Failure(const std::string& message, const std::string& id) { return {{"err", message}, {"id", id}}; }

  int CountInLog(const std::string& what) const {
    const std::string log = server_.Log();
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // Waits, bounded, until `what` is in the log `n` times.
  bool WaitForLog(const std::string& what, int n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::kDefaultWaitMs);
    while (CountInLog(what) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void ExpectCleanEnd() {
    server_.CloseStdin();
    EXPECT_EQ(server_.WaitExit(), 0);
  }

  e2e::ServerProcess server_;
};

TEST_F(PredictE2ETest, WholeThenIncrementalText) {
  Start();
  Init("java", Model("java"));
  const std::string first = kPlainJava;
  ExpectCompletion(Ask(Whole("1", first, "Demo.java")), "1", "java", kPlainWords);

  // Two keystrokes: each sends only the new tail and the digest of the whole.
  // The typed "n" is the partial token: the first word covers it whole.
  const std::string second = first + "n";
  const json answer = Ask(Predict("2", "n", std::to_string(first.size()), second, "Demo.java"));
  ExpectCompletion(answer, "2", "java", json::array({"", "+", "1", ";"}));
  EXPECT_EQ(answer["current"], "n");
  const std::string third = second.substr(0, second.size() - 1) + "n + ";
  ExpectCompletion(Ask(Predict("3", "n + ", std::to_string(second.size() - 1), third, "Demo.java")), "3", "java",
                   json::array({"1", ";"}));
  ExpectCleanEnd();
  // The line follows each answer; once the server has ended, all are there.
  EXPECT_EQ(CountInLog("response time: "), 3);
  EXPECT_EQ(CountInLog("reverseT took "), 3);
}

TEST_F(PredictE2ETest, WrongDigestConflictsAndAWholeTextRecovers) {
  Start();
  Init("java", Model("java"));
  const std::string text = kPlainJava;
  ExpectCompletion(Ask(Whole("1", text, "Demo.java")), "1", "java");
  struct Case {
    const char* name;
    json request;
  };
  const Case kCases[] = {
      {"wrong md5", Predict("c", "x", std::to_string(text.size()), text, "Demo.java")},
      {"offset beyond the text", Predict("c", "x", "100000", text + "x", "Demo.java")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(c.request), Failure("Conflict", "c"));
    ExpectCompletion(Ask(Whole("r", text, "Demo.java")), "r", "java", kPlainWords);
  }
}

TEST_F(PredictE2ETest, TextAfterTheCursorKeepsItsEnd) {
  Start();
  Init("java", Model("java"));
  json req = Whole("1", kPlainJava, "Demo.java");
  req["laterCode"] = "vwxyz";
  req["laterMd5"] = md5Of(reversed("vwxyz"));
  ExpectCompletion(Ask(req), "1", "java", kPlainWords);

  // Keeping the last two characters: "abc" + "yz".
  req = Whole("2", kPlainJava, "Demo.java");
  req["laterCode"] = "abc";
  req["laterOffset"] = "2";
  req["laterMd5"] = md5Of(reversed("abcyz"));
  ExpectCompletion(Ask(req), "2", "java", kPlainWords);

  // The digest in document order is not the one the store checks.
  req["id"] = "3";
  req["laterOffset"] = "5";
  req["laterCode"] = "";
  req["laterMd5"] = md5Of("abcyz");
  EXPECT_EQ(Ask(req), Failure("Conflict", "3"));
}

TEST_F(PredictE2ETest, SpecialisedModelsByImports) {
  Start();
  Init("java", Model("java"));
  struct Case {
    const char* name;
    const char* code;
    const char* fileid;
    const char* wantExt;
    const char* wantProf;  // display of profModel, "" for none
    json words;            // the completion, null where no script step leads
  };
  const Case kWithout[] = {
      {"android", kAndroidJava, "Main1.java", "java", "Android", nullptr},
      {"spring", kSpringJava, "Orders1.java", "java", "SpringBoot", nullptr},
      {"plain", kPlainJava, "Demo1.java", "java", "", kPlainWords},
  };
  const Case kWithAndroid[] = {
      {"android", kAndroidJava, "Main2.java", "android(Java)", "", kAndroidWords},
      {"spring", kSpringJava, "Orders2.java", "java", "SpringBoot", nullptr},
      {"plain", kPlainJava, "Demo2.java", "java", "", kPlainWords},
  };
  auto run = [this](const Case& c) {
    SCOPED_TRACE(c.name);
    json answer = Ask(Whole(c.fileid, c.code, c.fileid));
    ExpectCompletion(answer, c.fileid, c.wantExt, c.words);
    if (*c.wantProf) {
      EXPECT_EQ(answer["profModel"]["display"], c.wantProf);
      EXPECT_TRUE(answer["profModel"]["info"].contains("en-US"));
      EXPECT_TRUE(answer["profModel"]["info"].contains("zh-CN"));
    } else {
      EXPECT_FALSE(answer.contains("profModel")) << answer.dump();
    }
  };
  for (const Case& c : kWithout) run(c);
  Init("android(Java)", Model("android", true, kAndroidScript));
  for (const Case& c : kWithAndroid) run(c);
}

TEST_F(PredictE2ETest, TokenizeThroughTheRememberedGuess) {
  Start();
  Init("java", Model("java", true));
  Init("android(Java)", Model("android", false, kAndroidScript));
  auto tokenize = [this](const std::string& fileid, const std::string& data) {
    json answer = Ask({{"type", "tokenize"}, {"id", "t"}, {"ext", "java"}, {"fileid", fileid}, {"data", data}});
    EXPECT_EQ(answer["err"], 0) << answer.dump();
    return answer["data"];
  };
  const json own = tokenize("Main.java", "count  total");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(tokenize("Main.java", ""), json::array());

  ExpectCompletion(Ask(Whole("p", kAndroidJava, "Main.java")), "p", "android(Java)", kAndroidWords);
  const json special = tokenize("Main.java", "count  total");
  ASSERT_EQ(special.size(), 2u);
  EXPECT_NE(special, own);  // the Android context's codec splits differently
  EXPECT_EQ(tokenize("Other.java", "count  total"), own);
}

// "init" starts the analysers of its language, so a change event before the
// first completion reaches them; a change event for an analyser set that
// nothing has started (another "saServer") is not forwarded.
TEST_F(PredictE2ETest, ChangedEventReachesOnlyAStartedAnalyser) {
  Start({"TWLDEBUGEXE=1"});
  Init("java", Model("java"));
  const json event = {{"type", "changedEvent"}, {"id", "e"}, {"ext", "java"}, {"fileid", "Demo.java"},
                      {"code", kPlainJava}, {"projectRoot", server_.Folder()}};
  const std::string sent = R"("type":"changedEvent")";
  const json done = {{"done", true}, {"err", 0}, {"id", "e"}};

  // No completion yet: "init" has started the Java analyser.
  EXPECT_TRUE(WaitForLog("Starting ./twl-node", 1));
  EXPECT_EQ(Ask(event), done);
  EXPECT_TRUE(WaitForLog(sent, 1));

  ExpectCompletion(Ask(Whole("p", kPlainJava, "Demo.java")), "p", "java");
  EXPECT_EQ(Ask(event), done);
  EXPECT_TRUE(WaitForLog(sent, 2));
  EXPECT_EQ(CountInLog("Starting ./twl-node"), 1);

  json off = {{"type", "changedEvent"}, {"id", "e"}, {"ext", "java"}, {"nosa", "true"}};
  EXPECT_EQ(Ask(off), done);  // neither "code" nor "fileid" is needed
  json other = event;
  other["saServer"] = "http://127.0.0.1:9";
  EXPECT_EQ(Ask(other), done);
  EXPECT_EQ(Ask({{"type", "ping"}, {"id", "x"}})["type"], "pong");
  EXPECT_EQ(CountInLog(sent), 2);
  ExpectCleanEnd();
}

// No analysers start for a context with static analysis off, nor for one
// without a subword codec (its completions never ask them).
TEST_F(PredictE2ETest, InitStartsNoAnalyserWithoutAnalysis) {
  Start({"TWLNOSA=1"});
  Init("java", Model("java"));
  server_.CloseStdin();
  EXPECT_EQ(server_.WaitExit(), 0);
  EXPECT_EQ(CountInLog("Starting "), 0);
}

// A scripted slow analyser ("./twl-node ./sa.js" runs it): every analysis is
// answered with the completion's words after SLOW_SA_MS milliseconds, and
// logged ("slow-sa: analysis").
const char kSlowAnalyser[] = R"(
const rl = require('readline').createInterface({ input: process.stdin });
const delay = Number(process.env.SLOW_SA_MS || '0');
rl.on('line', (line) => {
  if (line.trim() === '') process.exit(0);
  const request = JSON.parse(line);
  const send = (answer) => process.stdout.write(JSON.stringify(Object.assign(answer, { id: request.id })) + '\n');
  if (request.code === 'status') return send({ status: 2, tasks: [] });
  if (request.type === 'changedEvent') return send({ done: true });
  process.stderr.write('slow-sa: analysis\n');
  setTimeout(() => send({ status: 2, result: ['n', '+', '1', ';'].map((text) => ({ text })) }), delay);
});
)";

// The first completion may wait up to a second for its analysers, which may
// still be starting; every later one waits on them for no more than its own
// "timeout" in all, wall clock: past it nothing more is asked of them, and
// the log says so.
TEST_F(PredictE2ETest, AnalyserWaitsEndByTheCompletionsDeadline) {
  server_.AddFile("sa.js", kSlowAnalyser);
  Start({"SLOW_SA_MS=400"});
  Init("java", Model("java"));
  json first = Whole("1", kPlainJava, "Demo.java");
  first.erase("saForceWait");
  ExpectCompletion(Ask(first), "1", "java");
  EXPECT_EQ(CountInLog("static analyzer error: timeout"), 0);  // 400 ms is within the start wait
  EXPECT_EQ(CountInLog("static analyzer deadline reached"), 0);

  json later = first;
  later["id"] = "2";
  later["timeout"] = "100";
  const int asked = CountInLog("slow-sa: analysis");
  auto start = std::chrono::steady_clock::now();
  ExpectCompletion(Ask(later), "2", "java");
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(CountInLog("static analyzer deadline reached (100 ms)\n"), 1);
  EXPECT_GE(CountInLog("static analyzer error: timeout"), 1);
  // The first analysis was asked; past the deadline no other one was.
  EXPECT_EQ(CountInLog("slow-sa: analysis"), asked + 1);
  EXPECT_LT(ms, 1000);  // not the analyser's 400 ms per call, nor the start wait
  ExpectCleanEnd();
}

TEST_F(PredictE2ETest, StatusBeforeAndAfterACompletion) {
  Start();
  Init("java", Model("java"));
  EXPECT_EQ(server_.Ask(R"({"type":"status","id":"s"})"), R"({"err":0,"id":"s","status":{"status":2}})");
  ExpectCompletion(Ask(Whole("p", kPlainJava, "Demo.java")), "p", "java");
  json status = Ask({{"type", "status"}, {"id", "s"}});
  EXPECT_EQ(status["err"], 0);
  ASSERT_TRUE(status["status"].is_object()) << status.dump();
  EXPECT_TRUE(status["status"]["status"].is_number_integer()) << status.dump();
  EXPECT_TRUE(status["status"].contains("tasks")) << status.dump();
}

TEST_F(PredictE2ETest, StatsProgramReceivesSuccessfulCompletionsInOrder) {
  ASSERT_TRUE(server_.AddWorkdirProgram("stats"));
  // The program keeps whole records only when asked to; here they show what
  // the server sends.
  Start({"VELLPORT_STATS_KEEP_TEXT=1"});
  Init("java", Model("java"));
  // A partial token at the cursor: the search cuts it off its own copy.
  const std::string a = std::string(kPlainJava) + "n";
  const std::string b = kAndroidJava;
  ExpectCompletion(Ask(Whole("1", a, "A.java")), "1", "java");
  EXPECT_EQ(Ask(Predict("2", "x", "3", "not the text", "A.java")), Failure("Conflict", "2"));
  Init("py", Model("py"), "python");
  EXPECT_EQ(Ask(Whole("3", a, "A.py", "py"))["err"], "Unknown language: python_bpe");
  ExpectCompletion(Ask(Whole("4", b, "B.java")), "4", "java");

  // Records are sent after the answers; wait (bounded) for both to arrive.
  const std::string path = server_.Folder() + "/stats-records.jsonl";
  std::vector<json> records;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::kDefaultWaitMs);
  while (records.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    records.clear();
    std::ifstream in(path);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only whole lines: the program may be writing the next one.
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      records.push_back(json::parse(all.substr(start, end - start)));
    }
  }
  ExpectCleanEnd();
  ASSERT_EQ(records.size(), 2u);
  const char* const wantFiles[] = {"A.java", "B.java"};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(wantFiles[i]);
    EXPECT_EQ(records[i]["fileid"], wantFiles[i]);
    EXPECT_EQ(records[i]["results"]["realProfModel"], "java");
    EXPECT_FALSE(records[i]["results"].contains("err"));
    ASSERT_TRUE(records[i]["data"].is_string());
    const std::string data = records[i]["data"];
    const std::string whole = i == 0 ? a : b;
    EXPECT_EQ(data, whole);  // the whole text before the cursor that was completed
  }
  EXPECT_TRUE(records[1]["results"].contains("profModel"));
}

TEST_F(PredictE2ETest, StatsDirectoryLeavesTheServerAlive) {
  ASSERT_EQ(mkdir((server_.Folder() + "/stats").c_str(), 0755), 0);
  Start();
  Init("java", Model("java"));
  for (int i = 0; i < 5; ++i) {
    const std::string id = std::to_string(i);
    ExpectCompletion(Ask(Whole(id, kPlainJava, "Demo.java")), id, "java");
  }
  EXPECT_EQ(Ask({{"type", "ping"}, {"id", "x"}})["type"], "pong");
  ExpectCleanEnd();
}

// A hang check, not a speed test: with a program that reads the records and
// never answers, a record is still in flight at "exit", and waiting it out
// would take the executor's 30 s start wait.
TEST_F(PredictE2ETest, ExitDoesNotWaitForASilentStatsProgram) {
  server_.AddFile("stats", "#!/bin/sh\nwhile IFS= read -r line; do :; done\n", true);
  Start();
  Init("java", Model("java"));
  for (const char* id : {"1", "2", "3"}) ExpectCompletion(Ask(Whole(id, kPlainJava, "Demo.java")), id, "java");
  ASSERT_TRUE(server_.Send("exit"));
  EXPECT_EQ(server_.WaitExit(e2e::kDefaultWaitMs), 0);
}

TEST_F(PredictE2ETest, SearchFailureAnswersItsOwnMessage) {
  Start();
  Init("py", Model("py"), "python");
  EXPECT_EQ(Ask(Whole("1", "x = ", "a.py", "py")), Failure("Unknown language: python_bpe", "1"));
  Init("java", Model("java"));
  json bad = Whole("2", kPlainJava, "Demo.java");
  bad.erase("saForceWait");  // forced waiting reads no "timeout"
  bad["timeout"] = 5;        // options must be strings
  json answer = Ask(bad);
  ASSERT_TRUE(answer["err"].is_string()) << answer.dump();
  EXPECT_NE(answer["err"].get<std::string>().find("type must be string"), std::string::npos) << answer.dump();
  ExpectCompletion(Ask(Whole("3", kPlainJava, "Demo.java")), "3", "java", kPlainWords);
}

}  // namespace
