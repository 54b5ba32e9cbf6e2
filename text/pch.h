#pragma once
// The process-wide log stream. Every log line is written as
//   *mylogStream << piece << piece << std::endl;
// so it ends with a newline and is flushed at once. No prefix, time stamp or
// level is added.
//
// Thread-safe: `*mylogStream` is a fresh line of its own for each statement
// (a LogLine), filled without any lock and written to the log's stream whole,
// under one process-wide lock, when the statement ends. Lines of several
// threads therefore never interleave, and no two threads ever share a
// stream's formatting state. A line must be written in one statement to stay
// whole; a statement may write several lines.
#include <atomic>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>

// One statement's text; written to the log, under the log's lock, when it is
// destroyed (at the end of the statement that made it). Not copyable.
class LogLine {
 public:
  LogLine() = default;
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine();

  template <class T>
  LogLine& operator<<(const T& value) {
    text_ << value;
    return *this;
  }
  // Manipulators: std::endl ends a line (the flush happens when the
  // statement ends), std::fixed and the like format the pieces after them.
  LogLine& operator<<(std::ostream& (*manip)(std::ostream&)) {
    manip(text_);
    return *this;
  }
  LogLine& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    manip(text_);
    return *this;
  }

 private:
  std::ostringstream text_;
};

// What `mylogStream` is: a handle on the stream the log goes to (std::cerr
// from program start; never owned). `*mylogStream` starts a LogLine; the
// handle converts to and is assigned from the stream's address, so code may
// keep and restore the stream as it would a plain pointer.
class LogStreamHandle {
 public:
  constexpr LogStreamHandle() = default;
  LogLine operator*() const { return {}; }
  operator std::ostream*() const;
  LogStreamHandle& operator=(std::ostream* stream);
  LogStreamHandle(const LogStreamHandle&) = delete;
  LogStreamHandle& operator=(const LogStreamHandle&) = delete;
};

extern LogStreamHandle mylogStream;

// Makes the log go to `stream`. The caller keeps `stream` alive for as long as
// anything may log.
void SetLogStream(std::ostream& stream);

// Writes `text` to the log's stream as it is (it should end with a newline)
// and flushes, under the log's lock. What a LogLine does when it ends; also
// for writers that format their text themselves.
void writeLogText(const std::string& text);

// Writes `text` to standard error under the log's lock, so that diagnostic
// lines written straight to standard error do not cut log lines apart.
void writeStderrText(const std::string& text);

// Writes one fixed log line: `text`, a newline, a flush. The completion
// search and its helpers mark the points they pass with such lines ("First
// predict:", "loop begin", "sort1", "one class", "splitProbs", ...), some of
// them twice, on entering and on leaving a piece of work. They carry no
// data, but they are observable output: whoever follows a search through
// the log, and our tests, match them word for word, so every text (leading
// blanks and odd spellings included) must stay exactly as it is. Lines that
// carry values are written with the stream itself.
void logLine(const char* text);
