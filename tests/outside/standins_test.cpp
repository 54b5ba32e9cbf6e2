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

// Sets (or, with nullptr, removes) an environment variable while it lives;
// the programs started meanwhile inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Whether the Java analyser behind sa.js can run here: built, and a JDK.
bool JavaAnalyserPresent() {
  return fs::exists(fs::path(VP_WORKDIR) / "java-sa/sa/Main.class") && !Analyzer::FindOnPath("java").empty();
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
       {">>>", "'start'", "<str>/ok+/i", "<float>0.5", "=>", "<str>`${this.prefix}: ${name}`"},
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
    // JavaScript keeps its small integers as themselves, and its text
    // before the cursor starts with the file's "<START>" (the text after it
    // has none).
    const bool js = std::string(c.ext) == "js";
    EXPECT_EQ(after, (Tokens{"x", "+", js ? "1" : "<int>1"}));
    EXPECT_EQ(Count(before, "<START>"), js ? 1u : 0u);
    if (js) {
      EXPECT_EQ(before.front(), "<START>");
    }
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
    ScopedEnv whole("VELLPORT_STATS_KEEP_TEXT", "1");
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

TEST_F(StandInsTest, StatsKeepsCountsNotCodeAndStaysUnderItsCap) {
  struct Case {
    const char* cap;
    int records;
    bool rotated;  // the first file was moved aside
  };
  const Case kCases[] = {{"2000", 5, false}, {"2000", 100, true}, {"0", 5, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.cap) + " bytes, " + std::to_string(c.records) + " records");
    fs::path scratch = fs::temp_directory_path() / fs::unique_path("vp-stats-%%%%%%%%");
    fs::create_directories(scratch);
    fs::current_path(scratch);
    {
      ScopedEnv cap("VELLPORT_STATS_MAX_BYTES", c.cap);
      bool debug = false;
      ProcessExecutor stats("stats", fs::path(VP_WORKDIR) / "stats", debug);
      for (int i = 0; i < c.records; ++i) {
        json record = {{"data", "int secretName = 1;\nsecretCall(\u00e9"},
                       {"fileid", "/home/someone/SecretProject/Main.java"},
                       {"results",
                        {{"data", {"x", ")"}}, {"prob", 0.5}, {"realProfModel", "java"}, {"sort", json::array()}}}};
        EXPECT_EQ(stats.Execute(record, false, 10000)["done"], true);
      }
    }
    fs::current_path(VP_WORKDIR);
    const std::string current = ReadFile(scratch / "stats-records.jsonl");
    const std::string old = ReadFile(scratch / "stats-records.jsonl.1");
    const std::string both = old + current;
    EXPECT_EQ(both.find("secret"), std::string::npos);
    EXPECT_EQ(both.find("Secret"), std::string::npos);
    EXPECT_EQ(both.find("someone"), std::string::npos);
    EXPECT_LE(current.size(), std::stoul(c.cap));
    EXPECT_LE(old.size(), std::stoul(c.cap));
    EXPECT_EQ(!old.empty(), c.rotated);
    if (std::string(c.cap) == "0") {
      EXPECT_FALSE(fs::exists(scratch / "stats-records.jsonl"));
    } else {
      const std::string last = current.substr(current.rfind('\n', current.size() - 2) + 1);
      json line = json::parse(last);
      EXPECT_EQ(line["codeChars"], 32);  // "é" is one
      EXPECT_EQ(line["codeLines"], 2);
      EXPECT_EQ(line["fileExt"], "java");
      EXPECT_EQ(line["completionWords"], 2);
      EXPECT_EQ(line["model"], "java");
      EXPECT_TRUE(line.contains("at"));
    }
    fs::remove_all(scratch);
  }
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
      ExpectWords(analyzer.execute(request, true, 20000), c.want, c.absent);
    }
  }

  // The answer holds every word of want and none of absent, with status 2.
  // Returns its words.
  static std::vector<std::string> ExpectWords(const json& answer, const std::vector<std::string>& want,
                                              const std::vector<std::string>& absent) {
    std::vector<std::string> words;
    for (const json& item : answer["result"]) words.push_back(item["text"].get<std::string>());
    for (const std::string& w : want) {
      EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << w << " in " << answer.dump();
    }
    for (const std::string& w : absent) {
      EXPECT_TRUE(std::find(words.begin(), words.end(), w) == words.end()) << w << " in " << answer.dump();
    }
    EXPECT_EQ(answer["status"], 2);
    return words;
  }
};

