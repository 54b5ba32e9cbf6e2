// bench_java_analyser: the Java analyser stand-in on the demo model's held-out
// JDK files, the old scanner of sa.js against the Java analyser behind it, in
// one run, both started as the server starts them ("./twl-node ./sa.js" from
// the work folder, over the line protocol). With --lang javascript, the
// JavaScript analyser ("./twl-node ./jssa.js") on the ".js", ".mjs" and
// ".cjs" files of the held-out folder instead, beside the script of the work
// folder named by --compare-script (for example an older jssa.js) when given.
//
//   bench_java_analyser --heldout DIR [--lang java|javascript] [--compare-script NAME]
//       [--files N] [--per-kind K] [--verbose 1]
//
// Cursors: right after a member-access ".", in the middle of an identifier (at
// least four bytes long; the first half is the typed "current") and at the
// first word of a line, K of each kind per file, up to N files (name order).
// The real next word is the identifier (or keyword) that stands there.
// --verbose 1 lists the Java analyser's misses, its answers over 100 ms and
// the answers the scanner gave in its place.
//
// Honest files: the held-out tree is copied to a scratch folder, and while a
// cursor is measured its file there holds only what the request holds: the
// text before the cursor and the text from the end of the cursor's line (the
// request's "laterCode"), so that an analyser reading the project's sources
// cannot find the answer on disk. The editor reports each file as it opens it
// (a change event with that same text) before its first cursor.
//
// Reports per program and cursor kind: how often the answer holds a word, how
// often the real word is allowed (of all cursors, and of those answered), the
// allowed set's median and p99 size (of the answers that hold a word), the answer time median / p99 / max
// (the first request of each file, and all after it), how many answers came
// from the scanner instead of the Java analyser, the first answer after start,
// and the resident memory of the analyser's processes at the end. Java
// requests set "forceWait" so that their real answer times are measured.
// Then every exception of the compiler over the run, each with its cause (the
// top of its stack): those of the analyses (their answers carry them) and
// those of the files compiled ahead for change events (from the Java
// analyser's log, which the run captures).
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchCursors.h"
#include "bridge/ProcessExecutor.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = boost::filesystem;

using benchcursors::identByte;
using benchcursors::identStart;
using benchcursors::Kind;
using benchcursors::kAfterDot;
using benchcursors::kInsideIdent;
using benchcursors::kKindNames;
using benchcursors::kKinds;
using benchcursors::kLineStart;
using benchcursors::percentile;

struct Cursor {
  Kind kind;
  size_t tokenStart;  // where the real word begins
  size_t at;          // the cursor
  std::string real;
};

// Marks the bytes of `t` that are code (not comments, not literals).
std::vector<bool> codeBytes(const std::string& t) {
  std::vector<bool> code(t.size(), true);
  size_t i = 0;
  auto mark = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < t.size(); ++k) code[k] = false;
  };
  while (i < t.size()) {
    if (t.compare(i, 2, "//") == 0) {
      size_t e = t.find('\n', i);
      if (e == std::string::npos) e = t.size();
      mark(i, e);
      i = e;
    } else if (t.compare(i, 2, "/*") == 0) {
      size_t e = t.find("*/", i + 2);
      e = e == std::string::npos ? t.size() : e + 2;
      mark(i, e);
      i = e;
    } else if (t[i] == '`') {
      // A JavaScript template literal, which may span lines.
      size_t k = i + 1;
      while (k < t.size() && t[k] != '`') k += t[k] == '\\' ? 2 : 1;
      mark(i, k + 1);
      i = k + 1;
    } else if (t.compare(i, 3, "\"\"\"") == 0) {
      size_t e = t.find("\"\"\"", i + 3);
      e = e == std::string::npos ? t.size() : e + 3;
      mark(i, e);
      i = e;
    } else if (t[i] == '"' || t[i] == '\'') {
      size_t k = i + 1;
      while (k < t.size() && t[k] != t[i] && t[k] != '\n') k += t[k] == '\\' ? 2 : 1;
      mark(i, k + 1);
      i = k + 1;
    } else {
      ++i;
    }
  }
  return code;
}

