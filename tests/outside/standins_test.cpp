// Runs the stand-in programs as the server does: from the work folder, by
// exact path, over the JSON line protocol.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/Analyzer.h"
#include "bridge/ProcessExecutor.h"
#include "bridge/Tokenizer.h"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = boost::filesystem;
using Tokens = std::vector<std::string>;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `argv` in `cwd` with `input` on stdin; returns its stdout. Kills it
// when it has not ended within `limitMs`.
std::string RunWithInput(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& input,
                         int limitMs = 20000) {
  fs::path dir = fs::temp_directory_path() / fs::unique_path("vp-run-%%%%%%%%");
  fs::create_directories(dir);
  { std::ofstream(dir.string() + "/in", std::ios::binary) << input; }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (dir / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(&a[0]);
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, copy[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "spawn failed";
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string out = ReadFile(dir / "out");
  fs::remove_all(dir);
  return out;
}

class StandInsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = fs::current_path();
    fs::current_path(VP_WORKDIR);
  }
  void TearDown() override { fs::current_path(cwd_); }

  static std::string Fixture(const std::string& name) {
    return ReadFile(fs::path(VP_SOURCE_DIR) / "tests/outside/fixtures" / name);
  }

  // The tokens "tk" gives for `code` (and `rightText`).
  void Tokenize(const std::string& code, const std::string& rightText, const std::string& ext, Tokens& before,
                Tokens& after) {
    if (!tokenizer_) {
      bool debug = false;
      tokenizer_ = std::make_unique<Tokenizer>("./tk", debug);
    }
    tokenizer_->Tokenize(before, after, code, rightText, ext);
  }

  static size_t Count(const Tokens& tokens, const std::string& t) {
    return static_cast<size_t>(std::count(tokens.begin(), tokens.end(), t));
  }
  static bool HasRun(const Tokens& tokens, const Tokens& run) {
    return std::search(tokens.begin(), tokens.end(), run.begin(), run.end()) != tokens.end();
  }

  std::unique_ptr<Tokenizer> tokenizer_;
  fs::path cwd_;
};

TEST_F(StandInsTest, TokenizerOnRealSources) {
  struct Case {
    const char* file;
    const char* ext;
    Tokens present;
    std::vector<Tokens> runs;
    const char* commentWord;
  };
  const Case kCases[] = {
      {"Shapes.java", "java",
       {"<str>\"large: \"", "<char>','", "<float>1.5f", "<float>0.0", "<int>100", ">=", "+="},
       {{"names", ".", "add", "(", "name", ")", ";"}, {"List", "<", "String", ">"}},
       "remember"},
      {"app.js", "js",
       {">>>", "<str>'start'", "<str>/ok+/i", "<float>0.5", "=>", "<str>`${this.prefix}: ${name}`"},
       {{"this", ".", "lines", ".", "push", "(", "text", ")", ";"}},
       "counter"},
      {"service.ts", "ts", {"??", "<str>'ada'", "|", "=>", "==="}, {{"private", "readonly", "users", ":", "User"}}, "registry"},
      {"inventory.py", "py",
       {"<IND>", "<UNIND>", "<str>\"\"\"An inventory of items.\"\"\"", "<str>f\"{shelf.path}\"", "<float>0.5", "+="},
       {{"def", "add", "(", "self", ",", "name", ",", "count", "=", "<int>1", ")", ":", "<ENTER>", "<ENTER>", "<IND>", "self"}},
       "running"},
      {"matrix.cpp", "cpp",
       {"::", "<<", ">>", "<str>\"\\n\"", "<char>'x'", "<int>0x1F", "<float>0.25", "#", "include"},
       {{"std", "::", "vector", "<", "double", ">", "cells", ";"}},
       "print"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string code = Fixture(c.file);
    Tokens before, after;
    Tokenize(code, "x + 1", c.ext, before, after);
    for (const std::string& t : c.present) EXPECT_GE(Count(before, t), 1u) << t;
    for (const Tokens& run : c.runs) EXPECT_TRUE(HasRun(before, run)) << ::testing::PrintToString(run);
    for (const std::string& t : before) EXPECT_EQ(t.find(c.commentWord), std::string::npos) << t;
    EXPECT_EQ(after, (Tokens{"x", "+", "<int>1"}));
    if (std::string(c.ext) == "py") {
      EXPECT_EQ(Count(before, "<IND>"), Count(before, "<UNIND>"));
    } else {
      // One line end per line break; comments spanning lines keep theirs.
      EXPECT_EQ(Count(before, "<ENTER>"), static_cast<size_t>(std::count(code.begin(), code.end(), '\n')));
    }
  }
}

TEST_F(StandInsTest, TokenizerListsOfTwoStayLists) {
  Tokens before, after;
  Tokenize("a b", "c d", "java", before, after);
  EXPECT_EQ(before, (Tokens{"a", "b"}));
  EXPECT_EQ(after, (Tokens{"c", "d"}));
}

// Every stand-in answers the status poll, answers or skips what it cannot
// use with a message, and ends at an empty line.
TEST_F(StandInsTest, LineProtocolAndBadLines) {
  std::string python = Analyzer::FindOnPath("python3");
  struct Case { const char* name; std::vector<std::string> argv; };
  std::vector<Case> cases = {
      {"tk", {"./tk"}},
      {"stats", {"./stats"}},
      {"sa.js", {"./twl-node", "./sa.js"}},
      {"jssa.js", {"./twl-node", "./jssa.js"}},
  };
  if (!python.empty()) cases.push_back({"main.py", {python, "./main.py"}});
  const std::string input =
      "not json\n[1,2]\n{\"no\":\"id\"}\nping\n{\"code\":\"status\",\"id\":7}\n"
      "{\"code\":\"x\",\"file\":\"f\",\"forceWait\":false,\"id\":8,\"project\":\"p\",\"type\":\"changedEvent\"}\n"
      "\n{\"code\":\"status\",\"id\":9}\n";
  fs::path scratch = fs::temp_directory_path() / fs::unique_path("vp-work-%%%%%%%%");
  fs::create_directories(scratch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.argv;
    // stats writes into its working folder: run it from a scratch folder.
    fs::path where = std::string(c.name) == "stats" ? scratch : fs::path(VP_WORKDIR);
    if (argv[0].rfind("./", 0) == 0) argv[0] = (fs::path(VP_WORKDIR) / argv[0].substr(2)).string();
    std::string out = RunWithInput(argv, where, input);
    std::stringstream lines(out);
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    ASSERT_EQ(got.size(), 3u) << out;
    EXPECT_EQ(got[0], "pong");
    json status = json::parse(got[1]);
    EXPECT_EQ(status["id"], 7);
    EXPECT_EQ(status["status"], 2);
    json changed = json::parse(got[2]);
    EXPECT_EQ(changed["id"], 8);
    EXPECT_EQ(changed["done"], true);
  }
  // stats appended the change event, the one record it got, to its file.
  std::string records = ReadFile(scratch / "stats-records.jsonl");
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 1);
  EXPECT_NE(records.find("\"type\":\"changedEvent\""), std::string::npos);
  fs::remove_all(scratch);
}

