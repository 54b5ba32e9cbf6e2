#include "bridge/ProcessExecutor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "bridge/JsonScan.h"
#include "text/pch.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// What is kept of a dropped line to find its "id": its first and last bytes.
constexpr size_t kKeptEndBytes = 256;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Milliseconds left until `deadline` for poll(), rounded up, at least 0.
int PollMsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
  if (left < 0) return 0;
  if (left > 1000000000) return 1000000000;
  return static_cast<int>(left);
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Trims white space from both ends of `s`, in place.
void Trim(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  s.erase(e);
  s.erase(0, b);
}

// The "id" of an answer line as a query id; false when it is missing or is
// not an integer in 0 .. 2^32-1.
bool ReadQid(const nlohmann::json& answer, unsigned& qid) {
  if (!answer.is_object()) return false;
  auto it = answer.find("id");
  if (it == answer.end()) return false;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > UINT32_MAX) return false;
    qid = static_cast<unsigned>(v);
    return true;
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return false;
    qid = static_cast<unsigned>(v);
    return true;
  }
  return false;
}

// The query id of an answer line read in place: true when the line is a
// JSON object whose one "id" is an unsigned integer up to 2^32-1. False
// when it is not of that plain form (it is then parsed to know).
bool ScanQid(const std::string& line, unsigned& qid) {
  JsonScan scan(line);
  bool found = false;
  uint64_t v = 0;
  const bool plain = scan.ObjectWith("id", &found, [&] { return scan.Unsigned(&v); });
  if (!plain || !found || v > UINT32_MAX) return false;
  qid = static_cast<unsigned>(v);
  return true;
}

// The query id of an answer line too long to keep, from the bytes kept of
// its two ends: an "id" that opens the object or closes it, as a child that
// writes its keys in sorted order or puts "id" first does. False when
// neither end shows one.
bool OverlongQid(const std::string& head, const std::string& tail, unsigned& qid) {
  auto digits = [&qid](const std::string& s, size_t at) {
    uint64_t v = 0;
    size_t i = at;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v <= UINT32_MAX) {
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    }
    if (i == at || v > UINT32_MAX) return std::string::npos;
    qid = static_cast<unsigned>(v);
    return i;
  };
  auto skipBlanks = [](const std::string& s, size_t i) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    return i;
  };
  // {"id": n, ...
  size_t i = skipBlanks(head, 0);
  if (i < head.size() && head[i] == '{') {
    i = skipBlanks(head, i + 1);
    if (head.compare(i, 4, "\"id\"") == 0) {
      i = skipBlanks(head, i + 4);
      if (i < head.size() && head[i] == ':' && digits(head, skipBlanks(head, i + 1)) != std::string::npos) return true;
    }
  }
  // ..., "id": n}
  size_t end = tail.size();
  while (end > 0 && IsBlank(tail[end - 1])) --end;
  if (end == 0 || tail[end - 1] != '}') return false;
  size_t j = end - 1;
  while (j > 0 && IsBlank(tail[j - 1])) --j;
  size_t start = j;
  while (start > 0 && tail[start - 1] >= '0' && tail[start - 1] <= '9') --start;
  if (start == j) return false;
  size_t k = start;
  while (k > 0 && IsBlank(tail[k - 1])) --k;
  if (k == 0 || tail[k - 1] != ':') return false;
  --k;
  while (k > 0 && IsBlank(tail[k - 1])) --k;
  if (k < 4 || tail.compare(k - 4, 4, "\"id\"") != 0) return false;
  // The key must start a member, not end a string that holds it.
  size_t m = k - 4;
  while (m > 0 && IsBlank(tail[m - 1])) --m;
  if (m == 0 || (tail[m - 1] != ',' && tail[m - 1] != '{')) return false;
  return digits(tail, start) == j;
}

void LogBlock(const std::string& head, const std::string& line) {
  *mylogStream << head << std::endl;
  *mylogStream << line << std::endl;
  logLine("============================");
}

}  // namespace

