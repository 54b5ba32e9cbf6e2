#pragma once
// An executor with a scripted answer for the analyser and tokenizer tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/Executor.h"

namespace bridge_test {

using nlohmann::json;

// An executor with a scripted answer. It can wait before answering, hang
// until released (at most a few seconds) or raise.
class FakeExecutor : public Executor {
 public:
  explicit FakeExecutor(json answer, int delayMs = 0) : Executor("FAKE", nullptr), answer_(std::move(answer)), delayMs_(delayMs) {}
  json Execute(json& request, bool log, unsigned long long timeoutMs) override {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(request);
    timeouts_.push_back(timeoutMs);
    if (hang_) cond_.wait_for(lock, std::chrono::seconds(3), [this] { return released_; });
    lock.unlock();
    if (delayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    if (!throwText_.empty()) throw std::runtime_error(throwText_);
    return answer_;
  }
  void Hang() { hang_ = true; }
  void Throw(const std::string& text) { throwText_ = text; }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  json LastRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.empty() ? json() : requests_.back();
  }
  unsigned long long LastTimeout() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeouts_.empty() ? 0 : timeouts_.back();
  }

 private:
  json answer_;
  int delayMs_;
  bool hang_ = false;
  bool released_ = false;
  std::string throwText_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<json> requests_;
  std::vector<unsigned long long> timeouts_;
};

}  // namespace bridge_test
