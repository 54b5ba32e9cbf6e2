// make_fuzz_seeds: writes the seed corpora of the fuzz targets (tests/fuzz/).
//
//   make_fuzz_seeds DIR
//
// Makes DIR/<target>/ for every target and writes small valid inputs into
// it, built with our own writers: model containers in every layout around a
// tiny Transformer-XL graph, codec and vocabulary texts, graphs that use
// each op family, request lines of every type, and document-store edits.
// Exits 1 when a file cannot be written, 2 on a usage error.
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tools/container/ContainerWriter.h"
#include "tools/container/TxlContainer.h"
#include "tools/graphbuilder/GraphBuilder.h"

namespace {

using graphbuilder::GraphBuilder;
using graphbuilder::Ref;
namespace tf = vellport::tf;

// The newline on both sides lets a part end without one of its own: kSep follows the container
// bytes or the last word directly.
const char kSep[] = "\n@@\n";  // the part separator of the fuzz targets

// Writes one file for each call of add, into a folder named after the target. The numbering is
// kept per target and starts at 0 in each run, so the order of the calls in main decides which
// input gets which file name.
class Seeds {
 public:
  explicit Seeds(std::string root) : root_(std::move(root)) {}
  void add(const std::string& target, const std::string& bytes) {
    const std::filesystem::path dir = std::filesystem::path(root_) / target;
    std::filesystem::create_directories(dir);
    // A target seen for the first time gets a zero count from the map, so its files are seed_0,
    // seed_1 and so on.
    containerwriter::writeFile((dir / ("seed_" + std::to_string(count_[target]++))).string(), bytes);
  }

 private:
  std::string root_;
  std::map<std::string, int> count_;
};

// Builds the parts of one small model. Both kinds share the graph and the six-word vocabulary; the
// subword kind only adds the codec model and its raw vocabulary, so the two differ in nothing
// else.
containerwriter::ContainerParts tinyParts(bool subword) {
  containerwriter::ContainerParts parts = containerwriter::txlContainerParts(
      containerwriter::tinyTxlParams(8, 6), {"<UNK>", "foo", "bar", "a<e>", "b", "=="});
  if (subword) {
    parts.subword = true;
    parts.subwordModel = containerwriter::kTinyCodecModel;
    parts.rawVocab = containerwriter::kTinyCodecRawVocab;
  }
  return parts;
}

// A codec model text over the raw words "a" .. "e" with or without merges of
// the word-start mark with each of them.
std::string letterCodec(bool merges) {
  // The header gives the sizes of the two lists that follow: six characters, and five merges or
  // none. 9601 is U+2581, the word-start mark, and takes id 1.
  std::string text = std::to_string(6) + " " + (merges ? "5" : "0") + "\n9601 1\n";
  // The codes 97 to 101 get the ids 2 to 6, right after the mark.
  for (int i = 0; i < 5; ++i) text += std::to_string(97 + i) + " " + std::to_string(2 + i) + "\n";
  // For i = 0 the line is "1 2 7": the mark and the first letter join into 7, the first id after
  // the letters. The last line is "1 6 11". New ids must not collide with the letters' ids.
  if (merges)
    for (int i = 0; i < 5; ++i) text += "1 " + std::to_string(2 + i) + " " + std::to_string(7 + i) + "\n";
  return text + "-1 -1 -1 -1\n";
}

// Small graphs, each over a placeholder and constants, one per op family.
std::vector<std::string> opGraphs() {
  std::vector<std::string> out;
  // Each graph gets a builder of its own, so the name "x" can be used again in the next one.
  auto add = [&](auto build) {
    GraphBuilder g;
    build(g);
    out.push_back(g.serialize());
  };
  add([](GraphBuilder& g) {
    Ref x = g.placeholder("x", tf::DT_FLOAT, {2, 3});
    Ref y = g.binary("Mul", g.unary("Tanh", x), g.scalar(2));
    g.reduce("Sum", g.transpose(y, {1, 0}), {0}, true);
    g.unary("Softmax", y);
  });
  add([](GraphBuilder& g) {
    Ref x = g.placeholder("x", tf::DT_FLOAT, {-1, 4});
    g.slice(x, {0, 1}, {-1, 2});
    // The second axis runs backwards from the last column and stops before column 0, so of the
    // four columns it takes 3, 2 and 1.
    g.stridedSlice(x, {0, -1}, {2, 0}, {1, -1}, {});
    g.pad(x, {1, 0, 0, 2});
    g.concat({x, x}, 1);
    g.split(x, 1, 2);
  });
  add([](GraphBuilder& g) {
    Ref n = g.placeholder("n", tf::DT_INT32, {});
    // The end of the range is the fed value n, so the length of r is not known until the graph
    // runs.
    Ref r = g.range(g.scalarInt(0), n, g.scalarInt(1));
    Ref f = g.fill(g.vectorInt({2, 3}), g.scalar(1.5f));
    g.gather(f, g.vectorInt({1, 0}), 0);
    g.cast(r, tf::DT_FLOAT);
    g.expandDims(r, 0);
    g.shape(f);
  });
  add([](GraphBuilder& g) {
    Ref a = g.constFloat("a", {2, 3}, {1, 2, 3, 4, 5, 6});
    Ref b = g.constFloat("b", {3, 2}, {1, 0, 0, 1, 1, 1});
    // The product is {4, 5}, {10, 11}; the einsum below spells out the same product, and the
    // batched form repeats it with a leading batch dimension of 1.
    g.matmul(a, b);
    g.einsum("ij,jk->ik", a, b);
    g.batchMatmul("BatchMatMulV2", g.reshape(a, {1, 2, 3}), g.reshape(b, {1, 3, 2}), false, false);
    // No diagonals below the main one and all above it are kept, so {4, 5}, {10, 11} becomes {4,
    // 5}, {0, 11}.
    g.matrixBandPart(g.matmul(a, b), 0, -1);
  });
  add([](GraphBuilder& g) {
    Ref x = g.placeholder("x", tf::DT_INT64, {3});
    // The last value is the largest int64, so Add passes the end of the range as soon as the third
    // element of x is positive.
    Ref y = g.constInt64("y", {3}, {1, -2, 9223372036854775807LL});
    g.binary("Add", x, y);
    g.binary("Maximum", x, y);
    g.pack({x, y}, 1);
    g.node("Tile", "tile", {x, g.vectorInt({2})}, {{"T", GraphBuilder::typeAttr(tf::DT_INT64)}}, tf::DT_INT64);
  });
  return out;
}

// Beside ordinary requests there are lines off the usual form: an unknown type with a number as
// its id, an id made of escapes with a surrogate pair, and an array where an object is usual.
const char* const kRequests[] = {
    R"({"type":"ping","id":"1"})",
    R"({"type":"init","id":"2","data":"model/model.bin","ext":"js","model":"js","lang":"javascript"})",
    R"({"type":"getvocab","id":"3","ext":"java"})",
    R"({"type":"tokenize","id":"4","ext":"java","fileid":"A.java","data":"a b ab"})",
    R"({"type":"predict","id":"5","ext":"java","code":"int a = ","offset":"0","md5":"","fileid":"A.java","rt":""})",
    R"({"type":"predict","id":"6","ext":"java","code":"b","offset":"3","md5":"x","fileid":"A.java","rt":"","timeout":"20"})",
    R"({"type":"changedEvent","id":"7","ext":"java","fileid":"A.java","data":"x","saServer":"","saExecutor":"","lang":"java"})",
    R"({"type":"status","id":"8"})",
    R"({"type":"init","id":"9","data":"none","ext":"x"})",
    R"({"type":"nothing","id":10})",
    R"({"type":"ping","id":"\u00e9\ud83d\ude00"})",
    R"([1,2,3])",
};

// These vary the shape around the token lists: keys in either order, extra blanks, null or a
// number in place of a token list or token, "data" given twice, an error without data, and "data"
// nested in an array.
const char* const kAnswers[] = {
    R"({"data":[["public","class","A","{","<ENTER>"],["}"]],"id":3})",
    R"( {"id":0, "data" : [ ["a\"b", "\\"] , null , [1] ] } )",
    R"({"data":[["\u00e7a"],["\ud83d\ude00"]],"id":1})",
    R"({"data":[["a"]],"data":[["b",2]],"id":0})",
    R"({"err":"TK Executor timed out"})",
    R"([[["a"]],{"data":{"x":[-1.5e3,true,false,null]}}])",
};

