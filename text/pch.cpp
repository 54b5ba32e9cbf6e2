#include "text/pch.h"

#include <iostream>
#include <mutex>

namespace {

// Both are constant-initialised, so they are usable from any static
// constructor or destructor; the mutex is never destroyed before them.
std::atomic<std::ostream*> gTarget{&std::cerr};
std::mutex gLogMutex;

}  // namespace

LogStreamHandle mylogStream;

LogStreamHandle::operator std::ostream*() const { return gTarget.load(); }

LogStreamHandle& LogStreamHandle::operator=(std::ostream* stream) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gTarget.store(stream);
  return *this;
}

void SetLogStream(std::ostream& stream) { mylogStream = &stream; }

void writeLogText(const std::string& text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::ostream* out = gTarget.load();
  if (out == nullptr) return;
  out->write(text.data(), static_cast<std::streamsize>(text.size()));
  out->flush();
}

void writeStderrText(const std::string& text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

LogLine::~LogLine() {
  try {
    writeLogText(text_.str());
  } catch (...) {
  }
}

void logLine(const char* text) {
  try {
    std::string line(text);
    line += '\n';
    writeLogText(line);
  } catch (...) {
  }
}