std::vector<Cursor> candidates(const std::string& t) {
  std::vector<bool> code = codeBytes(t);
  std::vector<Cursor> out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!code[i] || !identStart(t[i]) || (i > 0 && identByte(t[i - 1]))) continue;
    size_t end = i;
    while (end < t.size() && identByte(t[end])) ++end;
    const std::string word = t.substr(i, end - i);
    if (i >= 2 && t[i - 1] == '.' && (identByte(t[i - 2]) || t[i - 2] == ')' || t[i - 2] == ']')) {
      out.push_back({kAfterDot, i, i, word});
    }
    if (end - i >= 4) out.push_back({kInsideIdent, i, i + (end - i) / 2, word});
    size_t ls = i;
    while (ls > 0 && (t[ls - 1] == ' ' || t[ls - 1] == '\t')) --ls;
    if (ls > 0 && t[ls - 1] == '\n') out.push_back({kLineStart, i, i, word});
    i = end - 1;
  }
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p.string(), std::ios::binary | std::ios::trunc) << text;
}

double ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Resident memory in KiB of the children of `pid` ([0]) and of all their
// descendants ([1]).
std::pair<long, long> treeRssKiB(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> kids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st((e.path() / "stat").string());
    std::string line;
    std::getline(st, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    kids[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::pair<long, long> total{0, 0};
  std::vector<std::pair<pid_t, int>> todo;
  for (pid_t k : kids[pid]) todo.push_back({k, 0});
  while (!todo.empty()) {
    auto [p, depth] = todo.back();
    todo.pop_back();
    std::ifstream in("/proc/" + std::to_string(p) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) (depth == 0 ? total.first : total.second) += std::atol(line.c_str() + 6);
    }
    for (pid_t k : kids[p]) todo.push_back({k, depth + 1});
  }
  return total;
}

struct Sample {
  Kind kind;
  bool allowed;
  size_t size;
  double ms;
  bool firstOfFile;
  bool fromScanner;
};

// Captures what the process and its children write to standard error, from
// construction to Release (which gives the text and writes it on).
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    if (saved_ >= 0 && file_) ::dup2(::fileno(file_), 2);
  }
  std::string Release() {
    std::fflush(stderr);
    std::string text;
    if (saved_ >= 0 && file_) {
      ::dup2(saved_, 2);
      ::close(saved_);
      std::rewind(file_);
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
      std::fclose(file_);
      std::fwrite(text.data(), 1, text.size(), stderr);
    }
    saved_ = -1;
    return text;
  }
  ~StderrCapture() {
    if (saved_ >= 0) Release();
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// The Java analyser's logged exceptions ("java-sa: cannot ..." with the stack
// lines after it), each as its first line and its first stack line.
std::vector<std::string> loggedExceptions(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.rfind("java-sa: cannot answer", 0) == 0 || line.rfind("java-sa: cannot compile", 0) == 0) {
      out.push_back(line);
      open = true;
    } else if (open && line.rfind("    at ", 0) == 0) {
      out.back() += " |" + line.substr(3);
      open = false;
    }
  }
  return out;
}

