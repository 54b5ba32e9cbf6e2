// The base-model ranking, the unknown-word completer, and the bracket and
// line helpers, each over a scripted session or plain token lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/PredictionContext.h"
#include "engine/base_predict.h"
#include "engine/pars.h"
#include "engine/unk_completer.h"
#include "lang/langUtils.h"
#include "model/Config.h"
#include "model/Session.h"
#include "text/Vocab.h"
#include "search_fixture.h"

namespace {

using search_fixture::ScriptedSession;

// Joins the tokens with line breaks, so ids follow the order of the list and no token may hold a
// line break itself. With {"<UNK>", "a", "b"}, "a" gets id 1, which the copy-slot test relies on.
std::shared_ptr<Vocab> MakeVocab(const std::vector<std::string>& tokens) {
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) text += (i ? "\n" : "") + tokens[i];
  return std::make_shared<Vocab>(text.c_str(), "\n");
}

// ---- Base-model ranking ------------------------------------------------------

class BaseRankingTest : public ::testing::Test {
 protected:
  // MEM_LEN is a process-wide setting and has to agree with the memory length 16 that Script gives
  // its session. The four special tokens are followed by 446 fillers, "w100" to "w545", so a test
  // that scores another word must pick it from that range or extend this list.
  void SetUp() override {
    MEM_LEN = 16;
    std::vector<std::string> tokens = {"<UNK>", "<bool>", "if", "("};
    for (int i = 0; tokens.size() < 450; ++i) tokens.push_back("w" + std::to_string(100 + i));
    vocab_ = MakeVocab(tokens);
    rules_ = LangUtil::GetInstance("java", vocab_);
  }

  // Every row gives `probs` to the named words and 0 elsewhere.
  void Script(const std::map<std::string, float>& probs) {
    // All rows are the same, so the distribution does not depend on the history that is fed. A
    // change in the ranking can then come only from the arguments or from the recent-word reward.
    // The rows need not add up to 1.
    std::vector<float> row(vocab_->size(), 0.0f);
    for (const auto& p : probs) row[vocab_->GetId(p.first)] = p.second;
    session_ = ScriptedSession(std::vector<std::vector<float>>(vocab_->size(), row), 16);
  }

  // Ranks after the fixed history "w100", a word the scripts give no probability, so its own
  // reward cannot shift a result. Only `lang` changes with the argument: `rules_` stays the Java
  // set even for the "python" cases.
  std::pair<std::vector<SortData>, nlohmann::json> Rank(const std::string& current, bool allowFilter,
                                                        const WordSet& candidates = {},
                                                        const std::string& lang = "java") {
    return base_predict(session_, lang, nullptr, vocab_, {"w100"}, current, nullptr, nullptr, false,
                        std::make_shared<WordSet>(candidates), {}, {}, allowFilter, true, {}, rules_);
  }

  std::shared_ptr<Vocab> vocab_;
  std::shared_ptr<LangUtil> rules_;
  std::shared_ptr<Session> session_;
};

TEST_F(BaseRankingTest, FirstPassTakesEightCandidates) {
  std::map<std::string, float> probs;
  for (int i = 0; i < 12; ++i) probs["w" + std::to_string(200 + i)] = 0.08f;
  Script(probs);
  auto result = Rank("", true);
  ASSERT_EQ(result.first.size(), 8u);
  for (const SortData& d : result.first) {
    EXPECT_NEAR(d.score, 0.125f, 1e-6);
    EXPECT_FALSE(d.forced);
  }
}

// The shares are 0.6 / 0.95 = 0.63, 0.3 / 0.95 = 0.32 and 0.05 / 0.95 = 0.05, and the last falls
// to the cut. The divisor still contains the dropped 0.05, so the shares are not worked out again
// after the cut. The JSON list, the second half of the result, is longer than the first here, so
// the two cannot be assumed to have equal length.
TEST_F(BaseRankingTest, CutDropsTheTailButTheLogKeepsIt) {
  Script({{"w200", 0.6f}, {"w201", 0.3f}, {"w202", 0.05f}});
  auto result = Rank("", true);
  ASSERT_EQ(result.first.size(), 2u);
  EXPECT_EQ(result.first[0].word, "w200");
  EXPECT_NEAR(result.first[0].score, 0.6f / 0.95f, 1e-6);
  EXPECT_EQ(result.second.size(), 3u);
}

