// bench_start: the start of a session as an editor sees it. A fresh server
// is started, loads the model with "init", and is asked for completions at
// the cursor marks of a Java file in turn (the demo file: the first cursor is
// "counts." on a Map): five right after one another from the moment "init"
// has answered, or five 300 ms apart. Several sessions of each pacing.
//
//   bench_start --server PATH --workdir DIR --model CONTAINER --file JAVA
//       [--sessions N] [--log FILE]
//
// For "init" and each of the first five completions: the wall time the
// editor waits for the answer (median and max over the sessions), the
// server's processor time for it (its "response time: " log line; median),
// and whether the analyser's words were used: the analyser answered within
// the completion's wait (no "static analyzer error: " in the completion's
// log), and by whom ("java": the Java analyser on the JDK's compiler;
// "scanner": sa.js's own scanner, while the Java analyser starts; "none": no
// analyser answer, the completion fell back on the tokens before the cursor;
// "untraced": an analyser answered in time without saying which).
// sa.js says who answered when VELLPORT_SA_TRACE=1, which the bench sets.
// The reference, measured in the same sessions: the same five cursors asked
// again 3 s later, once the session is warm. The first session prints the
// ranked words of each of its completions.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchCursors.h"
#include "tools/ToolSupport.h"
#include "tools/demo_model/Completion.h"
#include "tools/demo_model/ServerClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchcursors::percentile;

const char* const kMark = "\xE2\x80\xB8";  // ‸
constexpr int kCompletions = 5;