// The scanner of sa.js (the Java analyser behind it is kept out).
TEST_F(AnalysersTest, Java) {
  ScopedEnv scannerOnly("VELLPORT_SA_JAVA", "0");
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
  ScopedEnv scannerOnly("VELLPORT_SA_JAVA", "0");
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
         // A Map's own members, not those of a sorted map.
         {"    for (String name : orders.", "", {"keySet", "get", "entrySet"}, {"lineTo", "subMap", "firstKey"}},
         {"names.", "", {"count", "filter", "collect"}, {"lineTo", "keySet"}},
         {"import java.util.stream.", "", {"Stream", "Optional"}, {"lineTo", "concurrent", "while"}},
         {"import java.", "", {"util", "lang", "io"}, {"lineTo", "HashMap", "report"}},
         {"import java.util.", "", {"List", "Map", "Optional", "stream", "concurrent"}, {"lineTo", "util"}}});
}

// The Java analyser behind sa.js, on a small project (two packages): one
// sa.js (and so one Java analyser) for the whole table, as the server keeps
// one. The requests force the wait, so that every answer is the Java
// analyser's own.
struct JavaCase {
  const char* file;    // under javaproj/src/demo/
  const char* anchor;  // the cursor stands right after its first occurrence
  const char* current;
  bool cutOff;  // the code ends at the cursor: no text after it
  std::vector<std::string> want;
  std::vector<std::string> absent;
};

class JavaAnalyserTest : public StandInsTest {
 protected:
  static json Ask(ProcessExecutor& sa, const std::string& file, const std::string& code, const std::string& current,
                  const std::string& later) {
    json request = {{"code", code},        {"current", current}, {"file", file},
                    {"forceWait", true},   {"language", "java"}, {"laterCode", later},
                    {"mavenUserSettings", ""}, {"project", (fs::path(VP_SOURCE_DIR) / "tests/outside/fixtures/javaproj").string()}};
    return sa.Execute(request, true, 60000);
  }

  static std::vector<std::string> Words(const json& answer) {
    std::vector<std::string> words;
    if (answer.contains("result")) {
      for (const json& item : answer["result"]) words.push_back(item["text"].get<std::string>());
    }
    return words;
  }

  static bool Has(const std::vector<std::string>& words, const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  }

  // Every answer must come from the Java analyser itself, not the scanner.
  void Check(ProcessExecutor& sa, const std::vector<JavaCase>& cases) {
    for (const JavaCase& c : cases) {
      SCOPED_TRACE(std::string(c.file) + ": " + c.anchor + "|" + c.current);
      const fs::path file = fs::path(VP_SOURCE_DIR) / "tests/outside/fixtures/javaproj/src/demo" / c.file;
      const std::string text = ReadFile(file);
      const size_t at = text.find(c.anchor);
      ASSERT_NE(at, std::string::npos);
      const size_t cursor = at + std::string(c.anchor).size();
      const std::string later = c.cutOff ? "" : text.substr(std::min(text.size(), cursor + std::string(c.current).size()));
      json answer = Ask(sa, file.string(), text.substr(0, cursor), c.current, later);
      std::vector<std::string> words = Words(answer);
      for (const std::string& w : c.want) EXPECT_TRUE(Has(words, w)) << w << " in " << answer.dump();
      for (const std::string& w : c.absent) EXPECT_FALSE(Has(words, w)) << w;
      EXPECT_EQ(answer["status"], 2);
      EXPECT_EQ(answer["from"], "java");
    }
  }
};