TEST_F(StandInsTest, StatsRecordsThroughTheExecutor) {
  fs::path scratch = fs::temp_directory_path() / fs::unique_path("vp-stats-%%%%%%%%");
  fs::create_directories(scratch);
  fs::current_path(scratch);
  {
    bool debug = false;
    ProcessExecutor stats("stats", fs::path(VP_WORKDIR) / "stats", debug);
    for (int i = 0; i < 3; ++i) {
      json record = {{"data", "int x" + std::to_string(i)}, {"fileid", "A.java"}, {"results", json::object()}};
      EXPECT_EQ(stats.Execute(record, false, 10000)["done"], true);
    }
  }
  std::string records = ReadFile(scratch / "stats-records.jsonl");
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 3);
  EXPECT_LT(records.find("int x0"), records.find("int x2"));
  fs::current_path(VP_WORKDIR);
  fs::remove_all(scratch);
}

struct AnalysisCase {
  const char* anchor;   // the cursor stands right after the first occurrence
  const char* current;  // the partial token at the cursor
  std::vector<std::string> want;
  std::vector<std::string> absent;
};

class AnalysersTest : public StandInsTest {
 protected:
  // Asks the built-in analyser of `language` about each case in `file`.
  void Check(const std::string& language, const std::string& saExecutor, const std::string& file,
             const std::vector<AnalysisCase>& cases) {
    Analyzer::AnalyzerConfig config{"default", saExecutor, language};
    bool debug = false;
    Analyzer analyzer(config, debug, true);
    ASSERT_EQ(analyzer.executors.size(), 1u);
    std::string text = Fixture(file);
    for (const AnalysisCase& c : cases) {
      SCOPED_TRACE(std::string(file) + ": " + c.anchor + "|" + c.current);
      size_t at = text.find(c.anchor);
      ASSERT_NE(at, std::string::npos);
      size_t cursor = at + std::string(c.anchor).size();
      std::string current = c.current;
      json request = {{"code", text.substr(0, cursor)},
                      {"current", current},
                      {"file", file},
                      {"forceWait", false},
                      {"language", language},
                      {"laterCode", text.substr(std::min(text.size(), cursor + current.size()))},
                      {"mavenUserSettings", ""},
                      {"project", VP_SOURCE_DIR}};
      json merged = analyzer.execute(request, true, 20000);
      std::vector<std::string> words;
      for (const json& item : merged["result"]) words.push_back(item["text"].get<std::string>());
      for (const std::string& w : c.want) {
        EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << w << " in " << merged.dump();
      }
      for (const std::string& w : c.absent) {
        EXPECT_EQ(std::find(words.begin(), words.end(), w), words.end()) << w;
      }
      EXPECT_EQ(merged["status"], 2);
    }
  }
};

