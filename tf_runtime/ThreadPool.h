#pragma once
// Worker threads of one session, started once and kept until the session
// goes, for the products that share their rows or columns out over threads.
// Starting and joining threads for every product cost more than most of a
// model's products gained from them.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tfrt {

class ThreadPool {
 public:
  // `threads` counts the calling thread: threads - 1 workers, or as many of
  // them as the system lets start.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The workers and the calling thread.
  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls fn(p) for every p in [0, parts) and returns when all of them have
  // returned. The calling thread takes parts too. While another call is
  // under way (from another thread, or from within a part) this one runs
  // every part on its own thread. `fn` must not throw.
  void run(int parts, const std::function<void(int)>& fn);

 private:
  // One call's parts; it lives on the caller's stack until no worker holds
  // it.
  struct Job {
    const std::function<void(int)>* fn;
    int parts;
    std::atomic<int> next{0};  // the next part to take
    int holders = 0;           // workers inside it (under mutex_)
  };
  static void drain(Job& job);
  void work();

  std::vector<std::thread> workers_;
  std::atomic<bool> calling_{false};  // set by the caller whose job is posted

  std::mutex mutex_;
  std::condition_variable posted_, released_;
  Job* job_ = nullptr;            // the posted job (under mutex_)
  std::atomic<uint64_t> jobs_{0}; // jobs posted so far, for workers to spin on
  bool stopping_ = false;         // under mutex_
};

}  // namespace tfrt