TEST_F(JavaAnalyserTest, CursorCases) {
  if (!JavaAnalyserPresent()) GTEST_SKIP() << "no JDK or Java analyser here";
  ScopedEnv java("VELLPORT_SA_JAVA", "1");
  bool debug = false;
  ProcessExecutor sa("SA", "./twl-node", debug, {"./sa.js"});
  const std::vector<JavaCase> cases = {
      // Chained calls and generics: the type flows through each call.
      {"geo/Atlas.java", "regions.get(region).stream().", "", false, {"map", "filter", "collect"}, {"size", "stream"}},
      {"geo/Atlas.java", ".map(Place::label).", "coll", false, {"collect"}, {"count", "label"}},
      {"geo/Atlas.java", "List<String> out = regions.get(region).", "", false, {"stream", "size", "get"}, {"keySet", "length"}},
      {"geo/Atlas.java", "    regions.", "", true, {"computeIfAbsent", "keySet", "values"}, {"stream", "size0"}},
      // A type name gets its static members; an instance its instance ones.
      {"geo/Atlas.java", "Integer boxed = Integer.", "", false, {"valueOf", "parseInt", "MAX_VALUE", "class"}, {"doubleValue", "intValue"}},
      {"geo/Atlas.java", "Units.toCentimetres(boxed.", "", false, {"doubleValue", "intValue", "compareTo"}, {"parseInt", "MAX_VALUE"}},
      // The project's other classes, with their access: hidden() is package-private elsewhere.
      {"geo/Atlas.java", "double cm = Units.", "", false, {"toCentimetres", "INCH"}, {"scale", "hidden"}},
      // Casts and arrays (protected Object members stay out of reach).
      {"geo/Atlas.java", "((String) thing).", "", false, {"length", "isEmpty", "substring"}, {"clone", "finalize", "add"}},
      {"geo/Atlas.java", "int first = tags.", "", false, {"length", "clone"}, {"isEmpty", "finalize"}},
      {"geo/Atlas.java", "grid[0].", "", false, {"length"}, {"isEmpty"}},
      {"geo/Atlas.java", "Class<?> kind = int.", "", false, {"class"}, {"length"}},
      {"geo/Atlas.java", "    tags[0].", "", false, {"isEmpty", "length"}, {"clone"}},
      // Nested and anonymous classes: this is the anonymous class.
      {"geo/Atlas.java", ".add(Place.", "", false, {"of"}, {"label", "lat"}},
      {"geo/Atlas.java", "        this.", "", false, {"runs", "run"}, {"regions", "grid"}},
      // A lambda's parameter gets its type from the call.
      {"geo/Atlas.java", "forEach(list -> list.", "", false, {"size", "add"}, {"keySet"}},
      // Imports and packages: the JDK's modules and the project's own sources.
      {"geo/Atlas.java", "import java.util.", "", false, {"ArrayList", "HashMap", "stream", "concurrent"}, {"geo", "lang"}},
      {"geo/Atlas.java", "import java.util.", "Con", false, {"ConcurrentModificationException"}, {"ArrayList"}},
      {"geo/Atlas.java", "import demo.", "", false, {"geo", "util"}, {"java"}},
      // A package line names the file's folder: after "package demo." only "geo".
      {"geo/Atlas.java", "package demo.", "", false, {"geo"}, {"util", "Atlas"}},
      // Names in scope at a line start, with the statement keywords.
      {"geo/Atlas.java", "    tags[0].isEmpty();\n", "", false,
       {"regions", "grid", "created", "tags", "thing", "boxed", "cm", "later", "Place", "Units", "String", "for", "return", "names"},
       {"runs", "out", "list", "CharacterData00"}},
      {"geo/Atlas.java", "double cm = Units.toCentimetres(", "bo", false, {"boxed", "boolean"}, {"count", "first"}},
      {"geo/Atlas.java", "    atlas.", "", false, {"add", "names", "regions"}, {"main", "created"}},
      // Code cut off mid-statement, with nothing after the cursor.
      {"geo/Atlas.java", "    double cm = Units.toCentimetres(boxed.", "", true, {"doubleValue"}, {"parseInt"}},
      {"geo/Atlas.java", "    List<String> out = regions.get(region).stream().map(", "Pl", true, {"Place"}, {"regions"}},
      // A file with syntax errors before the cursor.
      {"geo/Broken.java", "    text.", "", false, {"append", "setLength"}, {"add"}},
      {"geo/Broken.java", "    items.", "", false, {"add", "size"}, {"append"}},
  };
  Check(sa, cases);
}

