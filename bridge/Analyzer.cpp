/*
 * Sends JSON requests to a set of static analysers and merges their answers into one. The
 * constructor turns the configuration into executors; requests other than the warm-up poll end in
 * the execute overload that takes the request over, which runs each executor on its own thread and
 * collects its answer through a result slot. The status poll and the two analysis methods then
 * store the merged status and tasks under stateMutex, which is not held while analysers are being
 * waited for. A thread that misses its limit is detached, so worker threads touch only objects
 * they own or share, not the Analyzer itself.
 */
#include "bridge/Analyzer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "bridge/HttpAnalyzerExecutor.h"
#include "bridge/ProcessExecutor.h"
#include "lang/langUtils.h"
#include "text/Vocab.h"
#include "text/pch.h"
#include "text/time_util.h"
#include "text/utils.h"

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// An answer's "status" as a Status. A member that is not a number raises
// the JSON library's type error; a number outside 32 bits is out of range.
Status ReadStatus(const json& answer) {
  auto it = answer.find("status");
  // An answer without a status counts as unknown (0), which the merge in execute passes over.
  if (it == answer.end()) return Status::unknown;
  if (it->is_number_float()) {
    double v = it->get<double>();
    // The test is negated so that NaN, for which both comparisons are false, is rejected too. A
    // fraction in range is cut towards zero: 2.9 becomes 2.
    if (!(v >= INT32_MIN && v <= INT32_MAX)) throw std::out_of_range("status out of range");
    return static_cast<Status>(static_cast<int32_t>(v));
  }
  // Unsigned values are checked before the signed read below: 18446744073709551615 would convert
  // to -1 there and pass the range test.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) {
    throw std::out_of_range("status out of range");
  }
  int64_t v = it->get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) throw std::out_of_range("status out of range");
  return static_cast<Status>(static_cast<int32_t>(v));
}

// Appends the elements of answer[key], which must be an array, to `out`.
void AppendArray(const json& answer, const char* key, json& out) {
  auto it = answer.find(key);
  if (it == answer.end()) return;
  // get_ref reads the array in place without copying it and raises the type error for anything
  // else, null included.
  for (const json& item : it->get_ref<const json::array_t&>()) out.push_back(item);
}

// The "text" of an analyser's result item. A missing member reads as null,
// so an item without a string "text" raises the JSON library's type error.
std::string ItemText(const json& item) {
  static const json kNull;
  // The contains test must come first, because operator[] on a const object has no defined result
  // for a missing key. Both branches are const references, so nothing is copied.
  const json& text = item.is_object() && item.contains("text") ? item["text"] : kNull;
  return text.get<std::string>();
}

// Whether `token` can be a member's name: it starts like an identifier (an
// ASCII letter, '_', '$' or a byte of a non-ASCII character). Keywords are
// member names too ("promise.catch", "t.true").
bool IsMemberName(const std::string& token) {
  if (token.empty()) return false;
  // Plain char may be signed; without the cast, the bytes of non-ASCII characters would be
  // negative and fail the 0x80 test.
  const unsigned char c = static_cast<unsigned char>(token[0]);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories usually carry the execute bit as well.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// at_ is computed from unlimited_, so unlimited_ must stay declared before at_ in the class. The
// wait is capped before it is added, since a huge ms would overflow the time point.
AnalysisDeadline::AnalysisDeadline(unsigned long long ms, Clock::time_point start)
    : ms(ms),
      unlimited_(ms == Executor::kNoLimit),
      at_(unlimited_ ? Clock::time_point::max() : start + std::chrono::milliseconds(Executor::CappedWaitMs(ms))) {}

bool AnalysisDeadline::Passed() const { return !unlimited_ && Clock::now() >= at_; }

// With 50 ms left before the deadline, a 200 ms wait ends at the deadline; with 500 ms left it
// ends after its own 200 ms.
Clock::time_point AnalysisDeadline::WaitEnd(unsigned long long waitMs, bool* forever) const {
  // An unlimited wait still ends at a finite deadline. If there is none either, *forever is set
  // and the returned maximum time point is not meant to be waited on.
  if (waitMs == Executor::kNoLimit) {
    *forever = unlimited_;
    return at_;
  }
  *forever = false;
  const Clock::time_point own = Clock::now() + std::chrono::milliseconds(Executor::CappedWaitMs(waitMs));
  return unlimited_ || own < at_ ? own : at_;
}

void AnalysisDeadline::NoteReached() {
  // exchange returns the old value, so just one of several racing threads sees false and logs.
  if (!logged_.exchange(true)) *mylogStream << "static analyzer deadline reached (" << ms << " ms)" << std::endl;
}

// The first value wins, which settles the race between a worker's answer and the caller's
// "timeout" error: whichever comes second is refused.
bool AnalyzerResultSlot::Offer(json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hasValue_) return false;
  value_ = std::move(value);
  hasValue_ = true;
  return true;
}

