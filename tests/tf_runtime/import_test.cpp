// Graph import: input resolution and the refusal of malformed GraphDefs.
#include <gtest/gtest.h>

#include "tests/tf_runtime/GraphTestBase.h"

namespace tfrt_test {
namespace {

// Builds small GraphDefs in def_, imports them through the C API and checks what the graph then
// holds, or why the import was refused. Tests load def_ into the fixture's graph_, or pass
// serialized bytes to importBytes, which works on a graph of its own and leaves its outcome in
// importMessage_ and numOps_. Those two describe the latest call, so a test reads them before
// importing again. Nodes pile up in def_ until it is cleared, which the table of refusals does
// before building its next case.
class ImportTest : public GraphTest {
 public:
  // Imports raw bytes into a fresh graph; returns the status code.
  TF_Code importBytes(const std::string& bytes) {
    TF_Graph* g = TF_NewGraph();
    TF_Status* s = TF_NewStatus();
    TF_Buffer* buf = TF_NewBufferFromString(bytes.data(), bytes.size());
    TF_GraphImportGraphDef(g, buf, nullptr, s);
    TF_Code code = TF_GetCode(s);
    // TF_Message points into the status, so the text is copied out before TF_DeleteStatus frees
    // it.
    importMessage_ = TF_Message(s);
    // pos is the cursor of TF_GraphNextOperation: it starts at 0 and is moved on by the call until
    // that returns null. Operations are counted after a failed import too, since the tests check
    // that nothing stayed behind.
    size_t pos = 0;
    numOps_ = 0;
    while (TF_GraphNextOperation(g, &pos)) ++numOps_;
    TF_DeleteBuffer(buf);
    TF_DeleteStatus(s);
    TF_DeleteGraph(g);
    return code;
  }
  // A small valid graph: y = x * 2.
  void validGraph() {
    placeholder("x", TF_FLOAT);
    constant("two", floats({}, {2}));
    node("y", "Mul", {"x", "two"});
  }
  int numOps_ = 0;
};

// v is [0, 1, 2, 3], so parts has the outputs [0, 1] and [2, 3]. A bare "parts" means output 0, so
// sum adds [2, 3] and [0, 1] to get [2, 4].
TEST_F(ImportTest, ResolvesNamedOutputsAndControlInputs) {
  constant("v", iota(TF_FLOAT, {4}));
  constant("dim", ints({}, {0}));
  node("parts", "Split", {"dim", "v"}, {{"num_split", attrInt(2)}});
  node("after", "NoOp", {"^parts"});
  // The control input follows the data inputs and asks for order alone: Add still has two
  // operands.
  node("sum", "Add", {"parts:1", "parts", "^after"});
  RunResult r = run({}, {"sum", "parts:0"});
  ASSERT_EQ(r.code, TF_OK) << r.message;
  expectValue(r.outputs[0], floats({2}, {2, 4}));
  expectValue(r.outputs[1], floats({2}, {0, 1}));
}

TEST_F(ImportTest, FindsOperationsByName) {
  validGraph();
  ASSERT_EQ(load(), TF_OK) << importMessage_;
  TF_Operation* y = TF_GraphOperationByName(graph_, "y");
  ASSERT_NE(y, nullptr);
  EXPECT_STREQ(TF_OperationOpType(y), "Mul");
  EXPECT_EQ(TF_OperationNumInputs(y), 2);
  EXPECT_EQ(TF_GraphOperationByName(graph_, "student/Placeholder"), nullptr);
}

TEST_F(ImportTest, PrefixRenamesNodesAndInputs) {
  validGraph();
  std::string bytes = def_.SerializeAsString();
  TF_Graph* g = TF_NewGraph();
  TF_Status* s = TF_NewStatus();
  TF_Buffer* buf = TF_NewBufferFromString(bytes.data(), bytes.size());
  TF_ImportGraphDefOptions* opts = TF_NewImportGraphDefOptions();
  // The prefix has to reach the inputs as well as the node names; with the names alone changed, y
  // would refer to an "x" that the graph does not have.
  TF_ImportGraphDefOptionsSetPrefix(opts, "student");
  TF_GraphImportGraphDef(g, buf, opts, s);
  EXPECT_EQ(TF_GetCode(s), TF_OK) << TF_Message(s);
  EXPECT_NE(TF_GraphOperationByName(g, "student/y"), nullptr);
  EXPECT_EQ(TF_GraphOperationByName(g, "y"), nullptr);
  // A second import of the same names next to the first is fine.
  TF_GraphImportGraphDef(g, buf, nullptr, s);
  EXPECT_EQ(TF_GetCode(s), TF_OK) << TF_Message(s);
  // The names without a prefix are taken by now, so the same bytes are refused, and the y of the
  // second import must survive that failure.
  TF_GraphImportGraphDef(g, buf, nullptr, s);
  EXPECT_EQ(TF_GetCode(s), TF_INVALID_ARGUMENT);
  EXPECT_NE(TF_GraphOperationByName(g, "y"), nullptr);
  TF_DeleteImportGraphDefOptions(opts);
  TF_DeleteBuffer(buf);
  TF_DeleteStatus(s);
  TF_DeleteGraph(g);
}

TEST_F(ImportTest, RefusesMalformedGraphs) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and get the fixture as their
    // argument.
    void (*build)(ImportTest*);
    const char* wantInMessage;
  };
  const Case kCases[] = {
      {"unknown op", [](ImportTest* t) { t->node("weird", "FancyOp", {}); }, "'weird' (op 'FancyOp'): unknown op"},
      {"dangling input",
       [](ImportTest* t) {
         t->validGraph();
         t->node("z", "Neg", {"nowhere"});
       },
       "'z' (op 'Neg'): input 'nowhere' names no node"},
      {"missing output index",
       [](ImportTest* t) {
         t->validGraph();
         // Mul has a single output, so y:0 is the last valid reference.
         t->node("z", "Neg", {"y:1"});
       },
       "'z' (op 'Neg'): input 'y:1' names a missing output"},
      {"dangling control input",
       [](ImportTest* t) {
         t->validGraph();
         t->node("z", "Neg", {"y", "^gone"});
       },
       "input '^gone' names no node"},
      {"malformed input", [](ImportTest* t) { t->node("z", "Neg", {"y:x"}); }, "malformed input 'y:x'"},
      {"bad bool attribute",
       [](ImportTest* t) {
         t->constant("a", floats({1, 1}, {1}));
         t->node("m", "MatMul", {"a", "a"}, {{"transpose_a", attrInt(1)}});
       },
       "'m' (op 'MatMul'): attribute 'transpose_a' must be a bool"},
      {"missing attribute",
       [](ImportTest* t) {
         t->constant("a", floats({}, {1}));
         t->node("c", "Cast", {"a"});
       },
       "'c' (op 'Cast'): missing attribute 'DstT'"},
      {"placeholder without dtype", [](ImportTest* t) { t->node("p", "Placeholder", {}); }, "missing attribute 'dtype'"},
      {"constant of wrong length",
       [](ImportTest* t) {
         vellport::tf::AttrValue v;
         v.mutable_tensor()->set_dtype(vellport::tf::DT_FLOAT);
         // Shape [3] of four-byte floats needs 12 bytes; the content below has 8.
         v.mutable_tensor()->mutable_tensor_shape()->add_dim()->set_size(3);
         v.mutable_tensor()->set_tensor_content(std::string(8, '\0'));
         t->node("k", "Const", {}, {{"value", v}});
       },
       "'k' (op 'Const'): constant content of 8 bytes"},
      {"constant of too many values",
       [](ImportTest* t) {
         vellport::tf::AttrValue v;
         v.mutable_tensor()->set_dtype(vellport::tf::DT_INT32);
         // No shape is set, which makes this a scalar with room for one value, and two are given.
         v.mutable_tensor()->add_int_val(1);
         v.mutable_tensor()->add_int_val(2);
         t->node("k", "Const", {}, {{"value", v}});
       },
       "constant has 2 values for 1 elements"},
      {"bad einsum equation",
       [](ImportTest* t) {
         t->constant("a", floats({1}, {1}));
         // j stands in the output but in neither input, so its size cannot be known.
         t->node("e", "Einsum", {"a", "a"}, {{"equation", attrString("i,i->j")}});
       },
       "'e' (op 'Einsum'): attribute 'equation' \"i,i->j\""},
      {"wrong input count",
       [](ImportTest* t) {
         t->constant("a", floats({1}, {1}));
         t->node("s", "Sub", {"a"});
       },
       "'s' (op 'Sub'): takes 2 inputs, has 1"},
      {"duplicate name",
       [](ImportTest* t) {
         t->validGraph();
         // validGraph already has a Mul named y; the message blames the second node of that name,
         // the Const.
         t->constant("y", floats({}, {1}));
       },
       "'y' (op 'Const'): duplicate node name"},
      {"mask of the wrong kind",
       [](ImportTest* t) {
         t->constant("v", ints({1}, {0}));
         vellport::tf::AttrValue f;
         f.set_f(1.0f);
         t->node("s", "StridedSlice", {"v", "v", "v", "v"}, {{"shrink_axis_mask", f}});
       },
       "'s' (op 'StridedSlice'): attribute 'shrink_axis_mask' must be an int"},
      {"constant whose dtype disagrees",
       [](ImportTest* t) {
         vellport::tf::AttrValue v;
         v.mutable_tensor()->set_dtype(vellport::tf::DT_FLOAT);
         v.mutable_tensor()->add_float_val(1);
         t->node("k", "Const", {}, {{"value", v}, {"dtype", attrType(TF_INT32)}});
       },
       "attribute 'dtype' is int32, the value is float"},
      {"unsupported placeholder type",
       [](ImportTest* t) { t->node("p", "Placeholder", {}, {{"dtype", attrType(TF_STRING)}}); },
       "unsupported type string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Nodes left from the case before would be imported again, and their error could hide the one
    // wanted here.
    def_.Clear();
    c.build(this);
    EXPECT_EQ(importBytes(def_.SerializeAsString()), TF_INVALID_ARGUMENT);
    EXPECT_NE(importMessage_.find(c.wantInMessage), std::string::npos) << importMessage_;
    // Several cases put valid nodes ahead of the bad one, so a count of 0 also shows that those
    // were not kept.
    EXPECT_EQ(numOps_, 0) << "a failed import must leave the graph empty";
  }
}

TEST_F(ImportTest, RefusesTruncatedAndGarbageBytes) {
  validGraph();
  const std::string good = def_.SerializeAsString();
  // The whole bytes must import first; otherwise the cut versions below could fail for some other
  // reason than the cut.
  ASSERT_EQ(importBytes(good), TF_OK) << importMessage_;
  struct Case { const char* what; std::string bytes; };
  const Case kCases[] = {
      {"cut in the last node", good.substr(0, good.size() - 3)},
      {"cut after one byte", good.substr(0, 1)},
      {"garbage", std::string("\xff\xff\xff\xff\x0f", 5)},
      {"text", "node { name: 'x' }"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(importBytes(c.bytes), TF_OK);
    EXPECT_FALSE(importMessage_.empty());
    EXPECT_EQ(numOps_, 0);
  }
}

// Zero bytes are a valid protobuf message with its fields at their defaults, here a graph without
// nodes, so this is a success and not a truncated input.
TEST_F(ImportTest, EmptyBytesAreAnEmptyGraph) {
  EXPECT_EQ(importBytes(""), TF_OK);
  EXPECT_EQ(numOps_, 0);
}

}  // namespace
}  // namespace tfrt_test
