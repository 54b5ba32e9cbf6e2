/*
 * Drives Session with small generated graphs whose outputs can be worked out by hand, since they
 * echo the last id and add a constant to each memory. openEcho builds such a graph together with
 * settings of the same sizes, and the tests then call predict and reset and compare the session's
 * public fields. Several tests also write markers into the cached first result, which tells a
 * replayed call from one that ran the graph. The fixture captures the log for the length of each
 * test.
 */
#include "model/Session.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/model/SessionTestSupport.h"
#include "text/pch.h"

namespace {

using graphbuilder::TxlVariant;
using Names = std::vector<std::string>;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogStream(log_); }
  // The log must go back to std::cerr before the fixture is destroyed, because log_ is a member
  // and the log would otherwise write to a dead stream.
  void TearDown() override { SetLogStream(std::cerr); }

  // A session over the echo graph of `spec`, with matching settings.
  std::unique_ptr<Session> openEcho(const EchoSpec& spec, bool fileNameInput = false) {
    std::string bytes = echoGraph(spec);
    // The settings repeat the sizes of the spec, as the session's memories have to fit the memory
    // placeholders of the graph. The length is passed separately because the byte array has no
    // terminator.
    return std::make_unique<Session>(newBytes(bytes), newConfig(spec.n_layer, spec.d_model, spec.mem_len, fileNameInput),
                                     static_cast<long>(bytes.size()), spec.outputName);
  }
  // The message of the exception that building the session throws; "" if none.
  std::string constructionFailure(const std::string& bytes, Config* config, const std::string& outputName = "transformer/outputs") {
    try {
      Session s(newBytes(bytes), config, static_cast<long>(bytes.size()), outputName);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  static std::vector<float> predict(Session& s, const std::vector<int>& ids, const std::vector<int>& extra = {}) {
    return *s.predict(ids, extra);
  }
  // Every value of memory k equals `value`.
  static bool memoryIs(const Session& s, int k, float value) {
    // Exact comparison is fine here: the graph adds small whole numbers, which a float holds
    // without rounding.
    for (float v : s.memories[k]) {
      if (v != value) return false;
    }
    return true;
  }
  std::string logText() const { return log_.str(); }

 private:
  std::ostringstream log_;
};

struct NamingCase {
  const char* what;
  TxlVariant variant;
  int n_layer;
  const char* outputName;
  Names inputs;
  Names outputs;
};

// Inputs are the ids, then the second input if there is one, then one memory per layer. The second
// input takes the name Placeholder_1, so the memories move on to Placeholder_2 and Placeholder_3.
// In a distilled graph the ids stay outside the student/ scope, and the numbering of the memories
// starts afresh inside it. An own output name replaces the first output and leaves the memory
// names alone.
const NamingCase kNamingCases[] = {
    {"plain, one layer", TxlVariant::kPlain, 1, "transformer/outputs",
     {"Placeholder", "Placeholder_1"}, {"transformer/outputs", "transformer/StopGradient"}},
    {"plain, three layers", TxlVariant::kPlain, 3, "transformer/outputs",
     {"Placeholder", "Placeholder_1", "Placeholder_2", "Placeholder_3"},
     {"transformer/outputs", "transformer/StopGradient", "transformer/StopGradient_1", "transformer/StopGradient_2"}},
    {"second input", TxlVariant::kSecondInput, 2, "transformer/outputs",
     {"Placeholder", "Placeholder_1", "Placeholder_2", "Placeholder_3"},
     {"transformer/outputs", "transformer/StopGradient", "transformer/StopGradient_1"}},
    {"distilled", TxlVariant::kDistilled, 2, "transformer/outputs",
     {"Placeholder", "student/Placeholder", "student/Placeholder_1"},
     {"student/transformer/outputs", "student/transformer/StopGradient", "student/transformer/StopGradient_1"}},
    {"own output name", TxlVariant::kPlain, 1, "net/probs",
     {"Placeholder", "Placeholder_1"}, {"net/probs", "transformer/StopGradient"}},
};

TEST_F(SessionTest, OperationsFollowTheNamingTable) {
  for (const NamingCase& c : kNamingCases) {
    SCOPED_TRACE(c.what);
    EchoSpec spec;
    spec.variant = c.variant;
    spec.n_layer = c.n_layer;
    spec.outputName = c.outputName;
    std::unique_ptr<Session> s = openEcho(spec, c.variant == TxlVariant::kSecondInput);
    EXPECT_EQ(namesOf(s->inputs), c.inputs);
    EXPECT_EQ(namesOf(s->outputs), c.outputs);
    EXPECT_EQ(s->memoryDims, (std::vector<int64_t>{spec.mem_len, 1, spec.d_model}));
  }
}

struct MissingCase {
  TxlVariant variant;
  const char* omit;
};

// All rows use two layers, so Placeholder_2 is the last memory of a plain graph and Placeholder_3
// that of a graph with a second input.
const MissingCase kMissingCases[] = {
    {TxlVariant::kPlain, "Placeholder"},
    {TxlVariant::kPlain, "Placeholder_2"},
    {TxlVariant::kPlain, "transformer/outputs"},
    {TxlVariant::kPlain, "transformer/StopGradient_1"},
    {TxlVariant::kSecondInput, "Placeholder_1"},
    {TxlVariant::kSecondInput, "Placeholder_3"},
    {TxlVariant::kDistilled, "student/Placeholder_1"},
    {TxlVariant::kDistilled, "student/transformer/outputs"},
    {TxlVariant::kDistilled, "student/transformer/StopGradient"},
};

TEST_F(SessionTest, GraphLackingANamedOperationIsRefusedAtConstruction) {
  for (const MissingCase& c : kMissingCases) {
    SCOPED_TRACE(c.omit);
    EchoSpec spec;
    spec.variant = c.variant;
    spec.omit = c.omit;
    std::string why = constructionFailure(echoGraph(spec), newConfig(2, spec.d_model, spec.mem_len,
                                                                     c.variant == TxlVariant::kSecondInput));
    // The quotes make the match exact: without them a message about Placeholder_2 would also
    // satisfy the row for Placeholder.
    EXPECT_NE(why.find(std::string("\"") + c.omit + "\""), std::string::npos) << why;
  }
}

TEST_F(SessionTest, SettingsThatCannotRunAreRefused) {
  // The row with two layers of 2^14 by 2^14 shows that the layers are added up: one layer alone
  // comes to 2^28 = 268435456, which is not more than the limit, but two come to 2^29.
  struct Case { int n_layer, d_model, mem_len; };
  // The last ones ask for 40 GB of memory, or for more floats than 64 bits count.
  const Case kCases[] = {{0, 4, 3},          {-1, 4, 3},        {2, 0, 3},
                         {2, -4, 3},         {2, 4, 0},         {2, 4, -3},
                         {1, 100000, 100000}, {2, 1 << 14, 1 << 14}, {INT32_MAX, INT32_MAX, INT32_MAX}};
  const std::string graph = echoGraph(EchoSpec());
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.n_layer) + " " + std::to_string(c.d_model) + " " + std::to_string(c.mem_len));
    EXPECT_THROW(Session(newBytes(graph), newConfig(c.n_layer, c.d_model, c.mem_len), static_cast<long>(graph.size()),
                         "transformer/outputs"),
                 std::invalid_argument);
  }
  EXPECT_NE(constructionFailure(graph, newConfig(0, 4, 3)).find("n_layer"), std::string::npos);
  EXPECT_NE(constructionFailure(graph, newConfig(1, 100000, 100000)).find("more than the 268435456 a session holds"),
            std::string::npos);
  EXPECT_THROW(Session(newBytes(graph), nullptr, static_cast<long>(graph.size()), "transformer/outputs"),
               std::invalid_argument);
}

