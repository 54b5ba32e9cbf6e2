#pragma once
// A subword model folder for end-to-end completions: a Transformer-XL graph
// with random weights from the graph builder, and a character-level codec
// written with the container writer.
//
// The codec's raw words are the printable ASCII characters and the tags the
// outside tokenizer and the language rules use; the main vocabulary holds
// every raw word alone and joined with "<e>", so any ASCII source text
// encodes. With merges, the word-start mark merges with every raw word;
// without them the mark stays a piece of its own, so the two kinds split
// words differently.
#include <string>

namespace e2e {

struct CharModelOptions {
  bool merges = true;
  int memLen = 64;
  // A serialised GraphDef to carry instead of the Transformer-XL graph; the
  // settings stay those of the tiny model (one layer, d_model 8).
  std::string graph;
};

// Writes the folder dir (created with its parents) and returns the path of
// its container. Throws as the container writer does.
std::string writeCharModel(const std::string& dir, const CharModelOptions& options = {});

}  // namespace e2e
