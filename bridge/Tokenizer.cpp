#include "bridge/Tokenizer.h"

#include "bridge/JsonScan.h"
#include "bridge/ProcessExecutor.h"

Tokenizer::Tokenizer(std::string exePath, bool& debugExe)
    : executor(std::make_shared<ProcessExecutor>("TK", exePath, debugExe)) {}

Tokenizer::Tokenizer(std::shared_ptr<Executor> executor) : executor(std::move(executor)) {}

namespace {

// Appends element `index` of `data` (an array of token lists) to `out`. A
// missing or null element adds nothing; a list that is not an array of
// strings raises the JSON library's type error.
void AppendTokens(nlohmann::json& data, size_t index, std::vector<std::string>& out) {
  if (data.is_null() || index >= data.size()) return;
  nlohmann::json& list = data.at(index);
  if (list.is_null()) return;
  if (!list.is_array()) list.get<std::vector<std::string>>();  // raises the type error
  out.reserve(out.size() + list.size());
  for (nlohmann::json& token : list) {
    if (!token.is_string()) token.get<std::string>();  // raises the type error
    out.push_back(std::move(token.get_ref<std::string&>()));
  }
}

// Reads an answer of the plain form {"data": [[tokens], [tokens], ...],
// ...} into before and after in place. False, with before and after as they
// were, for any other form: the caller parses it then.
bool ReadPlainAnswer(const std::string& line, std::vector<std::string>& before, std::vector<std::string>& after) {
  const size_t beforeSize = before.size(), afterSize = after.size();
  JsonScan scan(line);
  bool found = false;
  std::string token;
  const bool plain = scan.ObjectWith("data", &found, [&] {
    if (scan.Null()) return true;
    return scan.Array([&](size_t index) {
      if (index > 1) return scan.Value();
      if (scan.Null()) return true;
      std::vector<std::string>& out = index == 0 ? before : after;
      return scan.Array([&](size_t) {
        if (!scan.String(&token)) return false;
        out.push_back(token);
        return true;
      });
    });
  });
  if (!plain) {
    before.resize(beforeSize);
    after.resize(afterSize);
  }
  return plain;
}

}  // namespace

void Tokenizer::Tokenize(std::vector<std::string>& before, std::vector<std::string>& after, std::string code,
                         std::string rightText, std::string ext) {
  nlohmann::json request = {{"data", {code, rightText, ext}}};
  const std::string line = executor->ExecuteLine(request, true, 0);
  if (ReadPlainAnswer(line, before, after)) return;
  nlohmann::json answer = nlohmann::json::parse(line);
  nlohmann::json data;
  if (answer.is_object() && answer.contains("data")) data = std::move(answer["data"]);
  if (!data.is_null() && !data.is_array()) data.get<std::vector<nlohmann::json>>();  // raises the type error
  AppendTokens(data, 0, before);
  AppendTokens(data, 1, after);
}
