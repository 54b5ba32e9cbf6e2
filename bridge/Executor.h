#pragma once
// The interface of a call to an outside program: one JSON request in, one
// JSON answer out, within a time limit.
#include <atomic>
#include <limits>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class Executor {
 public:
  // The timeoutMs value that asks for no limit (callers write it as -1).
  static constexpr unsigned long long kNoLimit = std::numeric_limits<unsigned long long>::max();
  // The longest finite wait (a year): a longer one waits this long, since a
  // deadline much further out would overflow the clock.
  static constexpr unsigned long long kMaxWaitMs = 1000ull * 60 * 60 * 24 * 365;
  // timeoutMs (not kNoLimit) capped at kMaxWaitMs.
  static unsigned long long CappedWaitMs(unsigned long long timeoutMs) {
    return timeoutMs < kMaxWaitMs ? timeoutMs : kMaxWaitMs;
  }

  // `debug` is the owner's debug switch. The executor and every thread it
  // starts share ownership of it, so it outlives all of them. A null pointer
  // counts as a switch that stays off. The first executor makes the process
  // ignore SIGPIPE (unless a handler is installed).
  Executor(const std::string& id, std::shared_ptr<const bool> debug);
  virtual ~Executor();

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Sends `request` and returns the answer. timeoutMs: 0 asks for the
  // executor's default wait, kNoLimit for no limit, anything else is the wait
  // in milliseconds. `log` allows the request and answer to be logged when the
  // debug switch is on. Failures are answers {"err": text}; each
  // implementation says what it may raise. Safe to call from several threads.
  virtual nlohmann::json Execute(nlohmann::json& request, bool log, unsigned long long timeoutMs) = 0;

  // As Execute, but the answer as JSON text, for a caller that reads a large
  // answer itself: the program's own line where the executor has one, else
  // Execute's answer written out (failures included).
  virtual std::string ExecuteLine(nlohmann::json& request, bool log, unsigned long long timeoutMs);

  // True when the debug switch is on.
  bool DebugOn() const { return debug && *debug; }

  std::string id;
  std::shared_ptr<const bool> debug;
  // True while the last call failed; written and read by different threads.
  std::atomic<bool> failed{false};
};

// Makes a shared debug switch holding the value of `flag`. Debug switches are
// set once when their owner is created and only read afterwards, so a copy
// taken at construction reads the same as the owner's flag and cannot dangle.
std::shared_ptr<const bool> ShareDebugSwitch(const bool& flag);
