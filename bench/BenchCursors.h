#pragma once
// What the benchmarks that measure at cursors in Java files share: the
// cursor kinds, identifier bytes, the per-kind pick and percentiles, the
// scratch copy of the files and the server's own processor times.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace benchcursors {

inline bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
inline bool identByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

enum Kind { kAfterDot, kInsideIdent, kLineStart, kKinds };
inline const char* const kKindNames[kKinds] = {"after \".\"", "inside identifier", "line start"};

// Up to k cursors of each kind (members `kind` and `at`) for which
// usable(cursor) holds, tried in a random order drawn from rng, returned in
// text order. usable may fill in the cursor it is given.
template <class Cursor, class Usable>
std::vector<Cursor> pick(std::vector<Cursor> all, int k, std::mt19937& rng, Usable usable) {
  std::vector<Cursor> out;
  for (int kind = 0; kind < kKinds; ++kind) {
    std::vector<Cursor> of;
    for (Cursor& c : all) {
      if (c.kind == kind) of.push_back(std::move(c));
    }
    std::shuffle(of.begin(), of.end(), rng);
    int taken = 0;
    for (size_t i = 0; i < of.size() && taken < k; ++i) {
      if (usable(of[i])) {
        out.push_back(std::move(of[i]));
        ++taken;
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Cursor& a, const Cursor& b) { return a.at < b.at; });
  return out;
}

// The value at fraction p (0..1) of the sorted values, nearest rank; 0 when
// there are none.
template <class T>
double percentile(std::vector<T> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))]);
}

// Copies the tree at from to scratch (emptied first) and returns the first
// maxFiles files of the copy in name order whose extension is one of
// extensions. A benchmark writes in the copy what a request holds, since the
// Java analyser reads the project's sources. Throws
// std::filesystem::filesystem_error on failure.
inline std::vector<std::string> scratchSourceFiles(const std::filesystem::path& from,
                                                   const std::filesystem::path& scratch, size_t maxFiles,
                                                   const std::vector<std::string>& extensions = {".java"}) {
  namespace fs = std::filesystem;
  fs::remove_all(scratch);
  fs::copy(fs::canonical(from), scratch, fs::copy_options::recursive);
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(scratch)) {
    if (e.is_regular_file() &&
        std::find(extensions.begin(), extensions.end(), e.path().extension().string()) != extensions.end()) {
      files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  if (files.size() > maxFiles) files.resize(maxFiles);
  return files;
}

// The processor milliseconds of the server log's "response time: " lines,
// one per "predict" answered, in order; none when the log cannot be read.
inline std::vector<long> responseTimes(const std::string& log) {
  std::vector<long> ms;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("response time: ");
    if (at != std::string::npos) ms.push_back(std::atol(line.c_str() + at + 15));
  }
  return ms;
}

}  // namespace benchcursors
