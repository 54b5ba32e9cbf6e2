// Paths of the completion search the other search tests leave out: the
// empty-analysis rules of the piece choice, miss rescues, the second model
// input (the file-name ids) and the sort-filter strings on the base-model
// ranking.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/PredictionContext.h"
#include "model/Session.h"
#include "search_fixture.h"
#include "text/Vocab.h"

namespace {

using nlohmann::json;
using search_fixture::NameBoost;
using search_fixture::SearchTest;
using search_fixture::Step;

// The analyser answers no word, so at the cursor the analysis words are
// empty; what the search does then depends on the analyser's status, the
// token before the cursor and the language's rules.
TEST_F(SearchTest, EmptyAnalysisRules) {
  struct Case {
    const char* name;
    const char* lang;
    const char* code;
    int status;  // the analyser's
    std::vector<Step> path;
    const char* logLine;
    json words;
  };
  // After "=" the model spells q then x; "q" is typed, so the word is "x".
  const std::vector<Step> qx = {{"=<e>", "q"}, {"q", "x<e>", 0.5f}};
  const Case kCases[] = {
      {"ready analyser, best piece below 0.9", "java", "x = q", 2, qx, "predict stop (stop prob in empty analysis)",
       json::array()},
      {"ready analyser after a release token", "java", "x = a . q", 2, {{".<e>", "q"}, {"q", "x<e>"}},
       "predict stop (stop prob in empty analysis & first dot)", json::array()},
      {"analyser not initialised", "java", "x = q", 1, qx,
       "predict (ignore empty analysis for non-initialized status)", json::array({"x"})},
      {"soft requirement of the language", "javascript", "x = q", 2, qx,
       "predict (ignore empty analysis under soft requirement)", json::array({"x"})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Load(c.path);
    ctx_->lang = c.lang;
    Analyse({}, 0, c.status, c.lang);
    const json answer = Complete(c.code, "");
    EXPECT_TRUE(Logged(c.logLine)) << Log();
    EXPECT_EQ(answer["data"], c.words) << answer.dump() << Log();
  }
}

// A token-bag id the analysis words masked out, and then chosen, hands its
// miss-rescue value to the answer, once.
TEST_F(SearchTest, MissRescuesOfChosenPieces) {
  struct Case {
    const char* name;
    std::vector<std::string> analysisWords;
    std::vector<std::string> rescued;  // pieces with a rescue value: {"for": piece}
    std::vector<Step> path;
    json words;
    json rescues;
  };
  const json z = {{"for", "z<e>"}};
  const Case kCases[] = {
      {"masked out, then chosen", {"y"}, {"z<e>"}, {{"=<e>", "z<e>"}}, json::array({"z"}), json::array({z})},
      // z , z , : the repeat rule then takes back all but the first z.
      {"chosen twice, handed on once",
       {"y"},
       {"z<e>"},
       {{"=<e>", "z<e>"}, {"z<e>", ",<e>"}, {",<e>", "z<e>"}},
       json::array({"z"}),
       json::array({z})},
      {"let through by the analysis words", {"z"}, {"z<e>"}, {{"=<e>", "z<e>"}}, json::array({"z"}), json::array()},
      {"never chosen", {"y"}, {"q<e>"}, {{"=<e>", "y<e>"}}, json::array({"y"}), json::array()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Load(c.path);
    for (const std::string& piece : c.rescued) {
      const int id = static_cast<int>(ctx_->vocab->GetId(piece));
      (*ctx_->missRescues)[id] = new json({{"for", piece}});
      ctx_->missRescueIds->insert(id);
    }
    Analyse(c.analysisWords);
    const json answer = Complete("x = ", "", {{"prob_th_rnn", "0"}});
    EXPECT_EQ(answer["data"], c.words) << answer.dump() << Log();
    EXPECT_EQ(answer["rescues"], c.rescues) << answer.dump();
  }
}

// A model with the second input gets the pieces of the file's name without
// its folders and extension, the last piece last among 20 ids, on every
// call: here the name "A" raises "N" after every piece, which wins only at
// the third step.
TEST_F(SearchTest, SecondModelInputIsTheFileName) {
  struct Case {
    const char* fileid;
    json words;
  };
  const Case kCases[] = {
      {"src/A.java", json::array({"geName"})},
      {"A", json::array({"geName"})},
      {"src/B.java", json::array({"get"})},
      {"A/B.java", json::array({"get"})},
  };
  const std::vector<Step> path = {{"=<e>", "g"}, {"g", "e"},  {"e", "t<e>", 0.5f},
                                  {"N", "a"},    {"a", "m"}, {"m", "e<e>"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fileid);
    Load(path, 128, 0, {}, {{"A<e>", "N", 0.6f}});
    const json answer = Complete("x = ", "", {{"nosa", "true"}, {"noTokenBag", "true"}, {"fileid", c.fileid}});
    EXPECT_EQ(answer["data"], c.words) << answer.dump();
  }
  // The ids as the model got them: zeros, then the name's one piece.
  Load(path, 128, 0, {}, {{"A<e>", "N", 0.6f}});
  Complete("x = ", "", {{"nosa", "true"}, {"noTokenBag", "true"}, {"fileid", "src/A.java"}});
  std::vector<int32_t> want(Session::kExtraIds, 0);
  want.back() = static_cast<int32_t>(ctx_->vocab->GetId("A<e>"));
  EXPECT_EQ(ctx_->session->firstExtra, want);
}

// The base-model ranking's words carry the sort-filter strings of their
// entries into the answer's "sort".
TEST_F(SearchTest, SortFilterStringsRideOnTheRankedWords) {
  Load({{"t<e>", "c"}, {"c", "o"}, {"o", "u"}, {"u", "n"}, {"n", "t<e>"}});
  std::string words = "<UNK>\nint\ncount\ntotal";
  for (int i = 0; i < 450; ++i) words += "\nw" + std::to_string(i);
  ctx_->baseVocab = std::make_shared<Vocab>(words.c_str(), "\n");
  std::vector<float> row(ctx_->baseVocab->size(), 0.0f);
  row[ctx_->baseVocab->GetId("count")] = 0.6f;
  row[ctx_->baseVocab->GetId("total")] = 0.3f;
  ctx_->baseSession = search_fixture::ScriptedSession(std::vector<std::vector<float>>(ctx_->baseVocab->size(), row));
  ctx_->sortFilter = std::make_shared<PredictionContext::SortFilter>();
  (*ctx_->sortFilter)["count"] = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a.B", "c"});
  (*ctx_->sortFilter)["unused"] = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"x"});
  const json answer = Complete("int ", "", {{"nosa", "true"}, {"noTokenBag", "true"}});
  ASSERT_EQ(answer["sort"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["sort"][0][1], "count");
  EXPECT_EQ(answer["sort"][0][2]["filters"], json::array({"a.B", "c"})) << answer.dump();
  EXPECT_EQ(answer["sort"][1][1], "total");
  EXPECT_FALSE(answer["sort"][1].size() > 2 && answer["sort"][1][2].contains("filters")) << answer.dump();
}

}  // namespace
