#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/PredictionContext.h"
#include "engine/predict.h"
#include "model/Config.h"
#include "model/Session.h"
#include "search_fixture.h"
#include "tools/graphbuilder/ScriptedGraph.h"

namespace {

using nlohmann::json;
using search_fixture::SearchTest;
using search_fixture::Step;

const json kSkeleton = {{"current", ""}, {"data", json::array()}, {"r_completion", json::array()},
                        {"retrigger", true}, {"sort", json::array()}};

// No analysis and no token-bag masking: the search follows the model alone.
json ModelOnly(json extra = json::object()) {
  json o = {{"nosa", "true"}, {"noTokenBag", "true"}};
  for (auto& item : extra.items()) o[item.key()] = item.value();
  return o;
}

// The path "get": after the context's last piece "=<e>", g, e, t<e>.
std::vector<Step> GetPath() { return {{"=<e>", "g"}, {"g", "e"}, {"e", "t<e>"}}; }

// 21 distinct one-piece words after "=", round and round: too long a cycle
// for the repeat rule, so only the step or time limit ends it.
std::vector<Step> CycleOfWords() {
  std::vector<Step> cycle;
  for (char c = 'a'; c <= 'u'; ++c) {
    cycle.push_back({std::string(1, c) + "<e>", std::string(1, c == 'u' ? 'a' : c + 1) + "<e>"});
  }
  cycle.push_back({"=<e>", "a<e>"});
  return cycle;
}

TEST_F(SearchTest, OptionErrors) {
  Load(GetPath());
  struct Case {
    const char* name;
    json request;
    std::string code;
  };
  const Case kCases[] = {
      {"rt missing", {{"nosa", "true"}}, "x = "},
      {"numeric ngen", {{"rt", ""}, {"ngen", 5}}, "x = "},
      {"unknown algorithm before an early answer", {{"rt", "x"}, {"bpeScoreAlgorithm", "best"}}, "abc"},
      {"numeric laterCode", {{"rt", ""}, {"laterCode", 5}}, "x = "},
      {"null laterCode", {{"rt", ""}, {"laterCode", nullptr}}, "x = "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    json request = c.request;
    std::string code = c.code;
    EXPECT_ANY_THROW(predict(*ctx_, code, request));
  }
  // The search reads "laterCode" in place, yet fails on one that is not a
  // string with the message every other option gives.
  json request = {{"rt", ""}, {"laterCode", 5}};
  std::string want;
  try {
    request.value("laterCode", std::string());
  } catch (const std::exception& e) {
    want = e.what();
  }
  std::string code = "x = ";
  try {
    predict(*ctx_, code, request);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), want);
  }
  // Under forced waiting "timeout" is not read, whatever its type.
  EXPECT_NO_THROW(Complete("x = ", "", ModelOnly({{"saForceWait", "true"}, {"timeout", 5}})));
}

TEST_F(SearchTest, UnknownAlgorithmMessageNamesIt) {
  Load(GetPath());
  try {
    Complete("abc", "x", {{"bpeScoreAlgorithm", "best"}});
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("best"), std::string::npos);
  }
}

TEST_F(SearchTest, EarlyAnswersAreTheSkeleton) {
  Load(GetPath());
  EXPECT_EQ(Complete("abc", "x", ModelOnly()), kSkeleton);  // a letter on both sides
  EXPECT_EQ(Complete("", "", ModelOnly()), kSkeleton);      // no pieces
  // Inside a string that the cursor's line leaves open (this codec has no
  // quote, so the tokenizer and the codec must not run).
  for (const char* code : {"s = \"ab", "s = 'ab", "x = 1;\nf(\"a\", 'b"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Complete(code, "", ModelOnly()), kSkeleton);
  }
  EXPECT_EQ(lastAnalyzer, nullptr);
  ctx_->bpe.reset();  // no codec: no pieces either
  EXPECT_EQ(Complete("x = ", "", ModelOnly()), kSkeleton);
}

TEST_F(SearchTest, ContextIsFedInMemoryChunks) {
  struct Case {
    int tokens;
    int fed;
    int fullChunks;
  };
  const Case kCases[] = {{300, 256, 2}, {130, 130, 1}, {100, 100, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tokens);
    Load({{"a<e>", "<ENTER>"}}, 128);
    std::string code;
    for (int i = 0; i < c.tokens; ++i) code += "a ";
    Complete(code, "", ModelOnly());
    EXPECT_EQ(static_cast<int>(ctx_->session->history.size()), c.fed);
    EXPECT_EQ(Count("predict over"), c.fullChunks);
  }
}

