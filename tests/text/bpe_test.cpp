/*
 * Tests the subword codec from model text to pieces, ids and decoded text. Models are written as
 * text, either literally or through ModelText, and loaded by the fixture into enc_; words of the
 * raw vocabulary get codes from 1000 by position, the alphabet turns codes into ids, and rules
 * merge ids. The tests then check the derived tables, encoding with and without dropout, several
 * threads, decoding, and error reports. Dropout draws from the shared generator subtok::rnd, so
 * tests that depend on its state copy it before they encode.
 */
#include "text/bpe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using subtok::BaseEncoder;
using subtok::BPE_Rule;
using subtok::Status;
using Pieces = std::vector<std::string>;

// In decimal this character, U+2581, is 9601, the code in the first record of most models here. It
// marks the start of a word.
const std::string kMark = "\xE2\x96\x81";
// The example model: alphabet {mark 4, p 5, q 6}, rule (5, 6) -> 7, pad 0,
// unk 1, bos 2, eos 3; raw vocabulary "p q".
const char kExampleModel[] = "3 1\n9601 4\n1000 5\n1001 6\n5 6 7\n1 0 2 3\n";

// Redirects std::cerr while alive.
class CerrCapture {
 public:
  // The buffer of out_ can be used here because out_ is declared first and so already constructed.
  CerrCapture() : old_(std::cerr.rdbuf(out_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::streambuf* old_;
};

struct Char { uint32_t code, id; };

// A model text from its parts; specials in the order pad, unk, bos, eos.
std::string ModelText(const std::vector<Char>& chars, const std::vector<BPE_Rule>& rules,
                      int pad = -1, int unk = -1, int bos = -1, int eos = -1) {
  // For the characters {9601, 4} and {1000, 5} and the rule {5, 5, 6} the text is "2 1", "9601 4",
  // "1000 5", "5 5 6", "-1 -1 -1 -1". The counts come from the lists, so a deliberately broken
  // header has to be written by hand.
  std::ostringstream out;
  out << chars.size() << " " << rules.size() << "\n";
  for (const Char& c : chars) out << c.code << " " << c.id << "\n";
  for (const BPE_Rule& r : rules) out << r.left << " " << r.right << " " << r.merged << "\n";
  // The text stores unk before pad, while the parameters take pad first. Swapping them here would
  // silently exchange the two ids.
  out << unk << " " << pad << " " << bos << " " << eos << "\n";
  return out.str();
}

class CodecTest : public ::testing::Test {
 protected:
  void Load(const std::string& model, const std::string& raw, int threads = 1) {
    // The status starts as a failure, so the check below passes only if loading really wrote a
    // success into it.
    Status status(1, "unset");
    enc_ = BaseEncoder::loadFromString(model, raw, threads, &status);
    // A fatal assertion in a helper leaves the helper, not the calling test, which goes on with
    // enc_ as it is.
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  void LoadExample() { Load(kExampleModel, "p q"); }
  // The message of the exception that loading throws ("" when it loads).
  static std::string LoadError(const std::string& model, const std::string& raw) {
    Status status;
    try {
      BaseEncoder::loadFromString(model, raw, 1, &status);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  Pieces Encode(const std::string& sentence, double dropout = 0.0) {
    std::vector<Pieces> out;
    Status status = enc_->encode_as_subwords({sentence}, &out, false, false, false, dropout);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // A refused call may leave the output empty; the failure is already recorded, and this avoids
    // reading a missing element.
    return out.empty() ? Pieces{} : out[0];
  }
  std::vector<int> Ids(const std::string& sentence) {
    std::vector<std::vector<int>> out;
    Status status = enc_->encode_as_ids({sentence}, &out);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return out.empty() ? std::vector<int>{} : out[0];
  }
  std::string Decode(const std::vector<int>& ids, const std::unordered_set<int>* ignore = nullptr) {
    std::string text;
    Status status = enc_->decode(ids, &text, ignore);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return text;
  }
  std::string Subword(int id, bool replace_space = false) {
    std::string text;
    Status status = enc_->id_to_subword(id, &text, replace_space);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return text;
  }

  std::unique_ptr<BaseEncoder> enc_;
};

// ---------------------------------------------------------------------------
// Loading

TEST_F(CodecTest, ExampleModelBuildsDerivedTables) {
  LoadExample();
  EXPECT_EQ(enc_->spelling.at(4), std::vector<uint32_t>({4}));
  EXPECT_EQ(enc_->spelling.at(5), std::vector<uint32_t>({5}));
  EXPECT_EQ(enc_->spelling.at(6), std::vector<uint32_t>({6}));
  // A spelling lists character ids, not codes: piece 7 comes from rule (5, 6) and so is spelled 5,
  // 6.
  EXPECT_EQ(enc_->spelling.at(7), std::vector<uint32_t>({5, 6}));
  struct Case { std::string text; uint32_t id; };
  const Case kCases[] = {{kMark, 4}, {"p", 5}, {"q", 6}, {"pq", 7}, {"<BOS>", 2}, {"<EOS>", 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(enc_->id_by_text.at(c.text), c.id);
  }
  // Four pieces plus begin and end. "<PAD>" and "<UNK>" are not in this table, although
  // subword_to_id finds them.
  EXPECT_EQ(enc_->id_by_text.size(), 6u);
  // The key holds the left id in the upper 32 bits and the right id in the lower ones, and the
  // value is the rule's place in the list. The operand must be 64 bits wide before the shift, as
  // shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(enc_->rule_rank.at((uint64_t{5} << 32) + 6), 0);
  EXPECT_EQ(enc_->char_by_id.at(4), 9601u);
  EXPECT_EQ(enc_->state.special_tokens.pad_id, 0);
  EXPECT_EQ(enc_->state.special_tokens.unk_id, 1);
  EXPECT_EQ(enc_->n_threads, 1);
}

TEST_F(CodecTest, EmptyModelHoldsOnlyBeginAndEnd) {
  Load("0 0 -1 -1 -1 -1", "");
  EXPECT_EQ(enc_->id_by_text.size(), 2u);
  // A missing begin or end token has id -1, which turns into 4294967295 in this unsigned table.
  // The two texts are entered even then, but vocab_size() does not count them.
  EXPECT_EQ(enc_->id_by_text.at("<BOS>"), 4294967295u);
  EXPECT_EQ(enc_->id_by_text.at("<EOS>"), 4294967295u);
  EXPECT_EQ(enc_->vocab_size(), 0);
}

TEST_F(CodecTest, ModelTextIgnoresLineBreaksAndRepeatedCodes) {
  // The second record for 1000 wins.
  Load("3 0 9601 4 1000 9 1000 5 -1 -1 -1 -1", "p");
  // The header counts records, not distinct codes: three records leave two entries.
  EXPECT_EQ(enc_->state.alphabet.size(), 2u);
  EXPECT_EQ(enc_->state.alphabet.at(1000), 5u);
}

TEST_F(CodecTest, RawVocabularyKeepsEveryPosition) {
  Load("0 0 -1 -1 -1 -1", "a b a");
  EXPECT_EQ(enc_->raw_vocab.size(), 3u);
  EXPECT_EQ(enc_->raw_vocab_index.at("a"), 0u);
  EXPECT_EQ(enc_->raw_vocab_index.at("b"), 1u);
  // Code 1002 is the third position and gives "a" again, while looking up "a" finds its first
  // position, code 1000. Positions must not be collapsed, since codes depend on them.
  EXPECT_EQ(enc_->encode_utf8({1002}), "a");
  EXPECT_EQ(enc_->decode_utf8("a"), std::vector<uint32_t>({1000}));
}

TEST_F(CodecTest, SecondRawVocabularyLoadChangesNothing) {
  LoadExample();
  // The alphabet was built against the first word list. If a second list took effect, code 1001
  // would no longer stand for "q".
  enc_->load_vocab_from_string("x y z");
  EXPECT_EQ(enc_->raw_vocab, std::vector<std::string>({"p", "q"}));
  EXPECT_EQ(enc_->decode_utf8("q"), std::vector<uint32_t>({1001}));
}

TEST_F(CodecTest, SecondRawVocabularyFileLoadIsIgnoredBeforeOpening) {
  LoadExample();
  CerrCapture err;
  enc_->load_vocab("/nonexistent/vocab");
  // Opening a missing file would write "Error read vocab", so silence here shows that the call
  // returned before it tried.
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(enc_->raw_vocab, std::vector<std::string>({"p", "q"}));
}

TEST_F(CodecTest, HardwareThreadsForMinusOne) {
  Load(kExampleModel, "p q", -1);
  EXPECT_GE(enc_->n_threads, 1);
}

TEST_F(CodecTest, MalformedModelTextsFailWithMessage) {
  struct Case { const char* name; std::string model; const char* want; };
  // Records are numbered from 0, so a header promising three characters with two present fails in
  // record 2. The huge counts are valid numbers and fail where the text ends, not at the header.
  // Other cases sit just outside a limit: 4294967296 is one above the largest 32-bit code,
  // -2147483649 one below the smallest special id, and 1000000000 is the first reserved piece id.
  const Case kCases[] = {
      {"empty", "", "text ends early in header"},
      {"header only half", "3", "text ends early in header"},
      {"truncated characters", "3 1\n9601 4\n1000 5\n", "text ends early in character record 2"},
      {"truncated rules", "3 1\n9601 4\n1000 5\n1001 6\n5 6", "text ends early in rule record 0"},
      {"truncated special ids", "3 1\n9601 4\n1000 5\n1001 6\n5 6 7\n1 0 2", "special ids"},
      {"not numeric", "3 1\n9601 4\n1000 x\n", "not a number in character record 1"},
      {"number glued to text", "3 1\n9601 4z", "not a number in character record 0"},
      {"absurd character count", "2147483647 0\n9601 4\n", "text ends early in character record 1"},
      {"absurd rule count", "0 2147483647\n5 6 7\n", "text ends early in rule record 1"},
      {"count beyond 32 bits", "99999999999 0", "number out of range in header"},
      {"negative count", "-5 0 -1 -1 -1 -1", "negative count in header"},
      {"code beyond 32 bits", "1 0\n4294967296 4\n", "number out of range in character record 0"},
      {"negative code", "1 0\n-1 4\n", "not a number in character record 0"},
      {"reserved piece id", "1 0\n9601 1000000000\n", "piece id at or above 1000000000"},
      {"reserved merged id", "1 1\n9601 4\n4 4 1000000001\n", "rule record 0"},
      {"special id beyond 32 bits", "0 0 -1 -1 -1 -2147483649", "number out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Status status;
    std::string message;
    try {
      BaseEncoder::loadFromString(c.model, "p q", 1, &status);
    } catch (const std::runtime_error& e) {
      // Another exception type would not be caught here and would fail the test. If nothing is
      // thrown, message stays empty and the searches below fail.
      message = e.what();
    }
    // Failure is reported twice, through the status and through the exception, and both must carry
    // the same text.
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.error_message(), message);
    EXPECT_NE(message.find("Malformed subword model text"), std::string::npos) << message;
    EXPECT_NE(message.find(c.want), std::string::npos) << message;
  }
}

TEST_F(CodecTest, FailedModelTextLeavesStateEmpty) {
  subtok::BPEState state;
  ASSERT_TRUE(state.loadString(kExampleModel).ok());
  // The state already holds a complete model. A failed load must not leave the old one, nor the
  // one character read before the text ended.
  EXPECT_FALSE(state.loadString("3 1\n9601 4\n").ok());
  EXPECT_TRUE(state.alphabet.empty());
  EXPECT_TRUE(state.rules.empty());
}

TEST_F(CodecTest, AlphabetCodeWithoutRawWordFailsLoading) {
  // Code 1002 needs a third raw word.
  std::string error = LoadError(ModelText({{9601, 4}, {1002, 5}}, {}), "p q");
  EXPECT_NE(error.find("character code 1002 has no word in the raw vocabulary"), std::string::npos)
      << error;
}

TEST_F(CodecTest, RawVocabularyTooLargeForCodeSpaceIsRefused) {
  std::string raw;
  // Word i takes code 1000 + i. With 8601 words the last code is 9600, just below the mark's 9601,
  // so that is the largest list that fits.
  for (size_t i = 0; i < subtok::MAX_RAW_VOCAB_SIZE; ++i) raw += "w" + std::to_string(i) + " ";
  // The largest raw vocabulary that fits below the mark loads.
  EXPECT_EQ(LoadError("0 0 -1 -1 -1 -1", raw), "");
  // raw ends with a blank, so the added text becomes one more word, at index 8601, whose code 1000
  // + 8601 would collide with the mark.
  std::string error = LoadError("0 0 -1 -1 -1 -1", raw + "one_too_many");
  EXPECT_NE(error.find("the word at index 8601 would take the code 9601"), std::string::npos)
      << error;
}

TEST_F(CodecTest, RulesOfAbsurdSpellingLengthFailLoading) {
  // Each rule doubles the previous piece: 2^40 characters after 40 rules.
  std::vector<BPE_Rule> rules;
  // Rule i merges piece 5 + i with itself into 6 + i, giving spellings of 2, 4, 8 characters and
  // so on. A short model text can thus ask for enormous memory, and the loader has to refuse it
  // with a message.
  for (uint32_t i = 0; i < 40; ++i) rules.emplace_back(5 + i, 5 + i, 6 + i);
  std::string error = LoadError(ModelText({{9601, 4}, {1000, 5}}, rules), "p");
  EXPECT_NE(error.find("absurd length"), std::string::npos) << error;
}

TEST_F(CodecTest, LoadFromFiles) {
  std::string dir = ::testing::TempDir();
  std::string model = dir + "/codec_model.txt", raw = dir + "/codec_model.txt.vocab";
  // The temporary stream closes at the end of the statement, so the file is complete when
  // loadFromFile reads it.
  std::ofstream(model) << kExampleModel;
  std::ofstream(raw) << "p q";
  Status status(1, "unset");
  auto enc = BaseEncoder::loadFromFile(model, raw, 1, &status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(enc->id_by_text.at("pq"), 7u);
  std::remove(model.c_str());
  std::remove(raw.c_str());
}

TEST_F(CodecTest, MissingModelFileFailsWithItsPath) {
  Status status;
  std::string message;
  try {
    BaseEncoder::loadFromFile("/nonexistent/model", "/nonexistent/vocab", 1, &status);
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  EXPECT_EQ(status.code, 1);
  // Both files are missing, yet the report is about the model. A missing raw vocabulary alone is
  // no error.
  EXPECT_EQ(status.error_message(), "Can not open file with model: /nonexistent/model");
  EXPECT_EQ(message, status.error_message());
}

TEST_F(CodecTest, MissingRawVocabularyFileLeavesItEmpty) {
  std::string model = ::testing::TempDir() + "/codec_mark_only.txt";
  // The mark is the only character, and it needs no raw word. That is why this model loads with an
  // empty raw vocabulary; one with code 1000 would fail.
  std::ofstream(model) << "1 0 9601 4 -1 -1 -1 -1";
  CerrCapture err;
  Status status(1, "unset");
  auto enc = BaseEncoder::loadFromFile(model, "/nonexistent/vocab", 1, &status);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(err.text(), "Error read vocab\n");
  EXPECT_TRUE(enc->raw_vocab.empty());
  std::remove(model.c_str());
}

TEST_F(CodecTest, ConstructorFromStateNeedsNoRawWords) {
  subtok::BPEState state;
  ASSERT_TRUE(state.loadString("1 0 9601 4 -1 -1 -1 -1").ok());
  BaseEncoder enc(state, 1);
  EXPECT_EQ(enc.id_by_text.at(kMark), 4u);
  ASSERT_TRUE(state.loadString(kExampleModel).ok());
  // This constructor gets no raw vocabulary, so codes 1000 and 1001 of the example have no text
  // and it throws.
  EXPECT_THROW(BaseEncoder(state, 1), std::out_of_range);
}

// ---------------------------------------------------------------------------
// The raw-vocabulary layer

TEST_F(CodecTest, DecodeUtf8Table) {
  Load("0 0 -1 -1 -1 -1", "x <e> y <ENTER> <START> <EOF>");
  struct Case { std::string text; std::vector<uint32_t> want; };
  // The six raw words have codes 1000 to 1005. Blanks, tabs, line breaks and the mark only
  // separate words and give no code. Code 10 is put in as a word separator: before and after
  // "<e>", but only after "<ENTER>", "<START>" and "<EOF>". So "x <e> y <ENTER>" gives 1000, 10,
  // 1001, 10, 1002, 1003, 10.
  const std::vector<Case> kCases = {
      {"x <e> y <ENTER> " + kMark, {1000, 10, 1001, 10, 1002, 1003, 10}},
      {"", {}},
      {" \t\n ", {}},
      {kMark + " " + kMark, {}},
      {"<START> <EOF>", {1004, 10, 1005, 10}},
      {"\tx\n\ny  ", {1000, 1002}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(enc_->decode_utf8(c.text), c.want);
    EXPECT_EQ(enc_->decode_utf8(c.text.data(), c.text.data() + c.text.size()), c.want);
  }
}

TEST_F(CodecTest, DecodeUtf8OfUnknownWordNamesIt) {
  LoadExample();
  struct Case { std::string text; const char* line; const char* message; };
  // std::cerr gets the raw bytes, while the exception text writes a byte that is no valid
  // character as an escape. "pq" fails although it is a piece, because input words are looked up
  // in the raw vocabulary.
  const Case kCases[] = {
      {"p z", "token not in raw_vocab: z\n", "token not in raw_vocab: z"},
      {"pq", "token not in raw_vocab: pq\n", "token not in raw_vocab: pq"},
      {"p \xC3", "token not in raw_vocab: \xC3\n", "token not in raw_vocab: \\xC3"},
      {"<e>", "token not in raw_vocab: <e>\n", "token not in raw_vocab: <e>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CerrCapture err;
    std::string message;
    try {
      enc_->decode_utf8(c.text);
    } catch (const std::out_of_range& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(err.text(), c.line);
  }
}

TEST_F(CodecTest, EncodeUtf8Table) {
  Load("0 0 -1 -1 -1 -1", "ab");
  EXPECT_EQ(enc_->encode_utf8({9601, 1000}), kMark + "ab");
  EXPECT_EQ(enc_->encode_utf8({}), "");
  // With one raw word only 1000 and the mark have text. 10 is the separator and has none, 999 lies
  // below the first word and 1001 above the last.
  for (uint32_t bad : {10u, 999u, 1001u}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(enc_->encode_utf8({bad}), std::out_of_range);
  }
}

TEST_F(CodecTest, Token2WordNeedsKnownIds) {
  LoadExample();
  EXPECT_EQ(enc_->token2word({4, 5, 6}, enc_->char_by_id), kMark + "pq");
  try {
    enc_->token2word({42}, enc_->char_by_id);
    FAIL() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Argument passed to at() was not in the map.");
  }
}

// ---------------------------------------------------------------------------
// Encoding

TEST_F(CodecTest, MergesByRulePriority) {
  struct Case { const char* name; std::vector<BPE_Rule> rules; Pieces want; };
  // The input "a b" starts as ids 4, 5, 6. In the first case rule 0 turns 4, 5 into 7, and rule 1
  // then turns 7, 6 into 8, which is spelled mark + "ab".
  const std::vector<Case> kCases = {
      {"both rules", {{4, 5, 7}, {7, 6, 8}}, {kMark + "ab"}},
      {"first rule only", {{4, 5, 7}}, {kMark + "a", "b"}},
      {"no rules", {}, {kMark, "a", "b"}},
      // Spellings follow list order: piece 7 has none yet when rule 0 spells 8.
      {"rule listed before its left piece", {{7, 6, 8}, {4, 5, 7}}, {"b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Load(ModelText({{9601, 4}, {1000, 5}, {1001, 6}}, c.rules), "a b");
    EXPECT_EQ(Encode("a b"), c.want);
  }
}

TEST_F(CodecTest, EqualRanksMergeLeftFirst) {
  Load(ModelText({{9601, 4}, {1000, 5}}, {{5, 5, 6}}), "a");
  // After the mark there are two possible merges of equal rank, at the first and at the second
  // "a". The left one goes first and uses up the middle "a", so the last one stays single.
  EXPECT_EQ(Encode("a a a"), Pieces({kMark, "aa", "a"}));
  EXPECT_EQ(Encode("a a a a"), Pieces({kMark, "aa", "aa"}));
}

TEST_F(CodecTest, SeparatorStartsNewWord) {
  Load(ModelText({{9601, 4}, {1000, 5}, {1001, 6}, {1002, 7}}, {}), "x <ENTER> y");
  EXPECT_EQ(enc_->decode_utf8("x <ENTER> y"), std::vector<uint32_t>({1000, 1001, 10, 1002}));
  // The separator after "<ENTER>" gives no piece itself, but the "y" behind it starts a new word
  // with its own mark.
  EXPECT_EQ(Encode("x <ENTER> y"), Pieces({kMark, "x", "<ENTER>", kMark, "y"}));
}

TEST_F(CodecTest, EndMarkStandsAlone) {
  Load(ModelText({{9601, 4}, {1000, 5}, {1001, 6}}, {{4, 5, 7}, {4, 6, 8}}), "f <e>");
  // Only the first "f" of a word can merge with the mark. "<e>" forms a word alone, so it gets a
  // mark, and so does the "f" after it.
  EXPECT_EQ(Encode("f f <e> f"), Pieces({kMark + "f", "f", kMark + "<e>", kMark + "f"}));
}

TEST_F(CodecTest, UnknownRunIsOnePiece) {
  // b and c are raw words without a piece.
  std::string model = ModelText({{9601, 4}, {1000, 5}, {1003, 6}}, {}, 0, 1);
  Load(model, "a b c d");
  // Neighbouring characters without an id form one piece that keeps their text, "bc", while the id
  // form below has a single unk id for the run.
  EXPECT_EQ(Encode("a b c d"), Pieces({kMark, "a", "bc", "d"}));
  EXPECT_EQ(Ids("a b c d"), std::vector<int>({4, 5, 1, 6}));
  // A known character between them ends the run, so "b" and "c" stay two pieces.
  EXPECT_EQ(Encode("b a c"), Pieces({kMark, "b", "a", "c"}));
  EXPECT_EQ(Encode("b c"), Pieces({kMark, "bc"}));
  Load(ModelText({{9601, 4}, {1000, 5}, {1003, 6}}, {}), "a b c d");
  // Without an unk token the run is still there, and its id is -1.
  EXPECT_EQ(Ids("a b c d"), std::vector<int>({4, 5, -1, 6}));
}

TEST_F(CodecTest, EmptySentencesGiveNoPieces) {
  LoadExample();
  const std::string kCases[] = {"", "   ", kMark, kMark + " " + kMark};
  for (const std::string& c : kCases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(Encode(c), Pieces());
    std::vector<Pieces> out;
    ASSERT_TRUE(enc_->encode_as_subwords({c}, &out, true, true).ok());
    // Begin and end are added even when a sentence has no words.
    EXPECT_EQ(out[0], Pieces({"<BOS>", "<EOS>"}));
  }
}

TEST_F(CodecTest, BeginEndAndReverse) {
  LoadExample();
  std::vector<Pieces> out;
  ASSERT_TRUE(enc_->encode_as_subwords({"p q p"}, &out, true, true, true).ok());
  // The sentence gives mark, "pq", "p". Reversing comes after begin and end are added, so "<EOS>"
  // leads.
  EXPECT_EQ(out[0], Pieces({"<EOS>", "p", "pq", kMark, "<BOS>"}));
  std::vector<std::vector<int>> ids;
  ASSERT_TRUE(enc_->encode_as_ids({"p q p"}, &ids, true, true, false).ok());
  EXPECT_EQ(ids[0], std::vector<int>({2, 4, 7, 5, 3}));
}

TEST_F(CodecTest, MissingBeginOrEndTokenIsRefused) {
  Load(ModelText({{9601, 4}, {1000, 5}}, {}, 0, 1), "p");
  struct Case { bool bos, eos; const char* want; };
  const Case kCases[] = {
      {true, false, "Can't add <BOS> token. Model was trained without it."},
      {true, true, "Can't add <BOS> token. Model was trained without it."},
      {false, true, "Can't add <EOS> token. Model was trained without it."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    // The output holds an old value so the test can tell that a refused call leaves it unchanged.
    // When both tokens are missing, the begin token is the one reported.
    std::vector<Pieces> out = {{"kept"}};
    Status status = enc_->encode_as_subwords({"p"}, &out, c.bos, c.eos);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.error_message(), c.want);
    EXPECT_EQ(out, std::vector<Pieces>({{"kept"}}));
    std::vector<std::vector<int>> ids;
    EXPECT_EQ(enc_->encode_as_ids({"p"}, &ids, c.bos, c.eos).error_message(), c.want);
  }
}

TEST_F(CodecTest, ModelWithoutMarkFailsClearly) {
  Load(ModelText({{1000, 5}}, {}), "p");
  // A model without the mark loads and accepts an empty sentence; the mark's id is first needed
  // when a word starts.
  EXPECT_EQ(Encode(""), Pieces());
  std::vector<Pieces> out;
  try {
    enc_->encode_as_subwords({"p"}, &out);
    FAIL() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("word-start mark"), std::string::npos) << e.what();
  }
}

TEST_F(CodecTest, UnknownWordFailsTheWholeCall) {
  LoadExample();
  CerrCapture err;
  std::vector<Pieces> out;
  EXPECT_THROW(enc_->encode_as_subwords({"p q", "p zz"}, &out), std::out_of_range);
  // The first sentence is valid, but its pieces are not handed over when a later one throws.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(err.text(), "token not in raw_vocab: zz\n");
}

TEST_F(CodecTest, DropoutOnePassesOverEveryMerge) {
  Load(ModelText({{9601, 4}, {1000, 5}, {1001, 6}}, {{4, 5, 7}, {7, 6, 8}, {5, 6, 9}}), "a b");
  EXPECT_EQ(Encode("a b a b", 1.0), Pieces({kMark, "a", "b", "a", "b"}));
  EXPECT_EQ(Encode("a b a b", 2.0), Pieces({kMark, "a", "b", "a", "b"}));
  // From ids 4, 5, 6, 5, 6 the rules make 7, then 8 for mark + "ab", and at last 9 for the second
  // "ab". A dropout of 1 or more blocks each merge, and 0 or less blocks none.
  EXPECT_EQ(Encode("a b a b", 0.0), Pieces({kMark + "ab", "ab"}));
  EXPECT_EQ(Encode("a b a b", -1.0), Pieces({kMark + "ab", "ab"}));
}

TEST_F(CodecTest, DropoutZeroNeverDraws) {
  LoadExample();
  std::mt19937 before = subtok::rnd;
  Encode("p q p q", 0.0);
  // Generators compare equal only when their whole state matches, so one hidden draw would show.
  // Zero and negative dropout give the same pieces but differ in whether they draw.
  EXPECT_TRUE(before == subtok::rnd);
  Encode("p q p q", -1.0);  // draws, never passes over
  EXPECT_FALSE(before == subtok::rnd);
}

TEST_F(CodecTest, DropoutDrawIsExact) {
  std::mt19937 copy = subtok::rnd;
  // The two initialisers run from left to right. Both calls inside one expression would have no
  // fixed order and could swap the words.
  uint32_t x1 = copy(), x2 = copy();
  // Two 32-bit outputs form one 64-bit number, the first as its lower half, divided by 2^64. With
  // x1 = 0 and x2 = 2^31 the draw is 0.5. The comparison is exact, so a changed order or divisor
  // is noticed.
  double want = (static_cast<double>(x1) + static_cast<double>(x2) * 4294967296.0) / 18446744073709551616.0;
  EXPECT_EQ(subtok::DropoutQueue::draw(), want);
  EXPECT_TRUE(copy == subtok::rnd);
}

TEST_F(CodecTest, DropoutFollowsTheGenerator) {
  // The same generator state gives the same pieces; each pop of a non-empty
  // heap takes two outputs.
  Load(ModelText({{9601, 4}, {1000, 5}, {1001, 6}}, {{4, 5, 7}, {7, 6, 8}, {5, 6, 9}, {6, 5, 10}}),
       "a b");
  std::string text;
  for (int i = 0; i < 50; ++i) text += "a b a b b a ";
  std::mt19937 saved = subtok::rnd;
  Pieces first = Encode(text, 0.5);
  std::mt19937 after = subtok::rnd;
  subtok::rnd = saved;
  EXPECT_EQ(Encode(text, 0.5), first);
  // Equal states at the end show that the second run used just as many random numbers as the
  // first.
  EXPECT_TRUE(after == subtok::rnd);
  EXPECT_NE(first, Encode(text, 0.0));
}

TEST_F(CodecTest, RepeatedWordsEncodeAlike) {
  // Without dropout a call merges each distinct word once and repeats its
  // pieces; a negative dropout takes every merge as well, word by word.
  Load(ModelText({{9601, 4}, {1000, 5}, {1001, 6}, {1003, 7}},
                 {{4, 5, 8}, {8, 6, 9}, {5, 6, 10}, {6, 5, 11}, {10, 10, 12}, {4, 7, 13}}, 0, 1),
       "a b c d <e>");
  const std::string kWords[] = {"a", "b", "a b", "b a", "a b a b", "c", "a c c b", "d", "b b"};
  std::mt19937 gen(3);
  std::string text;
  for (int i = 0; i < 300; ++i) {
    std::string word;
    // One to three of the nine fragments make up a word, so short words come back often and meet
    // the cache.
    for (int k = 0, n = 1 + static_cast<int>(gen() % 3); k < n; ++k) word += kWords[gen() % 9] + " ";
    if (gen() % 50 == 0) {
      for (int k = 0; k < 70; ++k) word += "a b ";  // longer than the cache keeps
    }
    text += word + "<e> ";  // "<e>" separates the words
  }
  // Zero takes the path that reuses merged words and -1.0 the one that merges each word anew, so
  // the two results check each other.
  EXPECT_EQ(Encode(text, 0.0), Encode(text, -1.0));
  // "c" and "<e>" have no id in this model, so this also checks that unknown runs are counted
  // alike in both forms.
  EXPECT_EQ(Ids(text).size(), Encode(text, 0.0).size());
}

TEST_F(CodecTest, DropoutQueueRestoresSkippedEvents) {
  subtok::DropoutQueue queue(-1.0);
  for (int r : {3, 1, 2}) queue.push(subtok::MergeEvent2{r, 0});
  subtok::MergeEvent2 e;
  std::vector<int> ranks;
  while (queue.pop(&e)) ranks.push_back(e.rank);
  // At -1.0 no event is passed over, and the order is that of the ranks, not of insertion.
  EXPECT_EQ(ranks, std::vector<int>({1, 2, 3}));
  subtok::DropoutQueue all(1.0);
  all.push(subtok::MergeEvent2{1, 0});
  // At 1.0 the only event is passed over, and pop reports false although the queue is not empty.
  EXPECT_FALSE(all.pop(&e));
  // What was passed over is back in the heap.
  subtok::DropoutQueue none(1.0);
  none.push(subtok::MergeEvent2{1, 5});
  EXPECT_FALSE(none.pop(&e));
  EXPECT_FALSE(none.pop(&e));
}

TEST_F(CodecTest, QueueOrdersByRankThenPosition) {
  subtok::STLQueue queue;
  const subtok::MergeEvent2 kEvents[] = {{2, 0}, {1, 5}, {1, 2}, {0, 9}, {2, -1}};
  for (const auto& e : kEvents) queue.push(e);
  std::vector<std::pair<int, int>> got;
  subtok::MergeEvent2 e;
  while (queue.pop(&e)) got.emplace_back(e.rank, e.position);
  // Smaller ranks come first, then smaller positions. Positions compare as signed numbers, so -1
  // precedes 0.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 9}, {1, 2}, {1, 5}, {2, -1}, {2, 0}}));
}

TEST_F(CodecTest, ThreadSplit) {
  struct Case { size_t n; int threads; std::vector<std::pair<size_t, size_t>> want; };
  // Each range has n / threads elements, rounded up, and the last takes what is left: 10 over 4
  // gives 3, 3, 3, 1. Nine over 4 is used up after three ranges, and the empty fourth is left out
  // rather than returned.
  const std::vector<Case> kCases = {
      {7, 2, {{0, 4}, {4, 7}}},
      {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {9, 4, {{0, 3}, {3, 6}, {6, 9}}},
      {0, 3, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(subtok::thread_ranges(c.n, c.threads), c.want);
  }
}

std::vector<std::string> Sentences(size_t n) {
  const std::string kWords[] = {"p", "q", "p q", "q p", "p p q q", kMark};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    // Sentence i has i % 5 + 1 fragments and starts at fragment i, so lengths and contents vary.
    // Sentence 5 consists of the mark alone and encodes to nothing, which tests an empty result
    // among others.
    for (size_t k = 0; k <= i % 5; ++k) s += kWords[(i + k) % 6] + " \n ";
    out.push_back(s);
  }
  return out;
}

TEST_F(CodecTest, ParallelMatchesSequential) {
  LoadExample();
  for (size_t n : {1, 6, 7, 8, 13, 40}) {
    SCOPED_TRACE(n);
    std::vector<std::string> sentences = Sentences(n);
    std::vector<Pieces> want;
    enc_->n_threads = 1;
    ASSERT_TRUE(enc_->encode_as_subwords(sentences, &want).ok());
    ASSERT_EQ(want.size(), n);
    // Zero and a negative thread count must work too and give the same result.
    for (int threads : {0, 2, 3, 4, -5}) {
      SCOPED_TRACE(threads);
      enc_->n_threads = threads;
      std::vector<Pieces> got;
      ASSERT_TRUE(enc_->encode_as_subwords(sentences, &got).ok());
      EXPECT_EQ(got, want);
    }
  }
}

TEST_F(CodecTest, WorkerFailureReachesCaller) {
  LoadExample();
  CerrCapture err;
  enc_->n_threads = 2;
  std::vector<std::string> sentences = Sentences(9);
  // Nine sentences on two threads split into 0 to 4 and 5 to 8, so index 7 belongs to the second.
  // An exception leaving a std::thread function would end the process, so it has to be carried
  // over to the caller.
  sentences[7] = "p bad";  // in the second worker's range
  std::vector<Pieces> out;
  try {
    enc_->encode_as_subwords(sentences, &out);
    FAIL() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "token not in raw_vocab: bad");
  }
  EXPECT_TRUE(out.empty());
}

TEST_F(CodecTest, ConcurrentEncodesShareTheCodec) {
  LoadExample();
  std::vector<std::string> sentences = Sentences(20);
  std::vector<Pieces> want;
  ASSERT_TRUE(enc_->encode_as_subwords(sentences, &want).ok());
  // All slots exist before the threads start. Each thread writes its own, and the vector is not
  // resized meanwhile.
  std::vector<std::vector<Pieces>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&, t] {
      std::vector<Pieces> scratch;
      // This result is random and is not compared. It makes the threads draw while others encode,
      // and the plain call after it must be unaffected.
      enc_->encode_as_subwords(sentences, &scratch, false, false, false, 0.5);  // draws
      enc_->encode_as_subwords(sentences, &got[t]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// ---------------------------------------------------------------------------
// Lookups and decoding

TEST_F(CodecTest, ExampleModelLookups) {
  LoadExample();
  EXPECT_EQ(enc_->vocab_size(), 8);
  EXPECT_EQ(Subword(7), "pq");
  // The flag turns the mark into a blank; without it the text stays as stored.
  EXPECT_EQ(Subword(4, true), " ");
  EXPECT_EQ(Subword(4, false), kMark);
  EXPECT_EQ(Subword(1), "<UNK>");
  EXPECT_EQ(enc_->vocabulary(),
            Pieces({"<PAD>", "<UNK>", "<BOS>", "<EOS>", kMark, "p", "q", "pq"}));
}

TEST_F(CodecTest, IdOutOfRange) {
  LoadExample();
  for (int id : {8, -1, 1000}) {
    SCOPED_TRACE(id);
    std::string text = "kept";
    Status status = enc_->id_to_subword(id, &text);
    EXPECT_EQ(status.code, 1);
    EXPECT_EQ(status.error_message(),
              "id must be in the range [0, vocab_size - 1]. Current value: vocab_size = 8; id=" +
                  std::to_string(id) + ";");
    // A failed lookup must not touch the caller's text.
    EXPECT_EQ(text, "kept");
  }
}

TEST_F(CodecTest, SubwordToId) {
  LoadExample();
  struct Case { const char* text; int want; };
  const Case kCases[] = {{"pq", 7}, {"<EOS>", 3}, {"<PAD>", 0}, {"<UNK>", 1}, {"zz", 1}, {"p", 5}};
  for (const Case& c : kCases) {
    // An unknown text gives the unk id, here 1, the same answer as "<UNK>" itself.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(enc_->subword_to_id(c.text), c.want);
  }
  Load(ModelText({{9601, 4}, {1000, 5}}, {}), "p");
  EXPECT_EQ(enc_->subword_to_id("zz"), -1);
}

TEST_F(CodecTest, DecodeIds) {
  LoadExample();
  std::unordered_set<int> ignore = {5};
  struct Case { std::vector<int> ids; const std::unordered_set<int>* ignore; const char* want; };
  // Marks become blanks, and the blank at the very start is dropped: 4, 5, 6 gives "pq", while 5,
  // 4, 6 keeps the inner one as "p q". Ignored ids are skipped, so leaving out 5 gives "q".
  const Case kCases[] = {
      {{4, 5, 6}, nullptr, "pq"},
      {{5, 4, 6}, nullptr, "p q"},
      {{4, 5, 6}, &ignore, "q"},
      {{4, 7, 4, 5}, nullptr, "pq p"},
      {{0, 2}, nullptr, "<PAD><BOS>"},
      {{}, nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Decode(c.ids, c.ignore), c.want);
  }
}

TEST_F(CodecTest, DecodeKeepsBlanksAfterAnEmptyFirstText) {
  // Rule 0 merges two ids without spelling, so piece 7 spells nothing.
  Load(ModelText({{9601, 4}, {1000, 5}, {1001, 6}}, {{50, 51, 7}}, 0, 1, 2, 3), "p q");
  EXPECT_EQ(Subword(7), "");
  // Only the first id's own text loses a leading blank. Here that text is empty, so the blank from
  // id 4 stays.
  EXPECT_EQ(Decode({7, 4, 5}), " p");
}

TEST_F(CodecTest, DecodeStopsAtFirstFailure) {
  LoadExample();
  std::string text;
  Status status = enc_->decode({5, 9, 6}, &text);
  EXPECT_EQ(status.code, 1);
  // Text decoded before the bad id remains in the output, so callers have to look at the status.
  // The list form below likewise keeps finished sentences and does not go on to the third.
  EXPECT_EQ(text, "p");
  std::vector<std::string> sentences;
  status = enc_->decode(std::vector<std::vector<int>>{{5, 6}, {8}, {5}}, &sentences);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(sentences, Pieces({"pq"}));
}

TEST_F(CodecTest, DecodeLines) {
  LoadExample();
  std::vector<std::string> sentences;
  ASSERT_TRUE(enc_->decode(std::vector<std::string>{"5 6", "4 5 x 6", "", "  4  7 "}, &sentences).ok());
  // Reading a line stops at the first word that is not a number, so the 6 after "x" is lost. Extra
  // blanks do not matter, and an empty line still gives an empty sentence.
  EXPECT_EQ(sentences, Pieces({"pq", "p", "", "pq"}));
}

TEST_F(CodecTest, SpecialTokens) {
  subtok::SpecialTokens none;
  EXPECT_EQ(none.n_special_tokens(), 0);
  EXPECT_EQ(none.max_id(), 0);
  // The constructor takes pad, unk, bos, eos, but dump and load use unk, pad, bos, eos. An id of 0
  // counts as set, so three tokens are present here.
  subtok::SpecialTokens some(0, 5, -1, 2);
  EXPECT_EQ(some.n_special_tokens(), 3);
  EXPECT_EQ(some.max_id(), 5);
  EXPECT_TRUE(some.taken_id(2));
  EXPECT_FALSE(some.taken_id(-2));
  std::ostringstream out;
  some.dump(out);
  EXPECT_EQ(out.str(), "5 0 -1 2\n");
  std::istringstream in(out.str());
  subtok::SpecialTokens back;
  back.load(in);
  EXPECT_EQ(back.unk_id, 5);
  EXPECT_EQ(back.pad_id, 0);
  EXPECT_EQ(back.bos_id, -1);
  EXPECT_EQ(back.eos_id, 2);
}

TEST_F(CodecTest, TimeCheckWritesOnlyWithLabel) {
  CerrCapture err;
  subtok::time_check("");
  EXPECT_EQ(err.text(), "");
  subtok::time_check("step");
  // Only the start is compared, because the rest of the line is not fixed.
  EXPECT_EQ(err.text().rfind("## time step ... ", 0), 0u) << err.text();
  EXPECT_GE(subtok::time_check_silent(), 0.0);
}

TEST(HashMapTest, GrowsAndFinds) {
  subtok::HashMap<uint64_t, int, subtok::IntHash> map;
  // Keys look like the codec's rule keys, with one number in the upper half and one in the lower.
  // Five thousand of them make the map grow while it must keep its earlier entries.
  for (uint64_t i = 0; i < 5000; ++i) map[i << 32 | (i * 7)] = static_cast<int>(i);
  EXPECT_EQ(map.size(), 5000u);
  size_t seen = 0;
  for (const auto& entry : map) {
    EXPECT_EQ(entry.first, static_cast<uint64_t>(entry.second) << 32 | (entry.second * 7u));
    ++seen;
  }
  EXPECT_EQ(seen, 5000u);
  EXPECT_EQ(map.at(uint64_t{42} << 32 | 294), 42);
  // Neither 1 nor 7 is a key: i = 0 gives 0 and i = 1 already gives 2^32 + 7. For an absent key
  // get returns null, find returns end() and at throws.
  EXPECT_EQ(map.get(1), nullptr);
  EXPECT_EQ(map.count(uint64_t{3} << 32 | 21), 1u);
  EXPECT_TRUE(map.find(7) == map.end());
  EXPECT_THROW(map.at(7), std::out_of_range);
}

}  // namespace
