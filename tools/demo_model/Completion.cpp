/*
 * Builds the JSON requests of a completion session and reads the answers, with a constant language
 * table as its only shared state. An entry from demoLanguage feeds initRequest, and the cursors of
 * splitMarks are offsets at which a text divides into the before and after of predictRequest. The
 * answer readers pass over entries of the wrong shape instead of throwing.
 */
#include "tools/demo_model/Completion.h"

#include <cctype>
#include <stdexcept>

namespace demomodel {

using nlohmann::json;

const DemoLanguage& demoLanguage(const std::string& name) {
  static const DemoLanguage kLanguages[] = {
      {"java", "java", {".java"}},
      {"javascript", "js", {".js", ".mjs", ".cjs"}},
  };
  for (const DemoLanguage& l : kLanguages) {
    if (l.name == name) return l;
  }
  throw std::invalid_argument("unknown language " + name + " (java or javascript)");
}

json initRequest(const std::string& container, const DemoLanguage& language) {
  return {{"type", "init"}, {"data", container}, {"ext", language.ext}, {"model", language.name},
          {"lang", language.name}};
}

json predictRequest(const std::string& ext, const std::string& before, const std::string& after,
                    const std::string& fileid) {
  // With no newline in after, nl is npos and substr takes all of it, so a cursor on the last line
  // still gets its rest.
  const size_t nl = after.find('\n');
  return {{"type", "predict"},  {"ext", ext},          {"code", before}, {"md5", ""},
          {"offset", "0"},      {"laterCode", after},  {"laterMd5", ""}, {"laterOffset", "0"},
          {"rt", after.substr(0, nl)}, {"fileid", fileid}};
}

std::vector<std::string> completionWords(const json& answer) {
  std::vector<std::string> words;
  auto it = answer.find("data");
  if (it == answer.end() || !it->is_array()) return words;
  for (const json& w : *it) {
    if (w.is_string()) words.push_back(w.get<std::string>());
  }
  return words;
}

std::vector<std::pair<std::string, double>> rankedWords(const json& answer, size_t n) {
  std::vector<std::pair<std::string, double>> out;
  auto it = answer.find("sort");
  if (it == answer.end() || !it->is_array()) return out;
  for (const json& item : *it) {
    // The limit counts accepted pairs, so malformed items do not use up places.
    if (out.size() >= n) break;
    if (item.is_array() && item.size() >= 2 && item[0].is_number() && item[1].is_string()) {
      out.emplace_back(item[1].get<std::string>(), item[0].get<double>());
    }
  }
  return out;
}

bool joinsAsWord(char c) {
  // std::isalnum is undefined for negative values, which bytes from 0x80 give where char is
  // signed.
  const unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

std::string joinTokens(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    if (t.empty()) continue;
    // "int", "x", "=", "1" become "int x=1".
    if (!out.empty() && joinsAsWord(out.back()) && joinsAsWord(t.front())) out += ' ';
    out += t;
  }
  return out;
}

MarkedSource splitMarks(const std::string& source, const std::string& mark) {
  MarkedSource out;
  size_t from = 0;
  for (;;) {
    // An empty mark would be found at from again and again without advancing, so it counts as no
    // mark.
    const size_t at = mark.empty() ? std::string::npos : source.find(mark, from);
    out.text.append(source, from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) break;
    // The offset is taken in the output, where earlier marks are already gone: "a|b|c" with mark
    // "|" gives "abc" and cursors 1 and 2.
    out.cursors.push_back(out.text.size());
    from = at + mark.size();
  }
  return out;
}

}  // namespace demomodel