// Java 17 forms attribute: switch expressions and their rules, records,
// sealed types, patterns, text blocks, and the places around them where the
// code before the cursor is cut off (a switch's selector, a try block, a
// catch, a member's header).
TEST_F(JavaAnalyserTest, Java17Cases) {
  if (!JavaAnalyserPresent()) GTEST_SKIP() << "no JDK or Java analyser here";
  ScopedEnv java("VELLPORT_SA_JAVA", "1");
  bool debug = false;
  ProcessExecutor sa("SA", "./twl-node", debug, {"./sa.js"});
  const std::vector<JavaCase> cases = {
      {"geo/Modern.java", "return label + sq.", "", false, {"side"}, {"radius", "trim"}},
      {"geo/Modern.java", "return label.", "", false, {"trim", "strip", "length"}, {"side"}},
      {"geo/Modern.java", "BANNER.", "", false, {"strip", "lines"}, {"side"}},
      {"geo/Modern.java", "String label = switch (", "", false, {"kind", "thing"}, {"sq"}},
      {"geo/Modern.java", "        yield ", "", false, {"d", "kind"}, {"sq"}},
      // A line start among the rules of a switch, and in a switch that is cut off.
      {"geo/Modern.java", "      case SQUARE -> \"square\";\n      ", "", false, {"case", "default", "kind"}, {"sq"}},
      {"geo/Modern.java", "    switch (", "", true, {"kind"}, {"names"}},
      {"geo/Modern.java", "    switch (kind) {\n      ", "", true, {"case", "default"}, {"names"}},
      // A case label of a switch on an enum holds one of its constants.
      {"geo/Modern.java", "    switch (kind) {\n      case ", "", false, {"SQUARE", "DISC"}, {"kind", "names", "case"}},
      {"geo/Modern.java", "String label = switch (kind) {\n      case ", "D", false, {"DISC"}, {"SQUARE", "d"}},
      // A try block, a catch and a member's header, cut off or not.
      {"geo/Modern.java", "    try {\n      names.", "", true, {"clear", "size"}, {"kind"}},
      {"geo/Modern.java", "    } catch (", "Unsupp", true, {"UnsupportedOperationException"}, {"names"}},
      {"geo/Modern.java", "  static String describe(Kind kind, ", "", false, {"Kind", "String"}, {"label"}},
      {"geo/Modern.java", "  int corners(", "", false, {"Kind", "String"}, {"label"}},
      // A declaration's header: the clauses that may come next.
      {"geo/Modern.java", "public class Modern ", "", false, {"extends", "implements", "permits"}, {"Modern", "class"}},
      {"geo/Modern.java", "record Square(double side) ", "im", false, {"implements"}, {"extends"}},
      {"geo/Modern.java", "sealed interface Figure ", "", false, {"extends", "permits"}, {"implements"}},
      {"geo/Modern.java", "sealed interface Figure permits ", "", false, {"Square", "Disc"}, {"label"}},
      {"geo/Modern.java", "  int corners(Kind kind) ", "th", false, {"throws"}, {"this"}},
      {"geo/Modern.java", "package demo.", "", false, {"geo"}, {"util"}},
      {"geo/Modern.java", "package demo.", "u", false, {"util"}, {"geo"}},
  };
  Check(sa, cases);
}

// One Java analyser keeps its compiler context between requests: a class read
// from the project's sources for one file (Shape, for Plan) is the
// superclass of the next file's class (Circle), which the compiler attributes
// after it. Both are the Java analyser's own answers.
TEST_F(JavaAnalyserTest, ReusedContextAttributesAClassReadBefore) {
  if (!JavaAnalyserPresent()) GTEST_SKIP() << "no JDK or Java analyser here";
  ScopedEnv java("VELLPORT_SA_JAVA", "1");
  bool debug = false;
  ProcessExecutor sa("SA", "./twl-node", debug, {"./sa.js"});
  Check(sa, {{"geo/Plan.java", "return shape.", "", false, {"area"}, {"radius"}},
             {"geo/Circle.java", "String text = this.", "", false, {"area", "name", "radius", "show"}, {"shape"}},
             {"geo/Plan.java", "return shape.", "", false, {"area"}, {"radius"}}});
}