// The server's side of one started child. The child leads its own process
// group (its id is the group's), so killing the group also ends the
// grandchildren that share it. The child stays unreaped (a zombie once it
// has ended) until Reap, so the group id cannot be reused while we may
// still signal it.
class ChildProcess {
 public:
  ChildProcess() : serial(++lastSerial) {}
  ~ChildProcess() {
    CloseFd(inFd);
    CloseFd(outFd);
    CloseFd(stopFd);
  }

  // True while the child has not ended.
  bool Running() {
    std::lock_guard<std::mutex> lock(mutex);
    if (reaped) return false;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

  // Sends SIGKILL to the child's whole process group.
  void KillGroup() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reaped) ::kill(-pid, SIGKILL);
  }

  // Reaps the child. Waits briefly; a child that takes longer to die is
  // reaped by a detached thread, so the caller never hangs.
  static void Reap(const std::shared_ptr<ChildProcess>& self) {
    for (int i = 0; i < 200; ++i) {
      if (self->TryReap()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    try {
      std::thread([self] {
        try {
          std::lock_guard<std::mutex> lock(self->mutex);
          if (!self->reaped) {
            while (waitpid(self->pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            self->reaped = true;
          }
        } catch (...) {
        }
      }).detach();
    } catch (...) {
    }
  }

  // Asks the reader of this child to stop, and wakes a writer blocked on it.
  void RequestStop() {
    uint64_t one = 1;
    if (stopFd >= 0) {
      ssize_t n = ::write(stopFd, &one, sizeof one);
      (void)n;
    }
  }

  // Set by the reader when the child's output has ended: such a child can
  // never answer again, so it counts as ended even while it still runs.
  std::atomic<bool> outputEnded{false};
  // A number no other child of this process has had (from 1 on): it names
  // the child in the waiting slots without keeping it alive.
  const uint64_t serial;
  pid_t pid = -1;
  int inFd = -1;    // writes to the child's standard input; non-blocking
  int outFd = -1;   // reads the child's standard output; non-blocking
  int stopFd = -1;  // an eventfd, readable once a stop was requested

 private:
  bool TryReap() {
    std::lock_guard<std::mutex> lock(mutex);
    if (reaped) return true;
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
    return reaped;
  }

  static std::atomic<uint64_t> lastSerial;

  std::mutex mutex;
  bool reaped = false;
};

std::atomic<uint64_t> ChildProcess::lastSerial{0};

namespace {

// Starts `exe` with `args` by exact path, standard input and output on fresh
// close-on-exec pipes, standard error inherited, in a new process group,
// with default signal handling and every other descriptor closed. Raises
// std::system_error with the system's description when it cannot start.
std::shared_ptr<ChildProcess> SpawnChild(const boost::filesystem::path& exe, const std::vector<std::string>& args) {
  auto proc = std::make_shared<ChildProcess>();
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
  if (pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    CloseFd(in[0]);
    CloseFd(in[1]);
    throw std::system_error(e, std::system_category());
  }
  proc->inFd = in[1];
  proc->outFd = out[0];
  proc->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (proc->stopFd < 0) {
    int e = errno;
    CloseFd(in[0]);
    CloseFd(out[1]);
    throw std::system_error(e, std::system_category());
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  sigemptyset(&mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);

  std::string path = exe.string();
  std::vector<std::string> argvText;
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(in[0]);
  CloseFd(out[1]);
  if (rc != 0) throw std::system_error(rc, std::system_category());
  proc->pid = pid;
  fcntl(proc->inFd, F_SETFL, fcntl(proc->inFd, F_GETFL) | O_NONBLOCK);
  fcntl(proc->outFd, F_SETFL, fcntl(proc->outFd, F_GETFL) | O_NONBLOCK);
  return proc;
}

}  // namespace

bool ExecutorResultStorage::Fire(std::shared_ptr<nlohmann::json> answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fired_) return false;
    fired_ = true;
    result_ = std::move(answer);
  }
  cond_.notify_all();
  return true;
}

bool ExecutorResultStorage::Fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_;
}

bool ExecutorResultStorage::WaitUntil(std::chrono::steady_clock::time_point deadline, bool forever) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (forever) {
    cond_.wait(lock, [this] { return fired_; });
    return true;
  }
  return cond_.wait_until(lock, deadline, [this] { return fired_; });
}

