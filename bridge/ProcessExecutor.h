#pragma once
// An executor that runs one program as a child process and talks to it in
// JSON lines.
//
// Line protocol: each request is one line on the child's standard input, the
// request object written compactly with sorted keys and non-ASCII characters
// escaped, with an unsigned integer "id" added, ended by "\n". The child
// answers each request with one line holding a JSON object with the same
// "id", in any order, possibly surrounded by blanks. Empty lines, the line
// "pong" and lines without a valid unsigned "id" are ignored. When the
// executor is destroyed the child gets an empty line and is then killed.
//
// The program is started by its exact path with an argument vector: no shell
// and no PATH search. It runs in a process group of its own, so that its own
// children go with it; every pipe end the server keeps is close-on-exec.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "bridge/Executor.h"

// The slot of one outstanding request, shared by the waiting call and the
// reader thread; either may be the last to let go of it. Thread-safe.
class ExecutorResultStorage {
 public:
  // `child` is the serial number of the child the request is written to
  // (see ChildProcess; 0 for none).
  // `wantsLine`: the caller reads the answer line itself (FireLine).
  ExecutorResultStorage(bool log, uint64_t child, bool wantsLine = false)
      : log(log), child(child), wantsLine(wantsLine) {}

  // Stores `answer` (null for a release without an answer) and fires the
  // signal. Only the first call counts; returns false when it had fired.
  bool Fire(std::shared_ptr<nlohmann::json> answer);
  // The same for a slot that wants the answer line.
  bool FireLine(std::string line);
  // True once the signal has fired.
  bool Fired() const;
  // Waits for the signal, without limit when `forever`, else until
  // `deadline`. Returns true when it fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, bool forever);
  // The delivered answer; null before delivery and after a release.
  std::shared_ptr<nlohmann::json> Result() const;
  // The delivered line of a slot that wants it; null as Result.
  std::shared_ptr<std::string> Line() const;

  const bool log;
  const uint64_t child;
  const bool wantsLine;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool fired_ = false;
  std::shared_ptr<nlohmann::json> result_;
  std::shared_ptr<std::string> line_;
};

// Answer lines longer than this are not kept (see SetMaxLineBytes).
constexpr size_t kMaxLineBytes = 64u << 20;

// One started child: its process, the server's ends of its two pipes and the
// stop signal of its reader. Defined in the .cpp file.
class ChildProcess;

class ProcessExecutor : public Executor {
 public:
  // Keep the values; start nothing. `executable` is used unchanged: a
  // relative path is taken from the working folder. The reference forms take
  // the switch's value at construction (see ShareDebugSwitch).
  ProcessExecutor(const std::string& id, const boost::filesystem::path& executable, const bool& debug);
  ProcessExecutor(const std::string& id, const boost::filesystem::path& executable, const bool& debug,
                  const std::vector<std::string>& arguments);
  ProcessExecutor(const std::string& id, const boost::filesystem::path& executable,
                  std::shared_ptr<const bool> debug, const std::vector<std::string>& arguments = {});

  // Closes the executor (see Close), then joins its threads and reaps the
  // child. Never waits on the child's cooperation.
  ~ProcessExecutor() override;

  // Ends the executor's use for good, while callers may still hold it:
  // releases the waiting calls (they answer "Executor has empty response"),
  // sends the child an empty line, kills its process group and stops its
  // reader. Later calls start no child and give the same answer at once.
  // Never waits on the child. Safe to call from several threads and more
  // than once.
  void Close();

