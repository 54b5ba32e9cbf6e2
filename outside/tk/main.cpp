// "tk": the outside tokenizer stand-in. Speaks the JSON line protocol on
// stdin/stdout:
//   {"data": [code, rightText, ext], "id": n}
//       -> {"data": [tokens of code, tokens of rightText], "id": n}
//   {"code": "status", "id": n}       -> {"id": n, "status": 2, "tasks": []}
//   {"type": "changedEvent", "id": n} -> {"done": true, "id": n}
// "ping" is answered "pong"; an empty line ends the program. A line it
// cannot use is skipped with a message on stderr.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/common/LineLoop.h"
#include "outside/tk/Lexer.h"

using nlohmann::json;

namespace {

json Answer(const json& request) {
  if (request.contains("data")) {
    const json& data = request["data"];
    if (!data.is_array() || data.size() < 2 || !data[0].is_string() || !data[1].is_string()) {
      return {{"err", "data must be [code, rightText, ext]"}};
    }
    std::string ext = data.size() > 2 && data[2].is_string() ? data[2].get<std::string>() : "";
    tk::Lang lang = tk::LangFromExt(ext);
    std::vector<std::string> before, after;
    tk::Lex(data[0].get_ref<const std::string&>(), lang, before);
    tk::Lex(data[1].get_ref<const std::string&>(), lang, after);
    // json::array keeps two two-token lists from reading as an object.
    return {{"data", json::array({json(before), json(after)})}};
  }
  if (request.value("code", json()) == "status") return {{"status", 2}, {"tasks", json::array()}};
  if (request.value("type", json()) == "changedEvent") return {{"done", true}};
  return {{"err", "unknown request"}};
}

}  // namespace

int main() {
  outside::ServeLines("tk", Answer);
  return 0;
}
