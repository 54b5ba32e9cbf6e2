// The session's worker threads: every part of a call runs once and the call
// returns only after all of them, however calls follow or overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tf_runtime/ThreadPool.h"

namespace {

using tfrt::ThreadPool;

// Runs `parts` parts on `pool` and checks each ran exactly once by the time
// run returns.
void expectEachPartOnce(ThreadPool& pool, int parts) {
  std::vector<std::atomic<int>> ran(static_cast<size_t>(parts));
  for (auto& r : ran) r = 0;
  pool.run(parts, [&](int p) { ran[static_cast<size_t>(p)].fetch_add(1); });
  for (int p = 0; p < parts; ++p) ASSERT_EQ(ran[static_cast<size_t>(p)].load(), 1) << "part " << p;
}

TEST(ThreadPoolTest, EveryPartRunsOnceBeforeTheCallReturns) {
  struct Case {
    int threads, parts;
  };
  // No workers; fewer parts than threads; more; one part.
  const Case kCases[] = {{1, 5}, {4, 2}, {4, 4}, {4, 37}, {3, 1}, {2, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.parts << " parts");
    ThreadPool pool(c.threads);
    EXPECT_EQ(pool.threads(), c.threads);
    for (int call = 0; call < 200; ++call) expectEachPartOnce(pool, c.parts);
  }
}

TEST(ThreadPoolTest, PartsShareTheWorkersAndTheCallWaitsForSlowOnes) {
  ThreadPool pool(4);
  std::atomic<int> done{0};
  // The last part finishes long after the caller's own parts.
  pool.run(4, [&](int p) {
    if (p == 3) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    done.fetch_add(1);
  });
  EXPECT_EQ(done.load(), 4);
}

TEST(ThreadPoolTest, WorkersThatSleptTakeTheNextCall) {
  ThreadPool pool(3);
  expectEachPartOnce(pool, 6);
  // Long enough for the workers to stop spinning and sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Each part waits (boundedly) until all three have started, which only
  // three threads side by side can do.
  std::atomic<int> started{0};
  std::vector<std::thread::id> who(3);
  pool.run(3, [&](int p) {
    who[static_cast<size_t>(p)] = std::this_thread::get_id();
    started.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (started.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  });
  EXPECT_EQ(started.load(), 3);
  EXPECT_NE(who[0], who[1]);
  EXPECT_NE(who[1], who[2]);
  EXPECT_NE(who[0], who[2]);
}

TEST(ThreadPoolTest, OverlappingAndNestedCallsRunOnTheirCaller) {
  ThreadPool pool(3);
  // A part that calls in again: the inner call runs on that part's thread.
  std::atomic<int> inner{0};
  pool.run(3, [&](int) {
    const std::thread::id self = std::this_thread::get_id();
    pool.run(4, [&](int) {
      EXPECT_EQ(std::this_thread::get_id(), self);
      inner.fetch_add(1);
    });
  });
  EXPECT_EQ(inner.load(), 12);

  // Two threads calling at once, many times: each call's parts all run.
  std::atomic<bool> failed{false};
  auto caller = [&] {
    for (int call = 0; call < 300; ++call) {
      std::vector<std::atomic<int>> ran(9);
      for (auto& r : ran) r = 0;
      pool.run(9, [&](int p) { ran[static_cast<size_t>(p)].fetch_add(1); });
      for (auto& r : ran)
        if (r.load() != 1) failed = true;
    }
  };
  std::thread other(caller);
  caller();
  other.join();
  EXPECT_FALSE(failed.load());
}

TEST(ThreadPoolTest, GoesAwayWithWorkersAsleepOrBetweenCalls) {
  for (int wait : {0, 20}) {
    ThreadPool pool(4);
    expectEachPartOnce(pool, 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }  // the destructor joins them either way
}

}  // namespace