TEST_F(AnalysersTest, Java) {
  Check("java", "none", "Shapes.java",
        {{"    names.", "ad", {"add", "addAll"}, {"size", "total"}},
         {"    shapes.", "", {"addShape", "count", "names", "total"}, {"println", "while"}},
         {"    label.", "toU", {"toUpperCase"}, {"total"}},
         {"  public int count() {\n    return ", "to", {"total", "toString"}, {"count"}},
         {"System.out.", "print", {"println", "print", "printf"}, {}},
         {"  public static void main(String[] args) {\n    ", "S", {"Shapes", "String", "System", "SEPARATOR"}, {"names", "static"}}});
}

// Receivers whose type the Java analyser cannot tell get the names the file
// uses after a dot; common JDK types declared as fields, parameters or
// locals (generic or not) get their members; package and import lines get
// package paths.
TEST_F(AnalysersTest, JavaAfterDot) {
  Check("java", "none", "Report.java",
        {{"    canvas.", "", {"lineTo", "fill", "balance", "ifPresent", "keySet", "size"},
          {"Canvas", "for", "total", "util", "report", "lineToo"}},
         {"    canvas.", "li", {"lineTo"}, {"limit"}},
         {"    ledger.", "", {"balance", "fill", "moveTo"}, {"ledger", "Ledger", "return", "draw"}},
         {"orders.get(name).", "", {"lineTo", "stream", "keySet"}, {"for", "orders", "Report", "while"}},
         {"other.get().", "", {"count", "size"}, {"other", "Optional"}},
         {"title.", "", {"orElse", "isPresent", "map", "ifPresent"}, {"lineTo", "append"}},
         {"out.", "", {"append", "setLength", "reverse"}, {"lineTo", "keySet"}},
         {"this.out.", "", {"setLength", "append"}, {"lineTo"}},
         {"limit.", "", {"intValue", "compareTo", "toString"}, {"lineTo"}},
         {"lock.", "", {"equals", "hashCode", "wait"}, {"lineTo", "size"}},
         {"    for (String name : orders.", "", {"keySet", "get", "entrySet"}, {"lineTo"}},
         {"names.", "", {"count", "filter", "collect"}, {"lineTo", "keySet"}},
         {"import java.util.stream.", "", {"Stream", "Optional"}, {"lineTo", "concurrent", "while"}},
         {"import java.", "", {"util", "lang", "io"}, {"lineTo", "HashMap", "report"}},
         {"import java.util.", "", {"List", "Map", "Optional", "stream", "concurrent"}, {"lineTo", "util"}}});
}

TEST_F(AnalysersTest, JavaScript) {
  Check("javascript", "none", "app.js",
        {{"reporter.", "rep", {"report"}, {"record"}},
         {"items.", "ma", {"map"}, {"max"}},
         {"    this.lines.", "pu", {"push"}, {}},
         {"  totalEvents += ", "wei", {"weight"}, {"while"}},
         {"function record(eventName, weight = 1) {\n  ", "co", {"counts", "const", "console", "continue"}, {"count"}}});
}

TEST_F(AnalysersTest, TypeScript) {
  Check("typescript", "none", "service.ts",
        {{"store.", "find", {"findByName"}, {"add"}},
         {"greeting.", "toU", {"toUpperCase"}, {}},
         {"    this.users.", "pu", {"push"}, {}},
         {"    this.", "us", {"users"}, {"user"}}});
}

TEST_F(AnalysersTest, Python) {
  std::string python = Analyzer::FindOnPath("python3");
  if (python.empty()) GTEST_SKIP() << "no python3";
  Check("python", python, "inventory.py",
        {{"        self.items[name] += count\n        return self.", "it", {"items"}, {"path"}},
         {"            inventory.", "ad", {"add"}, {"save"}},
         {"js.", "du", {"dump", "dumps"}, {}},
         {"tags.", "app", {"append"}, {}},
         {"os.", "pa", {"path", "pathsep"}, {}},
         {"def load(path):\n    ", "inv", {"Inventory"}, {"inventory"}},
         {"def load(path):\n    ", "", {"load", "path", "defaultdict", "os", "js", "for", "print", "Inventory"}, {}}});
}

}  // namespace
