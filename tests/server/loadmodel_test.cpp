/*
 * Drives loadModel with init requests for model containers written to a temporary directory, then
 * inspects the context map, the sessions and the global MEM_LEN. The fixture builds a folder
 * description, writes it, wraps the returned path in a JSON request and loads that into its own
 * map, so a case usually alters just the folder or the request. A load reports through its result
 * code or through an exception whose text is matched. The final two tests leave loading aside:
 * they check the environment switches of a new PredictionContext and the eviction order of the
 * process-wide analysis cache.
 */
#include "server/PredictionContext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "bridge/Analyzer.h"
#include "model/Session.h"
#include "tests/server/TempDir.h"

#include "text/Vocab.h"
#include "text/pch.h"
#include "tools/container/TxlContainer.h"

namespace {

using containerwriter::Layout;
using containerwriter::ModelFolder;
using nlohmann::json;

using containerwriter::kTinyCodecModel;
using containerwriter::kTinyCodecRawVocab;

// The 12 matches the vocabulary size and the prediction length expected below. A test that swaps
// in its own vocabText also supplies 12 tokens, <UNK> and eleven more.
graphbuilder::TxlParams smallParams(int memLen = 8) { return containerwriter::tinyTxlParams(memLen, 12); }

class LoadModelTest : public ::testing::Test {
 public:  // the case tables' functions reach the helpers through a reference
  void SetUp() override {
    // Must be saved before the next call redirects logging, or TearDown would have nothing to
    // restore.
    oldLog_ = mylogStream;
    SetLogStream(log_);
    // Differs from the 8 and 16 that most containers here carry, so a test can tell an untouched
    // MEM_LEN from one set by a load.
    MEM_LEN = 128;
  }
  // Runs before the fixture's members are destroyed, so the global pointer never outlives log_.
  void TearDown() override { mylogStream = oldLog_; }

  // Writes a model folder dir_/<name> and returns its container path.
  std::string writeModel(const std::string& name, ModelFolder folder) {
    // For a folder called "main" the container is dir_/main/model.bin; the completer test spells
    // that path out to reuse a container.
    return containerwriter::writeModelFolder(dir_.file(name), folder);
  }

  // memLen ends up as the container's mem_len, which a successful load copies to MEM_LEN.
  ModelFolder plainFolder(int memLen = 8) {
    ModelFolder folder;
    folder.parts = containerwriter::txlContainerParts(smallParams(memLen));
    return folder;
  }

  // The flag, the codec model and the raw vocabulary are set together; the "bad codec" case below
  // shows the flag with an unusable model failing the load.
  ModelFolder subwordFolder() {
    ModelFolder folder = plainFolder();
    folder.parts.subword = true;
    folder.parts.subwordModel = kTinyCodecModel;
    folder.parts.rawVocab = kTinyCodecRawVocab;
    return folder;
  }

  // Cases reuse names such as f.json, so they rely on a later write replacing the earlier text.
  std::string writeFile(const std::string& name, const std::string& text) {
    containerwriter::writeFile(dir_.file(name), text);
    return dir_.file(name);
  }

  // ext becomes the key in the context map, while model and lang stay "java" whatever ext is
  // given.
  static json request(const std::string& data, const std::string& ext = "java") {
    return {{"type", "init"}, {"data", data}, {"ext", ext}, {"model", "java"}, {"lang", "java"}};
  }

  // Loads within one test share the map, so a second load with the same ext meets the first one's
  // context.
  int load(const json& req) { return loadModel(req, contexts_); }

