/*
 * Derives the texts of a test container from one set of graph parameters, so that vocabulary,
 * graph and settings agree with each other. txlContainerParts is the main path: it checks or
 * generates the tokens, joins them, serialises a freshly built graph and adds the settings text.
 */
#include "tools/container/TxlContainer.h"

#include <sstream>
#include <stdexcept>

namespace containerwriter {

// Characters with their ids (the mark, then the raw words "a" and "b" by
// their codes 1000 + position), then the merges (none), then the special ids
// in the order unk, pad, bos, eos.
const char kTinyCodecModel[] = "3 0\n9601 4\n1000 5\n1001 6\n1 0 2 3\n";
const char kTinyCodecRawVocab[] = "a b";

// The two heads of 4 together make up d_model 8.
graphbuilder::TxlParams tinyTxlParams(int memLen, int vocab) {
  graphbuilder::TxlParams p;
  p.n_layer = 1;
  p.d_model = 8;
  p.n_head = 2;
  p.d_head = 4;
  p.d_inner = 16;
  p.mem_len = memLen;
  p.vocab = vocab;
  return p;
}

// With tinyTxlParams(4, 10) this gives "1 8 8 2 4 16 4 4"; the vocabulary size is not part of the
// text.
std::string txlSettingsText(const graphbuilder::TxlParams& p) {
  std::ostringstream text;
  text << p.n_layer << ' ' << p.d_model << ' ' << p.d_model << ' ' << p.n_head << ' ' << p.d_head << ' '
       << p.d_inner << ' ' << p.mem_len << ' ' << p.mem_len;
  return text.str();
}

std::vector<std::string> txlTokens(const graphbuilder::TxlParams& params) {
  // "<UNK>" takes id 0, so the loop starts at 1: a vocab of 3 gives "<UNK>", "t1", "t2".
  std::vector<std::string> tokens{"<UNK>"};
  for (int i = 1; i < params.vocab; ++i) tokens.push_back("t" + std::to_string(i));
  return tokens;
}

ContainerParts txlContainerParts(const graphbuilder::TxlParams& params, std::vector<std::string> tokens) {
  if (tokens.empty()) tokens = txlTokens(params);
  // Also catches a vocab below 1: txlTokens still returns one token then, and a negative value
  // becomes a huge size_t.
  if (tokens.size() != static_cast<size_t>(params.vocab)) {
    throw std::invalid_argument("a vocabulary of " + std::to_string(tokens.size()) + " tokens for a graph of " +
                                std::to_string(params.vocab));
  }
  ContainerParts parts;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) parts.vocabText += ' ';
    parts.vocabText += tokens[i];
  }
  parts.graph = graphbuilder::buildTxlGraph(params, graphbuilder::makeTxlWeights(params)).SerializeAsString();
  parts.settingsText = txlSettingsText(params);
  if (params.output_name != graphbuilder::TxlParams().output_name) parts.outputName = params.output_name;
  parts.fileNameInput = params.variant == graphbuilder::TxlVariant::kSecondInput;
  return parts;
}

}  // namespace containerwriter
