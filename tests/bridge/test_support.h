#pragma once
// Helpers shared by the bridge tests: a thread-safe capture of the log
// stream and bounded polling.
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>

#include "text/pch.h"

namespace bridge_test {

// A stream buffer that many threads may write to at once.
class LockedBuf : public std::streambuf {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Points the log stream at a process-wide capture for the life of the
// object. The capture itself is never destroyed, so detached threads that
// log late still write somewhere valid.
class LogCapture {
 public:
  LogCapture() : old_(mylogStream) {
    Buf().Clear();
    SetLogStream(Stream());
  }
  ~LogCapture() { mylogStream = old_; }
  std::string Text() { return Buf().Text(); }
  void Clear() { Buf().Clear(); }
  size_t Count(const std::string& needle) {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + needle.size())) ++n;
    return n;
  }

 private:
  static LockedBuf& Buf() {
    static LockedBuf* buf = new LockedBuf;
    return *buf;
  }
  static std::ostream& Stream() {
    static std::ostream* out = new std::ostream(&Buf());
    return *out;
  }
  std::ostream* old_;
};

// Polls `done` every few milliseconds until it holds or `limitMs` passed.
inline bool WaitFor(const std::function<bool()>& done, int limitMs = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

inline long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bridge_test
