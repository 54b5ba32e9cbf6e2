#pragma once
// Helpers of the command-line tools and benchmarks: whole-file and line
// reading, "--name value" options and absolute paths.
#include <limits.h>
#include <stdlib.h>

#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// The bytes of the file at `path`. Throws std::runtime_error("cannot read
// <path>") when it cannot be opened.
inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The absolute path of the existing file `path`, links resolved. Throws
// std::runtime_error("cannot find <path>") when there is none.
inline std::string absolutePath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) throw std::runtime_error("cannot find " + path);
  const std::string absolute = resolved;
  ::free(resolved);
  return absolute;
}

// The lines of the file at `path` that are not empty. Throws as readWholeFile.
inline std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Reads "--name value" pairs from the command line into `opts` (name without
// the dashes) and checks that every `required` name is there. Returns ""
// when all is well, else what is wrong ("bad argument X", "missing --Y").
inline std::string readOptions(int argc, char** argv, std::initializer_list<const char*> required,
                               std::map<std::string, std::string>& opts) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) return "bad argument " + arg;
    opts[arg.substr(2)] = argv[++i];
  }
  for (const char* name : required) {
    if (!opts.count(name)) return std::string("missing --") + name;
  }
  return "";
}

// readOptions for a tool that also names every option it takes: any other
// one is "unknown option --X", so that an option the tool does not know (an
// older build, a misspelling) is not silently ignored.
inline std::string readOptions(int argc, char** argv, std::initializer_list<const char*> required,
                               std::initializer_list<const char*> known, std::map<std::string, std::string>& opts) {
  const std::string wrong = readOptions(argc, argv, required, opts);
  if (!wrong.empty()) return wrong;
  for (const auto& opt : opts) {
    bool listed = false;
    for (const char* name : known) listed = listed || opt.first == name;
    for (const char* name : required) listed = listed || opt.first == name;
    if (!listed) return "unknown option --" + opt.first;
  }
  return "";
}