TEST_F(SessionTest, GraphBytesThatDoNotImportAreRefused) {
  std::string good = echoGraph(EchoSpec());
  vellport::tf::GraphDef unknownOp;
  unknownOp.ParseFromString(good);
  // Still a well-formed message, so the failure comes from the import and not from parsing.
  unknownOp.mutable_node(0)->set_op("NoSuchOp");
  vellport::tf::GraphDef dangling;
  dangling.ParseFromString(good);
  // The last node that echoGraph adds is the StopGradient of the last memory. It has an input 0 to
  // redirect, which set_input needs.
  dangling.mutable_node(dangling.node_size() - 1)->set_input(0, "nowhere");
  const std::string kBad[] = {
      std::string("\xff\xff\xff\xff", 4),
      good.substr(0, good.size() / 2),
      "not a graph at all",
      unknownOp.SerializeAsString(),
      dangling.SerializeAsString(),
  };
  for (const std::string& bytes : kBad) {
    SCOPED_TRACE(bytes.size());
    EXPECT_EQ(constructionFailure(bytes, newConfig(2, 4, 3)), "Can't load graph");
  }
  // The exception text is the same for each kind of bad bytes, so the log is where the details go,
  // along with the runtime's version.
  EXPECT_NE(logText().find(TF_Version()), std::string::npos);
}

