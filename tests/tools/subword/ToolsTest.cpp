// Runs the built training tool and codec front end: train on a small text,
// list, encode and decode with the written model, and the usage errors.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// VP_BINARY_DIR must expand to a string literal; the trailing slash lets Run append a bare tool
// name.
const std::string kTools = std::string(VP_BINARY_DIR) + "/tools/";

// Each test gets a fresh fixture object and its own directory, so the tests share no files. Within
// one test, files written by one Run are the input of later ones.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/subword_tools_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // tool opens it.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // A file that can't be opened reads as an empty string.
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Runs a tool with arguments (already quoted), standard input from the
  // file `in` (or nothing), output to out.txt and err.txt; every run is cut
  // off after a minute. Returns the exit code.
  int Run(const std::string& tool, const std::string& args, const std::string& in = "") {
    // args goes in unquoted so that the shell splits it. Both output files are truncated on every
    // run, so a result must be read before the next call. A run that hits the time limit returns
    // 124, the code of timeout itself.
    std::string command = "timeout 60 '" + kTools + tool + "' " + args + " < " +
                          (in.empty() ? std::string("/dev/null") : "'" + Path(in) + "'") + " > '" +
                          Path("out.txt") + "' 2> '" + Path("err.txt") + "'";
    int status = std::system(command.c_str());
    // system returns a wait status, not the exit code; -1 means the shell did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string ModelArgs() const { return "--model '" + Path("m.txt") + "' --raw-vocab '" + Path("v.txt") + "'"; }

  std::string dir_;
};

TEST_F(ToolsTest, TrainThenListEncodeAndDecode) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "g e t <e> ( <e> ) <e> <ENTER>\nr e t u r n <e> x <e> ; <e> <ENTER>\n";
  Write("in.txt", text);
  ASSERT_EQ(Run("train_subword_model", "--input '" + Path("in.txt") + "' --vocab-size 40 --model '" +
                                           Path("m.txt") + "' --raw-vocab-out '" + Path("v.txt") + "' --threads 2"),
            0)
      << Read("err.txt");
  EXPECT_NE(Read("err.txt").find("Training parameters"), std::string::npos);

  ASSERT_EQ(Run("subword_codec", "vocab " + ModelArgs()), 0) << Read("err.txt");
  std::string listing = Read("out.txt");
  // Each of the two lines is 8 bytes long: one digit, a tab, five characters and a line feed.
  EXPECT_EQ(listing.substr(0, 16), "0\t<PAD>\n1\t<UNK>\n");
  // The bytes E2 96 81 are the word-start mark "▁" in UTF-8. The tab and line feed around the
  // piece rule out a match inside a longer one.
  EXPECT_NE(listing.find("\t\xE2\x96\x81return\n"), std::string::npos) << listing;

  Write("words.txt", "r e t u r n <e>\ng e t\n");
  ASSERT_EQ(Run("subword_codec", "encode --stream " + ModelArgs(), "words.txt"), 0) << Read("err.txt");
  EXPECT_EQ(Read("out.txt"), "\xE2\x96\x81return \xE2\x96\x81<e> \n\xE2\x96\x81get \n");

  ASSERT_EQ(Run("subword_codec", "encode --output-type id " + ModelArgs(), "words.txt"), 0) << Read("err.txt");
  // The ids are copied because the next run truncates out.txt before the tool could read it.
  Write("ids.txt", Read("out.txt"));
  ASSERT_EQ(Run("subword_codec", "decode " + ModelArgs(), "ids.txt"), 0) << Read("err.txt");
  EXPECT_EQ(Read("out.txt"), "return <e>\nget\n");
}

TEST_F(ToolsTest, Failures) {
  Write("in.txt", "a b <e>\n");
  struct Case {
    const char* name;
    const char* tool;
    // Owns its text, since the rows build it from temporary strings.
    std::string args;
    // 2 for a wrong command line, 1 for a failure while doing the work.
    int code;
    const char* message;
  };
  const std::string out = "--model '" + Path("m.txt") + "' --raw-vocab-out '" + Path("v.txt") + "'";
  // The last row needs m.txt to be absent, so no earlier row may train successfully. Pad id 1
  // clashes with <UNK>, which has id 1 by default, and the directory "no" is never created.
  const Case kCases[] = {
      {"no arguments", "train_subword_model", "", 2, "missing --input"},
      {"unknown argument", "train_subword_model", "--bogus 1", 2, "unknown argument --bogus"},
      {"bad vocabulary size", "train_subword_model", "--input x --vocab-size many " + out, 2,
       "--vocab-size must be a positive number"},
      {"missing input", "train_subword_model", "--input '" + Path("none") + "' --vocab-size 30 " + out, 1,
       "Failed to open file: "},
      {"special ids clash", "train_subword_model",
       "--input '" + Path("in.txt") + "' --vocab-size 30 --pad-id 1 " + out, 1,
       "All ids of special tokens must be different."},
      {"unwritable model", "train_subword_model",
       "--input '" + Path("in.txt") + "' --vocab-size 30 --model '" + Path("no/m.txt") + "' --raw-vocab-out '" +
           Path("v.txt") + "'",
       1, "Can't open file: "},
      {"no command", "subword_codec", "", 2, "missing command"},
      {"unknown command", "subword_codec", "split " + ModelArgs(), 2, "unknown command split"},
      {"missing model", "subword_codec", "vocab " + ModelArgs(), 1, "Can not open file with model: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(c.tool, c.args), c.code);
    // Matches a part only, as a message may go on with a path.
    EXPECT_NE(Read("err.txt").find(c.message), std::string::npos) << Read("err.txt");
  }
}

}  // namespace