json AnalyzerResultSlot::Value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return value_;
}

void AnalyzerResultSlot::MarkDone() {
  {
    // done_ changes under the mutex so that a waiter cannot test it, miss the notification and
    // then sleep on. It is separate from hasValue_ because a cancelled worker finishes without
    // offering anything.
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cond_.notify_all();
}

bool AnalyzerResultSlot::WaitDone(Clock::time_point deadline, bool forever) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (forever) {
    cond_.wait(lock, [this] { return done_; });
    return true;
  }
  // The predicate covers spurious wake-ups and a thread that finished before the wait began. With
  // a deadline already past, this just reports done_ at once.
  return cond_.wait_until(lock, deadline, [this] { return done_; });
}

Analyzer::Analyzer(AnalyzerConfig& config, bool& debugExe, bool enable)
    : Analyzer(config, ShareDebugSwitch(debugExe), enable) {}

Analyzer::Analyzer(AnalyzerConfig& config, std::shared_ptr<const bool> debugSwitch, bool enable)
    : debugExe(std::move(debugSwitch)), language(config.language), pythonExe(config.saExecutor) {
  // A disabled set gets no executors, and its id stays empty too.
  if (!enable) return;
  std::vector<std::string> items = splitString(config.saServer, ",");
  for (const std::string& item : items) {
    if (item == "default") {
      if (language == "java") {
        addProcessExecutor("SA", "./twl-node", {"./sa.js"});
      } else if (language == "javascript" || language == "typescript") {
        addProcessExecutor("SA", "./twl-node", {"./jssa.js"});
      } else if (language == "python") {
        std::string python = pythonExe == "none" ? FindPython() : pythonExe;
        // When the search finds no interpreter, the set simply has no process executor, and the
        // analysis methods return empty sets if no other was added.
        if (!python.empty()) addProcessExecutor("SA", python, {"./main.py"});
      }
    } else if (startswith(item, "http://")) {
      addHttpExecutor("HTTPSA", item);
    }
  }
  id = GetId(config);
}

Analyzer::~Analyzer() = default;

std::string Analyzer::FindPython() { return FindOnPath("python"); }