TEST_F(SessionTest, DistilledGraphWithSecondInputIsRefused) {
  EchoSpec spec;
  spec.variant = TxlVariant::kDistilled;
  // The naming table opens the same distilled variant without the flag and succeeds, so
  // fileNameInput is what causes the refusal.
  EXPECT_THROW(openEcho(spec, true), std::invalid_argument);
}

TEST_F(SessionTest, PredictReturnsTheLastPositionAndCarriesMemory) {
  std::unique_ptr<Session> s = openEcho(EchoSpec());
  EXPECT_EQ(predict(*s, {1, 2, 3}), (std::vector<float>{3, 0.5f, 0.25f}));
  // Memory k grows by k + 1 per call, however many ids the call has. One call of three ids
  // therefore gives 1 and 2, and the next call doubles both to 2 and 4.
  EXPECT_TRUE(memoryIs(*s, 0, 1) && memoryIs(*s, 1, 2));
  EXPECT_EQ(predict(*s, {4}), (std::vector<float>{4, 0.5f, 0.25f}));
  EXPECT_TRUE(memoryIs(*s, 0, 2) && memoryIs(*s, 1, 4));
  EXPECT_EQ(s->history, (std::vector<int32_t>{1, 2, 3, 4}));
  s->reset();
  EXPECT_TRUE(s->history.empty());
  EXPECT_FALSE(s->stepped);
  EXPECT_TRUE(memoryIs(*s, 0, 0) && memoryIs(*s, 1, 0));
}

TEST_F(SessionTest, SecondInputIsFittedToTwentyIds) {
  struct Case { std::vector<int> extra; std::vector<float> want; };
  std::vector<float> padded(20, 0.0f);
  // Short input is aligned to the right, with zeros in front: three ids land at positions 17 to
  // 19. Input that is too long keeps its first 20 ids, not its last.
  padded[17] = 7, padded[18] = 8, padded[19] = 9;
  std::vector<int> many;
  std::vector<float> first20;
  for (int i = 1; i <= 25; ++i) many.push_back(i);
  for (int i = 1; i <= 20; ++i) first20.push_back(static_cast<float>(i));
  std::vector<float> one(20, 0.0f);
  one[19] = 5;
  const Case kCases[] = {{{7, 8, 9}, padded}, {many, first20}, {{5}, one},
                         {std::vector<int>(many.begin(), many.begin() + 20), first20}};
  EchoSpec spec;
  spec.variant = TxlVariant::kSecondInput;
  std::unique_ptr<Session> s = openEcho(spec, true);
  // One session serves all cases. Its memory keeps growing, but the echo graph's distribution does
  // not depend on memory, so the cases cannot affect each other.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.extra.size());
    std::vector<float> result = predict(*s, {2}, c.extra);
    ASSERT_EQ(result.size(), 21u);
    EXPECT_EQ(std::vector<float>(result.begin() + 1, result.end()), c.want);
  }
}

TEST_F(SessionTest, MissingInputsAreRefused) {
  EchoSpec spec;
  spec.variant = TxlVariant::kSecondInput;
  std::unique_ptr<Session> withExtra = openEcho(spec, true);
  EXPECT_THROW(withExtra->predict({1}, {}), std::invalid_argument);
  std::unique_ptr<Session> plain = openEcho(EchoSpec());
  EXPECT_THROW(plain->predict({}, {}), std::invalid_argument);
  // The refused call must not have advanced the memory.
  EXPECT_TRUE(memoryIs(*plain, 0, 0));
}

