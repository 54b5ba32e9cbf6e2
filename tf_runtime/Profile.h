#pragma once
// Time per operation across plan runs, for benchmarks: while a profile is
// set, every run adds each operation's prepare and eval time to it. Not
// thread-safe; set it only while one thread runs sessions.
#include <cstdint>
#include <map>
#include <string>

namespace tfrt {

struct RunProfile {
  struct Entry {
    double seconds = 0;
    int64_t calls = 0;
  };
  std::map<std::string, Entry> byType;  // keyed by op type
  std::map<std::string, Entry> byNode;  // keyed by "type name"
};

// Null stops profiling.
void setRunProfile(RunProfile* profile);
RunProfile* runProfile();

}  // namespace tfrt