int usage(const std::string& why) {
  std::cerr << "bench_start: " << why << "\n"
            << "usage: bench_start --server PATH --workdir DIR --model CONTAINER --file JAVA [--sessions N] "
               "[--log FILE]\n";
  return 2;
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The server's log, read as it grows: each request's part ends with its
// "response time: " line, which the server writes right after the answer.
class LogReader {
 public:
  explicit LogReader(std::string path) : path_(std::move(path)) {}

  // The log written since the last call, through the next "response time: "
  // line (waited for, up to 2 s), and that line's processor milliseconds
  // (-1 when it did not come).
  std::pair<std::string, long> nextRequest() {
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      const std::string all = readWholeFile(path_);
      const size_t at = all.find("response time: ", seen_);
      if (at != std::string::npos) {
        const size_t eol = all.find('\n', at);
        if (eol != std::string::npos) {
          std::string part = all.substr(seen_, eol - seen_);
          seen_ = eol + 1;
          return {part, std::atol(all.c_str() + at + 15)};
        }
      }
      if (Clock::now() > deadline) {
        std::string part = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return {part, -1};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::string path_;
  size_t seen_ = 0;
};

// Who gave the analyser's words of a completion, from its part of the log
// ("untraced": an analyser answered in time but did not say who, as an
// sa.js without the trace does).
std::string analyserWords(const std::string& part) {
  if (count(part, "static analyzer error: ") > 0 || count(part, "static analyzer request cost: ") == 0) return "none";
  const size_t at = part.find("sa.js: answer ");
  if (at == std::string::npos) return "untraced";
  const size_t from = part.find(" from ", at);
  const size_t eol = part.find('\n', at);
  if (from == std::string::npos || from > eol) return "none";
  return part.substr(from + 6, eol - from - 6);
}

struct Sample {
  double wallMs = 0;
  long cpuMs = -1;
  std::string words;  // "java", "scanner" or "none"
};

// One row of figures over the sessions.
struct Row {
  std::vector<double> wall;
  std::vector<double> cpu;
  std::map<std::string, int> words;
  void add(const Sample& s) {
    wall.push_back(s.wallMs);
    if (s.cpuMs >= 0) cpu.push_back(static_cast<double>(s.cpuMs));
    if (!s.words.empty()) ++words[s.words];
  }
};

void printRow(const std::string& pacing, const std::string& what, const Row& r) {
  std::ostringstream used;
  for (const char* k : {"java", "scanner", "untraced", "none"}) {
    auto it = r.words.find(k);
    used << (used.tellp() > 0 ? "/" : "") << (it == r.words.end() ? 0 : it->second);
  }
  std::cout << std::left << std::setw(14) << pacing << std::setw(12) << what << std::right << std::fixed
            << std::setprecision(1) << std::setw(10) << percentile(r.wall, 0.5) << std::setw(10)
            << (r.wall.empty() ? 0.0 : *std::max_element(r.wall.begin(), r.wall.end())) << std::setw(10)
            << percentile(r.cpu, 0.5) << "   " << (r.words.empty() ? "-" : used.str()) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  const std::string wrong = readOptions(argc, argv, {"server", "workdir", "model", "file"}, opts);
  if (!wrong.empty()) return usage(wrong);
  try {
    const int sessions = opts.count("sessions") ? std::stoi(opts["sessions"]) : 5;
    const demomodel::MarkedSource src = demomodel::splitMarks(readWholeFile(opts["file"]), kMark);
    if (src.cursors.empty()) throw std::runtime_error("no cursor marks in " + opts["file"]);
    const std::string model = absolutePath(opts["model"]);
    const std::string log =
        opts.count("log") ? opts["log"] : "/tmp/bench_start." + std::to_string(::getpid()) + ".log";

    struct Pacing {
      const char* name;
      int gapMs;
    };
    const Pacing kPacings[] = {{"at once", 0}, {"300 ms apart", 300}};
    std::map<std::string, std::vector<Row>> rows;  // pacing -> init, the five, the warm reference
    bool printed = false;
    for (int s = 0; s < sessions; ++s) {
      for (const Pacing& pacing : kPacings) {
        std::vector<Row>& r = rows[pacing.name];
        r.resize(kCompletions + 2);
        std::ofstream(log, std::ios::trunc).close();
        demomodel::ServerClient server(opts["server"], opts["workdir"], log,
                                       std::vector<std::string>{"VELLPORT_SA_TRACE=1"});
        LogReader reader(log);
        auto t = Clock::now();
        const nlohmann::json init = server.ask(demomodel::initRequest(model, demomodel::demoLanguage("java")), 60000);
        if (init.value("err", nlohmann::json(0)) != 0) throw std::runtime_error("init failed: " + init.dump());
        Sample initSample;
        initSample.wallMs = msSince(t);
        r[0].add(initSample);
        auto ask = [&](int k, bool show) {
          const size_t cursor = src.cursors[static_cast<size_t>(k) % src.cursors.size()];
          const std::string before = src.text.substr(0, cursor), after = src.text.substr(cursor);
          const auto start = Clock::now();
          const nlohmann::json answer = server.ask(demomodel::predictRequest("java", before, after, opts["file"]));
          Sample sample;
          sample.wallMs = msSince(start);
          const auto [part, cpu] = reader.nextRequest();
          sample.cpuMs = cpu;
          sample.words = analyserWords(part);
          if (show) {
            const size_t lineStart = before.rfind('\n') + 1;
            std::cout << "  " << pacing.name << " #" << (k % kCompletions) + 1 << " " << std::left << std::setw(40)
                      << (before.substr(lineStart) + "|") << " " << sample.words << ", ranked:";
            for (const auto& [w, score] : demomodel::rankedWords(answer, 5)) std::cout << " " << w;
            std::cout << "\n";
          }
          return sample;
        };
        for (int k = 0; k < kCompletions; ++k) {
          if (k > 0 && pacing.gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pacing.gapMs));
          r[1 + k].add(ask(k, !printed));
        }
        // The reference: the same cursors once the session is warm.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        for (int k = 0; k < kCompletions; ++k) r[1 + kCompletions].add(ask(k, false));
        printed = printed || std::string(pacing.name) == kPacings[1].name;
        server.stop();
      }
    }
    if (!opts.count("log")) std::remove(log.c_str());

    std::cout << "bench_start: " << sessions << " sessions per pacing; completions at the cursors of "
              << opts["file"] << " in turn\n";
    std::cout << std::left << std::setw(14) << "pacing" << std::setw(12) << "request" << std::right << std::setw(10)
              << "wall p50" << std::setw(10) << "wall max" << std::setw(10) << "cpu p50"
              << "   analyser words java/scanner/untraced/none\n";
    for (const Pacing& pacing : kPacings) {
      const std::vector<Row>& r = rows[pacing.name];
      printRow(pacing.name, "init", r[0]);
      for (int k = 0; k < kCompletions; ++k) printRow(pacing.name, "predict " + std::to_string(k + 1), r[1 + k]);
      printRow(pacing.name, "warm (ref)", r[1 + kCompletions]);
    }
    std::cout << "(wall: ms the editor waits for the answer; cpu: the server's processor ms, its \"response time: \" "
                 "line; warm (ref): the same five cursors 3 s later)\n";
  } catch (const std::exception& e) {
    std::cerr << "bench_start: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
