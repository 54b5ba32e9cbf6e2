#include "tf_runtime/ThreadPool.h"

#include <chrono>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tfrt {

namespace {

// A worker that has just finished a part looks for the next job this long
// before it sleeps: a model's products follow one another closely, and a
// sleeping thread takes tens of microseconds to wake.
constexpr std::chrono::microseconds kSpin{200};

inline void pause() {
#if defined(__SSE2__)
  _mm_pause();
#endif
}

}  // namespace

ThreadPool::ThreadPool(int threads) {
  for (int i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (...) {
      break;  // no more threads to be had: the ones started do the work
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ThreadPool::drain(Job& job) {
  for (int p = job.next.fetch_add(1); p < job.parts; p = job.next.fetch_add(1)) (*job.fn)(p);
}

void ThreadPool::run(int parts, const std::function<void(int)>& fn) {
  bool idle = false;
  if (parts <= 1 || workers_.empty() || !calling_.compare_exchange_strong(idle, true)) {
    for (int p = 0; p < parts; ++p) fn(p);
    return;
  }
  Job job;
  job.fn = &fn;
  job.parts = parts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &job;
    jobs_.fetch_add(1, std::memory_order_release);
  }
  posted_.notify_all();
  drain(job);
  // Every part is taken; wait for the workers still in one, and take the
  // job down so that none enters it late.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = nullptr;
    released_.wait(lock, [&] { return job.holders == 0; });
  }
  calling_.store(false);
}

void ThreadPool::work() {
  uint64_t seen = 0;
  for (;;) {
    // Spin a little for the next job before sleeping.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0; jobs_.load(std::memory_order_acquire) == seen; ++i) {
      pause();
      if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) break;
    }
    Job* job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      posted_.wait(lock, [&] { return stopping_ || jobs_.load(std::memory_order_relaxed) != seen; });
      if (stopping_) return;
      seen = jobs_.load(std::memory_order_relaxed);
      job = job_;  // null when the job ended before this worker came to it
      if (!job) continue;
      ++job->holders;
    }
    drain(*job);
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --job->holders == 0;
    }
    if (last) released_.notify_one();
  }
}

}  // namespace tfrt