// The doubled backslashes put a backslash and an n into the seed, while a single one is a real
// line break. The second entry mixes multi-byte letters with the positions -1, 99 and 2147483648,
// one more than an int32 holds.
const char* const kEdits[] = {
    "0 = int a = 1;\n8 = 2;\\n\n3 - x",
    "0 - héllo wörld\n5 = !\n-1 - x\n99 - y\n2147483648 = z",
    "0 0123456789abcdef0123456789abcdef abc\n+2 = \\n\\n",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_fuzz_seeds DIR\n";
    return 2;
  }
  try {
    Seeds seeds(argv[1]);
    using containerwriter::Layout;
    for (Layout layout : {Layout::k1000, Layout::k1001, Layout::k1001NoMarker, Layout::kLegacy}) {
      const std::string bytes = containerwriter::encodeContainer(tinyParts(false), layout);
      seeds.add("container", bytes);
      seeds.add("load_model", bytes);
    }
    const std::string subword = containerwriter::encodeContainer(tinyParts(true), Layout::k1001);
    seeds.add("container", subword);
    // The container is followed by a piece list and tab-separated counts; the next seed has the
    // same container with neither.
    seeds.add("load_model", subword + kSep + "a<e> b<e>\n" + kSep + "a<e>\t4\nb<e>\t2\n");
    seeds.add("load_model", subword);

    seeds.add("codec", std::string(containerwriter::kTinyCodecModel) + kSep + containerwriter::kTinyCodecRawVocab +
                           kSep + "a b ba");
    seeds.add("codec", letterCodec(true) + kSep + "a b c d e" + kSep + "abc de ea");
    seeds.add("codec", letterCodec(false) + kSep + "a b c d e" + kSep + "e d c");

    seeds.add("vocab", std::string("<UNK> foo bar a<e> b ==") + kSep + "a<e>\t4\nb\t2\nfoo\t7\n");
    // The two blanks enclose an empty word and x comes twice. The counts are the largest uint64,
    // on a line ending in a carriage return, and a word that is no number.
    seeds.add("vocab", std::string("x  y x") + kSep + "x\t18446744073709551615\r\ny\tnot\n");

    seeds.add("graph", tinyParts(false).graph);
    for (const std::string& g : opGraphs()) seeds.add("graph", g);

    for (const char* line : kRequests) seeds.add("request", line);
    for (const char* edits : kEdits) seeds.add("docstore", edits);
    for (const char* answer : kAnswers) seeds.add("answer", answer);
  } catch (const std::exception& e) {
    // Seeds written before the failure stay in place.
    std::cerr << "make_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
