#include "text/time_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <thread>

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

// Spins until `cpuSeconds` of processor time have passed since the reading
// `start` of `now`, or 10 s of wall time; true when the processor time came.
template <typename Now>
bool SpinUntil(Now now, double start, double cpuSeconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  volatile unsigned sink = 0;
  while (now() - start < cpuSeconds) {
    if (std::chrono::steady_clock::now() > limit) return false;
    for (int i = 0; i < 10000; ++i) sink = sink + static_cast<unsigned>(i);
  }
  return true;
}

// The wall clock reads the time of day; the processor clock reads clock()
// and advances with work.
TEST(TimeUtilTest, ClocksAdvance) {
  const double before = get_wall_time();
  EXPECT_NEAR(before, static_cast<double>(std::time(nullptr)), 2.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_GE(get_wall_time() - before, 0.025);  // sub-second precision

  // The processor reading lies between the clock() ticks taken around it.
  const std::clock_t a = std::clock();
  const double cpu = get_cpu_time();
  const std::clock_t b = std::clock();
  EXPECT_GE(cpu, static_cast<double>(a) / 1e6 - 1e-9);
  EXPECT_LE(cpu, static_cast<double>(b) / 1e6 + 1e-9);

  const double start = get_cpu_time();
  EXPECT_TRUE(SpinUntil([] { return get_cpu_time(); }, start, 0.03));
  const std::clock_t ticks = std::clock();
  EXPECT_TRUE(SpinUntil([] { return static_cast<double>(std::clock()) / 1e6; }, static_cast<double>(ticks) / 1e6,
                        0.03));
  EXPECT_GE(cpuMsSince(ticks), 30);
}

TEST(TimeUtilTest, TicksToWholeMilliseconds) {
  struct Case { long long ticks; long long ms; };
  const Case kCases[] = {{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2500000, 2500}, {-1000, -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ticks);
    EXPECT_EQ(cpuTicksToMs(c.ticks), c.ms);
  }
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