std::string Analyzer::FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  for (const std::string& dir : splitString(path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    // With PATH ":bin:/usr/bin/", the empty entry and "bin" are skipped and "/usr/bin/python" is
    // tried, without a doubled slash.
    std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

// JavaScript and TypeScript give the same key, such as "default:js", because both run the same
// script. For Python the interpreter must be chosen as in the constructor, so that the key names
// the program that is run.
std::string Analyzer::GetId(AnalyzerConfig& config) {
  std::string key;
  const std::string& lang = config.language;
  if (lang == "java") {
    key = "java";
  } else if (lang == "javascript" || lang == "typescript") {
    key = "js";
  } else if (lang == "python") {
    key = config.saExecutor == "none" ? FindPython() : config.saExecutor;
  } else {
    key = lang;
  }
  return config.saServer + ":" + key;
}

void Analyzer::addProcessExecutor(const std::string& id, const boost::filesystem::path& executable,
                                  const std::vector<std::string>& arguments) {
  executors.push_back(std::make_shared<ProcessExecutor>(id, executable, debugExe, arguments));
}

void Analyzer::addHttpExecutor(const std::string& id, const std::string& url) {
  executors.push_back(std::make_shared<HttpAnalyzerExecutor>(id, url, debugExe));
}

void Analyzer::ExecuteWork(std::shared_ptr<Executor> executor, json request, bool log,
                           std::shared_ptr<AnalyzerResultSlot> slot, unsigned long long timeoutMs,
                           std::shared_ptr<std::atomic<bool>> cancelled) {
  // An exception leaving a thread function ends the process. The inner handlers turn a failed call
  // into an "err" answer; the outer one covers failures in building or offering that answer.
  try {
    json answer;
    try {
      answer = executor->Execute(request, log, timeoutMs);
    } catch (const std::exception& e) {
      answer = {{"err", e.what()}};
    } catch (...) {
      answer = {{"err", "unknown error"}};
    }
    if (!*cancelled) slot->Offer(std::move(answer));
  } catch (...) {
  }
  // This must stay last and be reached on every path: a waiter that sees the thread done expects
  // the answer to be in the slot, and an unlimited wait would otherwise never end.
  slot->MarkDone();
}

json Analyzer::execute(json& request, bool log, unsigned long long timeoutMs) {
  return execute(request, log, timeoutMs, nullptr);
}

json Analyzer::execute(json& request, bool log, unsigned long long timeoutMs,
                       const std::shared_ptr<AnalysisDeadline>& deadline) {
  // Works on a copy, so the caller's request stays intact. The parentheses matter: with braces,
  // json could wrap the request in a one-element array.
  return execute(json(request), log, timeoutMs, deadline);
}

// Starts all the threads first, then waits for them one after another. Without a deadline the
// waits can add up: two executors at 200 ms each may take about 400 ms.
json Analyzer::execute(json&& request, bool log, unsigned long long timeoutMs,
                       const std::shared_ptr<AnalysisDeadline>& deadline) {
  struct Call {
    Call() = default;
    Call(Call&&) = default;
    // A thread still attached on the way out (an exception) is let go, never
    // left joinable.
    ~Call() {
      if (thread.joinable()) thread.detach();
    }
    std::shared_ptr<AnalyzerResultSlot> slot = std::make_shared<AnalyzerResultSlot>();
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };
  std::vector<Call> calls(executors.size());
  // Past the deadline nobody waits for an answer, so none is asked for.
  const bool expired = deadline && deadline->Passed() && !executors.empty();
  if (expired) deadline->NoteReached();
  for (size_t i = 0; i < executors.size() && !expired; ++i) {
    try {
      // Each thread has a request of its own; the last one is given this one,
      // so that a large request is not copied for a single executor.
      calls[i].thread = std::thread(&Analyzer::ExecuteWork, executors[i],
                                    i + 1 < executors.size() ? json(request) : std::move(request), log,
                                    calls[i].slot, timeoutMs, calls[i].cancelled);
    } catch (const std::exception& e) {
      // If a thread cannot be created, its slot is completed here with the error, so that the wait
      // below returns at once instead of running to its limit.
      calls[i].slot->Offer({{"err", e.what()}});
      calls[i].slot->MarkDone();
    }
  }
  const AnalysisDeadline none(Executor::kNoLimit);
  const AnalysisDeadline& limit = deadline ? *deadline : none;
  for (size_t i = 0; i < executors.size(); ++i) {
    Call& call = calls[i];
    bool finished = false;
    if (expired) {
      finished = false;
    } else if (timeoutMs == Executor::kNoLimit || !executors[i]->failed) {
      bool forever = false;
      const Clock::time_point end = limit.WaitEnd(timeoutMs != 0 ? timeoutMs : defaultWaitMs, &forever);
      finished = call.slot->WaitDone(end, forever);
      if (!finished && deadline && deadline->Passed()) deadline->NoteReached();
    } else {
      // A wait that ends now only picks up an answer that is already complete.
      finished = call.slot->WaitDone(Clock::now(), false);
    }
    if (!finished) {
      *call.cancelled = true;
      // If the worker offered its answer just before this, the timeout is refused and the real
      // answer is still merged.
      call.slot->Offer({{"err", "timeout"}});
      if (call.thread.joinable()) call.thread.detach();
    } else if (call.thread.joinable()) {
      // MarkDone is the worker's last step, so this join returns almost immediately.
      call.thread.join();
    }
  }

  Status merged = Status::initialized;
  json result = json::array();
  json taskList = json::array();
  for (Call& call : calls) {
    json value = call.slot->Value();
    if (!value.is_object()) continue;
    if (value.contains("err")) {
      *mylogStream << "static analyzer error: " << value["err"].get<std::string>() << std::endl;
      continue;
    }
    Status reported = ReadStatus(value);
    // Keeps the first status that is neither 0 nor 2: reported values 0, 2, 1, 3 merge to 1. When
    // every executor fails, the status stays 2 and both arrays are empty.
    if (merged == Status::initialized && reported != Status::unknown) merged = reported;
    AppendArray(value, "result", result);
    AppendArray(value, "tasks", taskList);
  }
  return {{"result", result}, {"status", static_cast<int32_t>(merged)}, {"tasks", taskList}};
}

json Analyzer::execute(json& request, unsigned long long timeoutMs) { return execute(request, true, timeoutMs); }

json Analyzer::execute(json& request) { return execute(request, true, 200); }

Status Analyzer::GetStatus() { return GetStatus(nullptr); }

Status Analyzer::GetStatus(const std::shared_ptr<AnalysisDeadline>& deadline) {
  bool poll = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    std::clock_t now = processClock();
    // This compares processor time, not wall time, so an idle process polls far less often than
    // every five seconds. As lastStatusTime starts at 0, the first poll also waits until the
    // process has used that much.
    if (cpuTicksToMs(static_cast<long long>(now) - static_cast<long long>(lastStatusTime)) > 5000) {
      if (deadline && deadline->Passed() && !executors.empty()) {
        deadline->NoteReached();
        return status;
      }
      // Stamped before the lock is released, so that callers arriving during the poll see it as
      // not due and return the stored status instead of polling as well.
      lastStatusTime = now;
      poll = true;
    }
  }
  if (poll) {
    json request = {{"code", "status"}};
    // Runs without stateMutex, since it may wait up to the default limit for each executor and an
    // overlapping analysis needs the mutex to store its own result.
    json merged = execute(request, false, 0, deadline);
    Status reported = ReadStatus(merged);
    std::lock_guard<std::mutex> lock(stateMutex);
    status = reported;
    if (merged.contains("tasks")) tasks = merged["tasks"];
  }
  // The poll block's lock has been released by now, which matters because std::mutex cannot be
  // locked twice by one thread. The same holds in GetStatus2 after its call.
  std::lock_guard<std::mutex> lock(stateMutex);
  return status;
}

std::pair<Status, json> Analyzer::GetStatus2() {
  Status s = GetStatus();
  std::lock_guard<std::mutex> lock(stateMutex);
  return {s, tasks};
}

json Analyzer::AnalysisRequest(std::string code, std::string laterCode, const std::string& current,
                               AnalysisConfig* config, bool forceWait) const {
  // A null config sends the same members with empty strings.
  AnalysisConfig none;
  const AnalysisConfig& c = config ? *config : none;
  return {{"code", std::move(code)},
          {"current", current},
          {"file", c.file},
          {"forceWait", forceWait},
          {"language", language},
          {"laterCode", std::move(laterCode)},
          {"mavenUserSettings", c.mavenUserSettings},
          {"project", c.project}};
}

std::shared_ptr<std::unordered_set<std::string>> Analyzer::StaticAnalysisBpe(
    const std::string& code, const std::string& laterCode, const std::string& current, AnalysisConfig* config,
    std::shared_ptr<std::unordered_set<std::string>> wordSet, bool forceWait, std::shared_ptr<LangUtil> langUtil,
    bool noKeywords, std::vector<std::string>* fallback, bool skipAnalyser) {
  return StaticAnalysisBpe(std::string(code), std::string(laterCode), current, config, std::move(wordSet), forceWait,
                           std::move(langUtil), noKeywords, fallback, skipAnalyser, AnalysisWait());
}

std::shared_ptr<std::unordered_set<std::string>> Analyzer::StaticAnalysisBpe(
    std::string code, std::string laterCode, const std::string& current, AnalysisConfig* config,
    std::shared_ptr<std::unordered_set<std::string>> wordSet, bool forceWait, std::shared_ptr<LangUtil> langUtil,
    bool noKeywords, std::vector<std::string>* fallback, bool skipAnalyser, const AnalysisWait& wait) {
  auto words = std::make_shared<std::unordered_set<std::string>>();
  // With skipAnalyser set, the set's state does not matter: the fallback tokens below are used
  // even when it is disabled or has no executors.
  if (!skipAnalyser && (!enabled || executors.empty())) return words;
  words->max_load_factor(1.0);
  if (!skipAnalyser) {
    json request = AnalysisRequest(std::move(code), std::move(laterCode), current, config, forceWait);
    std::clock_t t0 = std::clock();
    // forceWait drops both limits, the one per analyser and the completion's deadline.
    json merged = execute(std::move(request), true, forceWait ? Executor::kNoLimit : wait.perAnalyserMs,
                          forceWait ? nullptr : wait.deadline);
    *mylogStream << "static analyzer request cost: " << cpuMsSince(t0) << std::endl;
    std::clock_t t1 = std::clock();
    *mylogStream << "static analyzer parse cost " << cpuMsSince(t1) << std::endl;
    std::clock_t t2 = std::clock();
    Status reported = ReadStatus(merged);
    {
      std::lock_guard<std::mutex> lock(stateMutex);
      status = reported;
      // An analysis reports the status as well, so it also puts off the next status poll.
      lastStatusTime = processClock();
    }
    if (merged.contains("err")) {
      *mylogStream << "static analyzer error: " << merged["err"].get<std::string>() << std::endl;
    } else {
      if (merged.contains("tasks")) {
        std::lock_guard<std::mutex> lock(stateMutex);
        tasks = merged["tasks"];
      }
      for (const json& item : merged["result"]) words->insert(ItemText(item));
      if (!noKeywords && langUtil) {
        // Keywords are matched by prefix: for current "re", "return" is added and "if" is not. One
        // match makes the set non-empty, so the fallback is then not used even if the analysers
        // found nothing.
        for (const std::string& w : langUtil->keyWords) {
          if (current.empty() || startswith(w, current)) words->insert(w);
        }
        for (const std::string& w : langUtil->statementKeyWords) {
          if (current.empty() || startswith(w, current)) words->insert(w);
        }
      }
    }
    *mylogStream << "static analyzer transform cost: " << cpuMsSince(t2) << std::endl;
    if (!words->empty()) return words;
  }
  if (fallback) {
    // Right after a member access only a member's name can follow, so the
    // operators and brackets of the code are no candidates there.
    const bool memberOnly = noKeywords && !fallback->empty() && fallback->back() == ".";
    for (const std::string& w : *fallback) {
      if ((current.empty() || startswith(w, current)) && (!memberOnly || IsMemberName(w))) words->insert(w);
    }
  }
  // Only fallback tokens get this far, as analyser words have returned above. It drops markers
  // such as "<UNK>" along with operators like "<" and "<=". erase already gives the next position,
  // so the iterator advances only in the other branch.
  for (auto it = words->begin(); it != words->end();) {
    if (!it->empty() && (*it)[0] == '<') {
      it = words->erase(it);
    } else {
      ++it;
    }
  }
  return words;
}

void Analyzer::WarmUp() {
  for (const std::shared_ptr<Executor>& executor : executors) {
    try {
      // The lambda holds its own shared pointer, so the executor outlives the Analyzer if need be.
      // The outer try is for a thread that cannot be created, and lets the remaining executors
      // still be started.
      std::thread([executor]() {
        try {
          json poll = {{"code", "status"}};
          executor->Execute(poll, false, 0);
        } catch (const std::exception& e) {
          *mylogStream << "static analyzer warm-up failed: " << e.what() << std::endl;
        } catch (...) {
        }
      }).detach();
    } catch (const std::exception& e) {
      *mylogStream << "static analyzer warm-up failed: " << e.what() << std::endl;
    }
  }
}

void Analyzer::SendChangedEvent(const std::string& code, std::string project, std::string file, bool forceWait) {
  if (!enabled || executors.empty()) return;
  json event = {{"code", code}, {"file", file}, {"forceWait", forceWait}, {"project", project},
                {"type", "changedEvent"}};
  // Although the answers are not used, this call blocks until each executor has answered or its
  // limit has run out.
  execute(std::move(event), true, 200, nullptr);
}

std::shared_ptr<std::unordered_set<int>> Analyzer::StaticAnalysis(
    const std::string& code, const std::string& laterCode, const std::string& current, AnalysisConfig* config,
    std::shared_ptr<Vocab> vocab, std::shared_ptr<std::unordered_set<std::string>> unknownWords, bool forceWait) {
  auto ids = std::make_shared<std::unordered_set<int>>();
  if (!enabled || executors.empty()) return ids;
  json request = AnalysisRequest(code, laterCode, current, config, forceWait);
  std::clock_t t0 = std::clock();
  json merged = execute(std::move(request), true, forceWait ? Executor::kNoLimit : 200, nullptr);
  *mylogStream << "static analyzer request cost: " << cpuMsSince(t0) << std::endl;
  std::clock_t t1 = std::clock();
  ids->max_load_factor(1.0);
  *mylogStream << "static analyzer parse cost " << cpuMsSince(t1) << std::endl;
  Status reported = ReadStatus(merged);
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    status = reported;
    lastStatusTime = processClock();
  }
  if (merged.contains("err")) {
    *mylogStream << "static analyzer error: " << merged["err"].get<std::string>() << std::endl;
    return ids;
  }
  if (merged.contains("tasks")) {
    std::lock_guard<std::mutex> lock(stateMutex);
    tasks = merged["tasks"];
  }
  std::clock_t t2 = std::clock();
  bool unkAdded = false;
  for (const json& item : merged["result"]) {
    std::string text = ItemText(item);
    // Without a vocabulary, every word goes to unknownWords and ids stays empty. With one that
    // knows only "foo", the words "foo", "bar", "baz" give the id of "foo" plus one "<UNK>" id,
    // and "bar" and "baz" go to unknownWords.
    if (vocab) {
      if (vocab->Contains(text)) {
        ids->insert(static_cast<int>(vocab->GetId(text)));
        continue;
      }
      if (!unkAdded) {
        ids->insert(static_cast<int>(vocab->GetId("<UNK>")));
        unkAdded = true;
      }
    }
    if (unknownWords) unknownWords->insert(text);
  }
  *mylogStream << "static analyzer transform cost: " << cpuMsSince(t2) << std::endl;
  return ids;
}
