#pragma once
// Captures what the answer writers write (through a pipe) and what is logged,
// for tests that call request handlers directly. Restores both when it goes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "server/requestLoop.h"
#include "text/pch.h"

namespace server_test {

class AnswerCapture {
 public:
  AnswerCapture() {
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe(fds_) == 0) {
      ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
      oldFd_ = setAnswerFd(fds_[1]);
    }
    oldLog_ = mylogStream;
    SetLogStream(log_);
  }
  ~AnswerCapture() {
    setAnswerFd(oldFd_);
    mylogStream = oldLog_;
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  AnswerCapture(const AnswerCapture&) = delete;
  AnswerCapture& operator=(const AnswerCapture&) = delete;

  // The answer lines written since the last call.
  std::vector<std::string> Answers() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // The one answer line written since the last call; "" when there were
  // none, "<several>" when there were more.
  std::string Answer() {
    std::vector<std::string> lines = Answers();
    if (lines.empty()) return "";
    return lines.size() == 1 ? lines[0] : "<several>";
  }

  std::string Log() const { return log_.str(); }
  void ClearLog() { log_.str(""); }

  // Closes the reading end, as a reader that went away would.
  void CloseReader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  int oldFd_ = 1;
  std::ostringstream log_;
  std::ostream* oldLog_ = nullptr;
};

}  // namespace server_test
