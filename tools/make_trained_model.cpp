// make_trained_model: writes the model folder of a trained Transformer-XL
// (tools/train): the graph built from its weights file with the piece blocks
// and the output of the last fed position, the codec and the vocabularies it
// was trained with, as a layout 1001 container with "pkg" and "bpe_freq.txt".
//
//   make_trained_model --dir DIR --out OUT [--weights FILE] [--name model.bin]
//
// DIR holds vocab.txt (the model vocabulary, separated by blanks), pkg,
// bpe_freq.txt, codec.model and codec.raw-vocab, and the weights file
// weights.bin unless --weights names another (TxlWeightsFile.h). Prints the
// container path. Exits 2 on a usage error, 1 when a step fails.
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/ToolSupport.h"
#include "tools/container/ContainerWriter.h"
#include "tools/demo_model/DemoModel.h"
#include "tools/graphbuilder/TxlWeightsFile.h"

namespace {

std::vector<std::string> splitBlanks(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

int usage(const std::string& why) {
  std::cerr << "make_trained_model: " << why << "\n"
            << "usage: make_trained_model --dir DIR --out OUT [--weights FILE] [--name model.bin]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  const std::string wrong = readOptions(argc, argv, {"dir", "out"}, opts);
  if (!wrong.empty()) return usage(wrong);
  const std::string dir = opts["dir"];
  try {
    graphbuilder::TxlWeightsFile file =
        graphbuilder::readTxlWeights(readWholeFile(opts.count("weights") ? opts["weights"] : dir + "/weights.bin"));
    graphbuilder::TxlParams& p = file.params;

    const std::string vocabText = readWholeFile(dir + "/vocab.txt");
    std::string pkgText = readWholeFile(dir + "/pkg");
    demomodel::Vocabularies vocabs;
    vocabs.main = splitBlanks(vocabText);
    if (static_cast<int>(vocabs.main.size()) != p.vocab) {
      throw std::runtime_error("the weights are for " + std::to_string(p.vocab) + " ids, the vocabulary has " +
                               std::to_string(vocabs.main.size()));
    }
    while (!pkgText.empty() && pkgText.back() == '\n') pkgText.pop_back();
    vocabs.pkg = splitBlanks(pkgText);
    demomodel::pieceBlockIds(vocabs, p.piece_plain_ids, p.piece_joined_ids);

    containerwriter::ModelFolder folder;
    folder.layout = containerwriter::Layout::k1001;
    if (opts.count("name")) folder.containerName = opts["name"];
    folder.parts.vocabText = vocabText;
    folder.parts.graph = graphbuilder::buildTxlGraph(p, file.weights).SerializeAsString();
    // n_layer d_model d_embed n_head d_head d_inner tgt_len mem_len
    folder.parts.settingsText = std::to_string(p.n_layer) + " " + std::to_string(p.d_model) + " " +
                                std::to_string(p.d_model) + " " + std::to_string(p.n_head) + " " +
                                std::to_string(p.d_head) + " " + std::to_string(p.d_inner) + " " +
                                std::to_string(file.tgt_len) + " " + std::to_string(p.mem_len);
    folder.parts.outputName = p.output_name;
    folder.parts.subword = true;
    folder.parts.subwordModel = readWholeFile(dir + "/codec.model");
    folder.parts.rawVocab = readWholeFile(dir + "/codec.raw-vocab");
    folder.pkg = readWholeFile(dir + "/pkg");
    folder.bpeFreq = readWholeFile(dir + "/bpe_freq.txt");
    std::cout << containerwriter::writeModelFolder(opts["out"], folder) << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "make_trained_model: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