TEST_F(SessionTest, FirstCallIsReplayedAfterReset) {
  std::unique_ptr<Session> s = openEcho(EchoSpec());
  predict(*s, {1, 2});
  // A marker the graph cannot produce shows that the second call is a replay.
  s->firstResult[1] = 42;
  // The snapshot is marked too, because a replay has to restore the memory as well as the result.
  // After the replay memories[0][0] is 7, and the following real run adds 1 to it, which gives the
  // 8 expected at the end.
  s->memorySnapshot[0][0] = 7;
  s->reset();
  EXPECT_EQ(predict(*s, {1, 2}), (std::vector<float>{2, 42, 0.25f}));
  EXPECT_EQ(s->memories, s->memorySnapshot);
  EXPECT_TRUE(s->stepped);
  EXPECT_EQ(s->history, (std::vector<int32_t>{1, 2}));
  // The next call runs the graph on the replayed memory.
  EXPECT_EQ(predict(*s, {3}), (std::vector<float>{3, 0.5f, 0.25f}));
  EXPECT_EQ(s->memories[0][0], 8);
}

TEST_F(SessionTest, CacheHoldsOnlyTheFirstCallAfterReset) {
  std::unique_ptr<Session> s = openEcho(EchoSpec());
  predict(*s, {1});
  predict(*s, {2});
  // The second call continues a sequence, so it must leave the cached ids of the first call in
  // place.
  EXPECT_EQ(s->firstIds, (std::vector<int32_t>{1}));
  s->firstResult[1] = 42;
  s->reset();
  EXPECT_EQ(predict(*s, {1})[1], 42);
  // Later calls of the sequence are never replayed.
  EXPECT_EQ(predict(*s, {1})[1], 0.5f);
}

TEST_F(SessionTest, CallsThatDifferFromTheCachedOneAreRun) {
  struct Case { const char* what; std::vector<int> firstIds, firstExtra, ids, extra; };
  // In the first row the calls are identical, yet the graph must run: the last id is 0, so the
  // cached distribution starts with 0, and such a result is not replayed. The prefix row shows
  // that the lengths are compared as well as the values.
  const Case kCases[] = {
      {"first value 0", {3, 0}, {1}, {3, 0}, {1}},
      {"other ids", {1, 2}, {1}, {1, 3}, {1}},
      {"prefix of the ids", {1, 2}, {1}, {1}, {1}},
      {"other extra ids", {1, 2}, {4, 5}, {1, 2}, {4, 6}},
  };
  EchoSpec spec;
  spec.variant = TxlVariant::kSecondInput;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The cache lives in the session, so each case needs a new one.
    std::unique_ptr<Session> s = openEcho(spec, true);
    predict(*s, c.firstIds, c.firstExtra);
    s->firstResult[1] = 42;
    s->reset();
    EXPECT_NE(predict(*s, c.ids, c.extra)[1], 42);
  }
}