TEST_F(SearchTest, TokenizerGetsTheEndOfAHugeText) {
  Load({{"a<e>", "<ENTER>"}}, 128);
  const std::string line = "a a a a a a a\n";  // 14 bytes
  struct Case {
    const char* name;
    std::string code;
    std::string want;  // what the tokenizer gets
  };
  std::string huge;
  for (size_t i = 0; i < (3u << 20) / line.size(); ++i) huge += line;
  // One line of 2 MiB of "é": the cut falls on a character.
  std::string wide;
  for (int i = 0; i < (1 << 20); ++i) wide += "\xC3\xA9";
  const Case kCases[] = {
      {"ordinary file whole", line + line + "a ", line + line + "a "},
      {"huge file from a line start", huge + "a ",
       huge.substr(huge.size() - ((1u << 20) / line.size()) * line.size()) + "a "},
      // 2 MiB + 3 bytes: the last MiB starts on the second byte of an "é".
      {"huge line from a character", wide + " a ", wide.substr((1u << 20) + 4) + " a "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      Complete(c.code, "", ModelOnly());
    } catch (const std::exception&) {
      // This codec has no "é"; what counts is what the tokenizer got.
    }
    EXPECT_LE(lastTokenizerText.size(), size_t{1} << 20);
    EXPECT_TRUE(lastTokenizerText == c.want) << lastTokenizerText.size() << " bytes, want " << c.want.size();
  }
}

TEST_F(SearchTest, FollowsTheModel) {
  Load(GetPath());
  json answer = Complete("x = ", "", ModelOnly());
  EXPECT_EQ(answer["data"], json::array({"get"}));
  EXPECT_EQ(answer["current"], "");
  EXPECT_NEAR(answer["prob"].get<double>(), 0.9, 1e-5);
  EXPECT_EQ(answer["r_completion"], json::array());
  EXPECT_FALSE(answer.contains("tokenLen"));
  EXPECT_EQ(answer["log"]["tokenProbs"].size(), 3u);  // g e t<e>; the line end stops first
}

TEST_F(SearchTest, TypedPrefixIsConsumed) {
  // The first piece covers the partial token "g": "current" answers it and
  // the word loses it.
  Load({{"=<e>", "g"}, {"g", "e"}, {"e", "t<e>"}});
  json answer = Complete("x = g", "", ModelOnly());
  EXPECT_EQ(answer["current"], "g");
  EXPECT_EQ(answer["data"], json::array({"et"}));
}

TEST_F(SearchTest, BoolPlaceholderBecomesAWord) {
  Load({{"=<e>", "<bool><e>"}});
  EXPECT_EQ(Complete("x = ", "", ModelOnly())["data"], json::array({"true"}));
}

