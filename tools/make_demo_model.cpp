// make_demo_model: builds the demo model folder from source files: a
// subword codec trained on the corpus, the model vocabulary, the piece
// vocabulary "pkg" with "bpe_freq.txt", and a low-rank bigram model over the
// pieces written as a layout 1001 container with the codec.
//
//   make_demo_model --tk PATH --files LIST --out DIR [--lang java|javascript]
//       (--trainer PATH [--vocab-size N] [--threads N] | --codec-model FILE --codec-raw-vocab FILE)
//       [--work DIR] [--rank R] [--min-join N] [--mem-len M] [--name model.bin]
//       [--skip-rank R2] [--skip-weight W] [--eval-files LIST] [--train-out DIR]
//
// LIST holds one source path a line; tk lexes every file as the language's
// (default java; javascript files are lexed as "js"). --trainer is the subword training tool;
// its input and outputs go to --work (default: DIR). A ready codec can be
// given instead. --skip-rank > 0 adds the second expert over the piece
// before the last (default 64, weight 0.6; 0 leaves a plain bigram).
// --eval-files lists held-out sources: the next-piece quality on them is
// written to standard error. --train-out writes what the Transformer-XL
// trainer and exporter (tools/train) take to DIR: the model ids of the
// training and the held-out files (train.ids, heldout.ids: little-endian
// int32, each file's ids followed by -1), the model vocabulary (vocab.txt),
// "pkg", "bpe_freq.txt" and the codec (codec.model, codec.raw-vocab).
// Prints the container path. Exits 2 on a usage error, 1 when
// a step fails.
#include <boost/process.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "tools/container/ContainerWriter.h"
#include "tools/demo_model/Completion.h"
#include "tools/demo_model/DemoModel.h"
#include "tools/demo_model/TkClient.h"
#include "tools/ToolSupport.h"

