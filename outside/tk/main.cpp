// "tk": the outside tokenizer stand-in. Speaks the JSON line protocol on
// stdin/stdout:
//   {"data": [code, rightText, ext], "id": n}
//       -> {"data": [tokens of code, tokens of rightText], "id": n}
//   {"code": "status", "id": n}       -> {"id": n, "status": 2, "tasks": []}
//   {"type": "changedEvent", "id": n} -> {"done": true, "id": n}
// code is the text before the cursor from the start of its file (a
// JavaScript one's tokens begin with "<START>"), rightText the rest of the
// cursor's line.
// "ping" is answered "pong"; an empty line ends the program. A line it
// cannot use is skipped with a message on stderr.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/common/LineLoop.h"
#include "outside/tk/Lexer.h"

using nlohmann::json;

namespace {

// Appends `s` to `out` as a JSON string with every non-ASCII character
// escaped; a byte that is not part of valid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  auto escape16 = [&](unsigned v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
  };
  out += '"';
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      size_t j = i + 1;
      while (j < n) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: escape16(c);
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then checks.
    size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    unsigned cp = len == 4 ? c & 7 : len == 3 ? c & 15 : c & 31;
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 63);
    }
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (!ok) {
      escape16(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      escape16(0xD800 + (cp >> 10));
      escape16(0xDC00 + (cp & 0x3FF));
    } else {
      escape16(cp);
    }
    i += len;
  }
  out += '"';
}

void AppendTokenList(std::string& out, const std::vector<std::string>& tokens) {
  out += '[';
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ',';
    AppendJsonString(out, tokens[i]);
  }
  out += ']';
}

// The tokenizer answer, written directly: building a JSON value of every
// token first would cost more than the lexing.
std::string TokensAnswer(const json& request) {
  const json& data = request["data"];
  std::string ext = data.size() > 2 && data[2].is_string() ? data[2].get<std::string>() : "";
  tk::Lang lang = tk::LangFromExt(ext);
  std::vector<std::string> before, after;
  tk::LexCode(data[0].get_ref<const std::string&>(), lang, before);
  tk::Lex(data[1].get_ref<const std::string&>(), lang, after);
  std::string out = "{\"data\":[";
  out.reserve(data[0].get_ref<const std::string&>().size() * 2 + 64);
  AppendTokenList(out, before);
  out += ',';
  AppendTokenList(out, after);
  out += "],\"id\":";
  out += request["id"].dump(-1, ' ', true, json::error_handler_t::replace);
  out += '}';
  return out;
}

// Every other request. A well-formed tokens request never gets here
// (TokensAnswer answers it first), so one with "data" has a bad one.
json Answer(const json& request) {
  if (request.contains("data")) return {{"err", "data must be [code, rightText, ext]"}};
  if (request.value("code", json()) == "status") return {{"status", 2}, {"tasks", json::array()}};
  if (request.value("type", json()) == "changedEvent") return {{"done", true}};
  return {{"err", "unknown request"}};
}

bool IsTokensRequest(const json& request) {
  if (!request.contains("data")) return false;
  const json& data = request["data"];
  return data.is_array() && data.size() >= 2 && data[0].is_string() && data[1].is_string();
}

}  // namespace

int main() {
  outside::ServeLines("tk", Answer, [](const json& request, std::string& line) {
    if (!IsTokensRequest(request)) return false;
    line = TokensAnswer(request);
    return true;
  });
  return 0;
}
