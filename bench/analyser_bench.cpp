// Answer times of the analyser stand-ins on files of about 5000 lines,
// against the 200 ms limit of an analysis and the round trip of a status
// poll to the same program measured in the same run. Runs the programs from
// the work folder as the server does.
// Each file is first reported by a change event, as the editor does when it
// opens the file.
//   build/bench/bench_analysers [lines] [requests]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "bridge/Analyzer.h"
#include "bridge/ProcessExecutor.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Case {
  const char* name;
  const char* language;
  std::vector<std::string> argv;  // program, then arguments
  const char* fixture;
  const char* anchor;  // the cursor stands after its last occurrence
  const char* current;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double Ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  int requests = argc > 2 ? std::atoi(argv[2]) : 10;
  boost::filesystem::current_path(VP_WORKDIR);
  std::string python = Analyzer::FindOnPath("python3");
  const std::string fixtures = std::string(VP_SOURCE_DIR) + "/tests/outside/fixtures/";
  std::vector<Case> cases = {
      {"sa.js", "java", {"./twl-node", "./sa.js"}, "Shapes.java", "    shapes.", ""},
      {"sa.js", "java", {"./twl-node", "./sa.js"}, "Report.java", "return ledger.", ""},
      {"jssa.js", "javascript", {"./twl-node", "./jssa.js"}, "app.js", "items.", "ma"},
      {"jssa.js", "typescript", {"./twl-node", "./jssa.js"}, "service.ts", "greeting.", ""},
      {"jssa.js", "typescript", {"./twl-node", "./jssa.js"}, "service.ts", "const found = ", ""},
  };
  if (!python.empty()) {
    cases.push_back({"main.py", "python", {python, "./main.py"}, "inventory.py", "tags.", ""});
    cases.push_back({"main.py", "python", {python, "./main.py"}, "inventory.py", "ratio = ", ""});
  }
  std::printf("%-8s %-11s %6s %10s %10s %10s %12s %8s\n", "program", "language", "lines", "first ms", "median ms",
              "max ms", "status ms", "max/200");
  for (const Case& c : cases) {
    std::string text = Read(fixtures + c.fixture);
    size_t n = std::count(text.begin(), text.end(), '\n');
    std::string big;
    while (static_cast<size_t>(std::count(big.begin(), big.end(), '\n')) < lines) big += text;
    size_t cursor = big.rfind(c.anchor) + std::string(c.anchor).size();
    (void)n;
    bool debug = false;
    ProcessExecutor exe("SA", c.argv[0], debug, std::vector<std::string>(c.argv.begin() + 1, c.argv.end()));
    json poll = {{"code", "status"}};
    exe.Execute(poll, false, 30000);  // start and warm up
    auto t0 = Clock::now();
    exe.Execute(poll, false, 30000);
    double statusMs = Ms(t0);
    // The editor reports the file as it opens it.
    json opened = {{"code", big}, {"file", c.fixture}, {"forceWait", false}, {"project", "/bench"},
                   {"type", "changedEvent"}};
    exe.Execute(opened, false, 30000);
    std::vector<double> times;
    for (int r = 0; r < requests; ++r) {
      // Each request types one more blank before the cursor, as an editor would.
      std::string code = big.substr(0, cursor) + std::string(r % 2, ' ');
      json request = {{"code", code},      {"current", c.current},    {"file", c.fixture},
                      {"forceWait", false}, {"language", c.language}, {"laterCode", big.substr(cursor)},
                      {"mavenUserSettings", ""}, {"project", "/bench"}};
      t0 = Clock::now();
      json answer = exe.Execute(request, false, 30000);
      times.push_back(Ms(t0));
      if (answer.contains("err")) std::fprintf(stderr, "%s: %s\n", c.name, answer["err"].dump().c_str());
    }
    double first = times[0];
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-8s %-11s %6zu %10.1f %10.1f %10.1f %12.2f %8.2f\n", c.name, c.language,
                static_cast<size_t>(std::count(big.begin(), big.end(), '\n')), first, sorted[sorted.size() / 2],
                sorted.back(), statusMs, sorted.back() / 200.0);
  }
  std::printf("(status ms: round trip of a status poll, the protocol's own cost; max/200: slowest analysis "
              "against the 200 ms limit)\n");
  return 0;
}
