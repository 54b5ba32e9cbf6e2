// Processor time of one completion request (`predict`) on a Transformer-XL
// graph of the default settings with a 20000-piece vocabulary, analysis off,
// for 1 KB, 10 KB and 100 KB of Java before the cursor. The outside
// tokenizer is our `tk` from the work folder (its own processor time is its
// process's, not the server's, as in production).
//
// Prints median and worst processor milliseconds per request, and how the
// time splits between tokenizer call, subword encoding, model feeding, the
// steps and the rest (the search's own work), with the ids the steps fed
// (one per step). The parts are measured again on the same text after the
// request: the feed after other ids, so that it is what feeding the window
// costs at a new place in a file (a request while typing finds many of its
// rows in the runtime's row caches and feeds faster; the rest then comes out
// low, at least 0), and the steps as the request's step ids fed one at a
// time after the window. The reference measured in the same run is the time
// of one full memory chunk of the session.
//
//   build/bench/bench_predict [requests per size, default 20] [--model FILE] [--size KB]
//
// With --size only that size of code is measured (for a profiler).
// With --model the request runs on that model container (for instance the
// demo model, build/demo-model/current/model/model.bin) loaded as "init"
// loads it, instead of the random-weight graph.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <cstdio>
#include <iostream>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/Tokenizer.h"
#include "engine/PredictionContext.h"
#include "engine/predict.h"
#include "lang/langUtils.h"
#include "model/Config.h"
#include "model/Session.h"
#include "server/PredictionContext.h"
#include "server/requestLoop.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "text/pch.h"
#include "tools/graphbuilder/TxlGraph.h"

#ifndef VP_WORKDIR
#define VP_WORKDIR "build/workdir"
#endif

