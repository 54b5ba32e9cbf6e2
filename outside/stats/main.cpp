// "stats": the statistics program stand-in. Reads the JSON record lines of
// the line protocol on stdin, appends each record to
// "stats-records.jsonl" in the working folder and answers
// {"done": true, "id": n}; the status poll {"code": "status"} is answered
// {"id": n, "status": 2, "tasks": []}. "ping" is answered "pong"; an empty
// line ends the program; a line it cannot use is skipped with a message.
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "outside/common/LineLoop.h"

using nlohmann::json;

int main() {
  outside::ServeLines("stats", [](const json& request) -> json {
    if (request.value("code", json()) == "status") return {{"status", 2}, {"tasks", json::array()}};
    std::ofstream out("stats-records.jsonl", std::ios::app);
    out << request.dump(-1, ' ', true, json::error_handler_t::replace) << "\n";
    out.flush();
    if (!out) std::cerr << "stats: cannot write stats-records.jsonl" << std::endl;
    return {{"done", static_cast<bool>(out)}};
  });
  return 0;
}
