// Every input kept under tests/fuzz/regressions/<target>/ (inputs that once
// crashed a fuzz target, each named after what it found) runs through its
// target as an ordinary test: it must come back without a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/fuzz/targets/FuzzTargets.h"

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(FuzzRegressionTest, KeptInputsRunCleanly) {
  fuzz::setUpProcess();
  const std::filesystem::path root = std::filesystem::path(VP_SOURCE_DIR) / "tests/fuzz/regressions";
  for (size_t t = 0; t < fuzz::kNumTargets; ++t) {
    const std::filesystem::path dir = root / fuzz::kTargets[t].name;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      const std::string bytes = readFile(entry.path());
      EXPECT_EQ(fuzz::kTargets[t].run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
  }
}

// The part format the multi-part targets read.
TEST(FuzzRegressionTest, SplitsParts) {
  struct Case {
    const char* in;
    size_t count;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"", 2, {"", ""}},
      {"a", 3, {"a", "", ""}},
      {"a\n@@\nb", 2, {"a", "b"}},
      {"a\n@@\nb\n@@\nc", 2, {"a", "b\n@@\nc"}},
      {"\n@@\n\n@@\n", 3, {"", "", ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    const std::string in = c.in;
    EXPECT_EQ(fuzz::splitParts(reinterpret_cast<const uint8_t*>(in.data()), in.size(), c.count), c.want);
  }
}

}  // namespace
