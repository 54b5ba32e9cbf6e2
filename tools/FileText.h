#pragma once
// Whole-file reading for the command-line tools and benchmarks.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

// The bytes of the file at `path`. Throws std::runtime_error("cannot read
// <path>") when it cannot be opened.
inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
