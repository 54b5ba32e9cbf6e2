/*
 * Runs a server as a child process in its own process group and talks to it in lines over two
 * pipes. Start builds the pipes and forks; Send writes requests, and ReadLine collects output in
 * pending_ until a whole line is there. Ask and ReadsEof build on these. pid_ is positive exactly
 * while a child is waiting to be reaped, which is what Start, WaitExit and KillAndReap check
 * first.
 */
#include "tests/e2e/ServerProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Never negative: poll takes a negative timeout as "wait forever", so a passed deadline must
// become 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Resetting to -1 makes a second call harmless; the number may by then belong to another open
// file.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ServerProcess::ServerProcess() {
  // Our own writes to a server that has gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (fs::temp_directory_path() / "vp_e2e_XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp fills in the X characters in place, hence the writable, terminated copy. If it fails,
  // folder_ stays empty and Start refuses to run.
  if (::mkdtemp(buf.data()) != nullptr) {
    root_ = buf.data();
    folder_ = root_ + "/work";
    logPath_ = root_ + "/stderr.log";
    fs::create_directory(folder_);
  }
}

// The server is killed before its folder is removed, so it cannot write there meanwhile. The
// error_code form keeps remove_all from throwing out of a destructor.
ServerProcess::~ServerProcess() {
  KillAndReap();
  CloseFd(inFd_);
  CloseFd(outFd_);
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string ServerProcess::DefaultBinary() { return std::string(VP_WORKDIR) + "/vellport"; }

void ServerProcess::AddFile(const std::string& name, const std::string& body, bool executable) {
  const std::string path = folder_ + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, before the mode
  // changes.
  std::ofstream(path, std::ios::binary) << body;
  if (executable) ::chmod(path.c_str(), 0755);
}

bool ServerProcess::AddWorkdirProgram(const std::string& name) {
  std::error_code ec;
  fs::copy(fs::path(VP_WORKDIR) / name, fs::path(folder_) / name, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

bool ServerProcess::Start(const std::vector<std::string>& env, const std::string& binary) {
  if (pid_ > 0 || folder_.empty()) return false;
  int in[2], out[2];
  // Close-on-exec keeps our pipe ends out of the server. If it inherited the write end of its own
  // input, it would never see end of input after CloseStdin. The dup2 copies in the child do not
  // carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  int log = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> envItems;
  for (char** e = environ; *e != nullptr; ++e) envItems.emplace_back(*e);
  envItems.insert(envItems.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // Pointers are taken once envItems is complete, since a growing vector would move its strings.
  for (std::string& s : envItems) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = binary;
  char* argv[] = {arg0.data(), nullptr};

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (log >= 0) ::dup2(log, STDERR_FILENO);
    // A failed chdir ends the child with 126 and a failed execve with 127, which WaitExit then
    // reports. _exit skips the exit handlers and stdio buffers copied from the test process.
    if (::chdir(folder_.c_str()) != 0) ::_exit(126);
    ::execve(arg0.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (log >= 0) ::close(log);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  pid_ = pid;
  inFd_ = in[1];
  outFd_ = out[0];
  pending_.clear();
  eof_ = false;
  return true;
}

bool ServerProcess::Send(const std::string& line) { return SendRaw(line + "\n"); }

// A pipe may take part of the bytes, so the loop goes on from done. With SIGPIPE ignored, a closed
// reader shows up as a failed write.
bool ServerProcess::SendRaw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (inFd_ < 0) return false;
    ssize_t n = ::write(inFd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool ServerProcess::ReadLine(std::string* line, int timeoutMs) {
  // Set once, so output that trickles in without a newline cannot stretch the wait. If one read
  // brings "a\nb\n", this call returns "a" and the next finds "b" in pending_ without polling.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    if (eof_ || outFd_ < 0) return false;
    pollfd p{outFd_, POLLIN, 0};
    int ready = ::poll(&p, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // A read error other than an interruption counts as the end too. A timeout leaves eof_
      // alone, so a later call can still get the line.
      eof_ = true;
    }
  }
}

std::string ServerProcess::Ask(const std::string& line, int timeoutMs) {
  std::string answer;
  // Takes the next line in order, without matching ids: an answer left unread earlier would be
  // returned here.
  if (!Send(line) || !ReadLine(&answer, timeoutMs)) return std::string();
  return answer;
}

bool ServerProcess::ReadsEof(int timeoutMs) {
  std::string line;
  if (ReadLine(&line, timeoutMs)) {
    pending_ = line + "\n" + pending_;  // an answer is not the end
    return false;
  }
  return eof_;
}

void ServerProcess::CloseStdin() { CloseFd(inFd_); }

void ServerProcess::CloseStdout() { CloseFd(outFd_); }

// Polls every 5 ms, as waitpid has no timeout of its own. Exit code 3 gives 3 and death by signal
// 9 gives 137.
int ServerProcess::WaitExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Forgotten as soon as it is reaped, because the system may reuse the number and a later
      // kill would hit a stranger.
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (MsLeft(deadline) == 0) {
      KillAndReap();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ServerProcess::Log() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The negative pid addresses the whole group, so programs the server started die with it unless
// they left the group. The wait then clears the zombie, retrying when a signal interrupts it.
void ServerProcess::KillAndReap() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace e2e
