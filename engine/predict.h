#pragma once
// The completion search: from the text before the cursor and the request,
// the likely continuation of the current line, alternative shorter cuts of
// it, ranked single-word candidates and the brackets still to close.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

class PredictionContext;
class Tokenizer;

// Completes the code before the cursor. `code` is the whole text before the
// cursor; it is shortened in place by the partial token at the cursor.
// Returns the answer object (without "err" and "id"). Throws on bad options
// (the JSON library's type errors), an unknown score algorithm, an unknown
// rule set, and failures of the tokenizer, codec, model or analyser. Runs on
// the request thread; the analysis and base-model tasks it starts have ended
// or are detached with their own copies of what they read when it returns.
std::shared_ptr<nlohmann::json> predict(PredictionContext& ctx, std::string& code,
                                        nlohmann::json& request);

// Language name -> file extension handed to the outside tokenizer.
extern const std::unordered_map<std::string, std::string> lang2ext;
// Tokens that stop the search when chosen or completed.
extern const std::unordered_set<std::string> stopTokens;
// Closing brackets skipped when looking for the token that ends the line.
extern const std::unordered_set<std::string> specialStopTokens;

// What every completion request of the process shares besides the
// contexts. One per process, made at first use and kept until exit; only
// the request thread uses it (requests never overlap). Tests and benchmarks
// set it up before their completions.
struct SearchShared {
  // The outside tokenizer of every completion; see requestTokenizer. Null
  // until the first completion makes it or a test installs one.
  std::shared_ptr<Tokenizer> tokenizer;
  // How long the search waits for an analysis call at most. Analysis calls
  // bound their own waits (200 ms per analyser) unless waiting is forced;
  // this ceiling keeps a stuck analyser from holding the server for ever.
  // After it the search goes on with no analysis words.
  long long analysisWaitCeilingMs = 120000;
};
SearchShared& processSearchShared();

// The outside tokenizer of every completion: "./tk" in the working folder,
// made by the first completion with the debug switch of that request's
// context, which it keeps for the life of the process. Tests may install
// their own (setRequestTokenizer) before the first completion; null lets
// the next completion make the usual one.
std::shared_ptr<Tokenizer> requestTokenizer(const PredictionContext& ctx);
void setRequestTokenizer(std::shared_ptr<Tokenizer> tokenizer);