  // Sends `request` (its "id" is set to the query id) and returns the parsed
  // answer line, "id" included, or {"err": id + " Executor timed out"} or
  // {"err": id + " Executor has empty response"} (the child was restarted,
  // the executor destroyed, or the child's output ended before the answer),
  // or {"err": id + " Executor answer too long"} (its line passed the line
  // limit; at the line's end, not the deadline). The default wait is the
  // start wait when this call started the child, else the later wait.
  // Raises std::system_error when the program cannot be started (the next
  // call tries again), and the JSON library's error when the request cannot
  // be serialised (nothing is sent). Safe to call from several threads.
  nlohmann::json Execute(nlohmann::json& request, bool log, unsigned long long timeoutMs) override;
  // As Execute, with the answer line as the child wrote it (trimmed), read
  // in place only far enough to find its "id"; the failures are Execute's
  // answers written out.
  std::string ExecuteLine(nlohmann::json& request, bool log, unsigned long long timeoutMs) override;

  // Starts the child when none is running (a child whose output has ended
  // counts as ended, since it can answer no more); true when this call
  // started one. A closed executor starts none.
  // Raises std::system_error when the program cannot be started.
  bool StartChildIfNotStarted();

  // Takes the next query id: 0, 1, ..., 10000, then 0 again.
  unsigned GetId();

  // Keep-alive loop: writes "ping" every 1000 ms while the child's input is
  // open, until the executor is destroyed. Nothing starts it.
  void PingPong();

  // The default waits for timeoutMs 0, in milliseconds (30000 when the call
  // starts the child, 1000 otherwise). Tests shorten them.
  void SetDefaultWaits(unsigned long long startMs, unsigned long long laterMs);

  // Answer lines longer than this are dropped and fail their call (the
  // default, kMaxLineBytes, keeps a child that never ends its line from
  // exhausting the server's memory). Tests shorten it; set it before the
  // first call.
  void SetMaxLineBytes(size_t bytes);

  // The process id of the running child, or -1. For tests.
  int ChildPid();

 private:
  // Execute's work; with wantsLine a delivered answer is put in *line and
  // the returned answer is empty.
  nlohmann::json Exchange(nlohmann::json& request, bool log, unsigned long long timeoutMs, bool wantsLine,
                          std::string* line);
  void LineReadWork(std::shared_ptr<ChildProcess> proc);
  void HandleLine(std::string line);
  // Fails the call that an answer line over the line limit was meant for,
  // found by the "id" at either end of the line (head and tail are its
  // first and last bytes), or the one call waiting on `proc` when neither
  // shows one; logged.
  void FailOverlongLine(const std::string& head, const std::string& tail, const ChildProcess& proc);
  void ReleaseAwaitersLocked();
  void ReleaseAwaitersOfLocked(const ChildProcess* proc);
  unsigned NextQidLocked();
  // Writes line to the current child under the write lock, giving up at
  // the deadline (unless forever). False when it was not written whole (no
  // child, the lock or the pipe not free in time, the child gone); a half
  // written line ends the child.
  [[nodiscard]] bool WriteLine(const std::string& line, std::chrono::steady_clock::time_point deadline,
                               bool forever);

  std::mutex startMutex;
  boost::filesystem::path executable;
  std::vector<std::string> arguments;
  // The write lock: one request line is written at a time. writeMutex
  // guards writeBusy and childStdin (the child whose input lines go to) and
  // is only held briefly; a writer marks the lock busy for the length of its
  // write, and others wait for it no longer than their own deadlines.
  std::shared_ptr<ChildProcess> childStdin;
  std::mutex writeMutex;
  std::condition_variable writeFree;
  bool writeBusy = false;
  // The current child; guarded by startMutex.
  std::shared_ptr<ChildProcess> child;
  int nextQid = 0;
  // Set by Close; guarded by startMutex.
  bool closed = false;
  std::unordered_map<unsigned, std::shared_ptr<ExecutorResultStorage>> awaiters;
  std::thread pm_thread;
  std::thread pm_pingpong_thread;
  // The command line of the current child; written under startMutex. Other
  // threads log `executable`, which never changes.
  std::string command;

  size_t maxLineBytes = kMaxLineBytes;
  unsigned long long startWaitMs = 30000;
  unsigned long long laterWaitMs = 1000;
  std::mutex pingMutex;
  std::condition_variable pingCond;
  bool pingStop = false;
};