namespace {

namespace bp = boost::process;

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

int usage(const std::string& why) {
  std::cerr << "make_demo_model: " << why << "\n"
            << "usage: make_demo_model --tk PATH --files LIST --out DIR [--lang java|javascript]\n"
               "  (--trainer PATH [--vocab-size N] [--threads N] | --codec-model FILE --codec-raw-vocab FILE)\n"
               "  [--work DIR] [--rank R] [--min-join N] [--mem-len M] [--name model.bin]\n"
               "  [--skip-rank R2] [--skip-weight W] [--eval-files LIST] [--train-out DIR]\n";
  return 2;
}

// Writes each sequence followed by -1, as little-endian int32 values.
void writeIdStreams(const std::string& path, const std::vector<std::vector<int>>& sequences) {
  std::ofstream out(path, std::ios::binary);
  const auto put = [&](int32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    out.write(reinterpret_cast<const char*>(b), 4);
  };
  for (const std::vector<int>& seq : sequences) {
    for (int id : seq) put(id);
    put(-1);
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  const std::string wrong = readOptions(argc, argv, {"tk", "files", "out"},
                                        {"lang", "trainer", "vocab-size", "threads", "codec-model", "codec-raw-vocab",
                                         "work", "rank", "min-join", "mem-len", "name", "skip-rank", "skip-weight",
                                         "eval-files", "train-out"},
                                        opts);
  if (!wrong.empty()) return usage(wrong);
  const bool ready = opts.count("codec-model") && opts.count("codec-raw-vocab");
  if (!ready && !opts.count("trainer")) return usage("give --trainer or --codec-model with --codec-raw-vocab");
  const auto intOpt = [&](const char* name, int dflt) {
    return opts.count(name) ? std::stoi(opts[name]) : dflt;
  };

  try {
    Stopwatch clock;
    const std::string ext = demomodel::demoLanguage(opts.count("lang") ? opts["lang"] : "java").ext;
    const std::string work = opts.count("work") ? opts["work"] : opts["out"];
    boost::filesystem::create_directories(work);

    // Tokens of every source file.
    std::vector<std::vector<std::string>> corpus, heldOut;
    size_t tokenCount = 0;
    {
      demomodel::TkClient tk(opts["tk"]);
      for (const std::string& path : readLines(opts["files"])) {
        std::vector<std::string> tokens = tk.tokens(readWholeFile(path), ext);
        demomodel::dropEmptyLines(tokens);
        tokenCount += tokens.size();
        corpus.push_back(std::move(tokens));
      }
      if (opts.count("eval-files")) {
        for (const std::string& path : readLines(opts["eval-files"])) {
          heldOut.push_back(tk.tokens(readWholeFile(path), ext));
          demomodel::dropEmptyLines(heldOut.back());
        }
      }
    }
    std::cerr << "make_demo_model: " << corpus.size() << " files, " << tokenCount << " tokens ("
              << clock.seconds() << " s)" << std::endl;

    // The codec.
    std::string modelText, rawVocabText;
    if (ready) {
      modelText = readWholeFile(opts["codec-model"]);
      rawVocabText = readWholeFile(opts["codec-raw-vocab"]);
    } else {
      const std::string input = work + "/codec-input.txt";
      {
        std::ofstream text(input, std::ios::binary);
        for (const auto& tokens : corpus) text << demomodel::codecText(tokens) << '\n';
        text << demomodel::coverageText() << '\n';
        if (!text) throw std::runtime_error("cannot write " + input);
      }
      const std::string model = work + "/codec.model", raw = work + "/codec.raw-vocab";
      const int status = bp::system(bp::exe = opts["trainer"],
                                    bp::args = {"--input", input, "--vocab-size", opts.count("vocab-size") ? opts["vocab-size"] : "4000",
                                                "--threads", opts.count("threads") ? opts["threads"] : "4", "--all-bytes",
                                                "--model", model, "--raw-vocab-out", raw},
                                    bp::std_out > bp::null);
      if (status != 0) throw std::runtime_error("the training tool failed with status " + std::to_string(status));
      modelText = readWholeFile(model);
      rawVocabText = readWholeFile(raw);
    }
    BpeTokenizer bpe(modelText, rawVocabText);
    std::cerr << "make_demo_model: codec ready (" << clock.seconds() << " s)" << std::endl;

    // Vocabularies and counts.
    const demomodel::Vocabularies vocabs = demomodel::buildVocabularies(bpe, corpus, intOpt("min-join", 3));
    const std::string vocabText = join(vocabs.main, " ");
    auto mainVocab = std::make_shared<Vocab>(vocabText.c_str(), " ");
    std::vector<std::vector<int>> sequences;
    sequences.reserve(corpus.size());
    for (const auto& tokens : corpus) sequences.push_back(demomodel::encodeIds(bpe, tokens, mainVocab));
    const demomodel::BigramCounts counts = demomodel::countBigrams(sequences, static_cast<int>(vocabs.main.size()));
    std::cerr << "make_demo_model: " << vocabs.main.size() << " model tokens, " << vocabs.pkg.size() << " pieces, "
              << counts.total << " piece occurrences, " << counts.pairs.size() << " distinct pairs (" << clock.seconds()
              << " s)" << std::endl;

    // The model.
    demomodel::FitParams fit;
    fit.rank = intOpt("rank", fit.rank);
    demomodel::LowRankModel model = demomodel::fitLowRank(counts, fit);
    std::vector<std::vector<int>> heldOutIds;
    for (const auto& tokens : heldOut) heldOutIds.push_back(demomodel::encodeIds(bpe, tokens, mainVocab));
    auto report = [&](const char* what) {
      if (heldOutIds.empty()) return;
      const demomodel::Evaluation e = demomodel::evaluate(model, heldOutIds, 40);
      std::cerr << "make_demo_model: held-out next piece, " << what << ": top-1 " << 100.0 * e.top1
                << "%, cross-entropy " << e.crossEntropy << " nats (" << e.positions << " positions)" << std::endl;
    };
    report("bigram");
    const int skipRank = intOpt("skip-rank", 64);
    if (skipRank > 0) {
      demomodel::FitParams skipFit = fit;
      skipFit.rank = skipRank;
      const double weight = opts.count("skip-weight") ? std::stod(opts["skip-weight"]) : 0.6;
      demomodel::addSkipExpert(model, demomodel::countBigrams(sequences, counts.V, 2), skipFit, weight);
      report("with the second expert");
    }
    demomodel::GraphParams graphParams;
    graphParams.memLen = intOpt("mem-len", graphParams.memLen);
    std::vector<int> plainIds, joinedIds;
    demomodel::pieceBlockIds(vocabs, plainIds, joinedIds);
    const vellport::tf::GraphDef graph = demomodel::buildBigramGraph(model, plainIds, joinedIds, graphParams);
    std::cerr << "make_demo_model: rank " << model.rank << " fit (" << clock.seconds() << " s)" << std::endl;

    // The folder.
    containerwriter::ModelFolder folder;
    folder.layout = containerwriter::Layout::k1001;
    if (opts.count("name")) folder.containerName = opts["name"];
    folder.parts.vocabText = vocabText;
    folder.parts.graph = graph.SerializeAsString();
    folder.parts.settingsText = demomodel::settingsText(graphParams);
    folder.parts.outputName = graphParams.outputName;
    folder.parts.subword = true;
    folder.parts.subwordModel = modelText;
    folder.parts.rawVocab = rawVocabText;
    folder.pkg = join(vocabs.pkg, " ") + "\n";
    std::string freq;
    for (size_t j = 0; j < vocabs.pkg.size(); ++j) freq += vocabs.pkg[j] + "\t" + std::to_string(vocabs.pkgFreq[j]) + "\n";
    folder.bpeFreq = freq;
    if (opts.count("train-out")) {
      const std::string dir = opts["train-out"];
      boost::filesystem::create_directories(dir);
      writeIdStreams(dir + "/train.ids", sequences);
      writeIdStreams(dir + "/heldout.ids", heldOutIds);
      const std::pair<const char*, const std::string*> texts[] = {
          {"vocab.txt", &vocabText},        {"pkg", &*folder.pkg},
          {"bpe_freq.txt", &*folder.bpeFreq}, {"codec.model", &modelText},
          {"codec.raw-vocab", &rawVocabText}};
      for (const auto& [name, text] : texts) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out << *text;
        if (!out) throw std::runtime_error("cannot write " + dir + "/" + name);
      }
    }
    std::cout << containerwriter::writeModelFolder(opts["out"], folder) << std::endl;
    std::cerr << "make_demo_model: done (" << clock.seconds() << " s)" << std::endl;
  } catch (const std::invalid_argument& e) {
    return usage(e.what());
  } catch (const std::exception& e) {
    std::cerr << "make_demo_model: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
