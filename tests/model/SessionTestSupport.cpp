/*
 * Builds the echo graph for the session and runtime tests and the heap-allocated arguments they
 * pass on. echoGraph creates the nodes in the order that gives them the names a session looks up,
 * wires ids and memories straight to the outputs, and serializes the result. Renaming an operation
 * to make it missing is the last step, done on the finished graph.
 */
#include "tests/model/SessionTestSupport.h"

#include <cstring>

#include "tools/graphbuilder/GraphBuilder.h"

using graphbuilder::GraphBuilder;
using graphbuilder::Ref;
using graphbuilder::TxlVariant;
using vellport::tf::DT_FLOAT;
using vellport::tf::DT_INT32;

namespace {

void renameNode(vellport::tf::GraphDef& graph, const std::string& from, const std::string& to) {
  for (vellport::tf::NodeDef& node : *graph.mutable_node()) {
    if (node.name() == from) node.set_name(to);
    for (std::string& input : *node.mutable_input()) {
      // Consumers are renamed along with the node, so the graph still imports and lacks nothing
      // but the name. The colon keeps Placeholder from also matching Placeholder_1.
      if (input == from || input.rfind(from + ":", 0) == 0) input = to + input.substr(from.size());
    }
  }
}

}  // namespace

std::string echoGraph(const EchoSpec& spec) {
  GraphBuilder g;
  // Repeated names are numbered in order of creation, so ids, second input and memories must be
  // made in this order. The scope is set after the ids, which keeps them outside student/.
  Ref ids = g.placeholder("Placeholder", DT_INT32, {1, -1});
  Ref extra;
  if (spec.variant == TxlVariant::kSecondInput) extra = g.placeholder("Placeholder", DT_INT32, {1, 20});
  if (spec.variant == TxlVariant::kDistilled) g.setScope("student/");
  std::vector<Ref> mems;
  for (int k = 0; k < spec.n_layer; ++k) mems.push_back(g.placeholder("Placeholder", DT_FLOAT, {spec.mem_len, 1, spec.d_model}));

  // Gathering from a table of 10 fails the run for larger ids.
  Ref check = g.gather(g.constFloat("check", {10}, std::vector<float>(10, 0.0f)), ids, 0, "check/GatherV2");
  // The gathered values are zeros and change nothing, but the output has to depend on them, or the
  // runtime would skip the gather and its range check.
  Ref x = g.binary("AddV2", g.cast(ids, DT_FLOAT), check);
  x = g.reshape(x, {-1, 1, 1});
  Ref rest;
  if (spec.variant == TxlVariant::kSecondInput) {
    Ref ex = g.reshape(g.cast(extra, DT_FLOAT), {1, 1, 20});
    // Multiplying by zeros only broadcasts: {P,1,1} by {1,1,20} gives {P,1,20}, the row count that
    // the concat with x needs.
    rest = g.binary("AddV2", g.binary("Mul", x, g.constFloat("zeros", {1, 1, 20}, std::vector<float>(20, 0.0f))), ex);
  } else {
    const int64_t w = static_cast<int64_t>(spec.tail.size());
    rest = g.binary("AddV2", g.binary("Mul", x, g.constFloat("zeros", {1, 1, w}, std::vector<float>(w, 0.0f))),
                    g.constFloat("tail", {1, 1, w}, spec.tail));
  }
  Ref dist = g.concat({x, rest}, 2);
  if (spec.flatDistribution) dist = g.reshape(dist, {-1, static_cast<int32_t>(spec.tail.size() + 1)});
  g.nodeNamed("Identity", g.scope() + spec.outputName, {dist}, {{"T", GraphBuilder::typeAttr(DT_FLOAT)}}, DT_FLOAT);

  for (int k = 0; k < spec.n_layer; ++k) {
    Ref m = g.binary("AddV2", mems[k], g.scalar(static_cast<float>(k + 1)));
    if (k == 0 && spec.shortMemory) {
      GraphBuilder::SliceMasks masks;
      // The bits 1, 2 and 4 make the slice ignore the end on all three axes, so it runs from row 1
      // to the last, leaving 2 rows of 3.
      masks.end = 7;
      m = g.stridedSlice(m, {1, 0, 0}, {0, 0, 0}, {1, 1, 1}, masks);
    }
    g.unary("StopGradient", m, "transformer/StopGradient");
  }
  vellport::tf::GraphDef graph = g.graph();
  if (!spec.omit.empty()) renameNode(graph, spec.omit, spec.omit + "_renamed");
  return graph.SerializeAsString();
}

char* newBytes(const std::string& bytes) {
  char* out = new char[bytes.size() + 1];
  std::memcpy(out, bytes.data(), bytes.size());
  return out;
}

Config* newConfig(int n_layer, int d_model, int mem_len, bool fileNameInput) {
  Config* c = new Config();
  c->n_layer = n_layer;
  c->d_model = d_model;
  c->mem_len = mem_len;
  c->fileNameInput = fileNameInput;
  return c;
}

std::vector<std::string> namesOf(const std::vector<TF_Output>& list) {
  std::vector<std::string> names;
  for (const TF_Output& o : list) names.push_back(TF_OperationName(o.oper));
  return names;
}
