/*
 * Checks the way from code tokens to subword pieces and back: token lists become blank-separated
 * text, the text is encoded and joined with "<e>", and predicted pieces are put together into
 * words again. The models are small texts made by MakeModel, so ids and merges are known in
 * advance, and Build must run before a fixture helper touches tok_. Two randomised tests compare
 * EncodePkg with a plain step-by-step version, and EncodePkgTail with the end of the full result.
 * The capture classes swap global streams for the length of a scope.
 */
#include "text/BpeTokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include "text/pch.h"

namespace {

using Pieces = std::vector<std::string>;
// The UTF-8 bytes of U+2581, which is 9601 in decimal, so this text and the record "9601 4" in the
// model texts mean the same character.
const std::string kMark = "\xE2\x96\x81";

// Redirects std::cerr while alive.
class CerrCapture {
 public:
  // rdbuf(new) installs the new buffer and returns the previous one. out_ is declared before old_
  // and is therefore constructed first; with the members swapped, this would use a stream that
  // does not exist yet.
  CerrCapture() : old_(std::cerr.rdbuf(out_.rdbuf())) {}
  // The body runs before the members are destroyed, so std::cerr has its own buffer back before
  // the one in out_ goes away.
  ~CerrCapture() { std::cerr.rdbuf(old_); }