namespace {

double cpuMs(std::clock_t from) { return (std::clock() - from) * 1000.0 / CLOCKS_PER_SEC; }

const char kJava[] =
    "package demo.shop;\n"
    "import java.util.ArrayList;\n"
    "import java.util.List;\n"
    "public class Basket {\n"
    "  private final List<Item> items = new ArrayList<>();\n"
    "  private int total = 0;\n"
    "  public void add(Item item, int count) {\n"
    "    for (int i = 0; i < count; i++) {\n"
    "      items.add(item);\n"
    "      total += item.getPrice();\n"
    "    }\n"
    "    System.out.println(\"added \" + item.getName() + \" x\" + count);\n"
    "  }\n"
    "  public int getTotal() { return total; }\n"
    "}\n";

std::string JavaOfSize(size_t bytes) {
  std::string code;
  while (code.size() < bytes) code += kJava;
  code.resize(bytes);
  return code;
}

struct Model {
  std::shared_ptr<PredictionContext> ctx;
};

// The container at `path`, loaded as the "init" request loads a context.
Model LoadModel(const std::string& path) {
  ContextMap contexts;
  const nlohmann::json init = {{"data", path}, {"ext", "java"}, {"model", "java"}, {"lang", "java"}};
  if (loadModel(init, contexts) != 0) throw std::runtime_error("cannot open the model container " + path);
  Model m;
  m.ctx = contexts.at("java");
  return m;
}

Model MakeModel() {
  // Raw vocabulary: printable ASCII, the tags, the marks.
  std::vector<std::string> raw;
  for (int c = 33; c < 127; ++c) raw.push_back(std::string(1, static_cast<char>(c)));
  const std::vector<std::string> tags = {"<str>", "<int>", "<float>", "<char>", "<bool>", "<null>"};
  for (const auto& t : tags) raw.push_back(t);
  raw.push_back("<e>");
  raw.push_back("<ENTER>");
  raw.push_back("<EOF>");
  std::string rawText;
  for (size_t i = 0; i < raw.size(); ++i) rawText += (i ? " " : "") + raw[i];
  std::string model = std::to_string(raw.size() + 1) + " " + std::to_string(raw.size()) + "\n9601 1\n";
  for (size_t i = 0; i < raw.size(); ++i) model += std::to_string(1000 + i) + " " + std::to_string(2 + i) + "\n";
  for (size_t i = 0; i < raw.size(); ++i) {
    model += "1 " + std::to_string(2 + i) + " " + std::to_string(2 + raw.size() + i) + "\n";
  }
  model += "-1 -1 -1 -1\n";

  graphbuilder::TxlParams params;  // the defaults: 2 layers, d_model 256, 8x32, 1024, mem 128, V 20000
  std::vector<std::string> tokens = {"<UNK>", "<e>", "<ENTER>", "<EOF>"};
  for (const auto& r : raw) {
    if (r == "<e>" || r == "<ENTER>" || r == "<EOF>") continue;
    tokens.push_back(r);
    tokens.push_back(r + "<e>");
  }
  for (int i = 0; static_cast<int>(tokens.size()) < params.vocab; ++i) tokens.push_back("piece" + std::to_string(i));
  std::string vocabText;
  for (size_t i = 0; i < tokens.size(); ++i) vocabText += (i ? "\n" : "") + tokens[i];

  Model m;
  m.ctx = std::make_shared<PredictionContext>();
  m.ctx->lang = "java";
  m.ctx->model = "java";
  m.ctx->bpe = std::make_shared<BpeTokenizer>(model, rawText);
  m.ctx->vocab = std::make_shared<Vocab>(vocabText.c_str(), "\n");
  m.ctx->baseVocab = std::make_shared<Vocab>("", "\n");
  const std::string graph = graphbuilder::buildTxlGraph(params, graphbuilder::makeTxlWeights(params)).SerializeAsString();
  char* bytes = new char[graph.size()];
  std::copy(graph.begin(), graph.end(), bytes);
  m.ctx->session = std::make_shared<Session>(bytes, new Config("2 256 256 8 32 1024 128 128", " "),
                                             static_cast<long>(graph.size()), "transformer/outputs");
  MEM_LEN = params.mem_len;
  return m;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::string modelPath;
  std::vector<size_t> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc) {
      modelPath = argv[++i];
    } else if (arg == "--size" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      sizes = {static_cast<size_t>(std::atoi(argv[++i])) * 1000};
    } else if (std::atoi(arg.c_str()) > 0) {
      runs = std::atoi(arg.c_str());
    } else {
      std::fprintf(stderr, "usage: bench_predict [requests per size] [--model FILE] [--size KB]\n");
      return 2;
    }
  }
  std::ostringstream quiet;
  SetLogStream(quiet);
  bool debugExe = false;
  auto tokenizer = std::make_shared<Tokenizer>(std::string(VP_WORKDIR) + "/tk", debugExe);
  setRequestTokenizer(tokenizer);
  Model m;
  try {
    m = modelPath.empty() ? MakeModel() : LoadModel(modelPath);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_predict: %s\n", e.what());
    return 1;
  }
  PredictionContext& ctx = *m.ctx;
  std::printf("model: %s\n", modelPath.empty() ? "random weights, default settings, V 20000" : modelPath.c_str());

  // Reference: one full memory chunk of the session.
  std::vector<int> chunk(128, 5);
  ctx.session->reset();
  ctx.session->predict(std::vector<int>(128, 7), {});
  std::clock_t t = std::clock();
  ctx.session->predict(chunk, {});
  const double chunkMs = cpuMs(t);
  std::printf("reference: one %d-id chunk of the session: %.1f ms; budget per completion: 200 ms\n", 128, chunkMs);
  std::printf("%-8s %10s %10s | %10s %10s %10s %10s %10s | %12s\n", "code", "median ms", "worst ms", "tokenize",
              "encode", "feed", "steps", "rest", "step ids");

  auto rules = LangUtil::GetInstance("java_bpe", ctx.vocab);
  for (size_t size : sizes) {
    std::vector<double> totals, tok, enc, feed, stepTimes, stepIds;
    for (int r = 0; r < runs; ++r) {
      // A different cursor each time: the text grows as if typed.
      std::string code = JavaOfSize(size - static_cast<size_t>(runs - r));
      nlohmann::json request = {{"rt", ""}, {"nosa", "true"}};
      std::string forPredict = code;
      std::clock_t start = std::clock();
      predict(ctx, forPredict, request);
      totals.push_back(cpuMs(start));
      // Ids fed since the request's reset: the window, then one per step.
      const size_t fedByRequest = ctx.session->history.size();

      // The parts, measured the same way on the same text.
      std::string part = code, current;
      rules->SplitLastToken(part, current);
      std::vector<std::string> before, after;
      std::clock_t a = std::clock();
      tokenizer->Tokenize(before, after, part, "", "java");
      tok.push_back(cpuMs(a));
      rules->RemoveEmptyLines(before);
      a = std::clock();
      std::vector<std::string> pieces = ctx.bpe->EncodePkgTail(before, ctx.vocab, 256, nullptr);
      enc.push_back(cpuMs(a));
      if (pieces.size() > 256) pieces.erase(pieces.begin(), pieces.end() - 256);
      std::vector<int> ids;
      rules->TokensToIndices(ids, pieces);
      // The window fed as the request feeds it, after two chunks of other
      // ids, so that none of its rows is still in the runtime's row caches
      // from the request itself: the cost at a new place in a file.
      ctx.session->reset();
      for (int c = 0; c < 2; ++c) ctx.session->predict(std::vector<int>(128, 11 + c), {});
      a = std::clock();
      ctx.session->reset();
      const size_t rem = ids.size() % 128;
      if (rem) ctx.session->predict(std::vector<int>(ids.begin(), ids.begin() + rem), {});
      for (size_t s = rem; s < ids.size(); s += 128) {
        ctx.session->predict(std::vector<int>(ids.begin() + s, ids.begin() + s + 128), {});
      }
      feed.push_back(cpuMs(a));
      stepIds.push_back(static_cast<double>(fedByRequest > ids.size() ? fedByRequest - ids.size() : 0));
      a = std::clock();
      for (int s = 0; s < static_cast<int>(stepIds.back()); ++s) ctx.session->predict({7 + s}, {});
      stepTimes.push_back(cpuMs(a));
    }
    const double med = Median(totals);
    const double worst = *std::max_element(totals.begin(), totals.end());
    const double rest = std::max(0.0, med - Median(tok) - Median(enc) - Median(feed) - Median(stepTimes));
    std::printf("%-8s %10.1f %10.1f | %10.1f %10.1f %10.1f %10.1f %10.1f | %5.0f (%.0f-%.0f)\n",
                (std::to_string(size / 1000) + " KB").c_str(), med, worst, Median(tok), Median(enc), Median(feed),
                Median(stepTimes), rest, Median(stepIds), *std::min_element(stepIds.begin(), stepIds.end()),
                *std::max_element(stepIds.begin(), stepIds.end()));
  }
  std::printf("goal: feed <= 12 ms median; median < 20 ms and worst < 200 ms at 100 KB; the search stops at its own\n"
              "limit (200 ms). With random weights the number of steps is noise: step ids (median, range) tell a\n"
              "long request from a slow one.\n");
  // The tokenizer's child is closed while the log stream still exists.
  tokenizer.reset();
  setRequestTokenizer(nullptr);
  SetLogStream(std::cerr);
  return 0;
}
