#pragma once
// Container parts for a Transformer-XL test model with random weights: the
// graph from the graph builder, a vocabulary of the graph's width and the
// matching settings text. Tests and the demo tools write them with
// ContainerWriter.
#include <string>
#include <vector>

#include "tools/container/ContainerWriter.h"
#include "tools/graphbuilder/TxlGraph.h"

namespace containerwriter {

// The settings text of params: n_layer d_model d_embed n_head d_head d_inner
// tgt_len mem_len, with d_embed = d_model and tgt_len = mem_len.
std::string txlSettingsText(const graphbuilder::TxlParams& params);

// "<UNK>" followed by "t1" .. "t<vocab - 1>", params.vocab tokens in all.
std::vector<std::string> txlTokens(const graphbuilder::TxlParams& params);

// Parts with the graph of params, `tokens` as the vocabulary text (joined by
// blanks; txlTokens(params) when empty) and the settings of params. The
// output name is params.output_name unless it is the default, which is left
// for the reader to supply. Throws std::invalid_argument when the token count
// differs from params.vocab, or as the graph builder does.
// Settings of a tiny model that loads and runs in milliseconds: one layer,
// d_model 8, two heads of 4, d_inner 16.
graphbuilder::TxlParams tinyTxlParams(int memLen, int vocab);

// A subword codec model text over the word-start mark and the raw words
// "a" and "b", without merges, for the raw vocabulary kTinyCodecRawVocab.
extern const char kTinyCodecModel[];
extern const char kTinyCodecRawVocab[];

ContainerParts txlContainerParts(const graphbuilder::TxlParams& params,
                                 std::vector<std::string> tokens = {});

}  // namespace containerwriter