// The Java analyser's own line protocol. Started without the compiler's
// internal classes exported, it falls back on the public compiler API and
// says so in its status answer; a cursor it cannot place, or a request read
// after its deadline, is a "fallback".
TEST_F(JavaAnalyserTest, LineProtocolAndFallbacks) {
  if (!JavaAnalyserPresent()) GTEST_SKIP() << "no JDK or Java analyser here";
  const std::string input =
      "not json\n[1,2]\n{\"no\":\"id\"}\nping\n{\"code\":\"status\",\"id\":7}\n"
      "{\"code\":\"class A {}\",\"file\":\"A.java\",\"id\":8,\"type\":\"changedEvent\"}\n"
      "{\"code\":\"class A { // s.\",\"current\":\"\",\"file\":\"A.java\",\"id\":9,\"laterCode\":\"\"}\n"
      "{\"code\":\"class A { void f(String s) { s.\",\"current\":\"le\",\"file\":\"A.java\",\"id\":10,\"laterCode\":\"\"}\n"
      "{\"code\":\"class A { void f(String s) { s.\",\"current\":\"\",\"deadline\":1,\"file\":\"A.java\",\"id\":11,"
      "\"laterCode\":\"\"}\n"
      "\n{\"code\":\"status\",\"id\":12}\n";
  std::string out = RunWithInput({Analyzer::FindOnPath("java"), "-Xmx256m", "-cp",
                                  (fs::path(VP_WORKDIR) / "java-sa").string(), "sa.Main"},
                                 fs::path(VP_WORKDIR), input, 60000);
  std::stringstream lines(out);
  std::vector<json> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line == "pong" ? json("pong") : json::parse(line));
  ASSERT_EQ(got.size(), 7u) << out;
  EXPECT_EQ(got[0]["ready"], "public");
  EXPECT_EQ(got[1], "pong");
  EXPECT_EQ(got[2]["id"], 7);
  EXPECT_EQ(got[2]["status"], 2);
  EXPECT_EQ(got[2]["host"], "public");
  EXPECT_EQ(got[3]["id"], 8);
  EXPECT_EQ(got[3]["done"], true);
  EXPECT_EQ(got[4]["id"], 9);
  EXPECT_TRUE(got[4].contains("fallback")) << got[4].dump();
  EXPECT_EQ(got[5]["id"], 10);
  EXPECT_EQ(got[5]["result"], json::parse(R"([{"text":"length"}])"));
  // Read after its deadline (sa.js has answered from its scanner by then).
  EXPECT_EQ(got[6]["id"], 11);
  EXPECT_TRUE(got[6].contains("fallback")) << got[6].dump();
}

// sa.js answers with its scanner's words, never with an error or nothing,
// when the Java compiler throws and when there is no JDK; the answer says
// which one answered.
TEST_F(JavaAnalyserTest, ScannerWhenTheCompilerThrowsOrNoJdk) {
  struct Case {
    const char* name;
    bool needsJdk;
    const char* throwVar;
    const char* path;
  };
  const Case kCases[] = {
      {"compiler throws", true, "1", nullptr},
      {"no JDK", false, nullptr, "/nonexistent"},
  };
  const std::string text = Fixture("Shapes.java");
  const size_t cursor = text.find("    names.") + std::string("    names.").size();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needsJdk && !JavaAnalyserPresent()) continue;
    ScopedEnv java("VELLPORT_SA_JAVA", "1");
    ScopedEnv throwing("VELLPORT_SA_JAVA_THROW", c.throwVar);
    ScopedEnv path("PATH", c.path ? c.path : std::getenv("PATH"));
    ScopedEnv home("JAVA_HOME", c.path ? nullptr : std::getenv("JAVA_HOME"));
    bool debug = false;
    ProcessExecutor sa("SA", "./twl-node", debug, {"./sa.js"});
    json request = {{"code", text.substr(0, cursor)}, {"current", "ad"}, {"file", "Shapes.java"},
                    {"forceWait", true}, {"language", "java"}, {"laterCode", text.substr(cursor + 2)},
                    {"mavenUserSettings", ""}, {"project", VP_SOURCE_DIR}};
    json answer = sa.Execute(request, true, 60000);
    EXPECT_EQ(answer["from"], "scanner") << answer.dump();
    std::vector<std::string> words = Words(answer);
    EXPECT_TRUE(Has(words, "add") && Has(words, "addAll")) << answer.dump();
    EXPECT_FALSE(Has(words, "size")) << answer.dump();
    // A compiler failure comes with the exception, for the logs and benchmarks.
    if (c.throwVar) {
      EXPECT_NE(answer.value("error", std::string()).find("compilation made to throw"), std::string::npos)
          << answer.dump();
    } else {
      EXPECT_FALSE(answer.contains("error"));
    }
  }
}

// While the Java analyser is still starting (the JVM takes a second or so),
// sa.js answers from its scanner at once rather than after the time it gives
// the Java analyser (170 ms); once it is ready, its answers are the Java
// analyser's.
TEST_F(JavaAnalyserTest, ScannerAtOnceWhileTheJavaAnalyserStarts) {
  if (!JavaAnalyserPresent()) GTEST_SKIP() << "no JDK or Java analyser here";
  ScopedEnv java("VELLPORT_SA_JAVA", "1");
  bool debug = false;
  ProcessExecutor sa("SA", "./twl-node", debug, {"./sa.js"});
  json poll = {{"code", "status"}};
  ASSERT_EQ(sa.Execute(poll, false, 30000)["status"], 2);  // sa.js runs; the JVM has just been started
  const std::string text = Fixture("Shapes.java");
  const size_t cursor = text.find("    names.") + std::string("    names.").size();
  json request = {{"code", text.substr(0, cursor)}, {"current", "ad"}, {"file", "Shapes.java"},
                  {"forceWait", false}, {"language", "java"}, {"laterCode", text.substr(cursor + 2)},
                  {"mavenUserSettings", ""}, {"project", VP_SOURCE_DIR}};
  auto start = std::chrono::steady_clock::now();
  json answer = sa.Execute(request, true, 5000);
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(answer["from"], "scanner") << answer.dump();
  EXPECT_TRUE(Has(Words(answer), "add")) << answer.dump();
  EXPECT_LT(ms, 160) << "waited for a Java analyser that is not ready";
  // Once it is ready (a forced wait waits for it), it answers.
  request["forceWait"] = true;
  EXPECT_EQ(sa.Execute(request, true, 60000)["from"], "java");
  request["forceWait"] = false;
  EXPECT_EQ(sa.Execute(request, true, 5000)["from"], "java");
}