std::shared_ptr<nlohmann::json> ExecutorResultStorage::Result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

bool ExecutorResultStorage::FireLine(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fired_) return false;
    fired_ = true;
    line_ = std::make_shared<std::string>(std::move(line));
  }
  cond_.notify_all();
  return true;
}

std::shared_ptr<std::string> ExecutorResultStorage::Line() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_;
}

ProcessExecutor::ProcessExecutor(const std::string& id, const boost::filesystem::path& executable, const bool& debug)
    : ProcessExecutor(id, executable, ShareDebugSwitch(debug), {}) {}

ProcessExecutor::ProcessExecutor(const std::string& id, const boost::filesystem::path& executable, const bool& debug,
                                 const std::vector<std::string>& arguments)
    : ProcessExecutor(id, executable, ShareDebugSwitch(debug), arguments) {}

ProcessExecutor::ProcessExecutor(const std::string& id, const boost::filesystem::path& executable,
                                 std::shared_ptr<const bool> debugSwitch, const std::vector<std::string>& arguments)
    : Executor(id, std::move(debugSwitch)), executable(executable), arguments(arguments) {
  awaiters.max_load_factor(1.0);
}

ProcessExecutor::~ProcessExecutor() {
  try {
    *mylogStream << "destroy " << command << std::endl;
    Close();
    std::shared_ptr<ChildProcess> proc;
    {
      std::lock_guard<std::mutex> lock(startMutex);
      proc = child;
      child.reset();
    }
    if (pm_pingpong_thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(pingMutex);
        pingStop = true;
      }
      pingCond.notify_all();
      pm_pingpong_thread.join();
      *mylogStream << id << ": pm_pingpong_thread joined" << std::endl;
    }
    if (pm_thread.joinable()) {
      pm_thread.join();
      *mylogStream << id << ": pm_thread joined" << std::endl;
    }
    if (proc) ChildProcess::Reap(proc);
    std::lock_guard<std::mutex> lock(writeMutex);
    childStdin.reset();
  } catch (...) {
  }
}

void ProcessExecutor::Close() {
  std::shared_ptr<ChildProcess> proc;
  {
    std::lock_guard<std::mutex> lock(startMutex);
    closed = true;
    ReleaseAwaitersLocked();
    proc = child;
  }
  if (!proc) return;
  if (proc->Running()) {
    // One attempt only: a child that does not read its input must not hold
    // us.
    ssize_t n = ::write(proc->inFd, "\n", 1);
    (void)n;
  }
  proc->KillGroup();
  proc->RequestStop();
}

void ProcessExecutor::SetDefaultWaits(unsigned long long startMs, unsigned long long laterMs) {
  std::lock_guard<std::mutex> lock(startMutex);
  startWaitMs = startMs;
  laterWaitMs = laterMs;
}

void ProcessExecutor::SetMaxLineBytes(size_t bytes) { maxLineBytes = bytes; }

int ProcessExecutor::ChildPid() {
  std::lock_guard<std::mutex> lock(startMutex);
  return child ? child->pid : -1;
}

void ProcessExecutor::ReleaseAwaitersLocked() {
  for (auto& entry : awaiters) entry.second->Fire(nullptr);
  awaiters.clear();
}

void ProcessExecutor::ReleaseAwaitersOfLocked(const ChildProcess* proc) {
  for (auto it = awaiters.begin(); it != awaiters.end();) {
    if (it->second->child == proc->serial) {
      it->second->Fire(nullptr);
      it = awaiters.erase(it);
    } else {
      ++it;
    }
  }
}

unsigned ProcessExecutor::NextQidLocked() {
  int qid = nextQid;
  if (qid > 10000) qid = 0;
  nextQid = qid + 1;
  return static_cast<unsigned>(qid);
}

unsigned ProcessExecutor::GetId() {
  std::lock_guard<std::mutex> lock(startMutex);
  return NextQidLocked();
}

