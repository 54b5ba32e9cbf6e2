/*
 * Checks the small helpers for file names, number formatting, clocks and logging. The clock tests
 * compare readings with the standard clocks and burn processor time where a reading has to
 * advance. The log tests point the shared mylogStream at a local string stream and put the old
 * pointer back before that stream goes away.
 */
#include "text/time_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "text/pch.h"

namespace {

// The results are those of taking the part after the last separator and cutting it at its last
// dot. When nothing follows the separator the whole input is kept, so "a.b/c/" is cut at its only
// dot and gives "a".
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

// Three bytes hold two characters and the terminator, so -42 becomes "-4". Radix 16 would have
// given "-2". With a size of 0 not even a terminator is written.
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
  // Being volatile, it keeps the compiler from removing the loop that uses up processor time.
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
  // std::time drops the fraction of a second, so the two readings can differ by almost one second
  // even when both are right.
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
  // Spinning on clock() itself guarantees that the 30 ms checked next have passed on the clock
  // that ticks came from.
  EXPECT_TRUE(SpinUntil([] { return static_cast<double>(std::clock()) / 1e6; }, static_cast<double>(ticks) / 1e6,
                        0.03));
  EXPECT_GE(cpuMsSince(ticks), 30);
}

// A thousand ticks make one millisecond, and the division truncates toward zero: 1999 gives 1.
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

TEST(LogStreamTest, LinesOfManyThreadsNeverInterleave) {
  std::ostringstream out;
  std::ostream* old = mylogStream;
  SetLogStream(out);
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Many pieces and a number, as the log's writers do.
        *mylogStream << "thread " << t << " line " << i << " " << std::string(40, char('a' + t)) << std::endl;
        // True for i = 0, 50, up to 450, which makes ten fixed lines per thread.
        if (i % 50 == 0) logLine("a fixed line");
      }
    });
  }
  // All writers must have finished before the stream is read and the old pointer restored.
  for (std::thread& th : threads) th.join();
  mylogStream = old;

  std::istringstream lines(out.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    if (line == "a fixed line") continue;
    std::istringstream parts(line);
    std::string word1, word3, pad;
    int t = -1, i = -1;
    // The padding letter depends on the thread number, so thread 2 must end in forty c's; pieces
    // from two threads on one line break this.
    parts >> word1 >> t >> word3 >> i >> pad;
    ASSERT_EQ(word1, "thread") << line;
    ASSERT_EQ(word3, "line") << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(pad, std::string(40, char('a' + t))) << line;
  }
  // 4000 numbered lines and 80 fixed ones; a lost or split line changes the sum.
  EXPECT_EQ(count, kThreads * kLines + kThreads * (kLines / 50));
}

}  // namespace
