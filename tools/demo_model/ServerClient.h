#pragma once
// Drives the server binary as an editor plug-in does: starts it in its work
// folder with pipes on its standard input and output (its standard error,
// the log, goes to a file), writes one JSON request per line and reads the
// answer lines with a bounded wait.
//
// Not thread-safe; one thread drives one client. The destructor ends a
// server that still runs (closes its input, then kills it after a grace
// period) and reaps it.
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace demomodel {

class ServerClient {
 public:
  // Starts the program at binary (an exact path) with the working folder
  // workdir; its standard error is appended to logPath. Its environment is
  // this process's, with each "NAME=VALUE" of env set over it. Ignores
  // SIGPIPE in this process, so that writing to a server that has ended
  // fails instead of ending the caller. Throws std::runtime_error when it
  // cannot be started.
  ServerClient(const std::string& binary, const std::string& workdir, const std::string& logPath,
               const std::vector<std::string>& env = {});
  ~ServerClient();
  ServerClient(const ServerClient&) = delete;
  ServerClient& operator=(const ServerClient&) = delete;

  // Sends request (its "id" is set to a fresh text id) and returns the answer
  // line with that id, parsed. Answers with other ids are skipped. Throws
  // std::runtime_error when no answer comes within timeoutMs or the server
  // closed its output.
  nlohmann::json ask(nlohmann::json request, int timeoutMs = 30000);

  // The server's peak resident memory in KiB: VmHWM while it runs, the
  // reaped process's maximum resident size after stop(); 0 when unknown.
  long peakMemoryKiB() const;

  // Closes the server's input and waits up to graceMs for it to end (then
  // kills it). Returns its exit status, or -1 when it had to be killed.
  int stop(int graceMs = 5000);

 private:
  bool readLine(std::string& line, int timeoutMs);

  pid_t pid_ = -1;
  int toServer_ = -1;
  int fromServer_ = -1;
  std::string buffered_;
  long nextId_ = 1;
  long reapedPeakKiB_ = 0;
};

}  // namespace demomodel
