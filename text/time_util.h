#pragma once
// Clock readings and two small text helpers.
//
// Processor-time measurements elsewhere read clock() directly and convert an
// elapsed tick count to whole milliseconds with cpuTicksToMs.
#include <ctime>
#include <string>

// Wall-clock seconds since the epoch, microseconds as the fraction; 0.0 when
// the time-of-day call fails.
double get_wall_time();

// Processor time of the process in seconds: clock() ticks / 1,000,000.
double get_cpu_time();

// Writes `value` in decimal into `buffer` as snprintf("%d") does with limit
// `size` (nothing when size is 0). `radix` is ignored. Returns buffer.
char* _itoa_s(int value, char* buffer, unsigned long size, int radix);

// The file name of `path` without its last extension. '/' and '\' both
// separate; a path that ends in a separator is kept whole.
std::string getRealFileName(const std::string& path);

// Whole milliseconds of an elapsed clock() tick count: ticks * 1000 / 1,000,000.
inline long long cpuTicksToMs(long long ticks) { return ticks * 1000 / 1000000; }

// Processor milliseconds elapsed since the clock() reading `start`.
inline long long cpuMsSince(std::clock_t start) {
  return cpuTicksToMs(static_cast<long long>(std::clock()) - static_cast<long long>(start));
}
