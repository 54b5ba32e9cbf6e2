#pragma once
// Drives the built server binary for end-to-end tests: starts it in a fresh
// temporary work folder with pipes on its standard input and output (its
// standard error goes to a log file beside the folder), writes request lines,
// reads answer lines with a bounded wait, and checks the exit status.
//
// Every wait is bounded. The destructor kills a server that is still running
// (its whole process group), reaps it and removes the temporary folder.
// Not thread-safe; one test thread drives one object.
#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

// The bound on any single wait, in milliseconds.
constexpr int kDefaultWaitMs = 10000;

class ServerProcess {
 public:
  // Makes the temporary folder; the server is not started yet.
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The fresh work folder the server runs in.
  const std::string& Folder() const { return folder_; }

  // Writes a file into the work folder before the start.
  void AddFile(const std::string& name, const std::string& body, bool executable = false);

  // Copies a program (or script) of the build's work folder into the work
  // folder, keeping its mode. Returns false when it does not exist.
  bool AddWorkdirProgram(const std::string& name);

  // Starts `binary` (the built server by default) in the work folder with the
  // current environment plus `env` ("NAME=value" items). SIGPIPE is restored
  // to its default in the child, so the server must ignore it itself.
  // Returns false when the process could not be started.
  bool Start(const std::vector<std::string>& env = {}, const std::string& binary = DefaultBinary());

  // The built server: the build's work folder joined with "vellport".
  static std::string DefaultBinary();

  // Writes line + "\n" (Send) or the bytes as they are (SendRaw). False when
  // the server's input is closed.
  bool Send(const std::string& line);
  bool SendRaw(const std::string& bytes);

  // The next answer line without its newline. False when none arrives within
  // timeoutMs or the server closed its output first (see SawEof()).
  bool ReadLine(std::string* line, int timeoutMs = kDefaultWaitMs);

  // Sends `line` and returns the next answer line ("" when none came).
  std::string Ask(const std::string& line, int timeoutMs = kDefaultWaitMs);

  // True when the server closes its output within timeoutMs with no further
  // answer line.
  bool ReadsEof(int timeoutMs = kDefaultWaitMs);
  bool SawEof() const { return eof_; }

  // Closes the server's standard input (end of input for it).
  void CloseStdin();
  // Closes our end of the server's standard output, so its writes fail.
  void CloseStdout();

  // Waits for the server to end. Returns its exit code, 128 + the signal
  // number when a signal ended it, or -1 when it did not end within timeoutMs
  // (it is then killed and reaped).
  int WaitExit(int timeoutMs = kDefaultWaitMs);

  // What the server wrote to its standard error so far.
  std::string Log() const;

  bool Running() const { return pid_ > 0; }
  // The server's process id; -1 when it is not running.
  pid_t Pid() const { return pid_; }

 private:
  void KillAndReap();

  std::string root_;    // temporary folder holding folder_ and the log
  std::string folder_;  // the server's work folder
  std::string logPath_;
  pid_t pid_ = -1;
  int inFd_ = -1;   // the server's stdin, our write end
  int outFd_ = -1;  // the server's stdout, our read end
  std::string pending_;
  bool eof_ = false;
};

}  // namespace e2e
