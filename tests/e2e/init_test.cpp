// "init" and "getvocab" against the real server binary, with model folders
// written by the container writer around Transformer-XL graphs with random
// weights and a small codec.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/ServerProcess.h"
#include "tools/container/TxlContainer.h"
#include "tests/RunTool.h"

namespace {

using containerwriter::ModelFolder;
using nlohmann::json;

using test_support::runTool;

// Talks to a server process in request lines and checks the JSON that comes back. A test first
// writes its model folders and side files into the server's work folder, then passes the returned
// path as "data" of an "init", and then uses "getvocab" to learn whether that ext is loaded. Most
// answers are compared as whole strings, so key order and spacing count too. The exts a server
// holds are the state that steps of one test share, which makes the order of requests matter.
class InitE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // Writes a model folder <work folder>/<name> and returns its container.
  std::string writeModel(const std::string& name, int memLen, bool subword) {
    ModelFolder folder;
    // The 6 equals the number of tokens listed after it. kVocabAnswer spells the same tokens in
    // the same order, so a change to this list must be made there too.
    folder.parts = containerwriter::txlContainerParts(containerwriter::tinyTxlParams(memLen, 6), {"<UNK>", "foo", "bar", "a<e>", "b", "=="});
    // Without these parts "init" still succeeds, but "getvocab" refuses the ext;
    // GetVocabNeedsACodec relies on that difference.
    if (subword) {
      folder.parts.subword = true;
      folder.parts.subwordModel = containerwriter::kTinyCodecModel;
      folder.parts.rawVocab = containerwriter::kTinyCodecRawVocab;
      folder.pkg = "a<e> b<e>\n";
      folder.bpeFreq = "a<e>\t4\n";
    }
    return containerwriter::writeModelFolder(server_.Folder() + "/" + name, folder);
  }

  std::string writeFile(const std::string& name, const std::string& text) {
    server_.AddFile(name, text);
    return server_.Folder() + "/" + name;
  }

  static std::string init(const std::string& id, const std::string& data, const std::string& ext,
                          json extra = json::object()) {
    json req = {{"type", "init"}, {"id", id}, {"data", data}, {"ext", ext}, {"model", "java"}, {"lang", "java"}};
    // Keys in extra replace defaults of the same name and new ones are added, so {"sort_filter",
    // path} simply joins the six standard fields.
    req.update(extra);
    return req.dump();
  }

  static std::string getvocab(const std::string& id, const std::string& ext) {
    return json({{"type", "getvocab"}, {"id", id}, {"ext", ext}}).dump();
  }

  // On success "err" is the number 0, on failure a string. The id and message are pasted in
  // unescaped, so they must hold no quotes or backslashes.
  static std::string ok(const std::string& id) { return R"({"err":0,"id":")" + id + R"("})"; }
  static std::string failed(const std::string& message, const std::string& id) {
    return R"({"err":")" + message + R"(","id":")" + id + R"("})";
  }

  // GoogleTest builds a new fixture for each test, so ids and exts can be reused from one test to
  // the next.
  e2e::ServerProcess server_;
};

// The id is part of the string, so only a "getvocab" sent with id "v" can match it.
const char kVocabAnswer[] = R"({"data":["<UNK>","foo","bar","a<e>","b","=="],"err":0,"id":"v"})";

TEST_F(InitE2ETest, InitAndGetVocab) {
  const std::string bpe = writeModel("bpe", 64, true);
  EXPECT_EQ(server_.Ask(init("1", bpe, "java")), ok("1"));
  // The same ext again is refused even though its files are fine.
  EXPECT_EQ(server_.Ask(init("2", bpe, "java")), failed("Data file error", "2"));
  // Uses "js", which is still free, so the refusal comes from the absent file and not from an ext
  // already loaded.
  EXPECT_EQ(server_.Ask(init("3", server_.Folder() + "/none/model.bin", "js")), failed("Data file error", "3"));
  EXPECT_EQ(server_.Ask(getvocab("v", "java")), kVocabAnswer);
  // "js" was named in a failed "init", while "nowhere" was never named at all; both get the same
  // answer.
  EXPECT_EQ(server_.Ask(getvocab("4", "js")), failed("Ext not init", "4"));
  EXPECT_EQ(server_.Ask(getvocab("5", "nowhere")), failed("Ext not init", "5"));
}

TEST_F(InitE2ETest, GetVocabNeedsACodec) {
  EXPECT_EQ(server_.Ask(init("1", writeModel("plain", 64, false), "py")), ok("1"));
  EXPECT_EQ(server_.Ask(getvocab("2", "py")), failed("Ext not init", "2"));
}

TEST_F(InitE2ETest, FailedInitLeavesNoContext) {
  const std::string bpe = writeModel("bpe", 64, true);
  // Well-formed JSON with a key from the vocabulary, so neither broken syntax nor an unknown token
  // explains the refusal.
  const std::string badFilter = writeFile("filter.json", "{\"foo\": 3}");
  const std::string answer = server_.Ask(init("1", bpe, "java", {{"sort_filter", badFilter}}));
  const json parsed = json::parse(answer);
  EXPECT_EQ(parsed["id"], "1");
  // Must stop the test here, because get<std::string>() below throws when "err" is not a string.
  ASSERT_TRUE(parsed["err"].is_string()) << answer;
  EXPECT_NE(parsed["err"].get<std::string>().find("sort filter"), std::string::npos) << answer;
  EXPECT_EQ(parsed.size(), 2u);
  // Rolled back: the ext is not loaded, and loading it again works.
  EXPECT_EQ(server_.Ask(getvocab("2", "java")), failed("Ext not init", "2"));
  EXPECT_EQ(server_.Ask(init("3", bpe, "java")), ok("3"));
  EXPECT_EQ(server_.Ask(getvocab("v", "java")), kVocabAnswer);
}

