// Runs the make_demo_model tool on a few small Java files with our tk and
// loads the folder it writes as model loading does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/Config.h"
#include "model/Session.h"
#include "server/quickLoad.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "tools/demo_model/DemoModel.h"
#include "tools/ToolSupport.h"
#include "tests/RunTool.h"

namespace {

namespace fs = std::filesystem;

const char* const kSources[] = {
    "import java.util.List;\n\npublic class Shapes {\n  private final List<String> names;\n\n"
    "  public Shapes(List<String> names) {\n    this.names = names;\n  }\n\n"
    "  public int count() {\n    return names.size();\n  }\n}\n",
    "public class Counter {\n  private int value;\n\n  public int get() {\n    return value;\n  }\n\n"
    "  public void add(int step) {\n    value = value + step;\n  }\n}\n",
    "class Names {\n  String first(java.util.List<String> all) {\n    if (all.isEmpty()) {\n"
    "      return \"none\";\n    }\n    return all.get(0);\n  }\n}\n",
};

class MakeDemoModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("make_demo_model_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    std::ofstream list(dir_ / "files.txt");
    for (size_t i = 0; i < std::size(kSources); ++i) {
      const fs::path file = dir_ / "src" / ("F" + std::to_string(i) + ".java");
      std::ofstream(file) << kSources[i];
      list << file.string() << "\n";
    }
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes a codec with no merges: its pieces are the single bytes and tags.
  void writeCodec() {
    std::vector<std::string> words;
    for (int b = 0x21; b <= 0xFF; ++b) {
      if (b != 0x7F) words.push_back(std::string(1, static_cast<char>(b)));
    }
    words.push_back("<e>");
    for (const std::string& t : demomodel::vocabularyTags()) words.push_back(t);
    std::ofstream model(dir_ / "codec.model"), raw(dir_ / "codec.raw");
    model << words.size() + 1 << " 0\n9601 1\n";
    for (size_t i = 0; i < words.size(); ++i) {
      model << 1000 + i << " " << 2 + i << "\n";
      raw << words[i] << "\n";
    }
    model << "0 -1 -1 -1\n";
  }

  // Runs the tool with args (its output silenced); the exit status, or -1
  // when it does not end within a minute (it is killed then).
  int run(std::vector<std::string> args) {
    return test_support::runTool(VP_BINARY_DIR "/tools/make_demo_model", args, 60);
  }

  std::vector<std::string> baseArgs() const {
    return {"--tk", VP_WORKDIR "/tk", "--files", (dir_ / "files.txt").string(), "--out", out(),
            "--rank", "8", "--mem-len", "16"};
  }
  std::string out() const { return (dir_ / "model").string(); }

  fs::path dir_;
};

TEST_F(MakeDemoModelTest, FolderLoadsAndGivesTheDistributionWithPieceBlocks) {
  writeCodec();
  std::vector<std::string> args = baseArgs();
  // A plain bigram (no second expert), so the best guess below is the
  // corpus's own most frequent successor.
  for (const char* a : {"--codec-model", "codec.model", "--codec-raw-vocab", "codec.raw", "--skip-rank", "0"}) {
    args.push_back(a[0] == '-' || a[0] == '0' ? std::string(a) : (dir_ / a).string());
  }
  ASSERT_EQ(run(args), 0);

  std::string vocabText, settings, subword, raw;
  unsigned graphSize = 0;
  ModelConfig config{};
  char* graph = quick_load(out() + "/model.bin", vocabText, graphSize, settings, config, subword, raw);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(config.outputName, "transformer/outputs");
  ASSERT_FALSE(subword.empty());
  auto vocab = std::make_shared<Vocab>(vocabText.c_str(), " ");
  const std::string pkg = readPkgVocab(out() + "/pkg");
  ASSERT_FALSE(pkg.empty());
  Vocab pieces(pkg.c_str(), " ", out() + "/bpe_freq.txt");
  BpeTokenizer bpe(subword, raw);
  auto* cfg = new Config(settings.c_str(), " ");
  EXPECT_EQ(cfg->mem_len, 16);
  EXPECT_EQ(cfg->n_layer, 1);
  Session session(graph, cfg, graphSize, config.outputName);

  // The codec has no merges, so identifiers are letters; "return" closes
  // tokens often enough for "n<e>" to be a joined piece.
  EXPECT_TRUE(vocab->Contains("n<e>"));
  EXPECT_TRUE(vocab->Contains("<ENTER>"));
  EXPECT_GT(pieces.freqs[pieces.GetId("e")], 0u);

  const std::vector<int> ids = demomodel::encodeIds(bpe, {"return", "names", "."}, vocab);
  ASSERT_FALSE(ids.empty());
  session.reset();
  auto out = session.predict(ids, {});
  ASSERT_EQ(out->size(), vocab->size() + 2 * pieces.size());
  const double sum = std::accumulate(out->begin(), out->begin() + vocab->size(), 0.0);
  EXPECT_NEAR(sum, 1.0, 1e-4);
  for (float p : *out) ASSERT_TRUE(p >= 0.0f && p <= 1.0f);
  // After "." the corpus goes on with the first letter of a name: n(ames),
  // s(ize), u(til), L(ist), i(sEmpty) or g(et); the model's best guess is one.
  const size_t best = std::max_element(out->begin(), out->begin() + vocab->size()) - out->begin();
  const std::string top = vocab->GetToken(static_cast<int>(best));
  EXPECT_NE(std::string("nsuLig").find(top), std::string::npos) << top;
  EXPECT_EQ(top.size(), 1u) << top;
}

TEST_F(MakeDemoModelTest, TrainedCodecMergesTheCorpusWords) {
  std::vector<std::string> args = baseArgs();
  for (const std::string& a : std::vector<std::string>{"--trainer", VP_BINARY_DIR "/tools/train_subword_model", "--vocab-size", "400",
                              "--threads", "2", "--work", (dir_ / "work").string(),
                              "--eval-files", (dir_ / "files.txt").string(), "--train-out", (dir_ / "train").string()}) {
    args.push_back(a);
  }
  ASSERT_EQ(run(args), 0);
  std::string vocabText, settings, subword, raw;
  unsigned graphSize = 0;
  ModelConfig config{};
  std::unique_ptr<char[]> graph(quick_load(out() + "/model.bin", vocabText, graphSize, settings, config, subword, raw));
  ASSERT_NE(graph, nullptr);
  auto vocab = std::make_shared<Vocab>(vocabText.c_str(), " ");
  // Words the small corpus repeats become whole pieces that close tokens.
  for (const char* word : {"return<e>", "public<e>", "names<e>", "<ENTER>", "<str>", "<e>"}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(vocab->Contains(word));
  }
  BpeTokenizer bpe(subword, raw);
  EXPECT_EQ(demomodel::encodeIds(bpe, {"return"}, vocab), (std::vector<int>{static_cast<int>(vocab->GetId("return<e>"))}));
  // Any source byte still encodes: the raw vocabulary covers every byte.
  EXPECT_NO_THROW(bpe.EncodePkg({"\xC3\xA9t\xC3\xA9", "#", "`"}, vocab));

  // What the Transformer-XL trainer reads: the same vocabulary and codec, and
  // each file's ids ended by -1, every id in the vocabulary.
  const fs::path train = dir_ / "train";
  EXPECT_EQ(readWholeFile((train / "vocab.txt").string()), vocabText);
  EXPECT_EQ(readWholeFile((train / "codec.model").string()), subword);
  EXPECT_EQ(readWholeFile((train / "codec.raw-vocab").string()), raw);
  EXPECT_EQ(readWholeFile((train / "pkg").string()), readWholeFile(out() + "/pkg"));
  EXPECT_EQ(readWholeFile((train / "bpe_freq.txt").string()), readWholeFile(out() + "/bpe_freq.txt"));
  for (const char* name : {"train.ids", "heldout.ids"}) {
    SCOPED_TRACE(name);
    const std::string bytes = readWholeFile((train / name).string());
    ASSERT_EQ(bytes.size() % 4, 0u);
    size_t ends = 0, ids = 0;
    for (size_t i = 0; i < bytes.size(); i += 4) {
      int32_t v;
      std::memcpy(&v, bytes.data() + i, 4);
      if (v == -1) {
        ++ends;
      } else {
        ++ids;
        EXPECT_TRUE(v >= 0 && static_cast<size_t>(v) < vocab->size()) << v;
      }
    }
    EXPECT_EQ(ends, std::size(kSources));
    EXPECT_GT(ids, 50u);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), std::string(4, '\xff'));
  }
}

