// Tests of the codec's command-line front ends over redirected standard
// streams.
#include "text/bpe.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>

namespace {

using subtok::BaseEncoder;
using subtok::Status;

// The example model: alphabet {mark 4, p 5, q 6}, rule (5, 6) -> 7, pad 0,
// unk 1, bos 2, eos 3; raw vocabulary "p q".
const char kExampleModel[] = "3 1\n9601 4\n1000 5\n1001 6\n5 6 7\n1 0 2 3\n";
// The same without begin and end tokens.
const char kNoBosModel[] = "3 1\n9601 4\n1000 5\n1001 6\n5 6 7\n1 0 -1 -1\n";

class CliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The front ends unsynchronise the standard streams; doing it first keeps
    // the buffers swapped in below in place.
    std::ios::sync_with_stdio(false);
  }
  void SetUp() override {
    old_in_ = std::cin.rdbuf(in_.rdbuf());
    old_out_ = std::cout.rdbuf(out_.rdbuf());
    old_err_ = std::cerr.rdbuf(err_.rdbuf());
  }
  void TearDown() override {
    std::cin.rdbuf(old_in_);
    std::cout.rdbuf(old_out_);
    std::cerr.rdbuf(old_err_);
    std::cin.clear();
  }
  void Load(const char* model = kExampleModel) {
    Status status;
    enc_ = BaseEncoder::loadFromString(model, "p q", 1, &status);
    ASSERT_TRUE(status.ok());
  }
  // Sets standard input and empties the captured output.
  void Input(const std::string& text) {
    in_.clear();
    in_.str(text);
    std::cin.clear();
    out_.str("");
    err_.str("");
  }
  std::string Out() const { return out_.str(); }
  std::string Err() const { return err_.str(); }

  std::unique_ptr<BaseEncoder> enc_;

 private:
  std::stringstream in_, out_, err_;
  std::streambuf* old_in_ = nullptr;
  std::streambuf* old_out_ = nullptr;
  std::streambuf* old_err_ = nullptr;
};

TEST_F(CliTest, EncodeStreamIdAgainstIds) {
  Load();
  struct Case {
    const char* type;
    const char* input;
    const char* output;
  };
  const std::string mark = subtok::SPACE_TOKEN_STR;
  const Case kCases[] = {
      {"id", "p q\n", "4 7 \n"},
      {"ids", "p q\n", "\xE2\x96\x81 pq \n"},
      {"subword", "p q\nq\n\n", "\xE2\x96\x81 pq \n\xE2\x96\x81 q \n\n"},
      {"id", "q p\np\n", "4 6 5 \n4 5 \n"},
      {"ID", "p\n", "\xE2\x96\x81 p \n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.input);
    Input(c.input);
    Status status = enc_->encode_cli(c.type, true, false, false, false, 0.0);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(Out(), c.output);
  }
}

TEST_F(CliTest, EncodeSwitches) {
  Load();
  struct Case {
    const char* name;
    bool bos, eos, reverse;
    const char* output;
  };
  const Case kCases[] = {
      {"begin and end", true, true, false, "2 4 7 3 \n"},
      {"reversed", true, true, true, "3 7 4 2 \n"},
      {"end only", false, true, false, "4 7 3 \n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Input("p q\n");
    EXPECT_TRUE(enc_->encode_cli("id", true, c.bos, c.eos, c.reverse, 0.0).ok());
    EXPECT_EQ(Out(), c.output);
  }
}

TEST_F(CliTest, EncodeBatchWritesProgress) {
  Load();
  Input("p q\nq\np");
  Status status = enc_->encode_cli("id", false, false, false, false, 0.0);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(Out(), "4 7 \n4 6 \n4 5 \n");
  EXPECT_EQ(Err(), "n_threads: 1\nbytes processed: 5\n");
}

TEST_F(CliTest, EncodeFailures) {
  Load(kNoBosModel);
  Input("p q\n");
  Status status = enc_->encode_cli("id", true, true, false, false, 0.0);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.error_message(), "Can't add <BOS> token. Model was trained without it.");
  Input("p\nq\n");
  status = enc_->encode_cli("subword", false, false, true, false, 0.0);
  EXPECT_EQ(status.error_message(), "Can't add <EOS> token. Model was trained without it.");
  EXPECT_EQ(Out(), "");
  // A word outside the raw vocabulary throws out of the front end.
  Input("p z\n");
  EXPECT_THROW(enc_->encode_cli("id", true, false, false, false, 0.0), std::out_of_range);
}

TEST_F(CliTest, DecodeLines) {
  Load();
  struct Case {
    const char* name;
    const char* input;
    std::unordered_set<int> ignore;
    const char* output;
  };
  const Case kCases[] = {
      {"the example", "5 6\n", {}, "pq\n"},
      {"marks become blanks", "4 5 4 6\n7 4 7\n", {}, "p q\npq pq\n"},
      {"ignored ids", "4 5 6\n", {5}, "q\n"},
      {"special tokens", "2 7 3\n", {}, "<BOS>pq<EOS>\n"},
      {"empty line", "\n", {}, "\n"},
      {"reading stops at a non-number", "5 x 6\n", {}, "p\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Input(c.input);
    Status status = enc_->decode_cli(c.ignore.empty() ? nullptr : &c.ignore);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(Out(), c.output);
  }
}

TEST_F(CliTest, DecodeStopsAtAFailingLine) {
  Load();
  Input("5 6\n8\n5\n");
  Status status = enc_->decode_cli(nullptr);
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.error_message(),
            "id must be in the range [0, vocab_size - 1]. Current value: vocab_size = 8; id=8;");
  EXPECT_EQ(Out(), "pq\n");
}

TEST_F(CliTest, VocabListing) {
  Load();
  Input("");
  enc_->vocab_cli(false);
  EXPECT_EQ(Out(), "0\t<PAD>\n1\t<UNK>\n2\t<BOS>\n3\t<EOS>\n4\t\xE2\x96\x81\n5\tp\n6\tq\n7\tpq\n");
  Input("");
  enc_->vocab_cli(true);
  // pq is spelled by two raw words, p and q by one each: 48 - 4 blanks.
  EXPECT_EQ(Out(), "0\t<PAD>\n1\t<UNK>\n2\t<BOS>\n3\t<EOS>\n4\t\xE2\x96\x81\n5\tp\n6\tq\n7\tpq=p+q" +
                       std::string(44, ' ') + "5+6\n");
}

TEST_F(CliTest, VocabListingLeavesGapsEmpty) {
  // Ids 1 and 2 are spelled and unk is 3: the listing runs to 3. Id 0 has no
  // spelling, and 3 is outside vocab_size() (3), so both have no text.
  Status status;
  enc_ = BaseEncoder::loadFromString("2 0\n9601 2\n1000 1\n3 -1 -1 -1\n", "p", 1, &status);
  ASSERT_TRUE(status.ok());
  Input("");
  enc_->vocab_cli(false);
  EXPECT_EQ(Out(), "0\t\n1\tp\n2\t\xE2\x96\x81\n3\t\n");
}

}  // namespace
