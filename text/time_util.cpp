/*
 * Reads the wall and processor clocks, and formats an integer or a bare file name.
 */
#include "text/time_util.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdio>

double get_wall_time() {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return 0.0;
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

double get_cpu_time() {
  return static_cast<double>(static_cast<std::uint64_t>(std::clock())) / 1000000.0;
}

char* _itoa_s(int value, char* buffer, unsigned long size, int /*radix*/) {
  // snprintf cuts a long number to fit and still terminates it: 1234 with size 3 leaves "12".
  if (size > 0) std::snprintf(buffer, size, "%d", value);
  return buffer;
}

std::string getRealFileName(const std::string& path) {
  std::string name = path;
  size_t sep = path.find_last_of("/\\");
  // The directory goes first, so a dot in a folder name cannot be taken for the extension.
  // "a.b/c.tar.gz" becomes "c.tar.gz" and then "c.tar"; a name whose only dot is its first byte
  // becomes empty.
  if (sep != std::string::npos && sep + 1 < path.size()) name = path.substr(sep + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  return name;
}