// Dividing by the sum would turn a lone candidate into 1.0 whatever the model thought of it; the
// raw 0.4 keeps its doubt visible.
TEST_F(BaseRankingTest, SingleCandidateKeepsItsRawScore) {
  Script({{"w200", 0.4f}});
  auto result = Rank("", true);
  ASSERT_EQ(result.first.size(), 1u);
  EXPECT_NEAR(result.first[0].score, 0.4f, 1e-6);
}

// With allowFilter off, three kinds of word are told apart: one in the analysis set is left out of
// the ranking, a keyword is taken as it is, and a remaining word is taken with `forced` set.
TEST_F(BaseRankingTest, WithoutTheFilterAnalysisWordsStayOut) {
  Script({{"w200", 0.5f}, {"w201", 0.3f}, {"if", 0.2f}});
  auto result = Rank("", false, {"w200"});
  std::map<std::string, bool> forced;
  for (const SortData& d : result.first) forced[d.word] = d.forced;
  EXPECT_EQ(forced.count("w200"), 0u);  // the analysis allows it: left to the search
  EXPECT_TRUE(forced["w201"]);           // any other word is forced
  EXPECT_FALSE(forced["if"]);            // a keyword is taken, not forced
}

// The model only ever offers the tag "<bool>". The typed prefix picks between true and false, with
// true for an empty prefix, and the language picks the capital letter: "F" in python gives
// "False".
TEST_F(BaseRankingTest, BoolBecomesTheWordThePrefixStarts) {
  Script({{"<bool>", 0.9f}});
  struct Case {
    const char* current;
    const char* lang;
    const char* want;
  };
  const Case kCases[] = {{"", "java", "true"}, {"f", "java", "false"}, {"F", "python", "False"}, {"", "python", "True"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.current) + "/" + c.lang);
    auto result = Rank(c.current, false, {}, c.lang);
    ASSERT_EQ(result.first.size(), 1u);
    EXPECT_EQ(result.first[0].word, c.want);
  }
}

