// Crafted model containers against the real server: graphs whose constants,
// shapes or type numbers are built to overflow a size, ask for tens of
// gigabytes, or name no type. Each must give a failure answer (at "init" or
// at the first "predict"), log what was wrong, and leave the server serving.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/md5.h"
#include "tests/e2e/CharModel.h"
#include "tests/e2e/ServerProcess.h"
#include "tools/graphbuilder/GraphBuilder.h"

namespace {

using graphbuilder::GraphBuilder;
using graphbuilder::Ref;
using nlohmann::json;
namespace tf = vellport::tf;

constexpr int kMemLen = 64;
constexpr int kModel = 8;  // d_model of the tiny settings
constexpr int64_t k2to62 = int64_t(1) << 62;

// A float constant of `dims` with no values (the runtime fills zeros).
Ref emptyConst(GraphBuilder& g, const std::string& name, const std::vector<int64_t>& dims) {
  tf::AttrValue value;
  value.mutable_tensor()->set_dtype(tf::DT_FLOAT);
  for (int64_t d : dims) value.mutable_tensor()->mutable_tensor_shape()->add_dim()->set_size(d);
  return g.node("Const", name, {}, {{"dtype", GraphBuilder::typeAttr(tf::DT_FLOAT)}, {"value", value}}, tf::DT_FLOAT);
}

tf::AttrValue rawType(int number) {
  tf::AttrValue v;
  v.set_type(static_cast<tf::DataType>(number));
  return v;
}

// The body of a crafted model: given the ids and memory placeholders, adds
// nodes and returns what becomes "transformer/outputs".
using Body = std::function<Ref(GraphBuilder&, const Ref& ids)>;

// A graph with the operation names of a one-layer plain export: the memory
// passes through, the distribution is `body`'s result.
std::string craftedGraph(const Body& body) {
  GraphBuilder g;
  Ref ids = g.placeholder("Placeholder", tf::DT_INT32, {1, -1});
  Ref memory = g.placeholder("Placeholder_1", tf::DT_FLOAT, {kMemLen, 1, kModel});
  g.nodeNamed("Identity", "transformer/StopGradient", {memory}, {{"T", GraphBuilder::typeAttr(tf::DT_FLOAT)}},
              tf::DT_FLOAT);
  Ref out = body(g, ids);
  g.nodeNamed("Identity", "transformer/outputs", {out}, {{"T", GraphBuilder::typeAttr(out.dtype)}}, out.dtype);
  return g.serialize();
}

struct Case {
  const char* what;
  Body body;
  bool failsAtInit;    // else "init" loads and the first "predict" fails
  const char* logged;  // what the log must say about it
};

const char kPong[] = R"({"err":0,"id":"p","type":"pong"})";

TEST(CraftedModelE2ETest, EachFailsWithAnAnswerAndTheServerGoesOn) {
  const std::vector<Case> cases = {
      {"a constant of dims [2^62, 4] sliced",
       [](GraphBuilder& g, const Ref&) {
         Ref big = emptyConst(g, "big", {k2to62, 4});
         return g.slice(big, {0, 0}, {1, 4});
       },
       true, "Node 'big' (op 'Const'): shape [4611686018427387904,4] has more elements than fit in 64 bits"},
      {"a constant of dims [2^62, 4] gathered",
       [](GraphBuilder& g, const Ref&) {
         Ref big = emptyConst(g, "big", {k2to62, 4});
         return g.gather(big, g.vectorInt({0, 1}), 0);
       },
       true, "has more elements than fit in 64 bits"},
      {"Fill with int64 dims [2^62, 4]",
       [](GraphBuilder& g, const Ref&) { return g.fill(g.constInt64("dims", {2}, {k2to62, 4}), g.scalar(1)); },
       false, "(op 'Fill'): shape [4611686018427387904,4] has more elements than fit in 64 bits"},
      {"a 40 GB Fill",
       [](GraphBuilder& g, const Ref&) { return g.fill(g.constInt64("dims", {1}, {10000000000}), g.scalar(1)); },
       false, "(op 'Fill'): tensor of 40000000000 bytes exceeds the limit"},
      {"a full-range int32 Range",
       [](GraphBuilder& g, const Ref&) {
         Ref r = g.range(g.scalarInt(INT32_MIN), g.scalarInt(INT32_MAX), g.scalarInt(1));
         return g.cast(r, tf::DT_FLOAT);
       },
       false, "(op 'Range'): tensor of 17179869180 bytes exceeds the limit"},
      {"a placeholder of type number 99",
       [](GraphBuilder& g, const Ref& ids) {
         g.node("Placeholder", "odd", {}, {{"dtype", rawType(99)}}, tf::DT_FLOAT);
         return g.cast(ids, tf::DT_FLOAT);
       },
       true, "Node 'odd' (op 'Placeholder'): attribute 'dtype' holds type number 99, which names no type"},
      {"a Cast to type number 1000",
       [](GraphBuilder& g, const Ref& ids) {
         return g.node("Cast", "odd", {ids}, {{"SrcT", GraphBuilder::typeAttr(tf::DT_INT32)}, {"DstT", rawType(1000)}},
                       tf::DT_FLOAT);
       },
       true, "attribute 'DstT' holds type number 1000, which names no type"},
      {"a constant of type number -3",
       [](GraphBuilder& g, const Ref&) {
         tf::AttrValue value;
         value.mutable_tensor()->set_dtype(static_cast<tf::DataType>(-3));
         return g.node("Const", "odd", {}, {{"value", value}}, tf::DT_FLOAT);
       },
       true, "constant of type number -3, which names no type"},
  };

  e2e::ServerProcess server;
  for (const char* program : {"tk", "twl-node", "sa.js", "protocol.js", "jssa.js", "main.py"})
    ASSERT_TRUE(server.AddWorkdirProgram(program)) << program;
  ASSERT_TRUE(server.Start());
  const std::string code = "package demo;\nclass A {\n  int count = ";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    e2e::CharModelOptions options;
    options.memLen = kMemLen;
    options.graph = craftedGraph(c.body);
    const std::string ext = "m" + std::to_string(i);
    const std::string data = e2e::writeCharModel(server.Folder() + "/" + ext, options);
    const json init = {{"type", "init"}, {"id", "i"}, {"data", data}, {"ext", ext}, {"model", "java"},
                       {"lang", "java"}};
    const std::string loaded = server.Ask(init.dump());
    if (c.failsAtInit) {
      EXPECT_EQ(loaded, R"({"err":"Can't load graph","id":"i"})");
    } else {
      EXPECT_EQ(loaded, R"({"err":0,"id":"i"})");
      const json predict = {{"type", "predict"}, {"id", "q"}, {"ext", ext}, {"code", code}, {"offset", "0"},
                            {"md5", MD5(code).hexdigest()}, {"fileid", "A.java"}, {"rt", ""}};
      EXPECT_EQ(server.Ask(predict.dump()), R"({"err":"Error run session","id":"q"})");
    }
    EXPECT_EQ(server.Ask(R"({"type":"ping","id":"p"})"), kPong);
    EXPECT_NE(server.Log().find(c.logged), std::string::npos) << server.Log();
  }
  server.CloseStdin();
  EXPECT_EQ(server.WaitExit(), 0);
}

}  // namespace
