/*
 * Fills the eight integer settings of a model from delimited text, matched by position, or from a
 * file, matched by name. Both routes parse with readInt and store through field(), whose numbering
 * has to agree with the order of kSettingNames.
 */
#include "model/Config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kSettingCount = 8;
const char* const kSettingNames[kSettingCount] = {"n_layer", "d_model", "d_embed", "n_head",
                                                  "d_head",  "d_inner", "tgt_len", "mem_len"};

// Reads a C decimal integer from the start of `text` as atoi does, but clamps
// values outside the int32 range instead of overflowing.
int32_t readInt(const std::string& text) {
  errno = 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  // Where long has 64 bits, "3000000000" arrives whole and is cut to 2147483647 here; where it has
  // 32, strtol has already stopped at that limit.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Splits `text` at every character of `delims`, keeping empty fields.
std::vector<std::string> splitKeepingEmpty(const std::string& text, const std::string& delims) {
  // Starting with one field makes n delimiters give n + 1 fields: "2,,8" cut at "," gives "2", ""
  // and "8", and empty text gives one empty field.
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (delims.find(c) != std::string::npos) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string trim(const std::string& s) {
  const char* const ws = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(ws);
  if (first == std::string::npos) return std::string();
  size_t last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

}  // namespace

Config::Config() = default;

Config::Config(const char* text, std::string delims) {
  if (text == nullptr) throw std::invalid_argument("Model settings text is missing");
  std::vector<std::string> fields = splitKeepingEmpty(text, delims);
  if (fields.size() < static_cast<size_t>(kSettingCount)) {
    throw std::invalid_argument("Model settings text has " + std::to_string(fields.size()) +
                                " fields; it needs " + std::to_string(kSettingCount));
  }
  for (int i = 0; i < kSettingCount; ++i) field(i) = readInt(fields[i]);
}

Config::Config(std::string path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    for (int i = 0; i < kSettingCount; ++i) {
      // The name may stand anywhere in the line, and the first match in table order takes it. If
      // two lines name the same setting, the later one wins.
      if (line.find(kSettingNames[i]) == std::string::npos) continue;
      // Without "=" the whole line is parsed, so a line that starts with the name reads as 0.
      size_t eq = line.rfind('=');
      field(i) = readInt(eq == std::string::npos ? line : line.substr(eq + 1));
      break;
    }
  }
}

int32_t& Config::field(int index) {
  switch (index) {
    case 0: return n_layer;
    case 1: return d_model;
    case 2: return d_embed;
    case 3: return n_head;
    case 4: return d_head;
    case 5: return d_inner;
    case 6: return tgt_len;
    default: return mem_len;
  }
}
