// Time of "init" for a large model container, beside the time of reading the
// same file into memory in one piece (the reference), measured in the same run.
//
//   bench_load [--vocab 45000] [--d_model 256] [--runs 3]
//
// Writes a layout 1001 container around a Transformer-XL graph with random
// weights (about 100 MB with the defaults) into a temporary folder, then per
// run: reads the file (reference), quick_load, and loadModel (quick_load plus
// the graph import and session). Prints the best wall-clock time of each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/PredictionContext.h"
#include "server/quickLoad.h"
#include "text/pch.h"
#include "tools/container/TxlContainer.h"

namespace {

double secondsOf(const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  graphbuilder::TxlParams params;
  params.n_layer = 2;
  params.d_model = 256;
  params.vocab = 45000;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--vocab") params.vocab = value;
    else if (flag == "--d_model") params.d_model = value;
    else if (flag == "--runs") runs = std::max(1, value);
  }

  std::ostringstream quiet;
  SetLogStream(quiet);
  std::string folderPattern = (std::filesystem::temp_directory_path() / "vp-load-bench-XXXXXX").string();
  if (!mkdtemp(folderPattern.data())) return 1;
  const std::filesystem::path folder(folderPattern);

  containerwriter::ModelFolder model;
  model.parts = containerwriter::txlContainerParts(params);
  const std::string path = containerwriter::writeModelFolder(folder.string(), model);
  const auto bytes = std::filesystem::file_size(path);
  model.parts = {};

  double readBest = 1e9, quickBest = 1e9, initBest = 1e9;
  for (int run = 0; run < runs; ++run) {
    readBest = std::min(readBest, secondsOf([&] {
      std::ifstream in(path, std::ios::binary);
      std::unique_ptr<char[]> all(new char[bytes]);
      in.read(all.get(), static_cast<std::streamsize>(bytes));
    }));
    quickBest = std::min(quickBest, secondsOf([&] {
      std::string vocab, settings;
      unsigned size = 0;
      ModelConfig config;
      std::unique_ptr<char[]> graph(quick_load(path, vocab, size, settings, config));
    }));
    ContextMap contexts;
    const nlohmann::json request = {{"data", path}, {"ext", "java"}, {"model", "java"}, {"lang", "java"}};
    initBest = std::min(initBest, secondsOf([&] {
      if (loadModel(request, contexts) != 0) std::abort();
    }));
  }
  std::filesystem::remove_all(folder);
  SetLogStream(std::cerr);

  std::cout << "container: " << bytes / 1e6 << " MB (vocab " << params.vocab << ", d_model " << params.d_model
            << "), best of " << runs << "\n"
            << "reference, read whole file: " << readBest * 1000 << " ms\n"
            << "quick_load:                 " << quickBest * 1000 << " ms (" << quickBest / readBest
            << " x reference)\n"
            << "init (loadModel):           " << initBest * 1000 << " ms (" << initBest / readBest
            << " x reference)\n";
  return 0;
}
