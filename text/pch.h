#pragma once
// The process-wide log stream. Every log line is written as
//   *mylogStream << piece << piece << std::endl;
// so it ends with a newline and is flushed at once. No prefix, time stamp or
// level is added. Writers take no lock; lines of two threads may interleave.
#include <ostream>

// Points at std::cerr from program start. Never owns the stream.
extern std::ostream* mylogStream;

// Makes the log go to `stream`. The caller keeps `stream` alive for as long as
// anything may log.
void SetLogStream(std::ostream& stream);

// Writes one fixed log line: `text`, a newline, a flush. The completion
// search and its helpers mark the points they pass with such lines ("First
// predict:", "loop begin", "sort1", "one class", "splitProbs", ...), some of
// them twice, on entering and on leaving a piece of work. They carry no
// data, but they are observable output: whoever follows a search through
// the log, and our tests, match them word for word, so every text (leading
// blanks and odd spellings included) must stay exactly as it is. Lines that
// carry values are written with the stream itself.
void logLine(const char* text);
