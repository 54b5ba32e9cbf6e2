#pragma once
// The client of the outside tokenizer program.
//
// Protocol (one JSON line each way over the line protocol of
// ProcessExecutor): the request {"data": [code, rightText, ext]}; the answer
// {"data": [tokens of code, tokens of rightText], "id": ...}, each token a
// string in the form the language rules and vocabularies use.
#include <memory>
#include <string>
#include <vector>

#include "bridge/Executor.h"

class Tokenizer {
 public:
  // Builds a ProcessExecutor "TK" for the program at `exePath` (exact path,
  // no PATH search, no arguments); starts nothing. The switch's value is
  // taken at construction (see ShareDebugSwitch).
  Tokenizer(std::string exePath, bool& debugExe);
  // Uses `executor` as the tokenizer program. For tests and owners that
  // build the executor themselves.
  explicit Tokenizer(std::shared_ptr<Executor> executor);

  // Appends the tokens of `code` to `before` and those of `rightText` to
  // `after`. A failure answer of the executor (time-out, empty response)
  // leaves both lists unchanged and raises nothing. Raises the executor's
  // exception when the program cannot be started, and the JSON library's
  // type error when the answer's "data" or a token has the wrong type.
  // Not safe to call from several threads at once.
  void Tokenize(std::vector<std::string>& before, std::vector<std::string>& after, std::string code,
                std::string rightText, std::string ext);

  std::shared_ptr<Executor> executor;
};