 private:
  std::ostringstream out_;
  std::streambuf* old_;
};

// Sends the log stream to a string while alive.
class LogCapture {
 public:
  // The old pointer has to be read before SetLogStream replaces it, or the destructor would have
  // nothing to restore.
  LogCapture() : old_(mylogStream) { SetLogStream(out_); }
  ~LogCapture() { mylogStream = old_; }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::ostream* old_;
};

// A subword model and raw vocabulary: the alphabet is the mark and every raw
// word; each merge names its two pieces by text and gets the next id.
struct TestModel {
  std::string model;
  std::string raw;
};

// Writes the model text while keeping a map from piece text to id, so tests can name merges by
// spelling. The mark has id 4, word i has id 5 + i, and merged pieces follow. For words {"a", "b"}
// and the merge {mark, "a"} the text is "3 1", "9601 4", "1000 5", "1001 6", "4 5 7", "1 0 2 3".
TestModel MakeModel(const std::vector<std::string>& words,
                    const std::vector<std::pair<std::string, std::string>>& merges) {
  std::map<std::string, uint32_t> id;
  std::ostringstream model, raw;
  model << words.size() + 1 << " " << merges.size() << "\n9601 4\n";
  id[kMark] = 4;
  for (size_t i = 0; i < words.size(); ++i) {
    raw << words[i] << " ";
    id[words[i]] = static_cast<uint32_t>(5 + i);
    model << 1000 + i << " " << 5 + i << "\n";
  }
  uint32_t next = static_cast<uint32_t>(5 + words.size());
  for (const auto& m : merges) {
    // at() throws std::out_of_range for an unknown piece, so a merge may name only the mark, raw
    // words and results of earlier merges; the order of the list matters.
    model << id.at(m.first) << " " << id.at(m.second) << " " << next << "\n";
    // Two merges may spell the same text. The later one then takes over the name, and merges after
    // it refer to the newer id.
    id[m.first + m.second] = next++;
  }
  // The ids of the special tokens, unk before pad. They use up 0 to 3, which is why the mark
  // starts at 4.
  model << "1 0 2 3\n";
  return {model.str(), raw.str()};
}

std::vector<std::string> RawWords() {
  // The position of a word decides its code, 1000 + index, and its id, 5 + index. The two bytes of
  // one two-byte character are separate words, because the text is split by bytes. Upper-case
  // letters, "<int>" and the byte E2 are absent, and tests use them as input that must fail.
  std::vector<std::string> words = {"<e>", "<ENTER>", "<START>", "<EOF>", "<str>", "<>", "\xC3", "\xA9"};
  for (char c = 'a'; c <= 'z'; ++c) words.push_back(std::string(1, c));
  for (char c : std::string("()<=>;.{}")) words.push_back(std::string(1, c));
  return words;
}

// Entries are separated by a blank here, so this helper cannot make an entry that contains one;
// tests that need such entries build the Vocab with a line break as separator.
std::shared_ptr<Vocab> MakeVocab(const char* tokens) { return std::make_shared<Vocab>(tokens, " "); }

class BpeTokenizerTest : public ::testing::Test {
 protected:
  void Build(const std::vector<std::pair<std::string, std::string>>& merges) {
    // Every model of the fixture has the same 43 raw words, with ids 5 to 47, so the first merge
    // gets id 48. Calling Build again replaces the tokenizer, which lets a table of cases use
    // different merges.
    TestModel m = MakeModel(RawWords(), merges);
    tok_ = std::make_unique<BpeTokenizer>(m.model, m.raw);
  }
  Pieces Pkg(const Pieces& tokens, const char* vocab) { return tok_->EncodePkg(tokens, MakeVocab(vocab)); }
  std::vector<WordWithProb> DecodePkg(const Pieces& pieces, const std::vector<float>& probs) {
    BpeDecodeSession* session = tok_->NewDecodeSession();
    // The third argument is the index of the last piece. The size is cast to int before the
    // subtraction, so an empty list passes -1 and not a huge unsigned number.
    auto words = tok_->DecodePkg(session, pieces, static_cast<int>(pieces.size()) - 1, probs);
    tok_->DestoryDecodeSession(session);
    return words;
  }
  // The message of the exception that building throws; "" when it builds.
  static std::string BuildError(const std::string& model, const std::string& raw) {
    try {
      BpeTokenizer tok(model, raw);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  std::unique_ptr<BpeTokenizer> tok_;
};

// ---------------------------------------------------------------------------
// Building the text

TEST_F(BpeTokenizerTest, PkgTextTable) {
  struct Case { const char* name; Pieces tokens; const char* vocab; std::string want; };
  // Ordinary tokens are written byte by byte and followed by "<e>", while "<START>", "<ENTER>" and
  // "<EOF>" stand without it. A token with a closed angle tag in front is cut after the first '>',
  // so "<str>abc" becomes "<str>" and "<a>b>" becomes "<a>", unless the vocabulary holds the whole
  // token with "<e>", as "<str>abc<e>" does. "<=" and "<" have no closing angle and are split like
  // other text.
  const std::vector<Case> kCases = {
      {"mixed", {"foo", "(", "<str>", "<ENTER>"}, "<str>", "f o o <e> ( <e> <str> <e> <ENTER> "},
      {"placeholder with literal cut", {"<str>abc"}, "<str>", "<str> <e> "},
      {"placeholder with literal in vocab", {"<str>abc"}, "<str>abc<e>", "<str>abc <e> "},
      {"end of file in vocab", {"<EOF>"}, "<EOF>", "<EOF> "},
      {"end of file not in vocab", {"<EOF>"}, "x", "<EOF> "},
      {"line tags", {"<START>", "<ENTER>"}, "x", "<START> <ENTER> "},
      {"empty token", {""}, "x", "<e> "},
      {"two-byte character", {"\xC3\xA9"}, "x", "\xC3 \xA9 <e> "},
      {"diamond is a tag", {"<>"}, "x", "<> <e> "},
      {"diamond in vocab", {"<>"}, "<><e>", "<> <e> "},
      {"less-equal is no tag", {"<="}, "x", "< = <e> "},
      {"lone angle", {"<"}, "x", "< <e> "},
      {"tag cut at first close", {"<a>b>"}, "x", "<a> <e> "},
      {"no tokens", {}, "x", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto vocab = MakeVocab(c.vocab);
    EXPECT_EQ(pkg_text(c.tokens, vocab.get()), c.want);
  }
}

TEST_F(BpeTokenizerTest, PkgTextWithoutVocab) {
  // Without a vocabulary pkg_text keeps "<str>abc" whole and puts a line break after "<START>".
  // EncodePkg with a null vocabulary behaves differently and cuts the tag.
  EXPECT_EQ(pkg_text({"<str>abc", "<START>", "x", "<EOF>"}, nullptr), "<str>abc <e> <START>\nx <e> <EOF> ");
}

// ---------------------------------------------------------------------------
// Encoding

TEST_F(BpeTokenizerTest, EncodeKeepsMarks) {
  Build({{kMark, "f"}, {kMark + "f", "o"}});
  // The first word is mark, f, o, o and merges to mark + "fo" and "o", since no rule joins the
  // second o. "<e>" begins a word of its own, and without a rule for it the mark before it stays a
  // separate piece. Encode on a text leaves the marks in.
  EXPECT_EQ(tok_->Encode("f o o <e>"), Pieces({kMark + "fo", "o", kMark, "<e>"}));
  EXPECT_EQ(tok_->Encode(""), Pieces());
}

TEST_F(BpeTokenizerTest, EncodePkgJoinsEndMark) {
  struct Case { const char* name; std::vector<std::pair<std::string, std::string>> merges;
                Pieces tokens; const char* vocab; Pieces want; };
  // Trace of the first case: "foo" becomes "f o o <e>", which encodes to mark + "foo" and mark +
  // "<e>". Removing the marks leaves "foo" and "<e>", and they are joined because the vocabulary
  // holds "foo<e>". A piece that was only a mark becomes empty and drops out, so the "o" before it
  // can still join the end mark. A leading "<e>" has nothing before it and stays alone even when
  // "<e><e>" is an entry.
  const std::vector<Case> kCases = {
      {"joined", {{kMark, "f"}, {kMark + "f", "o"}, {kMark + "fo", "o"}, {kMark, "<e>"}},
       {"foo"}, "foo<e>", {"foo<e>"}},
      {"not in vocab", {{kMark, "f"}, {kMark + "f", "o"}, {kMark + "fo", "o"}, {kMark, "<e>"}},
       {"foo"}, "foo", {"foo", "<e>"}},
      {"mark alone disappears", {{kMark, "f"}, {kMark + "f", "o"}}, {"foo"}, "o<e>", {"fo", "o<e>"}},
      {"first piece end mark", {}, {""}, "<e><e>", {"<e>"}},
      {"two empty tokens", {}, {"", ""}, "x", {"<e>", "<e>"}},
      {"two empty tokens joined", {}, {"", ""}, "<e><e>", {"<e><e>"}},
      {"no tokens", {}, {}, "x", {}},
      {"two-byte character", {}, {"\xC3\xA9"}, "\xA9<e>", {"\xC3", "\xA9<e>"}},
      {"tags and line tags", {}, {"x", "<ENTER>", "<str>", "y"}, "x<e> <str><e>",
       {"x<e>", "<ENTER>", "<str><e>", "y", "<e>"}},
      {"diamond and less-equal", {}, {"<>", "<="}, "<><e> =<e>", {"<><e>", "<", "=<e>"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Build(c.merges);
    EXPECT_EQ(Pkg(c.tokens, c.vocab), c.want);
  }
}

// EncodePkg as its steps read: build the text, encode it, remove the marks
// and empty pieces, join "<e>".
Pieces LiteralPkg(const BpeTokenizer& tok, const Pieces& tokens, const Vocab& vocab) {
  Pieces pieces;
  for (std::string p : tok.Encode(pkg_text(tokens, &vocab))) {
    // Removes one leading mark at most. For a piece shorter than the mark, compare looks at the
    // whole piece and reports a difference.
    if (p.compare(0, kMark.size(), kMark) == 0) p.erase(0, kMark.size());
    if (!p.empty()) pieces.push_back(p);
  }
  Pieces out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // A joined piece is finished: the index steps over the "<e>" it took, and the result is not
    // tried with the next piece. Three "<e>" in a row with "<e><e>" in the vocabulary give
    // "<e><e>" and "<e>".
    if (i + 1 < pieces.size() && pieces[i + 1] == "<e>" && vocab.Contains(pieces[i] + "<e>")) {
      out.push_back(pieces[i] + "<e>");
      ++i;
    } else {
      out.push_back(pieces[i]);
    }
  }
  return out;
}

// The outcome of one encoding: the pieces, or the exception's message.
template <class F>
std::string Outcome(F f) {
  try {
    std::string joined;
    // The bar ends each piece instead of separating two, so an empty list gives "" and the number
    // of bars is the number of pieces. The token pools contain no bar, which keeps this
    // unambiguous.
    for (const std::string& p : f()) joined += p + "|";
    return joined;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

TEST_F(BpeTokenizerTest, EncodePkgMatchesItsSteps) {
  Build({{kMark, "f"}, {kMark + "f", "o"}, {"o", "o"}, {kMark, "<e>"}, {kMark, "<str>"}, {"a", "b"},
         {kMark + "f", "oo"}, {"<", "="}, {"\xC3", "\xA9"}, {kMark, "a"}});
  // The pool mixes plain words with awkward input: an empty token, tags with text behind them,
  // blanks and tabs inside a token, a literal mark, and a token that already ends in "<e>".
  const Pieces kPool = {"foo", "fo", "o", "ab", "abab", "", "<str>", "<str>abc", "<ENTER>", "<START>",
                        "<EOF>", "<>", "<=", "<", ">", "a b", "a\tb", " ", "\xC3\xA9", "\xE2\x96\x81",
                        "<str>a b", "<a>b>", "(", ")", "<e>", "x<e>", "Z", "<int>"};
  // Line-separated, so that an entry may hold a blank.
  auto vocab = std::make_shared<Vocab>(
      "foo<e>\no<e>\n<str>\nfo\nab<e>\n<>\n<str>a<e>\n=<e>\n\xA9<e>\n<e><e>\nab\n<<e>\n<str>a b", "\n");
  // A fixed seed makes the lists the same in each run, so a failing round can be repeated; the
  // trace below names its tokens.
  std::mt19937 gen(7);
  for (int round = 0; round < 400; ++round) {
    Pieces tokens;
    size_t n = gen() % 12;
    for (size_t k = 0; k < n; ++k) {
      std::string t = kPool[gen() % kPool.size()];
      // Unknown bytes only now and then, so most lists encode.
      if ((t == "Z" || t == "<int>" || t == "\xE2\x96\x81") && gen() % 4) t = "fo";
      tokens.push_back(t);
    }
    std::string trace;
    for (const std::string& t : tokens) trace += "[" + t + "]";
    SCOPED_TRACE(trace);
    // An unknown word is also reported on std::cerr, and both encodings below would write it.
    CerrCapture err;
    // Exceptions are compared by message as well, so both ways must fail on the same token, not
    // merely both fail.
    EXPECT_EQ(Outcome([&] { return tok_->EncodePkg(tokens, vocab); }),
              Outcome([&] { return LiteralPkg(*tok_, tokens, *vocab); }));
  }
}

// The tail of a long list is the end of the whole encoding, however the
// list is cut: empty tokens and "<e>" pieces that join the piece before
// them sit at every place a cut could fall.
TEST_F(BpeTokenizerTest, EncodePkgTailEndsAsTheWhole) {
  // The last two merges can build the text "<e>" from the characters '<', 'e' and '>'. Such a
  // piece has another id than the end mark but the same spelling, and joining goes by spelling, so
  // a cut has to cope with it too.
  Build({{kMark, "f"}, {kMark + "f", "o"}, {"o", "o"}, {kMark, "<e>"}, {kMark, "<str>"}, {"a", "b"},
         {kMark + "f", "oo"}, {"<", "="}, {"\xC3", "\xA9"}, {kMark, "a"}, {"<", "e"}, {"<e", ">"}});
  const Pieces kPool = {"foo", "fo", "o", "ab", "", "", "<str>", "<str>abc", "<ENTER>", "<START>", "<EOF>",
                        "<>", "<=", "<e>", "x<e>", "\xC3\xA9", "a b", "(", "Z"};
  auto vocab = std::make_shared<Vocab>("foo<e>\no<e>\n<str>\nfo\nab<e>\n<>\n<e><e>\n<<e>\n=<e>\n<e><e><e>", "\n");
  std::mt19937 gen(11);
  for (int round = 0; round < 300; ++round) {
    Pieces tokens;
    const size_t n = gen() % 60;
    for (size_t k = 0; k < n; ++k) {
      std::string t = kPool[gen() % kPool.size()];
      if (t == "Z" && gen() % 8) t = "o";  // an unknown byte now and then
      tokens.push_back(t);
    }
    std::string trace;
    for (const std::string& t : tokens) trace += "[" + t + "]";
    SCOPED_TRACE(trace);
    CerrCapture err;
    const std::string all = Outcome([&] { return tok_->EncodePkg(tokens, vocab); });
    // The requested sizes run from no demand at all to 200 pieces, so both short tails and
    // requests that may exceed the whole are covered.
    for (size_t atLeast : {0, 1, 2, 3, 7, 20, 200}) {
      SCOPED_TRACE(atLeast);
      bool whole = false;
      const std::string tail = Outcome([&] { return tok_->EncodePkgTail(tokens, vocab, atLeast, &whole); });
      // rfind with position 0 tests for a prefix. A list that fails as a whole must fail with the
      // same message here, even when the unknown byte lies far before the tail.
      if (all.rfind("error: ", 0) == 0) {
        EXPECT_EQ(tail, all);
        continue;
      }
      // Both are pieces joined with '|': the tail must end the whole at a
      // piece boundary, and hold enough pieces.
      ASSERT_LE(tail.size(), all.size());
      // The assertion above leaves the function on failure, so the subtraction cannot wrap around.
      EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
      // For the whole "foo<e>|o|" and the tail "o|" the character looked at is number 9 - 2 - 1 =
      // 6, the bar after "foo<e>". A tail such as "oo<e>|o|" is also a suffix, but this line
      // rejects it. Equal sizes are tested first because there is no character before the start.
      EXPECT_TRUE(tail.size() == all.size() || all[all.size() - tail.size() - 1] == '|');
      const size_t pieces = static_cast<size_t>(std::count(tail.begin(), tail.end(), '|'));
      const size_t allPieces = static_cast<size_t>(std::count(all.begin(), all.end(), '|'));
      // A list may have fewer pieces than were asked for; then the whole count is enough.
      EXPECT_GE(pieces, std::min(atLeast, allPieces));
      // The check goes one way: a set flag promises the complete result, but a complete result
      // with the flag unset is accepted.
      if (whole) {
        EXPECT_EQ(tail, all);
      }
    }
  }
}

TEST_F(BpeTokenizerTest, EncodePkgWithoutVocabularyCutsTagsAndJoinsNothing) {
  Build({{kMark, "<e>"}});
  EXPECT_EQ(tok_->EncodePkg({"ab", "<str>abc", "<ENTER>"}, nullptr),
            Pieces({"a", "b", "<e>", "<str>", "<e>", "<ENTER>"}));
  Pieces pieces = {"a"};
  // With no vocabulary nothing can match, so the result is empty and the list, which is passed to
  // be shortened, keeps its pieces.
  EXPECT_EQ(tok_->FindStartingPoint(pieces, "", nullptr), "");
  EXPECT_EQ(pieces, Pieces({"a"}));
}

TEST_F(BpeTokenizerTest, EncodeTokensWritesTagsWhole) {
  Build({});
  // "<str>abc" is no raw word, so writing it whole fails where EncodePkg cuts it.
  EXPECT_EQ(Pkg({"<str>abc"}, "<str>"), Pieces({"<str>", "<e>"}));
  // Pieces{...} selects the overload for token lists. It looks up "<str>abc" as one raw word and
  // throws.
  EXPECT_THROW(tok_->Encode(Pieces{"<str>abc"}), std::out_of_range);
  // This overload also removes the marks: with no merges the word starts would otherwise appear as
  // pieces of their own.
  EXPECT_EQ(tok_->Encode(Pieces{"<START>", "ab"}), Pieces({"<START>", "a", "b", "<e>"}));
}

TEST_F(BpeTokenizerTest, ByteOutsideRawVocabularyFailsWithMessage) {
  Build({});
  struct Case { Pieces tokens; const char* want; };
  // The message names the first unknown raw word. The three-byte character fails at its first
  // byte, which is shown as the escape \xE2 because it is no complete character by itself. "<int>"
  // is looked up whole, as a tag.
  const Case kCases[] = {
      {{"a", "Z"}, "token not in raw_vocab: Z"},
      {{"\xE2\x82\xAC"}, "token not in raw_vocab: \\xE2"},
      {{"<int>"}, "token not in raw_vocab: <int>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    try {
      Pkg(c.tokens, "x");
      FAIL() << "no throw";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

// ---------------------------------------------------------------------------
// Construction

TEST_F(BpeTokenizerTest, BadModelFailsWithMessage) {
  TestModel good = MakeModel({"a"}, {});
  LogCapture log;
  // The header promises two characters and the text has one, so reading runs out inside the
  // character records.
  std::string error = BuildError("2 0\n9601 4\n", good.raw);
  EXPECT_NE(error.find("Malformed subword model text: text ends early"), std::string::npos) << error;
  EXPECT_EQ(log.text(), error + "\n");
  // A codec exception passes through with its own message.
  error = BuildError(good.model, "");
  EXPECT_NE(error.find("character code 1000 has no word in the raw vocabulary"), std::string::npos)
      << error;
  // The intact pair builds, which shows that the failures above come from the changed part alone.
  EXPECT_EQ(BuildError(good.model, good.raw), "");
}

TEST_F(BpeTokenizerTest, FileConstructor) {
  std::string path = ::testing::TempDir() + "/tokenizer_model";
  TestModel m = MakeModel({"a", "b"}, {{kMark, "a"}});
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tokenizer opens it.
  std::ofstream(path) << m.model;
  // The constructor is given one path and finds the raw vocabulary next to it, under the same name
  // with ".vocab" added.
  std::ofstream(path + ".vocab") << m.raw;
  BpeTokenizer tok(path);
  EXPECT_EQ(tok.Encode("a b"), Pieces({kMark + "a", "b"}));
  std::remove(path.c_str());
  std::remove((path + ".vocab").c_str());
  LogCapture log;
  try {
    BpeTokenizer missing(path);
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Can not open file with model: " + path);
  }
}

// ---------------------------------------------------------------------------
// Decoding

TEST_F(BpeTokenizerTest, DecodePkgJoins) {
  Build({});
  struct Case { const char* name; Pieces pieces; std::vector<float> probs; const char* word; float prob; };
  // The word is collected backwards from the last piece until an end mark, a line tag, the first
  // piece or the last probability is reached, and its probability is the smallest one met. In the
  // first case "ue", "Val" and "get" are taken, the "<e>" before them stops the walk, and min(0.7,
  // 0.4, 0.5) is 0.4. Probabilities are aligned at the end: with one value for four pieces only
  // "ue" has one, and with four values for two pieces the last two count.
  const std::vector<Case> kCases = {
      {"joined word", {"<e>", "get", "Val", "ue<e>"}, {0.9f, 0.5f, 0.4f, 0.7f}, "getValue", 0.4f},
      {"end mark alone", {"<ENTER>", "re", "turn", "<e>"}, {1, 0.6f, 0.3f, 0.8f}, "return", 0.3f},
      {"one piece", {"x", "<e>", "if<e>"}, {0.1f, 0.2f, 0.25f}, "if", 0.25f},
      {"walk reaches first piece", {"a", "b<e>"}, {0.5f, 0.6f}, "ab", 0.5f},
      {"text after end mark ignored", {"a", "b<e>c"}, {0.5f, 0.6f}, "ab", 0.5f},
      {"enter inside a piece ends walk", {"x<ENTER>y", "b<e>"}, {0.5f, 0.6f}, "b", 0.6f},
      // The pieces of the code before the cursor carry no probability.
      {"probs shorter than pieces", {"<e>", "get", "Val", "ue<e>"}, {0.7f}, "ue", 0.7f},
      {"probs shorter, end mark alone", {"get", "Val", "<e>"}, {0.6f, 0.8f}, "Val", 0.6f},
      {"probs longer than pieces", {"a", "b<e>"}, {0.1f, 0.9f, 0.5f, 0.6f}, "ab", 0.5f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto words = DecodePkg(c.pieces, c.probs);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].word, c.word);
    EXPECT_FLOAT_EQ(words[0].prob, c.prob);
  }
}

TEST_F(BpeTokenizerTest, DecodePkgWithoutWord) {
  Build({});
  struct Case { const char* name; Pieces pieces; std::vector<float> probs; };
  // A word needs an end mark in the last piece, some text before it and a probability. In "empty
  // word" the last "<e>" directly follows another end mark, so no text is left to return.
  const std::vector<Case> kCases = {
      {"no end mark", {"get", "Val"}, {0.5f, 0.4f}},
      {"empty word", {"x<e>", "<e>"}, {0.5f, 0.4f}},
      {"end mark only", {"<e>"}, {0.5f}},
      {"no probabilities", {"get", "ue<e>"}, {}},
      {"no pieces", {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(DecodePkg(c.pieces, c.probs).empty());
  }
}

TEST_F(BpeTokenizerTest, DecodeCarriesPendingAcrossCalls) {
  Build({});
  BpeDecodeSession* session = tok_->NewDecodeSession();
  // Decoding starts at index 1, so the finished first piece is not returned; "ge" and "tV" have no
  // end mark and wait in the session.
  EXPECT_EQ(tok_->Decode(session, {"skipped<e>", "ge", "tV"}, 1), Pieces());
  EXPECT_EQ(session->pending, "getV");
  // "al<E>" completes the waiting "getV", so the end mark may be upper case, and "<EOS>" ends a
  // word too. "<ENTER>" inside a piece is given out at once while the text around it, "x" and "y",
  // is kept and becomes "xyz" with the next piece.
  EXPECT_EQ(tok_->Decode(session, {"al<E>", "<e>", "x<ENTER>y", "z<EOS>"}, 0),
            Pieces({"getVal", "", "<ENTER>", "xyz"}));
  EXPECT_EQ(session->pending, "");
  // A negative start counts as 0. Lower-case "<enter>" is ordinary text and stays pending.
  EXPECT_EQ(tok_->Decode(session, {"a<enter>"}, -3), Pieces());
  EXPECT_EQ(session->pending, "a<enter>");
  EXPECT_EQ(tok_->Decode(session, {"a"}, 5), Pieces());
  tok_->DestoryDecodeSession(session);
  tok_->DestoryDecodeSession(nullptr);
  // Without a session the call still returns finished words, but the unfinished "b" has nowhere to
  // be kept.
  EXPECT_EQ(tok_->Decode(nullptr, {"a<e>", "b"}, 0), Pieces({"a"}));
}

TEST_F(BpeTokenizerTest, FindStartingPoint) {
  Build({});
  struct Case { const char* name; Pieces pieces; const char* current; const char* vocab;
                const char* want; Pieces left; };
  // A vocabulary entry is matched as parts ending in "<e>". In the first case "foo" matches the
  // first part and "ba" begins the next one, "bar", so "foo<e>" is returned and "foo" leaves the
  // list. The first piece may match with its end only, as "a.foo" does for "foo", and is then
  // returned in full. Of several matches the one covering most pieces wins.
  const std::vector<Case> kCases = {
      {"later start, next part continues", {"x", "foo"}, "ba", "foo<e>bar<e>", "foo<e>", {"x"}},
      {"first start, last part continues", {"a.foo", "bar"}, "b", "foo<e>bar<e>baz", "a.foo<e>bar<e>", {}},
      {"first start, current continues last part", {"foo", "bar"}, "bazooka", "foo<e>bar<e>baz",
       "foo<e>bar<e>", {}},
      {"later start, final next part and empty last", {"a", "x"}, "zz", "x<e>foo<e>", "x<e>", {"a"}},
      {"no continuation", {"x", "foo"}, "zz", "foo<e>bar<e>baz", "", {"x", "foo"}},
      {"line tag ends the attempt", {"foo", "<ENTER>"}, "", "foo<e><ENTER><e>", "", {"foo", "<ENTER>"}},
      {"entry without end mark", {"foo"}, "", "foo", "", {"foo"}},
      {"longest match wins", {"x", "foo"}, "ba", "foo<e>bar<e> x<e>foo<e>bar<e>", "x<e>foo<e>", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // FindStartingPoint removes matched pieces from its argument, so the case table is copied
    // first.
    Pieces pieces = c.pieces;
    LogCapture log;
    EXPECT_EQ(tok_->FindStartingPoint(pieces, c.current, MakeVocab(c.vocab)), c.want);
    EXPECT_EQ(pieces, c.left);
    // A log line is expected exactly when a starting point was found.
    EXPECT_EQ(log.text().empty(), std::string(c.want).empty()) << log.text();
  }
  Pieces pieces = {"foo"};
  EXPECT_EQ(tok_->FindStartingPoint(pieces, "", std::make_shared<Vocab>(std::string("/nonexistent"))), "");
  EXPECT_EQ(pieces, Pieces({"foo"}));
}

TEST(CombinLineTest, JoinsGreedily) {
  struct Case { const char* name; Pieces pieces; const char* vocab; Pieces want; const char* log; };
  // At each position the longest run of pieces that forms an entry is taken: "fo" and "o" give
  // "foo" although "fo" is an entry too. A piece that fits nowhere is logged and left out. In the
  // fourth case the joined rest "foobarbaz" is part of a longer entry, so joining stops after
  // "foo".
  const std::vector<Case> kCases = {
      {"longest first", {"fo", "o", "bar", "baz"}, "fo foo bar baz", {"foo", "bar", "baz"}, ""},
      {"unplaceable piece is skipped", {"fo", "o", "q", "baz"}, "foo baz", {"foo", "baz"}, "error token:q\n"},
      {"nothing placeable", {"q", "r"}, "foo", {}, "error token:q\nerror token:r\n"},
      {"stops where an entry holds the window", {"foo", "bar", "baz"}, "foo bar baz xfoobarbaz", {"foo"}, ""},
      {"no pieces", {}, "foo", {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(combin_line(c.pieces, {}, MakeVocab(c.vocab)), c.want);
    EXPECT_EQ(log.text(), c.log);
  }
}

TEST(CombinLineTest, NullVocabularyHoldsNothing) {
  LogCapture log;
  // A null vocabulary is accepted and acts like an empty one: no run is found and both pieces are
  // logged.
  EXPECT_EQ(combin_line({"a", "b"}, {}, nullptr), Pieces());
  EXPECT_EQ(log.text(), "error token:a\nerror token:b\n");
}

TEST(CombinLineTest, WindowIsAtMostEighteenPieces) {
  Pieces pieces(19, "a");
  auto vocab = MakeVocab(("a " + std::string(19, 'a') + " " + std::string(18, 'a')).c_str());
  // A window of 19 would take the whole entry; the entry holding the window
  // of 18 also ends the joining.
  EXPECT_EQ(combin_line(pieces, {}, vocab), Pieces({std::string(18, 'a')}));
}

}  // namespace
