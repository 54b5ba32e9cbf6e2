// An outside program's answer line as the server reads it in place: what
// the in-place reader takes must be JSON to the JSON library too, and the
// tokenizer's tokens (or its error) must be those the library's document
// gives.
#include <nlohmann/json.hpp>

#include "bridge/JsonScan.h"
#include "bridge/Tokenizer.h"
#include "tests/fuzz/targets/FuzzTargets.h"

namespace fuzz {
namespace {

using nlohmann::json;
using Tokens = std::vector<std::string>;

// Answers every call with one given line.
class LineExecutor : public Executor {
 public:
  explicit LineExecutor(std::string line) : Executor("FUZZ", nullptr), line_(std::move(line)) {}
  json Execute(json&, bool, unsigned long long) override { return json::parse(line_); }
  std::string ExecuteLine(json&, bool, unsigned long long) override { return line_; }

 private:
  std::string line_;
};

// The tokens of an answer read through the library's document: "data" of
// an object, its first two elements each null or a list of strings; "!"
// and nothing else when the answer breaks those rules.
void documentTokens(const json& answer, Tokens& before, Tokens& after) {
  auto broken = [&] {
    before = {"!"};
    after.clear();
  };
  if (!answer.is_object() || !answer.contains("data") || answer["data"].is_null()) return;
  const json& data = answer["data"];
  if (!data.is_array()) return broken();
  for (size_t i = 0; i < 2 && i < data.size(); ++i) {
    Tokens& out = i == 0 ? before : after;
    if (data[i].is_null()) continue;
    if (!data[i].is_array()) return broken();
    for (const json& t : data[i]) {
      if (!t.is_string()) return broken();
      out.push_back(t.get<std::string>());
    }
  }
}

}  // namespace

int answerInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  {
    JsonScan scan(line);
    if (scan.Value() && scan.AtEnd() && json::parse(line, nullptr, false).is_discarded()) __builtin_trap();
  }
  const json answer = json::parse(line, nullptr, false);
  if (answer.is_discarded()) return 0;  // the executor drops such a line
  Tokens wantBefore, wantAfter;
  documentTokens(answer, wantBefore, wantAfter);
  Tokenizer tokenizer(std::make_shared<LineExecutor>(line));
  Tokens before, after;
  try {
    tokenizer.Tokenize(before, after, "x", "", "java");
  } catch (const json::exception&) {
    before = {"!"};
    after.clear();
  }
  if (before != wantBefore || after != wantAfter) __builtin_trap();
  return 0;
}

}  // namespace fuzz
