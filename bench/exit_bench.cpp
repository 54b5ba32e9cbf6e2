// How long "exit" takes when a "stats" program is present. Each run starts
// the server binary in a fresh work folder, loads a small subword model,
// asks three completions and sends "exit"; it prints the wall time of the
// whole run and of the exit alone. The reference in the same run is the
// same sequence without a "stats" program.
//
//   build/bench/bench_exit [runs]
//
// Exit status 0 when every run answered and ended with status 0.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/md5.h"
#include "tests/e2e/CharModel.h"
#include "tests/e2e/ServerProcess.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char kCode[] = "package demo;\n\nclass Demo {\n  int count;\n  void run() {\n    count = ";

struct Kind {
  const char* name;
  const char* stats;  // the "stats" program's text; null for none, "" for the work folder's own
};

const Kind kKinds[] = {
    {"no stats program (reference)", nullptr},
    {"the work folder's stats", ""},
    {"stats that reads and never answers", "#!/bin/sh\nwhile IFS= read -r line; do :; done\n"},
};

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Timing {
  double totalMs = -1;
  double exitMs = -1;
};

// One run; false when any step failed.
bool runOnce(const Kind& kind, Timing* out) {
  e2e::ServerProcess server;
  for (const char* p : {"tk", "twl-node", "sa.js", "protocol.js", "jssa.js", "main.py"}) {
    if (!server.AddWorkdirProgram(p)) return false;
  }
  if (kind.stats != nullptr) {
    if (*kind.stats == '\0') {
      if (!server.AddWorkdirProgram("stats")) return false;
    } else {
      server.AddFile("stats", kind.stats, true);
    }
  }
  const std::string model = e2e::writeCharModel(server.Folder() + "/java");
  const Clock::time_point start = Clock::now();
  if (!server.Start()) return false;
  json init = {{"type", "init"}, {"id", "i"}, {"data", model}, {"ext", "java"}, {"model", "java"}, {"lang", "java"}};
  if (server.Ask(init.dump()) != R"({"err":0,"id":"i"})") return false;
  for (int i = 0; i < 3; ++i) {
    json predict = {{"type", "predict"}, {"id", std::to_string(i)}, {"ext", "java"}, {"code", kCode},
                    {"offset", "0"}, {"md5", MD5(kCode).hexdigest()}, {"fileid", "Demo.java"}, {"rt", ""}};
    const std::string line = server.Ask(predict.dump());
    if (line.empty() || json::parse(line)["err"] != 0) return false;
  }
  const Clock::time_point exitStart = Clock::now();
  if (!server.Send("exit")) return false;
  if (server.WaitExit(60000) != 0) return false;
  out->exitMs = msSince(exitStart);
  out->totalMs = msSince(start);
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  double referenceExit = 0;
  bool ok = true;
  std::cout << "init + 3 predicts + exit, median of " << runs << " runs (wall ms)\n";
  for (const Kind& kind : kKinds) {
    std::vector<double> totals, exits;
    for (int r = 0; r < runs; ++r) {
      Timing t;
      if (!runOnce(kind, &t)) {
        std::cout << kind.name << ": run " << r << " failed\n";
        ok = false;
        break;
      }
      totals.push_back(t.totalMs);
      exits.push_back(t.exitMs);
    }
    if (totals.empty()) continue;
    const double exitMs = median(exits);
    if (kind.stats == nullptr) referenceExit = exitMs;
    std::cout << kind.name << ": total " << median(totals) << " ms (max " << *std::max_element(totals.begin(), totals.end())
              << "), exit " << exitMs << " ms (max " << *std::max_element(exits.begin(), exits.end()) << ")";
    if (referenceExit > 0) std::cout << ", exit " << exitMs / referenceExit << "x the reference";
    std::cout << "\n";
  }
  return ok ? 0 : 1;
}
