#pragma once
// A scripted language-model graph: the distribution after each fed id is a
// fixed row of a table, chosen by that id. It has the operation names and
// tensors of a plain Transformer-XL export ("Placeholder" ids, "Placeholder_k"
// memories, the output name and "transformer/StopGradient..." memories,
// passed through unchanged), so a real session runs it, and a search over it
// goes down a path the table dictates.
#include <string>
#include <vector>

namespace graphbuilder {

struct ScriptedLmSpec {
  int n_layer = 1;
  int d_model = 2;
  int mem_len = 128;
  // One row per input id; every row has the same length (the output size).
  std::vector<std::vector<float>> table;
  // When not empty, the graph takes a second input of 20 ids after the ids
  // (so "Placeholder_1", the memories following as "Placeholder_2" ..), and
  // every distribution gets the row of the second input's last id added:
  // one row per id, each as long as the rows of `table`.
  std::vector<std::vector<float>> secondInputTable;
  std::string outputName = "transformer/outputs";
  // Extra work per run: this many chained MatMuls of a burnSize square
  // matrix, whose result adds zero to the output. For time-limit tests.
  int burnMatmuls = 0;
  int burnSize = 256;
};

// The serialised GraphDef. Throws std::invalid_argument for an empty or
// ragged table or non-positive sizes.
std::string scriptedLmGraph(const ScriptedLmSpec& spec);

}  // namespace graphbuilder
