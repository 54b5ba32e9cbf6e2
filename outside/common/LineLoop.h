#pragma once
// The request loop of the C++ stand-ins: JSON request lines on stdin, one
// answer line per request on stdout (compact, ASCII-escaped). "ping" is
// answered "pong"; an empty line ends the loop; a line that is not a JSON
// object with an "id" is skipped with a message on stderr, and so is one
// whose handler raises.
#include <functional>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace outside {

// Runs the loop until end of input or an empty line. `answer` gets each
// request and returns its answer; the request's "id" is added to it. When
// `direct` is given and returns true for a request, the answer line it wrote
// (with the "id") is sent instead.
inline void ServeLines(const char* name, const std::function<nlohmann::json(const nlohmann::json&)>& answer,
                       const std::function<bool(const nlohmann::json&, std::string&)>& direct = nullptr) {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    if (line == "ping") {
      std::cout << "pong\n" << std::flush;
      continue;
    }
    try {
      nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_discarded() || !request.is_object() || !request.contains("id")) {
        std::cerr << name << ": skipped a line that is not a request" << std::endl;
        continue;
      }
      std::string written;
      if (direct && direct(request, written)) {
        written += '\n';
        std::cout << written << std::flush;
        continue;
      }
      nlohmann::json reply = answer(request);
      reply["id"] = request["id"];
      std::cout << reply.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
    } catch (const std::exception& e) {
      std::cerr << name << ": skipped a line: " << e.what() << std::endl;
    }
  }
}

}  // namespace outside
