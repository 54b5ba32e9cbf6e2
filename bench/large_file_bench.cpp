// A large text before the cursor: how long its completion takes, how much
// memory the server needs for it, and how soon the next request is answered.
// Each size runs in a fresh server on the given model, so that each peak is
// its own; the reference in the same run is a file of ordinary size.
//
//   build/bench/bench_large_file --server build/workdir/vellport
//       --workdir build/workdir --model <container> [--sizes 10,50] [--log FILE]
//       [--after]
//
// (one command line; the model is build/demo-model/current/model/model.bin).
//
// Sizes are in MB (10^6 bytes) of generated Java. --after puts the large text
// after the cursor ("laterCode", as for a file just opened) instead of
// before it. Exit status 0 when every completion was answered.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/demo_model/ServerClient.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char kHead[] = "class Big {\n  void f() {\n";
const char kCursor[] = "    System.out.";

// About `bytes` bytes of statements, one a line, starting with `text`.
std::string linesOf(size_t bytes, std::string text) {
  const std::string unit = "    int counter = 0; counter += 1; System.out.println(counter);\n";
  text.reserve(bytes + 64);
  while (text.size() + unit.size() < bytes) text += unit;
  return text;
}

// About `bytes` bytes of Java whose cursor stands after "System.out.".
std::string javaOf(size_t bytes) { return linesOf(bytes, kHead) + kCursor; }

struct Result {
  bool answered = false;
  std::string completion;
  double answerMs = 0;
  double pingMs = 0;
  long baseKiB = 0;  // after "init"
  long peakKiB = 0;
};

Result runOnce(const std::string& server, const std::string& workdir, const std::string& model, size_t bytes,
               const std::string& log, bool after) {
  Result r;
  demomodel::ServerClient client(server, workdir, log);
  json init = {{"type", "init"}, {"data", model}, {"ext", "java"}, {"model", "java"}, {"lang", "java"}};
  if (client.ask(init)["err"] != 0) return r;
  r.baseKiB = client.peakMemoryKiB();
  json predict = {{"type", "predict"}, {"ext", "java"}, {"code", javaOf(bytes)}, {"offset", "0"}, {"md5", ""},
                  {"rt", ""},          {"fileid", "/tmp/Big.java"}};
  if (after) {
    // The cursor after the first lines' "System.out.", the rest of the text
    // after it.
    predict["code"] = std::string(kHead) + kCursor;
    predict["laterCode"] = linesOf(bytes, "\n") + "  }\n}\n";
  }
  Clock::time_point start = Clock::now();
  json answer;
  try {
    answer = client.ask(predict, 120000);
  } catch (const std::exception& e) {
    std::cerr << "no answer: " << e.what() << std::endl;
    return r;
  }
  r.answerMs = msSince(start);
  r.answered = answer.contains("data");
  if (r.answered) {
    for (const auto& w : answer["data"]) r.completion += w.get<std::string>();
  } else {
    r.completion = answer.dump().substr(0, 80);
  }
  start = Clock::now();
  client.ask({{"type", "ping"}});
  r.pingMs = msSince(start);
  r.peakKiB = client.peakMemoryKiB();
  client.stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, workdir, model, log = "/dev/null";
  std::vector<double> sizes = {10, 50};
  bool after = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--after") {
      after = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string flag = argv[i++];
    const std::string value = argv[i];
    if (flag == "--server") server = value;
    if (flag == "--workdir") workdir = value;
    if (flag == "--model") model = value;
    if (flag == "--log") log = value;
    if (flag == "--sizes") {
      sizes.clear();
      std::istringstream in(value);
      for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::atof(item.c_str()));
    }
  }
  if (server.empty() || workdir.empty() || model.empty()) {
    std::cerr << "usage: bench_large_file --server BIN --workdir DIR --model CONTAINER [--sizes 10,50] [--after]\n";
    return 2;
  }
  bool ok = true;
  std::cout << "size      answer ms  ping ms  peak MiB  above init MiB  x text  completion\n";
  std::vector<double> all = {0.05};  // the reference: an ordinary file
  all.insert(all.end(), sizes.begin(), sizes.end());
  for (double mb : all) {
    const size_t bytes = static_cast<size_t>(mb * 1e6);
    Result r = runOnce(server, workdir, model, bytes, log, after);
    ok = ok && r.answered;
    const double above = (r.peakKiB - r.baseKiB) / 1024.0;
    std::printf("%-8s  %9.0f  %7.1f  %8.0f  %14.0f  %6.1f  %s%s\n",
                (std::to_string(mb).substr(0, 5) + " MB").c_str(), r.answerMs, r.pingMs, r.peakKiB / 1024.0, above,
                above * 1048576.0 / static_cast<double>(bytes), r.completion.c_str(),
                mb == all.front() ? "  (reference)" : "");
  }
  return ok ? 0 : 1;
}