bool ProcessExecutor::StartChildIfNotStarted() {
  std::unique_lock<std::mutex> lock(startMutex);
  for (;;) {
    if (closed) return false;  // checked again after each unlocked reap
    if (!child) break;
    if (!child->outputEnded && child->Running()) return false;
    // The child has ended: take it, its pipes and its reader out, then let
    // the reader drain what the child wrote before it ended.
    std::shared_ptr<ChildProcess> old = std::move(child);
    child.reset();
    std::thread oldReader = std::move(pm_thread);
    old->KillGroup();  // whatever it left behind in its group
    old->RequestStop();
    {
      std::lock_guard<std::mutex> writeLock(writeMutex);
      if (childStdin == old) childStdin.reset();
    }
    lock.unlock();
    if (oldReader.joinable()) oldReader.join();
    ChildProcess::Reap(old);
    old.reset();
    lock.lock();
  }

  command = executable.string();
  *mylogStream << "Starting " << command << std::endl;
  std::shared_ptr<ChildProcess> proc = SpawnChild(executable, arguments);
  {
    std::lock_guard<std::mutex> writeLock(writeMutex);
    childStdin = proc;
  }
  ReleaseAwaitersLocked();
  try {
    pm_thread = std::thread(&ProcessExecutor::LineReadWork, this, proc);
  } catch (...) {
    proc->KillGroup();
    ChildProcess::Reap(proc);
    std::lock_guard<std::mutex> writeLock(writeMutex);
    childStdin.reset();
    throw;
  }
  child = proc;
  return true;
}

bool ProcessExecutor::WriteLine(const std::string& line, Clock::time_point deadline, bool forever) {
  std::shared_ptr<ChildProcess> proc;
  {
    std::unique_lock<std::mutex> lock(writeMutex);
    auto free = [this] { return !writeBusy; };
    if (forever) {
      writeFree.wait(lock, free);
    } else if (!writeFree.wait_until(lock, deadline, free)) {
      return false;
    }
    if (!childStdin) return false;
    proc = childStdin;
    writeBusy = true;
  }
  struct Release {
    ProcessExecutor* self;
    ~Release() {
      {
        std::lock_guard<std::mutex> lock(self->writeMutex);
        self->writeBusy = false;
      }
      self->writeFree.notify_one();
    }
  } release{this};
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(proc->inFd, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!forever && Clock::now() >= deadline) break;
      pollfd fds[2] = {{proc->inFd, POLLOUT, 0}, {proc->stopFd, POLLIN, 0}};
      int r = ::poll(fds, 2, forever ? -1 : PollMsUntil(deadline));
      if (r < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) break;
      continue;
    }
    break;  // the child closed its input (EPIPE) or another failure
  }
  if (done > 0 && done < line.size()) {
    // Half a line is in the pipe; the next request would be garbled, so
    // end this child and let the next call start a fresh one.
    *mylogStream << id << " Executor input stalled, ending " << executable.string() << std::endl;
    proc->KillGroup();
  }
  return done == line.size();
}

nlohmann::json ProcessExecutor::Execute(nlohmann::json& request, bool log, unsigned long long timeoutMs) {
  return Exchange(request, log, timeoutMs, false, nullptr);
}

std::string ProcessExecutor::ExecuteLine(nlohmann::json& request, bool log, unsigned long long timeoutMs) {
  std::string line;
  nlohmann::json answer = Exchange(request, log, timeoutMs, true, &line);
  return answer.is_null() ? line : answer.dump();
}