TEST_F(SessionTest, CopySlotsFoldIntoTheHistoryIds) {
  // The last slots of the output pair with the history in order, so three ids use slots 8 - 3 = 5
  // to 7. Each id keeps the larger of its own value and its slot's value, not the sum. With
  // history 1 4 2, id 1 gets max(0.1, 0.5) = 0.5, id 4 keeps 0.2 over 0.05, and id 2 keeps 0.9
  // over 0.7. The result is then cut to vocabSize.
  struct Case {
    const char* what;
    std::vector<std::vector<int>> calls;
    size_t vocabSize;
    std::vector<float> want;
  };
  // Distribution: the last id, then t1 .. t7 (H = 8).
  const std::vector<float> tail = {0.1f, 0.9f, 0.3f, 0.2f, 0.5f, 0.05f, 0.7f};
  const Case kCases[] = {
      // Slots 5, 6, 7 pair with ids 1, 4, 2.
      {"history 1 4 2", {{1, 4, 2}}, 5, {2, 0.5f, 0.9f, 0.3f, 0.2f}},
      {"history over three calls", {{1}, {4}, {2}}, 5, {2, 0.5f, 0.9f, 0.3f, 0.2f}},
      // Only slot 7 is folded, into id 3.
      {"history 3", {{3}}, 5, {3, 0.1f, 0.9f, 0.7f, 0.2f}},
      // More history than slots: nothing folded, still cut to 5.
      {"long history", {{1, 1, 1, 1, 1, 1, 1, 1, 1}}, 5, {1, 0.1f, 0.9f, 0.3f, 0.2f}},
      // A vocabulary wider than the output: extended with zeros.
      {"wide vocabulary", {{1}}, 10, {1, 0.1f, 0.9f, 0.3f, 0.2f, 0.5f, 0.05f, 0.7f, 0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EchoSpec spec;
    spec.tail = tail;
    std::unique_ptr<Session> s = openEcho(spec);
    // Set after construction, which works because predict looks at these settings when it shapes
    // the result.
    s->config->modelType = copynet_single_bpe_token;
    s->config->vocabSize = c.vocabSize;
    std::vector<float> result;
    // Only the last result is compared. The row with three calls must equal the row with one,
    // since the folding uses the whole history and not just the ids of the current call.
    for (const std::vector<int>& ids : c.calls) result = predict(*s, ids);
    EXPECT_EQ(result, c.want);
  }
}

TEST_F(SessionTest, FailedRunKeepsMemoryAndExtendsHistory) {
  std::unique_ptr<Session> s = openEcho(EchoSpec());
  predict(*s, {1});
  try {
    s->predict({1, 12}, {});
    FAIL() << "an id outside the graph's table must fail the run";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error run session");
  }
  EXPECT_NE(logText().find("Error run session "), std::string::npos);
  EXPECT_TRUE(memoryIs(*s, 0, 1) && memoryIs(*s, 1, 2));
  // The ids of the failed call are already in the history although the memory did not move, so the
  // two no longer match until a reset.
  EXPECT_EQ(s->history, (std::vector<int32_t>{1, 1, 12}));
}

TEST_F(SessionTest, OutputsOfTheWrongSizeAreRefusedBeforeCopying) {
  EchoSpec shortMemory;
  shortMemory.shortMemory = true;
  EchoSpec flat;
  flat.flatDistribution = true;
  for (const EchoSpec& spec : {shortMemory, flat}) {
    SCOPED_TRACE(spec.shortMemory ? "short memory" : "flat distribution");
    std::unique_ptr<Session> s = openEcho(spec);
    EXPECT_THROW(s->predict({1}, {}), std::runtime_error);
    // In the short-memory case the output for memory 1 has the right size, yet that memory stays
    // zero too: all outputs are checked before the first one is copied.
    EXPECT_TRUE(memoryIs(*s, 0, 0) && memoryIs(*s, 1, 0));
    EXPECT_FALSE(s->stepped);
    // A failed first call caches nothing and leaves stepped false, so the session is still at the
    // start of its sequence.
    EXPECT_TRUE(s->firstResult.empty());
  }
}

TEST_F(SessionTest, MemoryInitGivesFreshZeroBuffers) {
  std::unique_ptr<Session> s = openEcho(EchoSpec());
  predict(*s, {1});
  s->memory_init();
  EXPECT_FALSE(s->stepped);
  EXPECT_TRUE(memoryIs(*s, 0, 0) && memoryIs(*s, 1, 0));
  EXPECT_EQ(s->memorySnapshot.size(), 2u);
  // mem_len 3 times batch 1 times d_model 4 makes 12 floats for each layer.
  EXPECT_EQ(s->memorySnapshot[0].size(), 12u);
}

TEST_F(SessionTest, LookupHelpersToleratesNull) {
  std::unique_ptr<Session> plain = openEcho(EchoSpec());
  EchoSpec spec;
  spec.variant = TxlVariant::kDistilled;
  std::unique_ptr<Session> distilled = openEcho(spec);
  EXPECT_FALSE(isDistilled(plain->graph.get()));
  EXPECT_TRUE(isDistilled(distilled->graph.get()));
  EXPECT_FALSE(isDistilled(nullptr));
  // A null graph or name gives null, just as an unknown name does, so a caller needs only one
  // check.
  EXPECT_EQ(Safe_TF_GraphOperationByName(nullptr, "Placeholder"), nullptr);
  EXPECT_EQ(Safe_TF_GraphOperationByName(plain->graph.get(), nullptr), nullptr);
  EXPECT_EQ(Safe_TF_GraphOperationByName(plain->graph.get(), "nothing"), nullptr);
  EXPECT_NE(Safe_TF_GraphOperationByName(plain->graph.get(), "Placeholder"), nullptr);
}

}  // namespace