// The words typed last (up to five of the tokens added since the previous
// ranking, constant tokens passed over) are kept process-wide, and the
// ranking triples their probabilities unless a release token precedes the
// cursor.
TEST_F(BaseRankingTest, RecentlyUsedWordsAreRewarded) {
  // The two values are chosen so that the reward swaps the order: 0.2 * 3 = 0.6 passes 0.3, while
  // without it "w200" stays first.
  Script({{"w200", 0.3f}, {"w201", 0.2f}});
  struct Case {
    const char* name;
    std::vector<std::string> earlier;  // ranked before, with the same history
    std::vector<std::string> tokens;
    bool afterReleaseToken;
    const char* first;  // the best word
    bool w201Recorded;
  };
  // In the case of six tokens, the last five are "w150" to "w154", so "w201" is the one that falls
  // out and gets no reward. In the case with "(", the bracket does not hide the word before it.
  const Case kCases[] = {
      {"nothing typed", {}, {"w100"}, false, "w200", false},
      {"a typed word is raised", {}, {"w201"}, false, "w201", true},
      {"after a release token it is only recorded", {}, {"w201"}, true, "w200", true},
      {"a constant token is passed over", {}, {"w201", "("}, false, "w201", true},
      {"only the last five are recorded", {}, {"w201", "w150", "w151", "w152", "w153", "w154"}, false, "w200",
       false},
      {"a word outside the vocabulary is not", {}, {"zzz"}, false, "w200", false},
      {"the history outlives the ranking", {"w201"}, {"w100"}, false, "w201", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The history belongs to the process, so words from an earlier case or test would be rewarded
    // here too. Order, index and values are parts of one cache and are emptied together; clearing
    // only some would leave them disagreeing. `last` goes as well, so that the tokens of the case
    // count as newly added.
    RecentWords& recent = processRecentWords();
    for (LRUCache<std::string, bool>* h : {&recent.wordsHistory, &recent.unkWordsHistory}) {
      h->order.clear();
      h->index.clear();
      h->values.clear();
    }
    recent.last.clear();
    // Unlike Rank, this takes the history and the release-token flag from the case, the two inputs
    // that decide what is recorded and whether it is rewarded.
    auto rank = [&](const std::vector<std::string>& tokens, bool afterRelease) {
      return base_predict(session_, "java", nullptr, vocab_, tokens, "", nullptr, nullptr, afterRelease,
                          std::make_shared<WordSet>(), {}, {}, true, true, {}, rules_);
    };
    // The result is dropped on purpose; what counts is that this ranking records its words. The
    // next one sees only "w100" and must still raise "w201".
    if (!c.earlier.empty()) rank(c.earlier, false);
    auto result = rank(c.tokens, c.afterReleaseToken);
    ASSERT_EQ(result.first.size(), 2u);
    EXPECT_EQ(result.first[0].word, c.first);
    // 0.3 against 0.2, or 0.3 against 0.6 with the reward.
    EXPECT_NEAR(result.first[0].score, std::string(c.first) == "w201" ? 0.6f / 0.9f : 0.6f, 1e-5);
    // Checked apart from the order of the words, because after a release token "w201" is recorded
    // although its probability is left alone.
    EXPECT_EQ(recent.wordsHistory.values.count("w201"), c.w201Recorded ? 1u : 0u);
    EXPECT_EQ(recent.wordsHistory.values.count("("), 0u);
    // A word outside the vocabulary goes to a history of its own and not to wordsHistory.
    EXPECT_EQ(recent.unkWordsHistory.values.count("zzz"), c.tokens[0] == "zzz" ? 1u : 0u);
  }
}

// Each word of the list carries the strings of its sort-filter entry; the
// JSON form of the list shows them.
TEST_F(BaseRankingTest, SortFilterStringsGoOnTheirWords) {
  Script({{"w200", 0.6f}, {"w201", 0.4f}});
  auto table = std::make_shared<SortFilterTable>();
  (*table)["w200"] = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"java.util", "x"});
  (*table)["w201"] = nullptr;  // an entry without strings adds none
  (*table)["w999"] = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"unused"});
  // The `true` after the null arguments says that a release token precedes the cursor, which turns
  // the reward off. "w201" may still be in the process-wide history from the test above, and 0.4 *
  // 3 = 1.2 would put it before "w200". The entry for "w999" must not add a word: the list holds
  // what the model scored.
  auto result = base_predict(session_, "java", table, vocab_, {"w100"}, "", nullptr, nullptr, true,
                             std::make_shared<WordSet>(), {}, {}, true, true, {}, rules_);
  ASSERT_EQ(result.first.size(), 2u);
  struct Want {
    const char* word;
    std::vector<std::string> filters;
  };
  const Want kWant[] = {{"w200", {"java.util", "x"}}, {"w201", {}}};
  for (size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(kWant[i].word);
    EXPECT_EQ(result.first[i].word, kWant[i].word);
    EXPECT_EQ(result.first[i].filters, kWant[i].filters);
    const nlohmann::json& form = result.second[i];
    // The third element exists only when there is something to show. The size is tested first
    // because reading past the end of a const JSON array is undefined.
    const bool shown = form.size() > 2 && form[2].contains("filters");
    EXPECT_EQ(shown, !kWant[i].filters.empty()) << form.dump();
    if (shown) {
      EXPECT_EQ(form[2]["filters"], nlohmann::json(kWant[i].filters));
    }
  }
}