  // The message of the failure that loading throws, "" when it loads.
  std::string loadError(const json& req) {
    try {
      const int result = load(req);
      // A nonzero code becomes text such as "result -1", so it can neither pass as a success nor
      // match an expected exception message.
      return result == 0 ? "" : "result " + std::to_string(result);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // Uses at() so that an ext that was not loaded throws instead of quietly adding an empty entry
  // to the map.
  PredictionContext& ctx(const std::string& ext = "java") { return *contexts_.at(ext); }

  server_test::TempDir dir_;
  std::ostringstream log_;
  std::ostream* oldLog_ = nullptr;
  ContextMap contexts_;
};

TEST_F(LoadModelTest, LoadsAPlainContainer) {
  ASSERT_EQ(load(request(writeModel("plain", plainFolder(16)))), 0);
  PredictionContext& c = ctx();
  EXPECT_EQ(c.vocab->size(), 12u);
  EXPECT_EQ(c.vocab->GetToken(3), "t3");
  ASSERT_TRUE(c.session);
  EXPECT_EQ(c.session->outputName, "transformer/outputs");
  EXPECT_EQ(c.session->config->mem_len, 16);
  EXPECT_EQ(c.lang, "java");
  EXPECT_EQ(c.model, "java");
  // Without a codec nothing of the subword side is built.
  EXPECT_FALSE(c.bpe);
  EXPECT_FALSE(c.baseVocab);
  EXPECT_FALSE(c.pkgVocab);
  EXPECT_FALSE(c.baseSession);
  EXPECT_FALSE(c.unkSession);
  EXPECT_FALSE(c.sortFilter);
  EXPECT_TRUE(c.missRescues->empty());
  EXPECT_EQ(MEM_LEN, 16);
  // The loaded session runs.
  EXPECT_EQ(c.session->predict({1, 2}, {})->size(), 12u);
}

// Packs the same parts in four container layouts and expects the same vocabulary size from each.
TEST_F(LoadModelTest, EveryLayoutLoads) {
  for (Layout layout : {Layout::k1000, Layout::k1001, Layout::k1001NoMarker, Layout::kLegacy}) {
    SCOPED_TRACE(int(layout));
    ModelFolder folder = plainFolder();
    folder.layout = layout;
    // Each layout needs its own ext, because loading an ext that is already in the map answers -1.
    const std::string ext = "e" + std::to_string(int(layout));
    ASSERT_EQ(load(request(writeModel(ext, folder), ext)), 0) << log_.str();
    EXPECT_EQ(ctx(ext).vocab->size(), 12u);
  }
}

// Both properties are set only in the container's parameters, not in the request, so the session
// can have them only from the file.
TEST_F(LoadModelTest, ContainerOutputNameAndSecondInputReachTheSession) {
  graphbuilder::TxlParams p = smallParams();
  p.output_name = "lm/probs";
  p.variant = graphbuilder::TxlVariant::kSecondInput;
  ModelFolder folder;
  folder.parts = containerwriter::txlContainerParts(p);
  ASSERT_EQ(load(request(writeModel("second", folder))), 0);
  EXPECT_EQ(ctx().session->outputName, "lm/probs");
  EXPECT_TRUE(ctx().session->config->fileNameInput);
}

// A container that cannot be opened gives the code 1 rather than an exception, unlike a container
// with bad content.
TEST_F(LoadModelTest, UnopenableContainerAnswersOneAndCreatesNothing) {
  EXPECT_EQ(load(request(dir_.file("missing/model.bin"))), 1);
  EXPECT_TRUE(contexts_.empty());
  EXPECT_EQ(MEM_LEN, 128);
}

TEST_F(LoadModelTest, LoadedExtIsRefusedAndKept) {
  const std::string path = writeModel("plain", plainFolder(16));
  ASSERT_EQ(load(request(path)), 0);
  // Keeps its own pointer to the loaded context, so the later comparison proves the map still
  // holds the same object and not an equal replacement.
  const auto first = contexts_.at("java");
  // The refused request differs in mem_len (8 against 16) and in lang, so a partial overwrite of
  // either would show.
  json again = request(writeModel("other", plainFolder(8)));
  again["lang"] = "python";
  EXPECT_EQ(load(again), -1);
  EXPECT_EQ(contexts_.at("java"), first);
  EXPECT_EQ(first->lang, "java");
  EXPECT_EQ(MEM_LEN, 16);
}

TEST_F(LoadModelTest, FailuresRollBackAndKeepMemLen) {
  // A context loaded before sets MEM_LEN to 16; every failing load below has
  // mem_len 8 and must leave both the map and MEM_LEN alone.
  ASSERT_EQ(load(request(writeModel("first", plainFolder(16)), "first")), 0);

  // One failing load: the two functions spoil the folder or the request, and wantInMessage is a
  // part of the expected exception text.
  struct Case {
    const char* name;
    // Changes the folder before it is written and the request after.
    void (*folder)(ModelFolder&);
    // A plain function pointer accepts only lambdas without captures, so the fixture is passed in
    // for cases that need its directory or writeFile.
    void (*request)(json&, LoadModelTest&);
    const char* wantInMessage;
  };
  auto keepFolder = [](ModelFolder&) {};
  auto keepRequest = [](json&, LoadModelTest&) {};
  const Case kCases[] = {
      {"model absent", keepFolder, [](json& r, LoadModelTest&) { r.erase("model"); }, "\"model\""},
      {"lang not a string", keepFolder, [](json& r, LoadModelTest&) { r["lang"] = 3; }, "\"lang\""},
      {"ext not a string", keepFolder, [](json& r, LoadModelTest&) { r["ext"] = json::array(); }, "\"ext\""},
      {"seven settings", [](ModelFolder& f) { f.parts.settingsText = "1 8 8 2 4 16 8"; }, keepRequest, "7"},
      {"mem_len 0", [](ModelFolder& f) { f.parts.settingsText = "1 8 8 2 4 16 8 0"; }, keepRequest, "positive"},
      {"n_layer 0", [](ModelFolder& f) { f.parts.settingsText = "0 8 8 2 4 16 8 8"; }, keepRequest, "positive"},
      {"d_model -1", [](ModelFolder& f) { f.parts.settingsText = "1 -1 8 2 4 16 8 8"; }, keepRequest, "positive"},
      {"graph that does not import", [](ModelFolder& f) { f.parts.graph = "\xff\xff\xff not a graph"; },
       keepRequest, "Can't load graph"},
      {"bad codec", [](ModelFolder& f) {
         f.parts.subword = true;
         f.parts.subwordModel = "not a codec";
       }, keepRequest, "subword model"},
      {"base model cannot be opened",
       [](ModelFolder& f) {
         // The codec here is a working one, so the load gets past it and fails on the base model.
         f.parts.subword = true;
         f.parts.subwordModel = kTinyCodecModel;
         f.parts.rawVocab = kTinyCodecRawVocab;
       },
       [](json& r, LoadModelTest& t) { r["baseModel"] = t.dir_.file("no-base.bin"); }, "Can't open base model"},
      {"sort filter missing", keepFolder,
       [](json& r, LoadModelTest& t) { r["sort_filter"] = t.dir_.file("no-filter.json"); }, "Can't open sort filter"},
      {"sort filter broken", keepFolder,
       [](json& r, LoadModelTest& t) { r["sort_filter"] = t.writeFile("f.json", "{\"a\": ["); }, "Bad sort filter"},
      {"sort filter array", keepFolder,
       [](json& r, LoadModelTest& t) { r["sort_filter"] = t.writeFile("f.json", "[1]"); }, "not a JSON object"},
      {"sort filter member not array", keepFolder,
       [](json& r, LoadModelTest& t) { r["sort_filter"] = t.writeFile("f.json", "{\"a\": \"x\"}"); },
       "is not an array"},
      {"sort filter number in array", keepFolder,
       [](json& r, LoadModelTest& t) { r["sort_filter"] = t.writeFile("f.json", "{\"a\": [\"x\", 2]}"); },
       "not a string"},
      {"miss rescues broken", keepFolder,
       [](json& r, LoadModelTest& t) { r["missrescues"] = t.writeFile("m.json", "{"); }, "Bad miss rescue"},
      {"miss rescues not object", keepFolder,
       [](json& r, LoadModelTest& t) { r["missrescues"] = t.writeFile("m.json", "\"t1\""); }, "not a JSON object"},
      {"model_type not a string", keepFolder, [](json& r, LoadModelTest&) { r["model_type"] = 1; }, "model_type"},
      {"unk_completer not a string", keepFolder, [](json& r, LoadModelTest&) { r["unk_completer"] = true; },
       "unk_completer"},
  };
  // Every case uses the ext "failing" again. That works only while failed loads leave no entry
  // behind; a leftover would make the next case answer -1 instead of throwing its own message.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder = plainFolder(8);
    // Has to come before writeModel, since later changes to the folder would not reach the file.
    c.folder(folder);
    json req = request(writeModel("failing", folder), "failing");
    c.request(req, *this);
    const std::string message = loadError(req);
    EXPECT_NE(message, "");
    EXPECT_NE(message.find(c.wantInMessage), std::string::npos) << message;
    EXPECT_EQ(contexts_.size(), 1u);
    EXPECT_EQ(contexts_.count("first"), 1u);
    EXPECT_EQ(MEM_LEN, 16);
  }
}

TEST_F(LoadModelTest, TruncatedContainerFailsBeforeAnythingIsCreated) {
  const std::string whole = containerwriter::encodeContainer(plainFolder().parts, Layout::k1001);
  // Half of a valid encoding: the start is genuine, but the data ends early.
  const std::string path = writeFile("cut.bin", whole.substr(0, whole.size() / 2));
  EXPECT_NE(loadError(request(path)).find("is truncated or corrupt"), std::string::npos);
  EXPECT_TRUE(contexts_.empty());
}

// With a codec but no base model the context still gets a base vocabulary, though no base session.
TEST_F(LoadModelTest, SubwordContainerWithoutBaseModelOrPkg) {
  ASSERT_EQ(load(request(writeModel("bpe", subwordFolder()))), 0) << log_.str();
  PredictionContext& c = ctx();
  ASSERT_TRUE(c.bpe);
  ASSERT_TRUE(c.baseVocab);
  // The vocabulary of the empty text: one empty token.
  EXPECT_EQ(c.baseVocab->size(), 1u);
  EXPECT_FALSE(c.baseSession);
  EXPECT_FALSE(c.pkgVocab);
}

TEST_F(LoadModelTest, SubwordContainerWithBaseModelAndPkg) {
  ModelFolder base = plainFolder();
  // The b names differ from the main container's t names, so GetToken(1) being "b1" shows that
  // baseVocab came from the base container.
  base.parts.vocabText = "<UNK> b1 b2 b3 b4 b5 b6 b7 b8 b9 b10 b11";
  const std::string basePath = writeModel("base", base);
  ModelFolder folder = subwordFolder();
  // Only the first line supplies tokens, hence a package vocabulary of 3.
  folder.pkg = "a<e> b<e> ab\nignored line";
  // Each line is a token, a tab and its count. "a<e>" has no line here, so its frequency is
  // expected to be 0.
  folder.bpeFreq = "b<e>\t7\nab\t3\n";
  json req = request(writeModel("bpe", folder));
  req["baseModel"] = basePath;
  ASSERT_EQ(load(req), 0) << log_.str();
  PredictionContext& c = ctx();
  ASSERT_TRUE(c.baseSession);
  EXPECT_EQ(c.baseSession->outputName, "transformer/outputs");
  EXPECT_EQ(c.baseVocab->GetToken(1), "b1");
  ASSERT_TRUE(c.pkgVocab);
  EXPECT_EQ(c.pkgVocab->size(), 3u);
  EXPECT_EQ(c.pkgVocab->freqs.at(c.pkgVocab->GetId("b<e>")), 7u);
  EXPECT_EQ(c.pkgVocab->freqs.at(c.pkgVocab->GetId("a<e>")), 0u);
}

TEST_F(LoadModelTest, OptionalPathsNoneOrEmptyAreAbsent) {
  json req = request(writeModel("bpe", subwordFolder()));
  // Three keys use the word "none" and missrescues uses the empty string, which covers both ways
  // of leaving a path out.
  for (const char* key : {"baseModel", "unk_completer", "sort_filter"}) req[key] = "none";
  req["missrescues"] = "";
  ASSERT_EQ(load(req), 0);
  EXPECT_FALSE(ctx().baseSession);
  EXPECT_FALSE(ctx().unkSession);
  EXPECT_FALSE(ctx().sortFilter);
  // Neither the success nor the failure message of the completer may appear, so its load was not
  // attempted.
  EXPECT_EQ(log_.str().find("completer"), std::string::npos);
}

// Unlike a missing base model, a missing completer does not fail the load: the result is 0,
// unkSession stays empty and the log tells of it.
TEST_F(LoadModelTest, UnknownWordCompleter) {
  json missing = request(writeModel("main", plainFolder()), "a");
  missing["unk_completer"] = dir_.file("no-unk.bin");
  ASSERT_EQ(load(missing), 0);
  EXPECT_FALSE(ctx("a").unkSession);
  EXPECT_NE(log_.str().find("load unkonwn completer fail!\n"), std::string::npos);

  ModelFolder unk = plainFolder();
  // The u names tell the completer's vocabulary apart from the main one, where id 2 is "t2".
  unk.parts.vocabText = "<UNK> u1 u2 u3 u4 u5 u6 u7 u8 u9 u10 u11";
  json present = request(dir_.file("main/model.bin"), "b");
  present["unk_completer"] = writeModel("unk", unk);
  ASSERT_EQ(load(present), 0);
  ASSERT_TRUE(ctx("b").unkSession);
  EXPECT_EQ(ctx("b").unkVocab->GetToken(2), "u2");
  EXPECT_NE(log_.str().find("load unkonwn completer!\n"), std::string::npos);
}

TEST_F(LoadModelTest, SortFilterAndMissRescueTables) {
  json req = request(writeModel("main", plainFolder()));
  req["sort_filter"] = writeFile("filter.json", R"({"foo": ["a", "b"], "bar": []})");
  // Keys are tokens and the tables are keyed by vocabulary id: "t2" becomes 2 and "t5" becomes 5.
  // The values may be any kind of JSON.
  req["missrescues"] = writeFile("rescue.json", R"({"t2": {"x": 1}, "nope": 5, "t5": [true]})");
  ASSERT_EQ(load(req), 0);
  PredictionContext& c = ctx();
  ASSERT_TRUE(c.sortFilter);
  EXPECT_EQ(*c.sortFilter->at("foo"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(c.sortFilter->at("bar")->empty());
  // "nope" is not in the vocabulary and is skipped.
  EXPECT_EQ(c.missRescues->size(), 2u);
  EXPECT_EQ(*c.missRescues->at(2), json::parse(R"({"x": 1})"));
  EXPECT_EQ(*c.missRescues->at(5), json::parse("[true]"));
  EXPECT_EQ(*c.missRescueIds, (std::unordered_set<int>{2, 5}));
}

// Two model types set a type number and copy the vocabulary size of 12 into the config; "normal"
// and unrecognised names leave both at 0 without failing the load.
TEST_F(LoadModelTest, ModelTypeSetsTheMainSettings) {
  struct Case {
    const char* modelType;
    int32_t wantType;
    size_t wantVocabSize;
  };
  const Case kCases[] = {
      {"copynet_single_bpe_token", 1, 12},
      {"copynet_full_bpe_word", 2, 12},
      {"normal", 0, 0},
      {"something else", 0, 0},
  };
  const std::string path = writeModel("main", plainFolder());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.modelType);
    // The model type doubles as the ext, so one container can be loaded four times into the same
    // map.
    json req = request(path, c.modelType);
    req["model_type"] = c.modelType;
    ASSERT_EQ(load(req), 0);
    EXPECT_EQ(ctx(c.modelType).session->config->modelType, c.wantType);
    EXPECT_EQ(ctx(c.modelType).session->config->vocabSize, c.wantVocabSize);
  }
}

TEST_F(LoadModelTest, LatestSuccessfulInitSetsMemLen) {
  // The first container's 128 equals the value from SetUp, so MEM_LEN is moved away first to make
  // the change visible.
  MEM_LEN = 7;
  ASSERT_EQ(load(request(writeModel("m128", plainFolder(128)), "a")), 0);
  EXPECT_EQ(MEM_LEN, 128);
  ASSERT_EQ(load(request(writeModel("m64", plainFolder(64)), "b")), 0);
  EXPECT_EQ(MEM_LEN, 64);
  // The global follows the latest load, while each session keeps the mem_len of its own container.
  EXPECT_EQ(ctx("a").session->config->mem_len, 128);
}

// Sets or removes one environment variable for the length of a scope, then puts back the former
// state, including "not set".
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // or unsetenv changes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    // Null means remove the variable; an empty string still sets it, a difference the switch tests
    // depend on.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Holds just the pointer, so the name must outlive this object; the case table passes string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Presence alone counts: "" and "0" both turn a switch on. TWLNOSA works the other way round, its
// presence making saEnabled false.
TEST(PredictionContextTest, SwitchesAreEnvironmentPresenceTests) {
  struct Case {
    const char* name;
    const char* value;  // null: unset
    bool PredictionContext::*field;
    // The value expected of the field in this row, also for rows where the variable is unset.
    bool wantWhenSet;
  };
  const Case kCases[] = {
      {"TWLDEBUG", "", &PredictionContext::debug, true},
      {"TWLDEBUG", "0", &PredictionContext::debug, true},
      {"TWLDEBUG", nullptr, &PredictionContext::debug, false},
      {"TWLDEBUGEXE", "", &PredictionContext::debugExe, true},
      {"TWLDEBUGEXE", nullptr, &PredictionContext::debugExe, false},
      {"TWLSAFORCEWAIT", "1", &PredictionContext::saForceWait, true},
      {"TWLSAFORCEWAIT", nullptr, &PredictionContext::saForceWait, false},
      {"TWLNOSA", "", &PredictionContext::saEnabled, false},
      {"TWLNOSA", nullptr, &PredictionContext::saEnabled, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value ? c.value : "<unset>"));
    // Must come before ctx, whose switches take their values from the environment during
    // construction.
    ScopedEnv env(c.name, c.value);
    PredictionContext ctx;
    EXPECT_EQ(ctx.*c.field, c.wantWhenSet);
    EXPECT_TRUE(ctx.missRescues && ctx.missRescues->empty());
    EXPECT_TRUE(ctx.missRescueIds && ctx.missRescueIds->empty());
  }
}

TEST(PredictionContextTest, AnalysisCacheDropsTheLeastRecentlyUsed) {
  auto& cache = PredictionContext::analysisCache;
  // The cache is static and shared by the whole process, so entries left from elsewhere would
  // upset the eviction order checked here.
  cache.clear();
  auto make = [](const std::string& server) {
    Analyzer::AnalyzerConfig config;
    config.saServer = server;
    config.language = "java";
    bool debugExe = false;
    return std::make_shared<Analyzer>(config, debugExe, /*enable=*/false);
  };
  auto a = make("a"), b = make("b"), c = make("c"), d = make("d");
  EXPECT_EQ(cache.capacity(), 3u);
  cache.insert("a", a);
  cache.insert("b", b);
  cache.insert("c", c);
  cache.insert("a", d);  // a present key keeps its analyser
  // The lookup returns the first analyser, not d, and also marks "a" as recently used. From oldest
  // to newest the order is now b, c, a.
  EXPECT_EQ(cache.get("a").value(), a);  // now "b" is the least recently used
  EXPECT_TRUE(cache.contains("b"));      // and contains does not change that
  // A fourth key exceeds the capacity of 3, so the oldest one, "b", has to go.
  cache.insert("d", d);
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_TRUE(cache.contains("c"));
  EXPECT_TRUE(cache.contains("d"));
  // A dropped analyser lives on with its other owners.
  EXPECT_EQ(b.use_count(), 1);
  cache.clear();
}

}  // namespace