nlohmann::json ProcessExecutor::Exchange(nlohmann::json& request, bool log, unsigned long long timeoutMs,
                                         bool wantsLine, std::string* line) {
  bool started = StartChildIfNotStarted();
  unsigned long long waitMs = timeoutMs;
  unsigned qid;
  {
    std::lock_guard<std::mutex> lock(startMutex);
    if (waitMs == 0) waitMs = started ? startWaitMs : laterWaitMs;
    qid = NextQidLocked();
  }
  const bool forever = waitMs == kNoLimit;
  request["id"] = qid;
  std::string written = request.dump(-1, ' ', true);
  const bool debugLog = log && DebugOn();
  if (debugLog) LogBlock("===>Executor input: " + id + "-id=" + std::to_string(qid) + "<===", written);

  std::shared_ptr<ExecutorResultStorage> slot;
  {
    std::lock_guard<std::mutex> lock(startMutex);
    if (closed) return {{"err", id + " Executor has empty response"}};
    // The reader releases the calls of its child once the child's output
    // ends, and only those registered by then: a call that comes later (a
    // program that ends at once, the caller slow to get here) would wait out
    // its whole deadline for a release that has already happened.
    if (child && child->outputEnded) return {{"err", id + " Executor has empty response"}};
    slot = std::make_shared<ExecutorResultStorage>(log, child ? child->serial : 0, wantsLine);
    awaiters[qid] = slot;
  }
  if (debugLog) {
    *mylogStream << "===>Executor: " << id << "-id=" << qid << " awaiters.insert..." << "<===" << std::endl;
  }

  // One deadline bounds both the write and the wait for the answer, so a
  // child that stops reading cannot hold the caller beyond its wait.
  Clock::time_point deadline = Clock::now();
  if (!forever) deadline += std::chrono::milliseconds(CappedWaitMs(waitMs));
  written += "\n";
  // An unwritten line gets no answer; the call still ends by its wait rule
  // (the reader releases it when the child's output ends), as every call
  // that is not answered does.
  if (!WriteLine(written, deadline, forever) && debugLog) {
    *mylogStream << "===>Executor: " << id << "-id=" << qid << " write failed" << "<===" << std::endl;
  }
  // The line may hold a whole file; it is not kept through the wait.
  std::string().swap(written);

  nlohmann::json answer;
  if (!slot->WaitUntil(deadline, forever)) {
    answer = {{"err", id + " Executor timed out"}};
  } else if (std::shared_ptr<nlohmann::json> result = slot->Result()) {
    answer = std::move(*result);  // the reader is done with it
  } else if (std::shared_ptr<std::string> delivered = slot->Line()) {
    *line = std::move(*delivered);
  } else {
    answer = {{"err", id + " Executor has empty response"}};
  }

  {
    std::lock_guard<std::mutex> lock(startMutex);
    auto it = awaiters.find(qid);
    if (it != awaiters.end() && it->second == slot) awaiters.erase(it);
  }
  if (debugLog) {
    *mylogStream << "===>Executor: " << id << "-id=" << qid << " awaiters.erase!" << "<===" << std::endl;
  }
  return answer;
}

void ProcessExecutor::HandleLine(std::string line) {
  Trim(line);
  if (line.empty() || line == "pong") return;
  // A line of the plain form gives its "id" without a parse; any other is
  // parsed whole, as it is for a caller that wants the parsed answer.
  unsigned qid = 0;
  nlohmann::json answer;
  bool parsed = false;
  auto parse = [&] {
    answer = nlohmann::json::parse(line, nullptr, false);
    parsed = true;
    return !answer.is_discarded() && ReadQid(answer, qid);
  };
  if (!ScanQid(line, qid) && !parse()) {
    if (DebugOn()) LogBlock("===>Executor output: " + id + "-id=?" + "<===", line);
    return;
  }
  bool wantsLine = false;
  {
    std::lock_guard<std::mutex> lock(startMutex);
    auto it = awaiters.find(qid);
    if (it != awaiters.end()) wantsLine = it->second->wantsLine;
  }
  if (!wantsLine && !parsed) parse();  // outside the lock
  std::shared_ptr<ExecutorResultStorage> slot;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(startMutex);
    auto it = awaiters.find(qid);
    if (it != awaiters.end()) {
      found = true;
      slot = it->second;
      if (!slot->Fired()) {
        if (DebugOn() && slot->log) {
          LogBlock("===>Executor output: " + id + "-id=" + std::to_string(qid) + "<===", line);
        }
        if (slot->wantsLine) {
          slot->FireLine(std::move(line));
        } else {
          if (!parsed) parse();  // another call took the id in between
          slot->Fire(std::make_shared<nlohmann::json>(std::move(answer)));
        }
      }
    }
  }
  if (!found && DebugOn()) {
    LogBlock("===>Executor output: " + id + "-id=" + std::to_string(qid) + "<===", line);
    *mylogStream << "===>Executor: " << id << "-id=" << qid << " qid not found in awaiters" << "<===" << std::endl;
  }
}