struct Program {
  std::string name;
  std::string script;  // run by ./twl-node
  bool java;
  std::vector<Sample> samples;
  std::vector<std::string> exceptions;  // the compiler's, with their causes
  double firstMs = 0;
  long rssKiB = 0;      // sa.js
  long javaRssKiB = 0;  // the Java analyser behind it
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[std::string(argv[i]).substr(2)] = argv[i + 1];
  const std::string lang = opts.count("lang") ? opts["lang"] : "java";
  if (!opts.count("heldout") || (lang != "java" && lang != "javascript")) {
    std::fprintf(stderr, "usage: bench_java_analyser --heldout DIR [--lang java|javascript] [--compare-script NAME] "
                         "[--files N] [--per-kind K]\n");
    return 2;
  }
  const std::vector<std::string> extensions =
      lang == "java" ? std::vector<std::string>{".java"} : std::vector<std::string>{".js", ".mjs", ".cjs"};
  const size_t maxFiles = opts.count("files") ? std::stoul(opts["files"]) : 1000;
  const int perKind = opts.count("per-kind") ? std::stoi(opts["per-kind"]) : 4;
  const bool verbose = opts.count("verbose") && opts["verbose"] == "1";
  const fs::path heldout = fs::canonical(opts["heldout"]);
  const fs::path scratch = fs::temp_directory_path() / fs::unique_path("vp-java-bench-%%%%%%%%");
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator it(heldout), end; it != end; ++it) {
    const fs::path rel = fs::relative(it->path(), heldout);
    if (fs::is_directory(it->path())) {
      fs::create_directories(scratch / rel);
    } else if (std::find(extensions.begin(), extensions.end(), it->path().extension().string()) != extensions.end()) {
      fs::copy_file(it->path(), scratch / rel);
      files.push_back((scratch / rel).string());
    }
  }
  std::sort(files.begin(), files.end());
  if (files.size() > maxFiles) files.resize(maxFiles);

  boost::filesystem::current_path(VP_WORKDIR);
  std::vector<Program> programs;
  if (lang == "java") {
    programs = {{"scanner", "./sa.js", false, {}, {}}, {"java", "./sa.js", true, {}, {}}};
  } else {
    programs = {{"jssa.js", "./jssa.js", false, {}, {}}};
    if (opts.count("compare-script")) programs.push_back({opts["compare-script"], "./" + opts["compare-script"], false, {}, {}});
  }
  size_t cursors = 0;
  for (Program& prog : programs) {
    setenv("VELLPORT_SA_JAVA", prog.java ? "1" : "0", 1);
    StderrCapture capture;
    bool debug = false;
    auto exe = std::make_unique<ProcessExecutor>("SA", "./twl-node", debug, std::vector<std::string>{prog.script});
    std::mt19937 rng(17);
    bool first = true;
    cursors = 0;
    for (const std::string& file : files) {
      const std::string text = readFile(file);
      bool firstOfFile = true;
      for (const Cursor& c : benchcursors::pick(candidates(text), perKind, rng, [](const Cursor&) { return true; })) {
        size_t lineEnd = text.find('\n', c.at);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        const std::string before = text.substr(0, c.tokenStart), after = text.substr(lineEnd);
        const std::string current = text.substr(c.tokenStart, c.at - c.tokenStart);
        writeFile(file, before + current + after);
        if (firstOfFile) {
          json opened = {{"code", before + current + after}, {"file", file}, {"forceWait", false},
                         {"project", scratch.string()}, {"type", "changedEvent"}};
          if (!first) exe->Execute(opened, false, 30000);
        }
        json request = {{"code", before},      {"current", current},   {"file", file},
                        {"forceWait", prog.java}, {"language", lang}, {"laterCode", after},
                        {"mavenUserSettings", ""}, {"project", scratch.string()}};
        auto t0 = Clock::now();
        json answer = exe->Execute(request, false, 120000);
        const double took = ms(t0);
        if (first) prog.firstMs = took;
        std::set<std::string> words;
        if (answer.contains("result")) {
          for (const json& r : answer["result"]) words.insert(r["text"].get<std::string>());
        } else {
          std::fprintf(stderr, "%s: %s\n", prog.name.c_str(), answer.dump().c_str());
        }
        const bool miss = !words.empty() && words.count(c.real) == 0;
        if (verbose && (prog.java || lang != "java") &&
            (miss || took > 100 || (prog.java && answer.value("from", "") != "java"))) {
          if (firstOfFile) std::fprintf(stderr, "(first of %s) ", file.c_str());
          const size_t ls = before.rfind('\n') + 1;
          std::fprintf(stderr, "%s %s %.0fms real=%s n=%zu from=%s | %s\n", words.count(c.real) ? "SLOW" : "MISS",
                       kKindNames[c.kind], took, c.real.c_str(), words.size(), answer.value("from", std::string()).c_str(),
                       (before.substr(ls) + current).c_str());
        }
        prog.samples.push_back({c.kind, words.count(c.real) > 0, words.size(), took, firstOfFile && !first,
                                answer.value("from", std::string()) != "java"});
        first = false;
        firstOfFile = false;
        ++cursors;
      }
      writeFile(file, text);
    }
    // The executor's child is the node program; the Java analyser is its child.
    json poll = {{"code", "status"}};
    exe->Execute(poll, false, 30000);
    const std::pair<long, long> rss = treeRssKiB(getpid());
    prog.rssKiB = rss.first;
    prog.javaRssKiB = rss.second;
    exe.reset();
    // The Java analyser logs each exception as it happens; it has ended with sa.js.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    prog.exceptions = loggedExceptions(capture.Release());
  }
  fs::remove_all(scratch);

  std::printf("bench_java_analyser: %zu held-out files, %zu cursors per program\n", files.size(), cursors);
  std::printf("%-8s %-18s %5s %8s %8s %9s %6s %6s %8s %8s %8s %8s %6s %6s\n", "program", "cursor", "n", "answered",
              "allowed", "allowed|a", "size50", "size99", "ms50", "ms99", "msmax", "ms99all", ">200ms", "scan");
  for (const Program& prog : programs) {
    for (int k = 0; k <= kKinds; ++k) {
      std::vector<double> times, later, sizes;
      int allowed = 0, n = 0, answered = 0, slow = 0, scanned = 0;
      for (const Sample& s : prog.samples) {
        if (k < kKinds && s.kind != k) continue;
        ++n;
        allowed += s.allowed;
        if (s.size > 0) {
          ++answered;
          sizes.push_back(static_cast<double>(s.size));
        }
        times.push_back(s.ms);
        if (!s.firstOfFile) later.push_back(s.ms);
        slow += s.ms > 200;
        scanned += prog.java && s.fromScanner;
      }
      std::printf("%-8s %-18s %5d %7.1f%% %7.1f%% %8.1f%% %6.0f %6.0f %8.1f %8.1f %8.1f %8.1f %6d %6d\n",
                  prog.name.c_str(), k < kKinds ? kKindNames[k] : "all", n, n ? 100.0 * answered / n : 0.0,
                  n ? 100.0 * allowed / n : 0.0, answered ? 100.0 * allowed / answered : 0.0, percentile(sizes, 0.5),
                  percentile(sizes, 0.99), percentile(times, 0.5), percentile(later, 0.99),
                  times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()), percentile(times, 0.99), slow,
                  scanned);
    }
    std::printf("%-8s first answer after start %.0f ms, resident memory at the end: %s %ld MiB, Java analyser "
                "%ld MiB\n", prog.name.c_str(), prog.firstMs, prog.script.c_str() + 2, prog.rssKiB / 1024,
                prog.javaRssKiB / 1024);
  }
  std::printf("(answered: the answer holds a word; allowed: the real word is in it, of all cursors; allowed|a: of "
              "the answered ones; size: of the answered ones; ms99: p99 without each file's first request; ms99all: "
              "p99 of all; scan: answers the scanner gave instead of the Java analyser)\n");
  for (const Program& prog : programs) {
    if (!prog.java) continue;
    std::printf("exceptions of the compiler over the %zu cursors and their files' change events: %zu\n", cursors,
                prog.exceptions.size());
    for (const std::string& e : prog.exceptions) std::printf("  %s\n", e.c_str());
  }
  return 0;
}