TEST_F(MakeDemoModelTest, BadInvocationsFail) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int want;
  };
  const Case kCases[] = {
      {"no arguments", {}, 2},
      {"no codec and no trainer", baseArgs(), 2},
      {"dangling option", {"--tk"}, 2},
      {"missing source list", {"--tk", VP_WORKDIR "/tk", "--files", "/nonexistent/list", "--out", out(),
                               "--codec-model", "/nonexistent/m", "--codec-raw-vocab", "/nonexistent/r"}, 1},
      {"tk that cannot start", {"--tk", "/nonexistent/tk", "--files", (dir_ / "files.txt").string(), "--out", out(),
                                "--codec-model", "/nonexistent/m", "--codec-raw-vocab", "/nonexistent/r"}, 1},
      {"trainer that cannot start", [&] {
         std::vector<std::string> a = baseArgs();
         a.push_back("--trainer");
         a.push_back("/nonexistent/trainer");
         return a;
       }(), 1},
      // An option the tool does not take is refused, not passed over (the
      // language of a misspelt --lang would silently stay Java).
      {"unknown option", {"--tk", VP_WORKDIR "/tk", "--files", (dir_ / "files.txt").string(), "--out", out(),
                          "--codec-model", "/nonexistent/m", "--codec-raw-vocab", "/nonexistent/r", "--language",
                          "javascript"}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(c.args), c.want);
  }
  EXPECT_FALSE(fs::exists(out() + "/model.bin"));
}

}  // namespace