// One row per stop rule: the path, the code, the expected words and the log
// line that names the rule ("" for the silent stops).
TEST_F(SearchTest, StopRules) {
  struct Case {
    const char* name;
    std::vector<Step> path;
    std::string code, rt;
    json options;
    std::vector<std::string> words;
    std::string logLine;
    bool retrigger;
  };
  const std::vector<Step> cycle = CycleOfWords();
  const Case kCases[] = {
      {"line end chosen", {{"=<e>", "<ENTER>"}}, "x = ", "", ModelOnly(), {}, "", true},
      {"stopping token after the cursor", GetPath(), "x = ", "get )", ModelOnly(), {},
       "predict stop (stopping token \"get\")", false},
      {"placeholder", {{"=<e>", "<str><e>"}}, "x = ", "", ModelOnly(), {}, "predict stop (tags)", true},
      {"matching bracket", {{"x<e>", ")<e>"}, {")<e>", ")<e>"}}, "foo ( x ", "", ModelOnly(), {")"},
       "predict stop (match pars)", false},
      {"low probability", {{"=<e>", "g"}, {"g", "e"}, {"e", "t<e>", 0.2f}}, "x = ", "", ModelOnly(), {},
       "predict stop (stopping probability", true},
      {"low probability of a skipped token passes", {{"=<e>", ";<e>", 0.2f}}, "x = ", "", ModelOnly(), {";"},
       "", true},
      {"argument after a call", {{"=<e>", "g"}, {"g", "e"}, {"e", "t<e>"}, {"t<e>", "(<e>"}, {"(<e>", "a<e>", 0.7f}},
       "x = ", "", ModelOnly(), {"get", "("}, "predict stop (function input parameters)", true},
      {"argument after a keyword", {{"=<e>", "i"}, {"i", "f<e>"}, {"f<e>", "(<e>"}, {"(<e>", "a<e>", 0.7f}},
       "x = ", "", ModelOnly(), {"if", "(", "a"}, "", true},
      {"comma inside brackets", {{"x<e>", ",<e>"}}, "foo ( x ", "", ModelOnly(), {},
       "predict stop (comma while in pars)", true},
      {"comma outside brackets", {{"x<e>", ",<e>"}, {",<e>", "y<e>"}}, "foo x ", "", ModelOnly(), {",", "y"}, "",
       true},
      {"repeated words", {{"=<e>", "a<e>"}, {"a<e>", "b<e>"}, {"b<e>", "a<e>"}}, "x = ", "", ModelOnly(),
       {"a", "b"}, "", true},
      // The first word read whole: "st" where "s" was typed, then "st" again.
      {"first word said again", {{"=<e>", "s"}, {"s", "t<e>"}, {"t<e>", "s"}}, "x = s", "", ModelOnly(), {"t"}, "",
       true},
      {"nothing matches the prefix", GetPath(), "x = zq", "", ModelOnly(), {}, "", true},
      {"duplicate definition", {{"t<e>", "c"}, {"c", "o"}, {"o", "u"}, {"u", "n"}, {"n", "t<e>"}},
       "int count ; int ", "", {{"nosa", "true"}}, {}, "predict stop (duplicate definition)", true},
      // "(" is among the words before the cursor that an empty analysis
      // falls back on, but no name being defined.
      {"bracket after a definition word", {{"t<e>", "(<e>"}, {"(<e>", "<ENTER>"}}, "foo ( int ", "",
       {{"nosa", "true"}}, {"("}, "", true},
      {"time limit", cycle, "x = ", "", ModelOnly({{"timeout", "abc"}}), {}, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Load(c.path);
    json options = c.options;
    options["supportRetrigger"] = "true";
    json answer;
    try {
      answer = Complete(c.code, c.rt, options);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    if (std::string(c.name) != "time limit") {
      EXPECT_EQ(answer["data"], json(c.words));
    }
    if (!c.logLine.empty()) {
      EXPECT_TRUE(Logged(c.logLine)) << Log();
    }
    EXPECT_EQ(answer["retrigger"], c.retrigger);
  }
}

TEST_F(SearchTest, ANameAfterAGeneratedDefinitionIsNoDuplicate) {
  // At the line start the analyser allows the names one may use there,
  // "group" among them (in JavaScript every name of the file, its later
  // uses too). After the "var" the search generated, "group" is the name
  // being defined, not one defined twice: the words were allowed before the
  // "var".
  Load({{"<ENTER>", "v"}, {"v", "a"}, {"a", "r<e>"}, {"r<e>", "g"}, {"g", "r"}, {"r", "o"}, {"o", "u"},
        {"u", "p<e>"}, {"p<e>", ";<e>"}});
  ctx_->lang = "javascript";
  Analyse({"group"}, 0, 2, "javascript");
  json answer = Complete("x = 1 ;\n", "");
  EXPECT_FALSE(Logged("predict stop (duplicate definition)")) << Log();
  EXPECT_EQ(answer["data"], json::array({"var", "group", ";"})) << answer.dump() << Log();
  // Where the analyser was asked for the name being defined, a name it
  // allows is one defined twice.
  answer = Complete("x = 1 ;\nvar ", "");
  EXPECT_TRUE(Logged("predict stop (duplicate definition)")) << Log();
  EXPECT_EQ(answer["data"], json::array()) << answer.dump();
}

TEST_F(SearchTest, AKeywordIsNoDuplicateDefinition) {
  // The line after a case label starts where the JavaScript rules let no
  // analysis word restrict the model (its line holds ':'); "this" is among
  // the analysis words as every keyword is, and no name defined twice.
  Load({{"<ENTER>", "t"}, {"t", "h"}, {"h", "i"}, {"i", "s<e>"}});
  ctx_->lang = "javascript";
  Analyse({"a"}, 0, 2, "javascript");
  const json answer = Complete("case a :\n", "");
  EXPECT_FALSE(Logged("predict stop (duplicate definition)")) << Log();
  EXPECT_EQ(answer["data"], json::array({"this"})) << answer.dump();
}

TEST_F(SearchTest, ANameStartingALineIsNoDuplicateDefinition) {
  // Where a JavaScript line starts after a line holding ':' (a case label,
  // an object's key; so after an object's "{" and in a class body), the
  // rules let no analysis word restrict the model, but no name is being
  // defined there: a statement, a key or a method begins. The name the
  // analyser knows goes on into the line; after "var" it is defined twice.
  struct Case {
    const char* code;
    std::vector<std::string> words;
    bool stops;
  };
  const Case kCases[] = {
      {"case b :\n", {"a", "(", ")"}, false},
      {"x : y ,\n", {"a", "(", ")"}, false},
      {"var ", {}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    Load({{"<ENTER>", "a<e>"}, {"r<e>", "a<e>"}, {"a<e>", "(<e>"}, {"(<e>", ")<e>"}, {")<e>", "<ENTER>"}});
    ctx_->lang = "javascript";
    Analyse({"a"}, 0, 2, "javascript");
    const json answer = Complete(c.code, "");
    EXPECT_EQ(Logged("predict stop (duplicate definition)"), c.stops) << Log();
    EXPECT_EQ(answer["data"], json(c.words)) << answer.dump();
  }
}

TEST_F(SearchTest, PunctuationFollowsALaunchTokenThatAskedNoAnalysis) {
  // After "Math ." the analyser allows max. "(" and ")" launch an analysis
  // in JavaScript, but being constant tokens they ask none: the words of
  // the member position stay, and the punctuation after them too.
  Load({{".<e>", "m"}, {"m", "a"}, {"a", "x<e>"}, {"x<e>", "(<e>"}, {"(<e>", ")<e>"}, {")<e>", ";<e>"}});
  ctx_->lang = "javascript";
  Analyse({"max"}, 0, 2, "javascript");
  const json answer = Complete("Math .", "");
  EXPECT_EQ(answer["data"], json::array({"max", "(", ")", ";"})) << answer.dump() << Log();
}

TEST_F(SearchTest, StepLimitEndsLongCompletions) {
  const std::vector<Step> cycle = CycleOfWords();
  Load(cycle);
  json answer = Complete("x = ", "", ModelOnly({{"timeout", "100000"}}));
  EXPECT_EQ(answer["data"].size(), 41u);  // the rule stops once there are more than 40
}

TEST_F(SearchTest, TimeLimitStopsABusyModel) {
  const std::vector<Step> cycle = CycleOfWords();
  Load(cycle, 128, /*burnMatmuls=*/20);
  json answer = Complete("x = ", "", ModelOnly({{"timeout", "1"}}));
  EXPECT_TRUE(Logged("predict stop (time limit exceeded) ")) << Log();
  EXPECT_LT(answer["data"].size(), 41u);
  // Forced waiting has no time limit.
  answer = Complete("x = ", "", ModelOnly({{"timeout", "1"}, {"saForceWait", "true"}}));
  EXPECT_FALSE(Logged("time limit exceeded"));
  EXPECT_EQ(answer["data"].size(), 41u);
}

TEST_F(SearchTest, EmptyAnalysisStopsWhenTheAnalyserIsReady) {
  // The analyser answers nothing and no token before the cursor starts with
  // the partial token, so the analysis words are empty.
  Load({{"=<e>", "q"}, {"q", "x<e>", 0.5f}});
  Analyse({});
  json answer = Complete("x = q", "", {{"noTokenBag", "true"}});
  EXPECT_TRUE(Logged("predict stop (stop prob in empty analysis)")) << Log();
  EXPECT_EQ(answer["data"], json::array());
}

TEST_F(SearchTest, StuckAnalyserUnderForcedWaitIsGivenUp) {
  Load(GetPath());
  auto analyser = Analyse({"get"}, /*hangMs=*/800);
  long long& ceiling = processSearchShared().analysisWaitCeilingMs;
  const long long saved = ceiling;
  ceiling = 100;
  json answer = Complete("x = ", "", {{"saForceWait", "true"}, {"noTokenBag", "true"}});
  ceiling = saved;
  EXPECT_TRUE(Logged("analysis did not answer within 100ms")) << Log();
  EXPECT_TRUE(answer.contains("data"));
  // Let the stuck call finish before the log goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

TEST_F(SearchTest, AnalysisWordsRankByTheFirstStepWhenNothingWasGenerated) {
  // After "int" a name is being defined, so the analysis words only rank;
  // the model ends the line at once. The words still rank by their first
  // piece there: k first; o and the rest score less than a third of it.
  Load({{"t<e>", "<ENTER>", 0.5f}, {"t<e>", "k", 0.3f}, {"t<e>", "o", 0.05f}});
  Analyse({"alpha", "kappa", "omega"});
  json answer = Complete("int ", "");
  EXPECT_EQ(answer["data"], json::array());
  ASSERT_FALSE(answer["sort"].empty()) << answer.dump();
  EXPECT_EQ(answer["sort"][0][1], "kappa") << answer.dump();
  EXPECT_NEAR(answer["sort"][0][0].get<double>(), 0.3, 1e-5);
  EXPECT_EQ(answer["sort"].size(), 1u) << answer.dump();
}

TEST_F(SearchTest, AnEmptyAnalysisRanksTheCompletedWord) {
  // No analysis word and no token before the cursor begins with q: the
  // word the search completes is the one ranked candidate.
  Load({{"=<e>", "q"}, {"q", "x<e>", 0.8f}});
  const json answer = Complete("x = q", "", {{"nosa", "true"}});
  EXPECT_EQ(answer["data"], json::array({"x"}));
  ASSERT_EQ(answer["sort"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["sort"][0][1], "qx");
  EXPECT_NEAR(answer["sort"][0][0].get<double>(), 0.8, 1e-5);
}

TEST_F(SearchTest, ForcesTheBestAnalysisWord) {
  // With a piece vocabulary the analysis word is scored; the model's first
  // piece is no word end, so the word is taken whole.
  Load({{"=<e>", "g"}}, 128, 0, {{"g", 0.5f}, {"e", 0.5f}, {"t", 0.5f}, {"N", 0.5f}, {"m", 0.5f}});
  auto analyser = Analyse({"getName"});
  json answer = Complete("x = ", "");
  EXPECT_EQ(answer["data"], json::array({"getName"})) << Log();
  EXPECT_GE(analyser->calls.load(), 1);
  EXPECT_EQ(lastAnalyzer, *PredictionContext::analysisCache.get("default:java"));
}

TEST_F(SearchTest, APlaceholderForcesNoAnalysisWordAskedForElsewhere) {
  // "<int>" stands for a whole literal. After "(" the analyser was not asked
  // again, so its words (for the cursor) do not take the literal's place.
  Load({{"=<e>", "(<e>"}, {"(<e>", "<int>"}}, 128, 0, {{"g", 0.5f}, {"e", 0.5f}, {"t", 0.5f}});
  Analyse({"get"});
  json answer = Complete("x = ", "");
  EXPECT_EQ(answer["data"], json::array({"("})) << answer.dump() << Log();
  EXPECT_FALSE(Logged(" for bestresults")) << Log();
  // At the cursor, where the analyser was asked, its word is forced.
  Load({{"=<e>", "<int>"}}, 128, 0, {{"g", 0.5f}, {"e", 0.5f}, {"t", 0.5f}});
  answer = Complete("x = ", "");
  EXPECT_EQ(answer["data"], json::array({"get"})) << answer.dump() << Log();
}

TEST_F(SearchTest, ALineEndBesideATypedPrefixKeepsTheScoredWords) {
  // The model would end the line after "=", but "g" is typed: a word comes,
  // so the scored analysis words that begin with it (and the keyword goto)
  // stay the ranked words in their order (gun scores above go), though the
  // model spells go.
  Load({{"=<e>", "<ENTER>", 0.5f}, {"=<e>", "g", 0.4f}, {"g", "o<e>"}}, 128, 0,
       {{"g", 0.2f}, {"o", 0.01f}, {"u", 0.6f}, {"n", 0.6f}});
  Analyse({"go", "gun"});
  const json answer = Complete("x = g", "");
  EXPECT_EQ(answer["data"], json::array({"o"})) << answer.dump() << Log();
  ASSERT_EQ(answer["sort"].size(), 3u) << answer.dump();
  EXPECT_EQ(answer["sort"][0][1], "gun") << answer.dump();
  EXPECT_EQ(answer["sort"][1][1], "go") << answer.dump();
  // Nothing typed: the line end voids them, and the words rank by the
  // pieces the search generated.
  Load({{"=<e>", "<ENTER>", 0.5f}, {"=<e>", "g", 0.4f}, {"g", "o<e>"}}, 128, 0,
       {{"g", 0.2f}, {"o", 0.01f}, {"u", 0.6f}, {"n", 0.6f}});
  const json ended = Complete("x = ", "");
  EXPECT_EQ(ended["data"], json::array()) << ended.dump() << Log();
  ASSERT_FALSE(ended["sort"].empty()) << ended.dump();
  EXPECT_NE(ended["sort"][0][0].get<double>(), answer["sort"][0][0].get<double>()) << ended.dump();
}

TEST_F(SearchTest, AForcedWordContinuesTheTypedPrefix) {
  // The best scored analysis word "bar" does not continue "q", and the
  // line's "qux" does: the model spells "qux" instead of "q" + "ar".
  Load({{"=<e>", "q"}, {"q", "u"}, {"u", "x<e>"}}, 128, 0, {{"b", 0.5f}, {"a", 0.5f}, {"r", 0.5f}});
  Analyse({"bar"});
  json answer = Complete("qux = q", "");
  EXPECT_EQ(answer["data"], json::array({"ux"})) << Log();
  EXPECT_EQ(answer["current"], "q");
  // The ranked analysis words lack the word the line begins with: it leads
  // them.
  ASSERT_EQ(answer["sort"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["sort"][0][1], "qux") << answer.dump();
  EXPECT_EQ(answer["sort"][1][1], "bar") << answer.dump();
}

TEST_F(SearchTest, InsideAWordOnlyTheRestOfTheForcedWordIsAdded) {
  // The line end is the best piece at the cursor, so "g" comes from the
  // model; then "getName", which goes on from "g" and the typed "e", is
  // forced with its rest only, and "current" stays the part "g" covered.
  Load({{"=<e>", "<ENTER>", 0.5f}, {"=<e>", "g", 0.4f}, {"g", "e"}}, 128, 0,
       {{"g", 0.5f}, {"e", 0.5f}, {"t", 0.5f}, {"N", 0.5f}, {"a", 0.5f}, {"m", 0.5f}});
  Analyse({"getName"});
  json answer = Complete("x = ge", "");
  EXPECT_EQ(answer["data"], json::array({"tName"})) << answer.dump() << Log();
  EXPECT_EQ(answer["current"], "g");
  EXPECT_EQ(answer["log"]["tokenProbs"].size(), 2u) << answer.dump();  // g, then the forced word
}

TEST_F(SearchTest, InsideAWordTheMaskingLetsTheRestOfTheWordsThrough) {
  // After "g" the mask lets "etName" through, not the starts of words
  // again, so the model spells the analyser's word piece by piece.
  Load({{"=<e>", "g"}, {"g", "e"}, {"e", "t"}, {"t", "N"}, {"N", "a"}, {"a", "m"}, {"m", "e<e>"}});
  Analyse({"getName"});
  json answer = Complete("x = ", "");
  EXPECT_EQ(answer["data"], json::array({"getName"})) << Log();
}

TEST_F(SearchTest, WordsAllowedAtAnEarlierPlaceMaskNothing) {
  // After "a ." the analyser allows the members ("get"). Inside the call
  // the search has not asked it again: the model's argument "n" stays,
  // though no member spells it. Right after the "." the members mask the
  // model.
  Load({{".<e>", "g"}, {"g", "e"}, {"e", "t<e>"}, {"t<e>", "(<e>"}, {"(<e>", "n<e>"}, {"n<e>", ")<e>"}});
  Analyse({"get"});
  json answer = Complete("x = a . ", "");
  EXPECT_EQ(answer["data"], json::array({"get", "(", "n", ")"})) << answer.dump() << Log();
  Load({{".<e>", "n<e>", 0.5f}, {".<e>", "g", 0.4f}, {"g", "e"}, {"e", "t<e>"}});
  answer = Complete("x = a . ", "");
  EXPECT_EQ(answer["data"], json::array({"get"})) << answer.dump() << Log();
}

TEST_F(SearchTest, TheTypedCaseIsKept) {
  // The model prefers "O" for the typed "o"; only pieces as typed stay.
  Load({{"=<e>", "O<e>", 0.6f}, {"=<e>", "o", 0.3f}, {"o", "k<e>"}});
  json answer = Complete("x = o", "", ModelOnly());
  EXPECT_EQ(answer["data"], json::array({"k"})) << answer.dump() << Log();
  EXPECT_EQ(answer["current"], "o");
}

TEST_F(SearchTest, TheAnalysersWordSetsTheCaseOnlyWhenNoCandidateKeepsIt) {
  const std::vector<Step> script = {{"=<e>", "O", 0.6f}, {"=<e>", "o", 0.3f}, {"O", "b"}, {"b", "j"},
                                    {"j", "e"},          {"e", "c"},          {"c", "t<e>"}, {"o", "k"},
                                    {"k", "a"},          {"a", "y<e>"}};
  Load(script);
  // Only "Object" continues "o", with its case set aside: it is offered in
  // its own case.
  Analyse({"Object"});
  json answer = Complete("x = o", "");
  EXPECT_EQ(answer["data"], json::array({"bject"})) << answer.dump() << Log();
  EXPECT_EQ(answer["current"], "O");
  // "okay" continues "o" as typed: the case stays.
  Analyse({"Object", "okay"});
  answer = Complete("x = o", "");
  EXPECT_EQ(answer["data"], json::array({"kay"})) << answer.dump() << Log();
  EXPECT_EQ(answer["current"], "o");
}

TEST_F(SearchTest, ALineRepeatingItsWordsLosesTheCopyUnlessTheModelChoseIt) {
  // After "x = a 1" the model's best is "z", which the masking does not let
  // through; "a 1" again is what it leaves, so the copy goes.
  Load({{"1<e>", "z<e>", 0.5f}, {"1<e>", "a<e>", 0.4f}, {"a<e>", "1<e>"}});
  Analyse({"q"});
  json answer = Complete("x = a 1 ", "", {{"prob_th_rnn", "0"}});
  EXPECT_EQ(answer["data"], json::array()) << answer.dump() << Log();
  EXPECT_TRUE(Logged("predict cut (repeated words)")) << Log();
  // The model's own choice at every piece stays.
  Load({{"1<e>", "a<e>"}, {"a<e>", "1<e>"}});
  Analyse({"q"});
  answer = Complete("x = a 1 ", "", {{"prob_th_rnn", "0"}});
  EXPECT_EQ(answer["data"], json::array({"a", "1"})) << answer.dump() << Log();
}

TEST_F(SearchTest, AConditionSaidTwiceGoesThoughTheModelChoseIt) {
  // "a == b ||" once more adds nothing to the condition; the clean-up then
  // drops the dangling "||".
  Load({{"|<e>", "a<e>"}, {"a<e>", "="}, {"=", "=<e>"}, {"=<e>", "b<e>"}, {"b<e>", "|"}, {"|", "|<e>"}});
  Analyse({"q"});
  json answer = Complete("if ( a == b || ", "");
  EXPECT_EQ(answer["data"], json::array()) << answer.dump() << Log();
  EXPECT_TRUE(Logged("predict cut (repeated words)")) << Log();
}

TEST_F(SearchTest, ASelfAssignmentLosesItsCopyThoughTheModelChoseIt) {
  // "d = d ;" does nothing; the clean-up then drops the dangling "=".
  Load({{"=<e>", "d<e>"}, {"d<e>", ";<e>"}});
  json answer = Complete("foo ;\nd = ", "", ModelOnly({{"prob_th_rnn", "0"}}));
  EXPECT_EQ(answer["data"], json::array()) << answer.dump() << Log();
  EXPECT_TRUE(Logged("predict cut (repeated words)")) << Log();
  // Another value stays.
  Load({{"=<e>", "e<e>"}, {"e<e>", ";<e>"}});
  answer = Complete("foo ;\nd = ", "", ModelOnly({{"prob_th_rnn", "0"}}));
  EXPECT_EQ(answer["data"], json::array({"e", ";"})) << answer.dump() << Log();
  // Without the ";": "d = d" as the line ends does nothing either.
  Load({{"d<e>", "=<e>"}, {"=<e>", "d<e>"}});
  answer = Complete("foo ;\nd ", "", ModelOnly({{"prob_th_rnn", "0"}}));
  EXPECT_EQ(answer["data"], json::array()) << answer.dump() << Log();
  // The word being completed stays: "qux = q" offers "ux".
  Load({{"=<e>", "q"}, {"q", "u"}, {"u", "x<e>"}});
  answer = Complete("foo ;\nqux = q", "", ModelOnly({{"prob_th_rnn", "0"}}));
  EXPECT_EQ(answer["data"], json::array({"ux"})) << answer.dump() << Log();
}

TEST_F(SearchTest, AValueComparedWithItselfLosesTheCopyThoughTheModelChoseIt) {
  struct Case {
    const char* code;
    std::vector<Step> path;
    std::vector<std::string> words;
  };
  const Case kCases[] = {
      {"if ( a == ", {{"=<e>", "a<e>"}, {"a<e>", ")<e>"}, {")<e>", "<ENTER>"}}, {}},
      {"if ( a == ", {{"=<e>", "b<e>"}, {"b<e>", ")<e>"}, {")<e>", "<ENTER>"}}, {"b", ")"}},
      // The operator generated too: the line goes from it on ("a == a == a"
      // loses its repeat first).
      {"if ( a ", {{"a<e>", "="}, {"=", "=<e>"}, {"=<e>", "a<e>"}}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    Load(c.path);
    const json answer = Complete(c.code, "", ModelOnly({{"prob_th_rnn", "0"}}));
    EXPECT_EQ(answer["data"], json(c.words)) << answer.dump() << Log();
  }
}

TEST_F(SearchTest, AGreaterSignThatClosesNothingGoesFromTheEnd) {
  struct Case {
    const char* code;
    std::vector<std::string> words;
  };
  const Case kCases[] = {
      {"if ( x ", {}},          // "x >" before a literal compares with nothing
      {"List < x ", {">"}},     // type arguments close
      {"f ( a > b , x ", {}},   // nor does it after another comparison
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    Load({{"x<e>", "><e>"}, {"><e>", "<int><e>"}});
    const json answer = Complete(c.code, "", ModelOnly({{"prob_th_rnn", "0"}}));
    EXPECT_EQ(answer["data"], json(c.words)) << answer.dump() << Log();
  }
}

TEST_F(SearchTest, CutsOfALongCompletion) {
  // Numbers keep the static filter on, so each word has its own probability.
  Load({{"=<e>", "1<e>", 0.9f}, {"1<e>", "2<e>", 0.2f}, {"2<e>", "3<e>", 0.6f}, {"3<e>", "4<e>", 0.1f}});
  json answer = Complete("x = ", "", ModelOnly({{"long_result_cuts", "2"}, {"prob_th_rnn", "0"}}));
  EXPECT_EQ(answer["data"], json::array({"1", "2", "3", "4"}));
  ASSERT_EQ(answer["cuts"].size(), 1u) << answer.dump() << Log();
  const json& cut = answer["cuts"][0];
  EXPECT_EQ(cut["tokens"], json::array({"1"}));
  EXPECT_NEAR(cut["prob"].get<double>(), 0.9, 1e-3);
  EXPECT_EQ(cut["current"], "");
  EXPECT_TRUE(cut["retrigger"].get<bool>());
  EXPECT_EQ(cut["r_completion"], json::array());
  EXPECT_FALSE(cut.contains("prevLen"));
  // Without the option there are no cuts.
  answer = Complete("x = ", "", ModelOnly({{"prob_th_rnn", "0"}}));
  EXPECT_EQ(answer["cuts"], json::array());
}

TEST_F(SearchTest, OwedBracketsOfTheCompletion) {
  Load({{"=<e>", "f"}, {"f", "o<e>"}, {"o<e>", "(<e>"}, {"(<e>", "b<e>"}, {"b<e>", "[<e>"}});
  json answer = Complete("x = ", "", ModelOnly({{"prob_th_rnn", "0"}}));
  EXPECT_EQ(answer["data"], json::array({"fo", "(", "b", "["}));
  EXPECT_EQ(answer["r_completion"], json::array({"]", ")"}));
}

TEST_F(SearchTest, RescoresAnalysisWordsAgainstTheGeneratedPieces) {
  Load(GetPath());
  Analyse({"get", "gone", "bar"});
  json answer = Complete("x = ", "", {{"noTokenBag", "true"}});
  EXPECT_EQ(answer["data"], json::array({"get"})) << Log();
  ASSERT_GE(answer["sort"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["sort"][0][1], "get");
  EXPECT_NEAR(answer["sort"][0][0].get<double>(), 0.9, 1e-5);
  // Its pieces with their probabilities ride along.
  EXPECT_EQ(answer["sort"][0][2]["probs"].size(), 3u);
}

TEST_F(SearchTest, NosamodeReportsTheDistributions) {
  Load(GetPath());
  json answer = Complete("x = ", "", ModelOnly({{"nosamode", "true"}}));
  ASSERT_TRUE(answer.contains("nosamode"));
  const json& n = answer["nosamode"];
  EXPECT_EQ(n["probsHistory"].size(), 4u);
  EXPECT_LE(n["probsHistory"][1].size(), 20u);
  EXPECT_TRUE(answer["log"].contains("tokenProbs"));
  EXPECT_FALSE(Complete("x = ", "", ModelOnly()).contains("nosamode"));
}

TEST_F(SearchTest, ModelOutputShorterThanItsBlocksIsRefused) {
  Load(GetPath());
  // A piece vocabulary the model gives no blocks for.
  ctx_->pkgVocab = std::make_shared<Vocab>("a\nb\nc", "\n");
  try {
    Complete("x = ", "", ModelOnly());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("model output"), std::string::npos) << e.what();
  }
}

TEST_F(SearchTest, ZeroMemoryLengthIsAnError) {
  Load(GetPath());
  MEM_LEN = 0;
  EXPECT_THROW(Complete("x = ", "", ModelOnly()), std::runtime_error);
}

}  // namespace

namespace {

std::shared_ptr<Session> WordSession(const std::shared_ptr<Vocab>& vocab, const std::map<std::string, float>& probs) {
  std::vector<float> row(vocab->size(), 0.0f);
  for (const auto& p : probs) row[vocab->GetId(p.first)] = p.second;
  return search_fixture::ScriptedSession(std::vector<std::vector<float>>(vocab->size(), row));
}

std::shared_ptr<Vocab> TokensVocab(std::vector<std::string> tokens, size_t atLeast) {
  for (int i = 0; tokens.size() < atLeast; ++i) tokens.push_back("w" + std::to_string(i));
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) text += (i ? "\n" : "") + tokens[i];
  return std::make_shared<Vocab>(text.c_str(), "\n");
}

TEST_F(SearchTest, BaseModelRanksTheSingleWords) {
  // After a type name the analysis may not restrict the model, so the
  // first step starts the base-model ranking, whose list becomes "sort".
  Load({{"t<e>", "c"}, {"c", "o"}, {"o", "u"}, {"u", "n"}, {"n", "t<e>"}});
  ctx_->baseVocab = TokensVocab({"<UNK>", "int", "count", "total"}, 450);
  ctx_->baseSession = WordSession(ctx_->baseVocab, {{"count", 0.6f}, {"total", 0.3f}});
  json answer = Complete("int ", "", {{"nosa", "true"}, {"noTokenBag", "true"}});
  ASSERT_EQ(answer["sort"].size(), 2u) << answer.dump();
  EXPECT_EQ(answer["sort"][0][1], "count");
  EXPECT_TRUE(answer["log"].contains("sort"));
}

TEST_F(SearchTest, UnknownWordCompleterOffersTheFirstWords) {
  Load({{"t<e>", "n"}, {"n", "u"}, {"u", "m<e>"}});
  auto chars = TokensVocab({"<UNK>", "n", "u", "m", "-"}, 5);
  std::map<std::string, float> next;
  ctx_->unkVocab = chars;
  // The completer spells "um" after anything, then stops at "-".
  std::vector<std::vector<float>> table(chars->size(), std::vector<float>(chars->size(), 0.0f));
  for (size_t id = 0; id < chars->size(); ++id) {
    const std::string t = chars->GetToken(static_cast<int>(id));
    table[id][chars->GetId(t == "u" ? "m" : t == "m" ? "-" : "u")] = 1.0f;
  }
  ctx_->unkSession = search_fixture::ScriptedSession(table);
  json answer = Complete("int n", "", {{"nosa", "true"}, {"noTokenBag", "true"}});
  const std::string gen = answer["log"].value("sort3gen", "");
  EXPECT_NE(gen.find("num:char:1 "), std::string::npos) << gen;
  ASSERT_GE(answer["sort"].size(), 1u);
  EXPECT_EQ(answer["sort"][0][1], "num");
}

}  // namespace

namespace {

using nlohmann::json;
using search_fixture::SearchTest;

TEST_F(SearchTest, PieceRepeatEndsTheWordWithItsOwnProbability) {
  // "a" after "a" over and over: the fifth piece makes the piece repeat
  // rule end the word with "<e>", the only entry it leaves. The word's
  // probability is that entry's share of the masked distribution.
  Load({{"=<e>", "a"}, {"a", "a"}});
  json answer = Complete("x = ", "", {{"nosa", "true"}, {"noTokenBag", "true"}});
  ASSERT_EQ(answer["data"], json::array({"aa"})) << answer.dump() << Log();
  EXPECT_NEAR(answer["prob"].get<double>(), 1.0, 1e-5) << answer.dump();
}

}  // namespace
