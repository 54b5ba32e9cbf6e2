/*
 * Runs a server as a child process and talks to it over two pipes, one JSON text per line. The
 * constructor forks and keeps the parent's pipe ends, ask writes a request and reads through
 * readLine until its id comes back, and stop closes the input and reaps the child. pid_ and the
 * two descriptors hold the state: -1 means gone, which lets stop and readLine be called again
 * after the end.
 */
#include "tools/demo_model/ServerClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tools/ToolSupport.h"

namespace demomodel {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ServerClient::ServerClient(const std::string& binaryPath, const std::string& workdir, const std::string& logPath,
                           const std::vector<std::string>& env) {
  // The child changes its folder before it starts the program.
  const std::string binary = absolutePath(binaryPath);
  // The child's environment is built here: between fork and exec only
  // async-signal-safe calls are made.
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& over : env) {
      // The length of the name, or of the whole entry when it has no "=". The test for "=" right
      // after it keeps "PATH=x" from replacing "PATHEXT=y".
      const size_t name = std::min(over.find('='), over.size());
      replaced = replaced || (entry.compare(0, name, over, 0, name) == 0 && entry.size() > name && entry[name] == '=');
    }
    if (!replaced) entries.push_back(entry);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // envp points into the strings of entries, so entries must not change from here until execve.
  // The null pointer marks the end of the list.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The child reads from in and writes to out; the parent keeps in[1] and out[0].
  int in[2], out[2];
  if (::pipe(in) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    throw std::runtime_error("cannot open " + logPath);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(log, 2);
    // The child must not keep in[1]: holding a write end of its own input, it would not see end of
    // file when the parent closes its end.
    for (int fd : {in[0], in[1], out[0], out[1], log}) ::close(fd);
    // _exit leaves without running the parent's exit handlers or flushing its copied buffers. A
    // failed chdir or execve shows as exit status 126 or 127.
    if (::chdir(workdir.c_str()) != 0) ::_exit(126);
    char* const argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(log);
  // The child's ends are already closed at this point, so only the parent's own two remain to be
  // released.
  if (pid_ < 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  toServer_ = in[1];
  fromServer_ = out[0];
  ::signal(SIGPIPE, SIG_IGN);
}

ServerClient::~ServerClient() {
  try {
    stop(2000);
  } catch (...) {
    // Nothing more can be done for a server that will not end.
  }
}

bool ServerClient::readLine(std::string& line, int timeoutMs) {
  // Fixed once, so that interrupted or partial reads do not extend the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // One read can bring several lines; the rest stay in buffered_ and are served first by later
    // calls.
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    if (fromServer_ < 0) return false;
    pollfd p{fromServer_, POLLIN, 0};
    const int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // On a timeout a half-received line stays in buffered_ and is completed by a later call.
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fromServer_);
      // Makes later calls return false at once, after any whole lines still buffered.
      fromServer_ = -1;
      return false;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

nlohmann::json ServerClient::ask(nlohmann::json request, int timeoutMs) {
  const std::string id = std::to_string(nextId_++);
  request["id"] = id;
  // The dump escapes line breaks inside strings, so the request stays on one line. Invalid UTF-8
  // is replaced instead of making dump throw.
  const std::string text = request.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
  size_t written = 0;
  // A pipe may take only part of the text, so the rest is written in further rounds.
  while (written < text.size()) {
    const ssize_t n = ::write(toServer_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the server closed its input");
    written += static_cast<size_t>(n);
  }
  // The time limit starts once the request is written.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (readLine(line, msLeft(deadline))) {
    // Parses without exceptions: a malformed line gives a discarded value, which is no object and
    // is skipped, as is a late answer to an earlier request.
    nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_object() && answer.contains("id") && answer["id"] == id) return answer;
  }
  throw std::runtime_error("no answer to request " + id + " (" + request.value("type", "") + ")");
}

long ServerClient::peakMemoryKiB() const {
  if (pid_ <= 0) return reapedPeakKiB_;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // atol skips the blanks after the six-byte label and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int ServerClient::stop(int graceMs) {
  if (pid_ <= 0) return -1;
  if (toServer_ >= 0) {
    ::close(toServer_);
    toServer_ = -1;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
  int status = 0;
  pid_t done = 0;
  rusage usage{};
  // wait4 gives 0 while the child still runs. It is asked before the clock, so even a grace of 0
  // notices a server that has already ended.
  while ((done = ::wait4(pid_, &status, WNOHANG, &usage)) == 0 && msLeft(deadline) > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int result = -1;
  if (done == pid_) {
    // An end by a signal also counts as -1.
    result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ::kill(pid_, SIGKILL);
    ::wait4(pid_, &status, 0, &usage);
  }
  // Linux gives ru_maxrss in KiB, the same unit as VmHWM.
  reapedPeakKiB_ = usage.ru_maxrss;
  // The process id may be reused after reaping, so it must be forgotten; a second stop, or the
  // destructor, then returns early.
  pid_ = -1;
  if (fromServer_ >= 0) {
    ::close(fromServer_);
    fromServer_ = -1;
  }
  return result;
}

}  // namespace demomodel