void ProcessExecutor::FailOverlongLine(const std::string& head, const std::string& tail, const ChildProcess& proc) {
  const std::string failure = id + " Executor answer too long";
  std::lock_guard<std::mutex> lock(startMutex);
  unsigned qid = 0;
  std::shared_ptr<ExecutorResultStorage> slot;
  if (OverlongQid(head, tail, qid)) {
    auto it = awaiters.find(qid);
    if (it != awaiters.end()) slot = it->second;
  } else {
    // No "id" in sight: when one call waits on this child, the line is its.
    for (auto& entry : awaiters) {
      if (entry.second->child != proc.serial || entry.second->Fired()) continue;
      if (slot) {
        slot.reset();
        break;
      }
      slot = entry.second;
    }
  }
  if (!slot) {
    *mylogStream << id << " Executor answer too long for no call it can be told to" << std::endl;
    return;
  }
  nlohmann::json answer = {{"err", failure}};
  if (slot->wantsLine) {
    slot->FireLine(answer.dump());
  } else {
    slot->Fire(std::make_shared<nlohmann::json>(std::move(answer)));
  }
}

void ProcessExecutor::LineReadWork(std::shared_ptr<ChildProcess> proc) {
  try {
    std::string pending;
    bool dropping = false;  // inside an over-long line, up to its end
    std::string droppedHead;  // the first bytes of that line
    bool stopping = false;
    bool atEnd = false;
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{proc->outFd, POLLIN, 0}, {proc->stopFd, POLLIN, 0}};
      int r = ::poll(fds, 2, stopping ? 0 : -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (r == 0) break;  // stopping, and nothing more is buffered
      if (fds[1].revents & POLLIN) stopping = true;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (stopping) break;
        continue;
      }
      ssize_t n = ::read(proc->outFd, buf, sizeof buf);
      if (n == 0) {
        atEnd = true;
        break;
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      // While dropping, `pending` keeps the last bytes of the line only.
      auto take = [&](const char* bytes, size_t count) {
        pending.append(bytes, count);
        if (!dropping && pending.size() > maxLineBytes) {
          *mylogStream << id << " Executor answer line over " << maxLineBytes << " bytes, dropped" << std::endl;
          droppedHead = pending.substr(0, kKeptEndBytes);
          dropping = true;
        }
        if (dropping && pending.size() > kKeptEndBytes) pending.erase(0, pending.size() - kKeptEndBytes);
      };
      size_t start = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (buf[i] != '\n') continue;
        take(buf + start, i - start);
        if (dropping) {
          FailOverlongLine(droppedHead, pending, *proc);
        } else {
          HandleLine(std::move(pending));
        }
        pending.clear();
        dropping = false;
        start = i + 1;
      }
      take(buf + start, static_cast<size_t>(n) - start);
    }
    if (atEnd && !pending.empty()) {
      if (dropping) {
        FailOverlongLine(droppedHead, pending, *proc);
      } else {
        HandleLine(std::move(pending));
      }
    }
    if (atEnd) {
      // No answer can come from this child any more: its waiting calls end
      // now rather than at their deadlines, and the next call starts afresh.
      proc->outputEnded = true;
      std::lock_guard<std::mutex> lock(startMutex);
      ReleaseAwaitersOfLocked(proc.get());
    }
  } catch (...) {
  }
  try {
    *mylogStream << id << " LineReadWork end" << std::endl;
  } catch (...) {
  }
}

void ProcessExecutor::PingPong() {
  try {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(writeMutex);
        if (childStdin && !writeBusy) {
          ssize_t n = ::write(childStdin->inFd, "ping\n", 5);
          (void)n;
        }
      }
      std::unique_lock<std::mutex> lock(pingMutex);
      if (pingCond.wait_for(lock, std::chrono::milliseconds(1000), [this] { return pingStop; })) break;
    }
    *mylogStream << id << " PingPong end" << std::endl;
  } catch (...) {
  }
}