// Ids below the vocabulary size 3 are words and return true; from 3 on they are slots for copying
// from the context and return false. The number before the mode is how many last tokens the slots
// cover. With 4 tokens and 2 slots, id 4 means position 4 - 2 + (4 - 3) = 3, "w<e>". With 6 slots,
// id 3 means position -2, which gives "<UNK>".
TEST(CopySlotTest, Index2TokenAndCopyMap) {
  auto vocab = MakeVocab({"<UNK>", "a", "b"});
  std::vector<std::string> context = {"x", "y<e>", "z", "w<e>"};
  std::string word;
  std::vector<std::string> pieces;
  EXPECT_TRUE(index2token(1, word, vocab, context, pieces, 2, normal));
  EXPECT_EQ(word, "a");
  EXPECT_FALSE(index2token(4, word, vocab, context, pieces, 2, normal));  // the last slot: last token
  EXPECT_EQ(word, "w<e>");
  EXPECT_FALSE(index2token(3, word, vocab, context, pieces, 6, normal));  // before the first token
  EXPECT_EQ(word, "<UNK>");
  // In this mode the slot's token is only the start: pieces are joined from "z" up to the one that
  // ends in "<e>", and `pieces` receives the parts.
  EXPECT_FALSE(index2token(3, word, vocab, context, pieces, 2, copynet_full_bpe_word));
  EXPECT_EQ(word, "zw<e>");
  EXPECT_EQ(pieces, (std::vector<std::string>{"z", "w<e>"}));
}

TEST(RecentTokensTest, DiffFromLastCode) {
  // The function compares with the list of its previous call, so the order of these calls matters.
  // This one replaces whatever an earlier test left with a list that shares nothing with the next.
  getDiffFromLastCode({"reset"}, 15);
  EXPECT_EQ(getDiffFromLastCode({"a", "b", "c", "d"}, 15), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(getDiffFromLastCode({"a", "b", "c", "d", "e", "f"}, 15), (std::vector<std::string>{"e", "f"}));
  // The previous list began with "a", so the lists part at the first token and the whole new one
  // comes back, even though "c", "d", "e" stand at the same positions in both.
  EXPECT_EQ(getDiffFromLastCode({"x", "y", "c", "d", "e"}, 15), (std::vector<std::string>{"x", "y", "c", "d", "e"}));
}

// ---- Unknown-word completer ----------------------------------------------------

class UnkCompleterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vocab_ = MakeVocab({"<UNK>", "<tag>", "a", "b", "c", "_", "-", "1", "x"});
    rules_ = LangUtil::GetInstance("java", vocab_);
  }
  // Next character after each one; unlisted characters go to "-".
  std::string Complete(const std::map<std::string, std::string>& next, const std::string& prefix = "",
                       bool* repeat = nullptr) {
    // Each row puts all its weight on one character, so the path is fixed by `next`. "-" ends the
    // word, which makes it the default: a script needs to list only the characters up to the last
    // one wanted.
    std::vector<std::vector<float>> table(vocab_->size(), std::vector<float>(vocab_->size(), 0.0f));
    for (size_t id = 0; id < vocab_->size(); ++id) {
      auto it = next.find(vocab_->GetToken(static_cast<int>(id)));
      table[id][vocab_->GetId(it == next.end() ? "-" : it->second)] = 1.0f;
    }
    PredictionContext ctx;
    ctx.unkVocab = vocab_;
    ctx.unkSession = ScriptedSession(table);
    bool unused = false;
    // The input is the single character "x", so the row of "x" gives the first predicted
    // character. "x" itself is not part of the returned text.
    auto ids = std::make_shared<std::vector<int>>(std::vector<int>{static_cast<int>(vocab_->GetId("x"))});
    return unk_completer_predict(ctx, ids, true, repeat ? repeat : &unused, rules_, prefix, false, nullptr, nullptr);
  }
  std::shared_ptr<Vocab> vocab_;
  std::shared_ptr<LangUtil> rules_;
};

