#pragma once
// A client of the outside tokenizer "tk": starts the program once and asks it
// for the tokens of one source text per request, over its JSON line protocol
// ({"data": [code, rightText, ext], "id": n} -> {"data": [tokens, tokens], "id": n}).
//
// Not thread-safe; one client per thread. The program ends when the client
// is destroyed.
#include <memory>
#include <string>
#include <vector>

namespace demomodel {

class TkClient {
 public:
  // Starts the program at path (an exact path, no search). Throws
  // std::runtime_error when it cannot be started.
  explicit TkClient(const std::string& path);
  ~TkClient();
  TkClient(const TkClient&) = delete;
  TkClient& operator=(const TkClient&) = delete;

  // The tokens of code as a file with extension ext ("java"). Throws
  // std::runtime_error when the program ends or answers with an error.
  std::vector<std::string> tokens(const std::string& code, const std::string& ext);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  long nextId_ = 1;
};

}  // namespace demomodel
