#pragma once
// The client of one set of static analysers: the set named by an executor
// list ("saServer") for one language.
//
// Messages to the analysers (the process executor adds "id"):
//   status poll   {"code": "status"}
//   analysis      {"code", "current", "file", "forceWait", "language",
//                  "laterCode", "mavenUserSettings", "project"}
//   change event  {"code", "file", "forceWait", "project",
//                  "type": "changedEvent"}
// From every answer the merge reads "err" (string), "status" (integer),
// "result" (array of objects with a string "text") and "tasks" (array), all
// optional. The merged answer is {"result": [...], "status": n,
// "tasks": [...]}: the first reported status other than 0 and 2, or 2.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>

#include "bridge/Executor.h"

class LangUtil;
class Vocab;

// An analyser set's state as its analysers report it. Values other than the
// two named ones are passed through as reported.
enum class Status : int32_t { unknown = 0, initialized = 2 };

// Per-request analysis settings.
struct AnalysisConfig {
  std::string project;            // request "projectRoot", sent as "project"
  std::string file;               // request "fileid", sent as "file"
  std::string javaHome;           // request "javaHome", sent nowhere
  std::string mavenUserSettings;  // request "mavenConfigPath"
};

// The value one executor thread of a call gives back. Accepts only its first
// value; shared by the caller and the thread. Thread-safe.
class AnalyzerResultSlot {
 public:
  // Stores `value` unless a value is already there; false then.
  bool Offer(nlohmann::json value);
  // The stored value (null when none).
  nlohmann::json Value() const;
  // Marks the executor thread finished.
  void MarkDone();
  // Waits until the thread has finished, without limit when `forever`, else
  // until `deadline`. True when it has finished.
  bool WaitDone(std::chrono::steady_clock::time_point deadline, bool forever);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool hasValue_ = false;
  bool done_ = false;
  nlohmann::json value_;
};

// The wall-clock limit of all the analyser waits of one completion: each
// wait ends at its own limit or at the deadline, whichever comes first, so
// that the waits of a completion add up to no more than the deadline's
// length. The first time a wait is cut short (or skipped) by it, it logs
// "static analyzer deadline reached (N ms)". Shared by a request's thread
// and its analysis worker; thread-safe.
class AnalysisDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // The deadline `ms` milliseconds after `start`; Executor::kNoLimit gives
  // none.
  explicit AnalysisDeadline(unsigned long long ms, Clock::time_point start = Clock::now());

  // True when there is no deadline.
  bool Unlimited() const { return unlimited_; }
  // True once the deadline has passed.
  bool Passed() const;
  // The end of a wait of `waitMs` (kNoLimit: without limit) that starts
  // now: its own end or the deadline, the sooner. *forever is set when
  // neither limits it.
  Clock::time_point WaitEnd(unsigned long long waitMs, bool* forever) const;
  // Logs that the deadline cut a wait short; only the first call logs.
  void NoteReached();

  const unsigned long long ms;

 private:
  const bool unlimited_;
  const Clock::time_point at_;
  std::atomic<bool> logged_{false};
};

// How long one analysis call waits: `perAnalyserMs` for each analyser
// (kNoLimit: without limit), and every wait within the completion's
// deadline when it has one.
struct AnalysisWait {
  unsigned long long perAnalyserMs = 200;
  std::shared_ptr<AnalysisDeadline> deadline;
};

class Analyzer {
 public:
  // How long the first analysis asked of a set may wait for it, as its
  // programs may still be starting (see ClaimFirstAnalysis).
  static constexpr unsigned long long kStartWaitMs = 1000;

  struct AnalyzerConfig {
    std::string saServer = "default";  // executor list, items separated by ","
    std::string saExecutor = "none";   // Python interpreter; "none": search PATH
    std::string language;
  };

  // Builds the executors of `config` when `enable` (none otherwise, for the
  // set's whole life). The reference form takes the switch's value at
  // construction (see ShareDebugSwitch).
  Analyzer(AnalyzerConfig& config, bool& debugExe, bool enable);
  Analyzer(AnalyzerConfig& config, std::shared_ptr<const bool> debugExe, bool enable);
  ~Analyzer();

  // The analyser-set key: saServer + ":" + "java", "js" (JavaScript and
  // TypeScript), the Python interpreter (for "python"), or the language.
  static std::string GetId(AnalyzerConfig& config);

  // The first executable regular file "python" in an absolute directory of
  // PATH; empty when there is none. Empty and relative PATH entries are
  // skipped, so the working folder is never searched.
  static std::string FindPython();
  // The same search for any program name.
  static std::string FindOnPath(const std::string& name);

  void addProcessExecutor(const std::string& id, const boost::filesystem::path& executable,
                          const std::vector<std::string>& arguments);
  void addHttpExecutor(const std::string& id, const std::string& url);

