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