TEST_F(AnalysersTest, JavaScript) {
  Check("javascript", "none", "app.js",
        {{"reporter.", "rep", {"report"}, {"record"}},
         {"items.", "ma", {"map"}, {"max"}},
         {"    this.lines.", "pu", {"push"}, {}},
         {"  totalEvents += ", "wei", {"weight"}, {"while"}},
         {"function record(eventName, weight = 1) {\n  ", "co", {"counts", "const", "console", "continue"}, {"count"}}});
}

// jssa.js's language service, one request after another in one process as
// the server keeps it: a file sees only its own globals and the library's
// (not the start-up text's, another file's or the other language's), and
// after a "." only what the checker knows belongs to the receiver.
struct JsCase {
  const char* file;
  const char* code;  // the cursor ends it
  const char* current;
  const char* later;
  std::vector<std::string> want;
  std::vector<std::string> absent;
  bool empty;  // the answer holds no word
};

TEST_F(AnalysersTest, JavaScriptServiceKeepsFilesApart) {
  if (!fs::exists(fs::path(VP_WORKDIR) / "node_modules/typescript")) GTEST_SKIP() << "no TypeScript compiler here";
  const std::vector<JsCase> kCases = {
      // The start-up text declares a number "a" in TypeScript and JavaScript.
      {"one.js", "var a = [1];\na.", "", "", {"push", "map", "length"}, {"toFixed", "toPrecision"}, false},
      {"one.ts", "let b = 'x';\nb.", "", "", {"toUpperCase"}, {"toFixed", "push"}, false},
      {"two.js", "", "", "", {"Array", "console", "setTimeout"}, {"a", "b"}, false},
      {"three.js", "var onlyInThree = 1;\n", "", "", {"onlyInThree"}, {}, false},
      {"four.ts", "", "only", "", {}, {"onlyInThree"}, true},
      {"four.js", "", "only", "", {}, {"onlyInThree"}, true},
      {"five.js", "var b = 1;\nb.", "", "", {"toFixed"}, {"toUpperCase"}, false},
      // Receivers the checker knows nothing of: no names of the rest of the file.
      {"six.js", "function f(x) {\n  x.", "", "\n}\nvar total = 1;\nother.thing = total;", {}, {}, true},
      {"six.js", "module.exports.", "", "\nfoo.bar = zzz;", {}, {}, true},
      {"six.js", "require('./lib').", "re", "\nfoo.remove = 1;", {}, {}, true},
      // Nor of the file's own objects and functions, of a plain Object and of
      // a prototype, which get new members by assignment.
      {"six.js", "var o = {alpha: 1, beta: 2};\no.", "", "\nfoo.gamma = 1;", {}, {}, true},
      {"six.js", "function F() { this.a = 1; }\nF.prototype.", "", "", {}, {}, true},
      {"six.js", "String.prototype.", "", "", {}, {}, true},
      {"six.js", "var bag = new Object();\nbag.", "", "", {}, {}, true},
      {"six.js", "class Q extends require('./emitter') { go() {} }\nnew Q().", "", "", {}, {}, true},
      // Declared receivers and the file's classes keep their members.
      {"seven.js", "console.", "lo", "", {"log"}, {"logger"}, false},
      {"seven.js", "class P { constructor() { this.size = 1; } grow() { this.", "", " } }", {"size", "grow"}, {"P"}, false},
      {"seven.js", "class R extends Array {}\nnew R().", "", "", {"push", "map"}, {"R"}, false},
      // A constructor function's instances, in its prototype's methods and
      // outside, but not in its own body (a member is being set there), not
      // the function itself, and not when its prototype or members come from
      // elsewhere.
      {"seven.js", "function F(a) {\n  this.a = a;\n}\nF.prototype.size = function () {\n  return this.", "", ";\n};",
       {"a", "size"}, {"F"}, false},
      {"seven.js", "function F(a) {\n  this.a = a;\n}\nF.prototype.run = function () {};\nnew F(1).", "", "",
       {"a", "run"}, {"F"}, false},
      {"seven.js", "function F(a) {\n  this.a = a;\n  this.", "", "\n}\nF.prototype.run = function () {};", {}, {},
       true},
      {"seven.js", "function F(a) {\n  this.a = a;\n}\nF.create = function () {};\nF.", "", "", {}, {}, true},
      {"seven.js", "function F() { this.a = 1; }\nutil.inherits(F, Base);\nF.prototype.go = function () {\n  this.", "",
       "\n};", {}, {}, true},
      {"seven.js", "function F() { Base.call(this); }\nF.prototype.go = function () {\n  this.", "", "\n};", {}, {}, true},
      {"seven.js", "function F() { var self = this; on(function () { self.b = 1; }); }\nnew F().", "", "", {}, {}, true},
      {"seven.js", "if (process.", "pl", "", {"platform"}, {"process"}, false},
      {"seven.js", "process.", "", "", {"chdir", "exitCode", "stdout", "nextTick"}, {"push"}, false},
      {"seven.js", "const b = Buffer.", "", "", {"from", "alloc", "isBuffer"}, {"push"}, false},
      // Node's path, fs, assert, util and os modules, however they are loaded;
      // another package's module stays unknown.
      {"eight.js", "const path = require('path');\npath.", "", "", {"join", "resolve", "dirname", "sep"}, {"push"},
       false},
      {"eight.js", "import fs from 'fs';\nfs.", "", "", {"readFileSync", "existsSync", "promises"}, {"path"}, false},
      {"eight.js", "const assert = require('node:assert');\nassert.", "st", "", {"strictEqual"}, {"assert"}, false},
      {"eight.js", "import * as util from 'util';\nutil.", "", "", {"format", "inspect", "promisify"}, {}, false},
      {"eight.js", "var os = require('os');\nos.", "", "", {"tmpdir", "EOL", "platform"}, {}, false},
      {"eight.js", "const fs = require('graceful-fs');\nfs.", "", "", {}, {}, true},
      {"eight.js", "const EventEmitter = require('events');\nclass Q extends EventEmitter {\n  go() { this.", "", " }\n}",
       {"go", "emit", "on", "removeListener"}, {"Q"}, false},
      {"eight.js", "const { spawn } = require('node:child_process');\nconst cp = require('child_process');\ncp.", "", "",
       {"spawn", "execSync", "fork"}, {"cp"}, false},
      {"eight.js", "import { createHash } from 'crypto';\nimport * as http from 'http';\nhttp.", "", "",
       {"createServer", "request", "STATUS_CODES"}, {"createHash"}, false},
      // The host's globals and the test runners' APIs, where the file does not
      // declare the name itself.
      {"nine.js", "if (typeof define === 'function' && define.", "", "", {"amd"}, {"factory"}, false},
      {"nine.js", "var test = require('tape');\ntest('sums', function (t) {\n  t.", "", "\n});",
       {"equal", "deepEqual", "end", "plan"}, {"sums"}, false},
      {"nine.js", "import test from 'ava';\ntest('sums', t => {\n  t.", "", "\n});", {"is", "truthy", "deepEqual"},
       {"sums"}, false},
      {"nine.js", "QUnit.test('sums', function (assert) {\n  assert.", "", "\n});", {"ok", "equal", "expect"},
       {"sums"}, false},
      {"nine.js", "it('adds', () => {\n  expect(sum(1, 2)).", "", "\n});", {"toBe", "toEqual", "not", "to"},
       {"sum", "adds"}, false},
      {"nine.js", "expect(sum(1, 2)).to.be.", "", "", {"equal", "above"}, {"sum"}, false},
      {"nine.js", "const expect = require('./my-expect');\nexpect(1).", "", "", {}, {}, true},
      // A parameter being named, where the checker offers nothing, may take
      // the file's other names; a variable being declared gets none.
      {"ten.js", "function f(err, ", "re", ") {\n  done(results);\n}", {"results"}, {"re", "return"}, false},
      {"ten.js", "let ", "use", "\nuserAgent = 1;", {}, {}, true},
      {"ten.js", "/* a\n comment */ function g(", "cb", ") { cbs.push(1); }", {"cbs"}, {"cb", "comment"}, false},
      // An import being typed declares the name being typed: it is no
      // candidate unless it stands elsewhere too.
      {"ten.js", "import ", "nor", "\n\nnormalizeErrors(1);", {"normalizeErrors"}, {"nor"}, false},
      {"ten.js", "import ", "nor", "\n\nnor(1);", {"nor"}, {}, false},
      // TypeScript answers a class body, an import list and a binding pattern
      // as member completions; they keep its keywords and the file's names.
      {"eleven.js", "class A {\n  ", "c", "\n}\n", {"constructor"}, {}, false},
      {"eleven.js", "class A {\n  ", "", "\n}\nnew A().render();", {"render", "static"}, {}, false},
      {"eleven.js", "const { ", "jo", "\njoin(1);", {"join"}, {}, false},
      // A class body whose next member the request cuts short still begins
      // a member there.
      {"eleven.js", "class A extends B {\n  ", "co", "\n    super();\n    this.x = 1;\n  }\n  m() {}\n}", {"constructor"},
       {}, false},
      {"eleven.js", "function g() {\n  ", "co", "\n}", {}, {"constructor"}, false},
      // Where it offers nothing, a name the rest of the file uses may be typed
      // in an import or export list (the cursor's line is cut, so its brace is
      // not closed), a parameter list begun on an earlier line and a later
      // declarator of a list; not the first name a declaration gives.
      {"eleven.js", "import {", "deg", "\nvar x = degrees(1);", {"degrees"}, {"deg"}, false},
      {"eleven.js", "import {\n  a,\n  ", "", "\n} from './x';\nFULFILLED(a);", {"FULFILLED"}, {"return", "from"},
       false},
      {"eleven.js", "function f(\n  ", "", "\n) { return text + node; }", {"text", "node"}, {"return"}, false},
      // Right after the "(" on its line the list may as well close at once.
      {"eleven.js", "function f(", "", "\n  return text;\n}", {}, {}, true},
      {"eleven.js", "var a = 1,\n  ", "be", "\nfoo(bee, a);", {"bee"}, {"be"}, false},
      {"eleven.js", "var ", "be", "\nfoo(bee);", {}, {}, true},
      // Right after a doc comment whose last tag is "@var" or "@typedef".
      {"eleven.js", "function A() {\n  var total = 1;\n  /**\n   * @var boolean\n   */\n  ", "",
       "\n  this.x = total;\n}", {"total"}, {}, false},
      {"eleven.js", "/**\n * @typedef {Object} Node\n */\n", "", "\nvar x;", {"Array", "console"}, {}, false},
      // A file in the Flow (or TypeScript) dialect: a type being named in an
      // annotation, and the "from" after an import clause.
      {"fourteen.js", "// @flow\nfunction f(x: ", "nu", "\n  return x;\n}", {"number", "null"}, {"nu"}, false},
      {"fourteen.js", "type Key = string;\nvar k: ", "Ke", "\n", {"Key"}, {"Ke"}, false},
      {"fourteen.js", "import {atan, cos} ", "f", "\n\nvar x = atan(1);", {"from"}, {"false", "function"}, false},
      // A private name reaches the engine as "#" and the name after it.
      {"fifteen.js", "class Foo {\n  #client = 1;\n  m() {\n    return this.#", "c", "\n  }\n}", {"client"}, {"m", "c"},
       false},
      {"fifteen.js", "class Cl {\n  static #", "pri", "\n  test() { return Cl.#privateStaticMethod(); }\n}",
       {"privateStaticMethod"}, {"pri", "static"}, false},
      // The test runners' globals at a line start; jest's own object is of no known type.
      {"twelve.test.js", "describe('a', () => {\n  ", "ex", "\n});", {"expect"}, {}, false},
      {"twelve.test.js", "jest.", "", "", {}, {}, true},
  };
  bool debug = false;
  ProcessExecutor jssa("SA", "./twl-node", debug, {"./jssa.js"});
  for (const JsCase& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.code + "|" + c.current);
    const std::string file = c.file;
    json request = {{"code", c.code}, {"current", c.current}, {"file", file},
                    {"language", file.substr(file.size() - 3) == ".ts" ? "typescript" : "javascript"},
                    {"laterCode", c.later}};
    const json answer = jssa.Execute(request, true, 30000);
    const std::vector<std::string> words = ExpectWords(answer, c.want, c.absent);
    if (c.empty) {
      EXPECT_TRUE(words.empty()) << answer.dump();
    }
  }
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
