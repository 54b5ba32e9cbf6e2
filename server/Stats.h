#pragma once
// The statistics recorder: hands every successful completion result to the
// "stats" program of the work folder, without slowing the answer down.
//
// Record (one JSON object, sent as one line of the child-process line
// protocol, which adds its own "id"):
//   {"data": the text before the cursor that was completed,
//    "fileid": the request's "fileid",
//    "results": the completion answer with "profModel"/"realProfModel",
//               before "err" and "id" are added}
// The program's answers are dropped.
//
// The request thread only queues a record; one worker thread sends the
// records one by one, in order, through one ProcessExecutor.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

class ProcessExecutor;

// An unbounded first-in first-out queue for one or more producers and
// consumers, that can be stopped. Thread-safe.
template <typename T>
class LockingQueue {
 public:
  // Appends item and wakes one waiting consumer. Does nothing once stopped.
  void push(const T& item) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      items.push_back(item);
    }
    cond.notify_one();
  }

  // Waits until an item is there or the queue is stopped. Moves the front
  // item to out and returns true; returns false once stopped (items still
  // queued are dropped then).
  bool waitAndPop(T& out) {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [this] { return stopped || !items.empty(); });
    if (stopped) return false;
    out = std::move(items.front());
    items.pop_front();
    return true;
  }

  // Wakes every waiting consumer for good and drops the queued items.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
      items.clear();
    }
    cond.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return items.size();
  }

 private:
  std::deque<T> items;
  mutable std::mutex mutex;
  std::condition_variable cond;
  bool stopped = false;
};

class Stats {
 public:
  // Decides once whether recording is on: it is when an entry of any kind
  // named `program` exists (a dangling link does not count). Then makes the
  // executor with id "stats" for that exact path, without arguments and with
  // its debug switch off (the child starts with the first record), and
  // starts the worker thread. Recording is off otherwise, and nothing is
  // started. The default is the work folder's "./stats".
  // Throws std::system_error when the worker thread cannot be started.
  explicit Stats(const boost::filesystem::path& program = "./stats");

  // Stops the worker promptly: drops the records still queued, closes the
  // executor (a record in flight is dropped, not waited for, and the child
  // is killed), joins the worker, then lets the executor go.
  ~Stats();
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Queues the record when recording is on; otherwise does nothing. The
  // text is moved into the record (`code` is left unspecified); the answer
  // is copied. Never waits for the program. Main thread.
  void record(std::string& code, std::string& fileid, nlohmann::json& result);

  bool On() const { return executor != nullptr; }

  // Records the worker has finished with (sent, failed or unanswered). For
  // tests.
  uint64_t Handled() const { return handled->load(); }

  // Shortens the executor's waits (start, later; ms). For tests; call before
  // the first record. No effect when recording is off.
  void SetDefaultWaits(unsigned long long startMs, unsigned long long laterMs);

 private:
  using Queue = LockingQueue<std::shared_ptr<nlohmann::json>>;

  // The worker's loop: sends each record until the queue is stopped.
  // Catches every failure of the executor; such a record is dropped, and the
  // next one tries to start the program again. Holds shared ownership of
  // everything it touches.
  static void work(std::shared_ptr<ProcessExecutor> executor, std::shared_ptr<Queue> queue,
                   std::shared_ptr<std::atomic<uint64_t>> handled);

  std::shared_ptr<ProcessExecutor> executor;  // null when recording is off
  std::thread worker;                         // not joinable when off
  std::shared_ptr<Queue> queue;
  std::shared_ptr<std::atomic<uint64_t>> handled;
};

// The process-wide recorder, created at its first use (the first successful
// completion request) and destroyed at process exit. Throws as Stats() does;
// a later call tries again. Main thread.
Stats& processStats();
