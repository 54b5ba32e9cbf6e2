// Runs the make_txl_graph tool and reads back what it wrote.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tf_runtime/graph.pb.h"
#include "tests/RunTool.h"

namespace {

class MakeTxlGraphTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time from sharing an output file.
  void SetUp() override { out_ = ::testing::TempDir() + "make_txl_graph_" + std::to_string(::getpid()) + ".pb"; }
  void TearDown() override { std::remove(out_.c_str()); }

  // Runs the tool with `args` (stderr silenced) and returns its exit status,
  // or -1 when it does not end within ten seconds (it is killed then).
  int run(std::vector<std::string> args) {
    return test_support::runTool(VP_BINARY_DIR "/tools/make_txl_graph", args, 10);
  }
  bool readGraph(vellport::tf::GraphDef& graph) {
    std::ifstream in(out_, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing or empty file is turned down here, since no bytes at all would parse as a valid
    // empty message.
    return !bytes.empty() && graph.ParseFromString(bytes);
  }
  static bool has(const vellport::tf::GraphDef& graph, const std::string& name) {
    for (const auto& n : graph.node()) {
      if (n.name() == name) return true;
    }
    return false;
  }
  const std::string& out() const { return out_; }

 private:
  std::string out_;
};

TEST_F(MakeTxlGraphTest, WritesTheRequestedGraph) {
  // One layer and a renamed output, so the checks below can tell that both options reach the
  // graph.
  ASSERT_EQ(run({"--out", out(), "--n_layer", "1", "--d_model", "8", "--n_head", "2", "--d_head", "4", "--d_inner",
                 "16", "--mem_len", "4", "--vocab", "12", "--variant", "distilled", "--output_name", "probs"}),
            0);
  vellport::tf::GraphDef graph;
  ASSERT_TRUE(readGraph(graph));
  EXPECT_TRUE(has(graph, "Placeholder"));
  EXPECT_TRUE(has(graph, "student/Placeholder"));
  // The given output name sits directly under "student/", not under "student/transformer/".
  EXPECT_TRUE(has(graph, "student/probs"));
  EXPECT_TRUE(has(graph, "student/transformer/StopGradient"));
  // With one layer there is one StopGradient; a second would mean that --n_layer was ignored.
  EXPECT_FALSE(has(graph, "student/transformer/StopGradient_1"));
}

TEST_F(MakeTxlGraphTest, BadArgumentsAreRefused) {
  // The first two rows lack --out and the third lacks a value. Then come a value that is no
  // number, sizes out of range (0 layers, an odd d_model), an unknown variant and an unknown
  // option. Each must end with status 2.
  const std::vector<std::vector<std::string>> kBad = {
      {},
      {"--n_layer", "2"},
      {"--out", out(), "--n_layer"},
      {"--out", out(), "--n_layer", "two"},
      {"--out", out(), "--n_layer", "0"},
      {"--out", out(), "--d_model", "7"},
      {"--out", out(), "--variant", "huge"},
      {"--out", out(), "--colour", "red"},
  };
  for (const std::vector<std::string>& args : kBad) {
    // back() may not be called on an empty vector, so the row without arguments gets a label of
    // its own.
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    EXPECT_EQ(run(args), 2);
  }
}

}  // namespace
