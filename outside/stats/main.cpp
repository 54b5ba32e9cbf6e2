// "stats": the statistics program stand-in. Reads the JSON record lines of
// the line protocol on stdin and appends one line per record to
// "stats-records.jsonl" in the working folder, then answers
// {"done": true, "id": n}; the status poll {"code": "status"} is answered
// {"id": n, "status": 2, "tasks": []}. "ping" is answered "pong"; an empty
// line ends the program; a line it cannot use is skipped with a message.
//
// What a line holds: counts and timings, never the user's code or file
// names:
//   {"at": ms since the epoch, "codeChars": characters of "data",
//    "codeLines": its lines, "fileExt": the extension of "fileid",
//    "completionWords": entries of the answer's "data", "rankedWords":
//    entries of its "sort", "prob": its "prob", "model": its
//    "realProfModel", "sinceLastMs": ms since the record before (absent for
//    the first), "type": the record's "type" when it has one}
// (only the members the record gives). With VELLPORT_STATS_KEEP_TEXT=1 the
// record is written whole instead, code and file name included.
//
// The file is capped: a line that would take it past VELLPORT_STATS_MAX_BYTES
// (default 1048576; a byte count) first moves it to "stats-records.jsonl.1",
// replacing the one there, so the two files together stay under twice the
// cap. A cap of 0 writes nothing; a line longer than the cap is not written.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "outside/common/LineLoop.h"

using nlohmann::json;

namespace {

const char kFile[] = "stats-records.jsonl";
const char kOldFile[] = "stats-records.jsonl.1";

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

unsigned long long capBytes() {
  const char* value = std::getenv("VELLPORT_STATS_MAX_BYTES");
  if (value == nullptr || *value == '\0') return 1048576;
  return std::strtoull(value, nullptr, 10);
}

bool keepText() {
  const char* value = std::getenv("VELLPORT_STATS_KEEP_TEXT");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Characters (UTF-8 lead bytes) and lines of a text.
void countText(const std::string& text, long long& chars, long long& lines) {
  chars = 0;
  lines = text.empty() ? 0 : 1;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    if (c == '\n') ++lines;
  }
}

// The extension of a path's file name, without the dot; "" when it has none.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

json countsOf(const json& record, long long at, long long lastAt) {
  json line = {{"at", at}};
  if (lastAt >= 0) line["sinceLastMs"] = at - lastAt;
  auto data = record.find("data");
  if (data != record.end() && data->is_string()) {
    long long chars = 0, lines = 0;
    countText(data->get_ref<const std::string&>(), chars, lines);
    line["codeChars"] = chars;
    line["codeLines"] = lines;
  }
  auto fileid = record.find("fileid");
  if (fileid != record.end() && fileid->is_string()) line["fileExt"] = extensionOf(*fileid);
  auto type = record.find("type");
  if (type != record.end() && type->is_string()) line["type"] = *type;
  auto results = record.find("results");
  if (results != record.end() && results->is_object()) {
    auto words = results->find("data");
    if (words != results->end() && words->is_array()) line["completionWords"] = words->size();
    auto sort = results->find("sort");
    if (sort != results->end() && sort->is_array()) line["rankedWords"] = sort->size();
    auto prob = results->find("prob");
    if (prob != results->end() && prob->is_number()) line["prob"] = *prob;
    auto model = results->find("realProfModel");
    if (model != results->end() && model->is_string()) line["model"] = *model;
  }
  return line;
}

// Appends `text` (one line with its end) to the file, moving the file aside
// first when the line would take it past the cap. False when writing failed.
bool append(const std::string& text, unsigned long long cap) {
  if (text.size() > cap) return true;  // never fits; nothing is kept
  struct stat st;
  if (::stat(kFile, &st) == 0 && static_cast<unsigned long long>(st.st_size) + text.size() > cap) {
    std::rename(kFile, kOldFile);
  }
  std::ofstream out(kFile, std::ios::app);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main() {
  const unsigned long long cap = capBytes();
  const bool whole = keepText();
  long long lastAt = -1;
  outside::ServeLines("stats", [&](const json& request) -> json {
    if (request.value("code", json()) == "status") return {{"status", 2}, {"tasks", json::array()}};
    const long long at = nowMs();
    json line;
    if (whole) {
      line = request;
    } else {
      line = countsOf(request, at, lastAt);
    }
    lastAt = at;
    const bool ok = append(line.dump(-1, ' ', true, json::error_handler_t::replace) + "\n", cap);
    if (!ok) std::cerr << "stats: cannot write " << kFile << std::endl;
    return {{"done", ok}};
  });
  return 0;
}