TEST_F(InitE2ETest, UnopenableBaseModelFailsClearly) {
  const std::string answer =
      server_.Ask(init("1", writeModel("bpe", 64, true), "java", {{"baseModel", server_.Folder() + "/no.bin"}}));
  EXPECT_NE(answer.find("Can't open base model"), std::string::npos) << answer;
  EXPECT_EQ(server_.Ask(getvocab("2", "java")), failed("Ext not init", "2"));
}

TEST_F(InitE2ETest, MissRescuesOutsideTheVocabularyAreSkipped) {
  // "foo" is in the vocabulary and "not-a-token" is not; the plain success answer shows that the
  // second entry does not fail the load.
  const std::string table = writeFile("rescue.json", R"({"foo": {"k": 1}, "not-a-token": 2})");
  EXPECT_EQ(server_.Ask(init("1", writeModel("bpe", 64, true), "java", {{"missrescues", table}})), ok("1"));
}

TEST_F(InitE2ETest, TwoContextsWithDifferentMemoryLengths) {
  EXPECT_EQ(server_.Ask(init("1", writeModel("m128", 128, true), "java")), ok("1"));
  EXPECT_EQ(server_.Ask(init("2", writeModel("m64", 64, true), "js")), ok("2"));
  EXPECT_EQ(server_.Ask(getvocab("v", "js")), kVocabAnswer);
  // End of input makes the server finish; exit code 0 shows that it shuts down normally with both
  // contexts loaded.
  server_.CloseStdin();
  EXPECT_EQ(server_.WaitExit(), 0);
}

TEST_F(InitE2ETest, CommandLineToolsWriteAFolderThatLoads) {
  const std::string tools = std::string(VP_BINARY_DIR) + "/tools/";
  // Written empty just to obtain a path in the work folder; the graph tool then fills it through
  // --out.
  const std::string graph = writeFile("graph.pb", "");
  // Here --vocab is a count, 4 for the words "<UNK> x y z" below, whereas make_model_container
  // takes a file path under the same option name.
  ASSERT_EQ(runTool(tools + "make_txl_graph", {"--out", graph, "--n_layer", "1", "--d_model", "8", "--n_head", "2",
                                              "--d_head", "4", "--d_inner", "16", "--mem_len", "8", "--vocab", "4"}),
            0);
  const std::string vocab = writeFile("vocab.txt", "<UNK> x y z");
  const std::string codec = writeFile("codec.model", containerwriter::kTinyCodecModel);
  const std::string raw = writeFile("codec.vocab", containerwriter::kTinyCodecRawVocab);
  const std::string pkg = writeFile("pieces.txt", "a<e> b<e>\n");
  const std::string folder = server_.Folder() + "/tool-model";
  ASSERT_EQ(runTool(tools + "make_model_container",
                    {"--out", folder, "--vocab", vocab, "--graph", graph, "--settings", "1 8 8 2 4 16 8 8",
                     "--subword-model", codec, "--raw-vocab", raw, "--pkg", pkg}),
            0);
  EXPECT_EQ(server_.Ask(init("1", folder + "/model.bin", "java")), ok("1"));
  EXPECT_EQ(server_.Ask(getvocab("2", "java")), R"({"data":["<UNK>","x","y","z"],"err":0,"id":"2"})");
  // A usage error writes nothing.
  EXPECT_EQ(runTool(tools + "make_model_container", {"--out", folder + "2", "--layout", "1002", "--vocab", vocab,
                                                     "--graph", graph, "--settings", "1"}),
            2);
  // The name differs from the folder written above, so finding nothing there proves that the
  // failed run created nothing.
  EXPECT_FALSE(std::filesystem::exists(folder + "2"));
}

}  // namespace

// VELLPORT_TF_INT8 is read when a model's session is made: "1" and "0" load,
// another value fails the "init" with the reason in the log, and the server
// goes on.
TEST_F(InitE2ETest, TheEightBitSwitchIsReadWhenAModelLoads) {
  // The fixture's own server only lends its work folder here; the servers started in the loop all
  // load this one model.
  const std::string model = writeModel("bpe", 64, true);
  struct Case {
    const char* value;
    bool loads;
  };
  const Case kCases[] = {{"1", true}, {"0", true}, {"yes", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    // The environment is handed over at Start, so every value needs its own process, which also
    // leaves "java" free each time.
    e2e::ServerProcess server;
    ASSERT_TRUE(server.Start({std::string("VELLPORT_TF_INT8=") + c.value}));
    const std::string answer = server.Ask(init("1", model, "java"));
    if (c.loads) {
      EXPECT_EQ(answer, ok("1"));
      EXPECT_EQ(server.Ask(getvocab("v", "java")), kVocabAnswer);
    } else {
      EXPECT_EQ(answer, failed("Create TensorFlow session failed", "1"));
      EXPECT_NE(server.Log().find("VELLPORT_TF_INT8 must be 1"), std::string::npos) << server.Log();
      // An answer at all shows that the server survived the failed load, and its text shows that
      // no ext was left behind.
      EXPECT_EQ(server.Ask(getvocab("2", "java")), failed("Ext not init", "2"));
    }
  }
}
