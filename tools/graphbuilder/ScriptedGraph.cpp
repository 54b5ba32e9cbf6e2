#include "tools/graphbuilder/ScriptedGraph.h"

#include <stdexcept>

#include "tools/graphbuilder/GraphBuilder.h"

namespace graphbuilder {

using vellport::tf::DT_FLOAT;
using vellport::tf::DT_INT32;

std::string scriptedLmGraph(const ScriptedLmSpec& spec) {
  if (spec.table.empty() || spec.table[0].empty()) throw std::invalid_argument("scripted graph needs a table");
  if (spec.n_layer <= 0 || spec.d_model <= 0 || spec.mem_len <= 0) {
    throw std::invalid_argument("scripted graph needs positive sizes");
  }
  const size_t width = spec.table[0].size();
  // Rows are checked against the first table's width, for the second table too, since their rows
  // are added together.
  auto flatten = [width](const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    flat.reserve(rows.size() * width);
    for (const auto& row : rows) {
      if (row.size() != width) throw std::invalid_argument("scripted graph table rows differ in length");
      flat.insert(flat.end(), row.begin(), row.end());
    }
    return flat;
  };
  const std::vector<float> flat = flatten(spec.table);

  GraphBuilder g;
  Ref ids = g.placeholder("Placeholder", DT_INT32, {1, -1});
  const bool second = !spec.secondInputTable.empty();
  // Creation order fixes the names: ids is "Placeholder", and the memories start at
  // "Placeholder_1", or at "Placeholder_2" when this input exists.
  Ref extra = second ? g.placeholder("Placeholder", DT_INT32, {1, 20}) : Ref();
  std::vector<Ref> mems;
  for (int k = 0; k < spec.n_layer; ++k) {
    mems.push_back(g.placeholder("Placeholder", DT_FLOAT, {spec.mem_len, 1, spec.d_model}));
  }
  Ref table = g.constFloat("table", {static_cast<int64_t>(spec.table.size()), static_cast<int64_t>(width)}, flat);
  Ref rows = g.gather(table, g.reshape(ids, std::vector<int32_t>{-1}), 0);
  if (second) {
    Ref byName = g.constFloat(
        "second_table",
        {static_cast<int64_t>(spec.secondInputTable.size()), static_cast<int64_t>(width)},
        flatten(spec.secondInputTable));
    // Only the last of the 20 ids, at position 19, selects a row.
    Ref last = g.reshape(g.slice(extra, {0, 19}, {1, 1}), std::vector<int32_t>{-1});
    rows = g.binary("AddV2", rows, g.gather(byName, last, 0));  // [L, width] + [1, width]
  }
  if (spec.burnMatmuls > 0) {
    const int n = spec.burnSize;
    // With every entry 1/n each product has entries of 1/n again, so the values neither grow nor
    // vanish. Their sum times 0 is added to the rows, which makes the output depend on the
    // products without changing it.
    Ref a = g.constFloat("burn", {n, n}, std::vector<float>(static_cast<size_t>(n) * n, 1.0f / n));
    Ref x = a;
    for (int i = 0; i < spec.burnMatmuls; ++i) x = g.matmul(x, a);
    Ref zero = g.binary("Mul", g.reduce("Sum", x, {0, 1}, false), g.scalar(0.0f));
    rows = g.binary("AddV2", rows, zero);
  }
  // [L, width] becomes [L, 1, width], with a batch of one in the middle.
  Ref shaped = g.reshape(rows, std::vector<int32_t>{-1, 1, static_cast<int32_t>(width)});
  g.nodeNamed("Identity", spec.outputName, {shaped}, {{"T", GraphBuilder::typeAttr(DT_FLOAT)}}, DT_FLOAT);
  for (int k = 0; k < spec.n_layer; ++k) {
    const std::string name = k == 0 ? "transformer/StopGradient" : "transformer/StopGradient_" + std::to_string(k);
    g.nodeNamed("StopGradient", name, {mems[k]}, {{"T", GraphBuilder::typeAttr(DT_FLOAT)}}, DT_FLOAT);
  }
  return g.serialize();
}

}  // namespace graphbuilder
