/*
 * Checks the three ways a Config gets its values: built-in defaults, a delimited settings text and
 * a settings file. valuesOf flattens the object, so that a table row can state the eight expected
 * integers in one fixed order. The text form assigns by position and throws when there are fewer
 * than eight fields, while the file form starts from the defaults and overrides what its lines
 * name.
 */
#include "model/Config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

using Values = std::array<int32_t, 8>;

class ConfigTest : public ::testing::Test {
 protected:
  static Values valuesOf(const Config& c) {
    return {c.n_layer, c.d_model, c.d_embed, c.n_head, c.d_head, c.d_inner, c.tgt_len, c.mem_len};
  }
  // Writes `text` to a file of this test and returns its path.
  std::string writeFile(const std::string& text) {
    path_ = ::testing::TempDir() + "config_test_" + std::to_string(::getpid()) + ".txt";
    // The unnamed stream closes at the end of the statement, so the text is written out before a
    // Config opens the path. A second call in the same test overwrites the file, which leaves
    // TearDown one path to remove.
    std::ofstream(path_) << text;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }

 private:
  std::string path_;
};

TEST_F(ConfigTest, DefaultsMatchTheDefaultModel) {
  Config c;
  EXPECT_EQ(valuesOf(c), (Values{2, 256, 128, 8, 32, 1024, 128, 128}));
  EXPECT_FALSE(c.fileNameInput);
  EXPECT_EQ(c.vocabSize, 0u);
  EXPECT_EQ(c.modelType, normal);
}

struct TextCase {
  const char* text;
  const char* delims;
  Values want;
};

// Each field gives its leading number. In the row starting with x the fields are x, 12abc, an
// empty one, -3, +4, 0x10, 6 and 7, which read 0, 12, 0, -3, 4, 0, 6 and 7. Fields after the
// eighth are ignored, and a number too large for 32 bits becomes 2147483647.
const TextCase kTextCases[] = {
    {"2 256 128 8 32 1024 128 64", " ", {2, 256, 128, 8, 32, 1024, 128, 64}},
    // Two blanks make an empty field, which reads 0 and shifts the rest.
    {"2  256 128 8 32 1024 128 64", " ", {2, 0, 256, 128, 8, 32, 1024, 128}},
    // Reading stops at the newline.
    {"2 256 128 8 32 1024 128 64\n", " ", {2, 256, 128, 8, 32, 1024, 128, 64}},
    {"1 2 3 4 5 6 7 8 9 10", " ", {1, 2, 3, 4, 5, 6, 7, 8}},
    {"x 12abc  -3 +4 0x10 6 7", " ", {0, 12, 0, -3, 4, 0, 6, 7}},
    {"1,2 3,4 5,6 7,8", ", ", {1, 2, 3, 4, 5, 6, 7, 8}},
    {"\t5 6 7 8 9 10 11 12", " ", {5, 6, 7, 8, 9, 10, 11, 12}},
    {"99999999999 1 1 1 1 1 1 1", " ", {2147483647, 1, 1, 1, 1, 1, 1, 1}},
};

TEST_F(ConfigTest, SettingsTextFieldsAreReadInOrder) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.text);
    Config config(c.text, c.delims);
    EXPECT_EQ(valuesOf(config), c.want);
    EXPECT_FALSE(config.fileNameInput);
    EXPECT_EQ(config.vocabSize, 0u);
    EXPECT_EQ(config.modelType, normal);
  }
}

struct BadTextCase {
  const char* text;
  const char* delims;
};

// Seven fields are one too few, and an empty delimiter list leaves the whole text as one field.
const BadTextCase kBadTexts[] = {
    {nullptr, " "},
    {"", " "},
    {"2 256 128 8 32 1024 128", " "},
    // Newlines are no delimiter here: the whole text is one field.
    {"2\n256\n128\n8\n32\n1024\n128\n64", " "},
    {"2 256 128 8 32 1024 128 64", ""},
};

TEST_F(ConfigTest, SettingsTextWithFewerThanEightFieldsIsRefused) {
  for (const BadTextCase& c : kBadTexts) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    EXPECT_THROW(Config(c.text, c.delims), std::invalid_argument);
  }
}

struct FileCase {
  const char* text;
  Values want;
};

// Values that no line names keep their defaults, and blanks around a name or number do not matter.
const FileCase kFileCases[] = {
    {"n_layer = 4\n  d_model=512  \nmem_len = 64\n", {4, 512, 128, 8, 32, 1024, 128, 64}},
    // No '=': the whole line is read as the number, which gives 0.
    {"mem_len 64\n", {2, 256, 128, 8, 32, 1024, 128, 0}},
    // The last '=' counts.
    {"d_head = 16 = 24\n", {2, 256, 128, 8, 24, 1024, 128, 128}},
    // The first name of the list found anywhere in the line wins.
    {"tgt_len n_layer = 6\n", {6, 256, 128, 8, 32, 1024, 128, 128}},
    {"# settings\n\nvocab = 5\nd_inner = 2048\nn_head=4\nd_embed=64\ntgt_len=32\n",
     {2, 256, 64, 4, 32, 2048, 32, 128}},
    {"", {2, 256, 128, 8, 32, 1024, 128, 128}},
};

TEST_F(ConfigTest, SettingsFileLinesSetTheNamedValues) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valuesOf(Config(writeFile(c.text))), c.want);
  }
}

TEST_F(ConfigTest, MissingSettingsFileKeepsDefaults) {
  Config c(std::string("/nonexistent/dir/settings.txt"));
  EXPECT_EQ(valuesOf(c), (Values{2, 256, 128, 8, 32, 1024, 128, 128}));
}

}  // namespace
