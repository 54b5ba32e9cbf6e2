#include "text/time_util.h"

#include <gtest/gtest.h>

#include <sstream>

#include "text/pch.h"

namespace {

TEST(TimeUtilTest, RealFileName) {
  struct Case { const char* in; const char* want; };
  const Case kCases[] = {
      {"src/main/App.java", "App"}, {"C:\\proj\\x.test.js", "x.test"},
      {"Makefile", "Makefile"},     {".gitignore", ""},
      {"", ""},                     {"dir/", "dir/"},
      {"a.b/c/", "a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(getRealFileName(c.in), c.want);
  }
}

TEST(TimeUtilTest, ItoaTruncatesAndIgnoresRadix) {
  char buf[3] = {'x', 'x', 'x'};
  EXPECT_EQ(_itoa_s(-42, buf, 3, 16), buf);
  EXPECT_EQ(std::string(buf), "-4");
  char one[1] = {'x'};
  _itoa_s(7, one, 0, 10);
  EXPECT_EQ(one[0], 'x');
}

TEST(TimeUtilTest, ClocksAdvance) {
  EXPECT_GT(get_wall_time(), 1.5e9);
  EXPECT_GE(get_cpu_time(), 0.0);
  EXPECT_EQ(cpuTicksToMs(1999), 1);
  EXPECT_EQ(cpuTicksToMs(999), 0);
}

TEST(LogStreamTest, RedirectsAndRestores) {
  std::ostringstream out;
  std::ostream* old = mylogStream;
  SetLogStream(out);
  *mylogStream << "line " << 3 << std::endl;
  mylogStream = old;
  EXPECT_EQ(out.str(), "line 3\n");
}

}  // namespace
