// bench_int8_quality: a model container's next-piece distributions on
// held-out source files with its layer products on floats and on 8-bit
// weights, in the same run.
//
//   bench_int8_quality --model CONTAINER --tk PATH --files LIST [--max-files N] [--max-ids N]
//
// LIST names one held-out file per line (relative to LIST's folder, as the
// demo model's heldout.txt does). Each file's tokens (tk, empty lines
// dropped), encoded with the container's codec and vocabulary as the demo
// model's training data is, are fed one id at a time from a reset to two
// sessions of the container, one made with VELLPORT_TF_INT8=0 and one with
// VELLPORT_TF_INT8=1, the first N ids of each file (default 600) of the
// first N files (default all); after each id both give the distribution of
// the next one. Reports over all those positions: the share where both rank
// the same id first (top-1 agreement), the largest difference of any one
// probability (max abs difference) and the mean of the largest per
// position, the mean total variation distance, and each session's
// next-piece top-1 (the real next id ranked first) with the difference in
// points. The two sessions take turns on every position.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/Session.h"
#include "server/PredictionContext.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "tools/ToolSupport.h"
#include "tools/demo_model/DemoModel.h"
#include "tools/demo_model/TkClient.h"

namespace {

namespace fs = std::filesystem;

int usage(const std::string& why) {
  std::cerr << "bench_int8_quality: " << why << "\n"
            << "usage: bench_int8_quality --model CONTAINER --tk PATH --files LIST [--max-files N] [--max-ids N]\n";
  return 2;
}

// The container loaded as the "init" request loads it, with VELLPORT_TF_INT8
// set to `value` while its session is made.
std::shared_ptr<PredictionContext> loadWith(const std::string& path, const char* value) {
  const char* old = std::getenv("VELLPORT_TF_INT8");
  const std::string kept = old ? old : "";
  setenv("VELLPORT_TF_INT8", value, 1);
  ContextMap contexts;
  const nlohmann::json init = {{"data", path}, {"ext", "java"}, {"model", "java"}, {"lang", "java"}};
  const int loaded = loadModel(init, contexts);
  if (old) setenv("VELLPORT_TF_INT8", kept.c_str(), 1);
  else unsetenv("VELLPORT_TF_INT8");
  if (loaded != 0) throw std::runtime_error("cannot open the model container " + path);
  return contexts.at("java");
}

size_t argmax(const std::vector<float>& p) {
  return static_cast<size_t>(std::max_element(p.begin(), p.end()) - p.begin());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  const std::string wrong = readOptions(argc, argv, {"model", "tk", "files"}, opts);
  if (!wrong.empty()) return usage(wrong);
  try {
    const size_t maxFiles = opts.count("max-files") ? std::stoul(opts["max-files"]) : SIZE_MAX;
    const size_t maxIds = opts.count("max-ids") ? std::stoul(opts["max-ids"]) : 600;
    const std::string model = fs::canonical(opts["model"]).string();
    const std::shared_ptr<PredictionContext> floats = loadWith(model, "0"), eight = loadWith(model, "1");
    if (!floats->bpe || !floats->vocab) throw std::runtime_error("the container has no subword codec");
    demomodel::TkClient tk(opts["tk"]);
    const fs::path listDir = fs::path(opts["files"]).parent_path();

    long positions = 0, agree = 0, floatTop1 = 0, eightTop1 = 0;
    double maxDiff = 0, sumMaxDiff = 0, sumTv = 0, floatSeconds = 0, eightSeconds = 0;
    size_t files = 0;
    for (const std::string& line : readLines(opts["files"])) {
      if (line.empty() || files >= maxFiles) continue;
      const fs::path path = fs::path(line).is_absolute() ? fs::path(line) : listDir / line;
      std::vector<std::string> tokens = tk.tokens(readWholeFile(path.string()), "java");
      demomodel::dropEmptyLines(tokens);
      std::vector<int> ids = demomodel::encodeIds(*floats->bpe, tokens, floats->vocab);
      if (ids.size() > maxIds) ids.resize(maxIds);
      if (ids.size() < 2) continue;
      ++files;
      floats->session->reset();
      eight->session->reset();
      for (size_t i = 0; i + 1 < ids.size(); ++i) {
        auto t = std::chrono::steady_clock::now();
        const std::vector<float> p = *floats->session->predict({ids[i]}, {});
        floatSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        t = std::chrono::steady_clock::now();
        const std::vector<float> q = *eight->session->predict({ids[i]}, {});
        eightSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (p.size() != q.size() || p.empty()) throw std::runtime_error("the two sessions give different sizes");
        double worst = 0, tv = 0;
        for (size_t j = 0; j < p.size(); ++j) {
          const double d = std::fabs(double(p[j]) - q[j]);
          worst = std::max(worst, d);
          tv += d;
        }
        const size_t a = argmax(p), b = argmax(q);
        ++positions;
        agree += a == b;
        floatTop1 += static_cast<int>(a) == ids[i + 1];
        eightTop1 += static_cast<int>(b) == ids[i + 1];
        maxDiff = std::max(maxDiff, worst);
        sumMaxDiff += worst;
        sumTv += tv / 2;
      }
    }
    if (positions == 0) throw std::runtime_error("no positions to compare");
    const double n = static_cast<double>(positions);
    std::printf("bench_int8_quality: %s, %zu held-out files, %ld positions (up to %zu ids a file, one id a call)\n",
                model.c_str(), files, positions, maxIds);
    std::printf("  top-1 agreement, 8-bit with float: %.2f%% of positions\n", 100.0 * agree / n);
    std::printf("  max abs difference of a probability: %.5f (mean of the per-position largest %.6f)\n", maxDiff,
                sumMaxDiff / n);
    std::printf("  mean total variation distance: %.5f\n", sumTv / n);
    std::printf("  next-piece top-1: float %.2f%%, 8-bit %.2f%% (%+.2f points)\n", 100.0 * floatTop1 / n,
                100.0 * eightTop1 / n, 100.0 * (eightTop1 - floatTop1) / n);
    std::printf("  ms per one-id call: float %.3f, 8-bit %.3f (in turns)\n", floatSeconds / n * 1e3,
                eightSeconds / n * 1e3);
  } catch (const std::exception& e) {
    std::cerr << "bench_int8_quality: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
