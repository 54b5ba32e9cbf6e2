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
//
// With a script, the graph is a scripted one instead: the distribution after
// a fed piece is fixed by that piece, so a completion's answer is known.
// After a piece with a script step the step's piece gets probability 0.9;
// after any other piece "<ENTER>" does (the line ends). The rest of each row
// is spread evenly.
#include <string>
#include <vector>

namespace e2e {

// After piece `from` (a main-vocabulary token such as "=<e>" or "g"), the
// model gives piece `to` probability 0.9.
struct ScriptStep {
  std::string from, to;
};

struct CharModelOptions {
  bool merges = true;
  int memLen = 64;
  // A serialised GraphDef to carry instead of the Transformer-XL graph; the
  // settings stay those of the tiny model (one layer, d_model 8).
  std::string graph;
  // A script (see above) in place of the random weights; not with `graph`.
  std::vector<ScriptStep> script;
};

// Writes the folder dir (created with its parents) and returns the path of
// its container. Throws as the container writer does.
std::string writeCharModel(const std::string& dir, const CharModelOptions& options = {});

}  // namespace e2e