  // Sends `request` to every executor, each on a thread of its own, waits
  // for each in turn (0: up to the default wait, 30000 ms; kNoLimit: without
  // limit; else that many ms; an executor whose `failed` is set is not waited
  // for) and returns the merged answer. Threads not finished in time are left
  // running and their answers dropped. Raises the JSON library's type error
  // for an answer member of the wrong type. Not for concurrent callers of one
  // Analyzer, though executor threads of earlier calls may still run.
  nlohmann::json execute(nlohmann::json& request, bool log, unsigned long long timeoutMs);
  // The same, each wait also ending at `deadline` (null: none). Once the
  // deadline has passed nothing is sent: every executor counts as timed out.
  nlohmann::json execute(nlohmann::json& request, bool log, unsigned long long timeoutMs,
                         const std::shared_ptr<AnalysisDeadline>& deadline);
  // The same, taking the request over: the last executor's thread is given
  // it, the others a copy each, so that a single executor's large request is
  // never copied. The caller's `request` is left unspecified.
  nlohmann::json execute(nlohmann::json&& request, bool log, unsigned long long timeoutMs,
                         const std::shared_ptr<AnalysisDeadline>& deadline);
  nlohmann::json execute(nlohmann::json& request, unsigned long long timeoutMs);
  nlohmann::json execute(nlohmann::json& request);

  // The body of one executor thread. Holds shared references to everything
  // it touches, so it may outlive the Analyzer. Never raises.
  static void ExecuteWork(std::shared_ptr<Executor> executor, nlohmann::json request, bool log,
                          std::shared_ptr<AnalyzerResultSlot> slot, unsigned long long timeoutMs,
                          std::shared_ptr<std::atomic<bool>> cancelled);

  // The set's status, polling the analysers at most every 5000 ms of
  // processor time. Thread-safe against an overlapping analysis.
  Status GetStatus();
  // The same within a completion's deadline (null: none): a poll that falls
  // due after the deadline has passed is not sent (the stored status is
  // returned and the poll stays due).
  Status GetStatus(const std::shared_ptr<AnalysisDeadline>& deadline);
  // GetStatus() and a copy of the task list.
  std::pair<Status, nlohmann::json> GetStatus2();

  // The words allowed at the cursor: the analysers' words plus matching
  // keywords, or the matching fallback tokens when that is empty (right
  // after a "." that releases the analysis, only those that can name a
  // member: no operators, brackets or numbers). Returns an
  // empty set at once when the analyser is needed but disabled or has no
  // executors. Raises the JSON library's type error for a result item without
  // a string "text". `langUtil` and `fallback` are only read.
  std::shared_ptr<std::unordered_set<std::string>> StaticAnalysisBpe(
      const std::string& code, const std::string& laterCode, const std::string& current, AnalysisConfig* config,
      std::shared_ptr<std::unordered_set<std::string>> wordSet, bool forceWait, std::shared_ptr<LangUtil> langUtil,
      bool noKeywords, std::vector<std::string>* fallback, bool skipAnalyser);
  // The same with the waits of `wait`; forceWait still waits without limit.
  // The two texts are taken by value and moved into the request: a caller
  // that moves its own copies in sends them without another copy.
  std::shared_ptr<std::unordered_set<std::string>> StaticAnalysisBpe(
      std::string code, std::string laterCode, const std::string& current, AnalysisConfig* config,
      std::shared_ptr<std::unordered_set<std::string>> wordSet, bool forceWait, std::shared_ptr<LangUtil> langUtil,
      bool noKeywords, std::vector<std::string>* fallback, bool skipAnalyser, const AnalysisWait& wait);

  // True for the first call only: the first analysis asked of the set,
  // which may wait up to kStartWaitMs while its programs start.
  // Thread-safe.
  bool ClaimFirstAnalysis() { return firstAnalysis.exchange(false); }

  // Starts the set's programs in the background, without waiting for them:
  // each executor gets a status poll on a thread of its own, which a process
  // executor starts its child for; the answers are dropped, and a program
  // that cannot be started is logged ("static analyzer warm-up failed: ").
  // Returns at once.
  void WarmUp();

  // Sends the change event with a 200 ms limit per executor; answers are
  // dropped. Does nothing when disabled or without executors.
  void SendChangedEvent(const std::string& code, std::string project, std::string file, bool forceWait);

  // The older form of the analysis: the answer's words as vocabulary ids;
  // words the vocabulary lacks go to `unknownWords` (when given) and add
  // the "<UNK>" id once.
  std::shared_ptr<std::unordered_set<int>> StaticAnalysis(
      const std::string& code, const std::string& laterCode, const std::string& current, AnalysisConfig* config,
      std::shared_ptr<Vocab> vocab, std::shared_ptr<std::unordered_set<std::string>> unknownWords, bool forceWait);

  // The wait for timeoutMs 0 (30000 ms unless set) and the processor clock of
  // the status gate (clock() unless set). Tests shorten and replace them.
  void SetDefaultWait(unsigned long long ms) { defaultWaitMs = ms; }
  void SetProcessClock(std::function<std::clock_t()> clock) { processClock = std::move(clock); }

  std::vector<std::shared_ptr<Executor>> executors;
  Status status = Status::unknown;  // guarded by stateMutex
  nlohmann::json tasks;             // guarded by stateMutex
  std::clock_t lastStatusTime = 0;  // guarded by stateMutex
  std::shared_ptr<const bool> debugExe;
  // Written by the completion set-up, read by the analysis worker.
  std::atomic<bool> enabled{true};
  std::string language;
  std::string pythonExe;
  std::string id;

 private:
  nlohmann::json AnalysisRequest(std::string code, std::string laterCode, const std::string& current,
                                 AnalysisConfig* config, bool forceWait) const;

  std::mutex stateMutex;
  std::atomic<bool> firstAnalysis{true};
  unsigned long long defaultWaitMs = 30000;
  std::function<std::clock_t()> processClock = [] { return std::clock(); };
};