TEST_F(UnkCompleterTest, CharacterRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> next;
    const char* want;
  };
  // Read each script as a chain from "x". For the underscore it runs x, a, _, b and then the
  // default "-", so "a_b" is returned.
  const Case kCases[] = {
      {"tags before a letter are skipped", {{"x", "<tag>"}, {"<tag>", "a"}, {"a", "b"}}, "ab"},
      {"a digit first ends at once", {{"x", "1"}}, ""},
      {"a digit later ends after the letters", {{"x", "a"}, {"a", "1"}}, "a"},
      {"underscore is accepted", {{"x", "a"}, {"a", "_"}, {"_", "b"}}, "a_b"},
      {"a tag after a letter ends", {{"x", "a"}, {"a", "<tag>"}}, "a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Complete(c.next), c.want);
  }
}

TEST_F(UnkCompleterTest, RepetitionIsCut) {
  bool repeat = false;
  // The script is a circle, a to b and back to a, which would never reach "-". One round is kept
  // and the flag reports the cut.
  EXPECT_EQ(Complete({{"x", "a"}, {"a", "b"}, {"b", "a"}}, "", &repeat), "ab");
  EXPECT_TRUE(repeat);
}

// The context is given neither a vocabulary nor a session here, so an empty id list has to be
// answered without running the model.
TEST_F(UnkCompleterTest, NoInputGivesNothing) {
  PredictionContext ctx;
  bool repeat = false;
  EXPECT_EQ(unk_completer_predict(ctx, std::make_shared<std::vector<int>>(), true, &repeat, rules_, "", false,
                                  nullptr, nullptr),
            "");
}

// ---- Brackets and line information ---------------------------------------------

TEST(CompleteParsTest, OwedBrackets) {
  auto rules = LangUtil::GetInstance("java", MakeVocab({"<UNK>"}));
  struct Case {
    std::vector<std::string> all;
    size_t completion;
    std::vector<std::string> want;
  };
  // `completion` is the number of tokens at the end of `all` that were completed. In the first
  // case these are f ( a [, and the closers come innermost first: "]" and then ")". In the last
  // case nothing was completed, so the open "(" belongs to the user's code and is not owed.
  const Case kCases[] = {
      {{"x", "=", "f", "(", "a", "["}, 4, {"]", ")"}},
      {{"f", "(", "a", ")"}, 2, {}},  // closes a bracket opened before the completion
      {{"x", "(", "]"}, 2, {}},       // a mismatch clears the stack
      {{"x", "("}, 0, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.all.size());
    // Only the length fits the case; the tokens are mere fillers, so the brackets have to be found
    // in the tail of `all`.
    std::vector<std::string> completion(c.completion, "t");
    EXPECT_EQ(completePars(rules, completion, c.all, c.all.size()), c.want);
  }
}

TEST(LineInfoTest, CurrentLine) {
  auto rules = LangUtil::GetInstance("java_bpe", MakeVocab({"<UNK>"}));
  struct Case {
    std::vector<std::string> tokens;
    int pars;
    std::vector<std::string> identifiers;
  };
  // Counting starts anew after ";" or "<ENTER>": the first case ends with ";" and has nothing
  // left, the second counts only from "foo". In the third, two openers less one closer leave 1.
  const Case kCases[] = {
      {{"a", "(", "b", ";"}, 0, {}},
      {{"x", "<ENTER>", "foo", "(", "bar", ","}, 1, {"foo"}},
      {{"f", "(", "(", ")"}, 1, {"f"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tokens.back());
    std::unordered_set<std::string> known, identifiers;
    // A value no case expects, so a call that leaves `pars` unset cannot pass.
    int pars = -99;
    get_line_info(c.tokens, rules, known, identifiers, pars, true);
    EXPECT_EQ(pars, c.pars);
    // The listed identifiers must be there but others may be too; only an empty list demands an
    // empty set.
    for (const std::string& w : c.identifiers) EXPECT_EQ(identifiers.count(w), 1u) << w;
    EXPECT_TRUE(known.empty());
    if (c.identifiers.empty()) {
      EXPECT_TRUE(identifiers.empty());
    }
  }
}

}  // namespace
