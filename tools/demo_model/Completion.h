#pragma once
// The requests a plug-in sends for completions, and readable forms of the
// answers, shared by the demo session and the end-to-end benchmark.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace demomodel {

// A language the demo models serve: its context's "ext" and "lang" (also
// its "model" name), the extension our tk lexes it by, and the extensions of
// its source files.
struct DemoLanguage {
  std::string name;                      // "java", "javascript"
  std::string ext;                       // "java", "js"
  std::vector<std::string> fileExtensions;  // ".java"; ".js", ".mjs", ".cjs"
};

// The language named name ("java" or "javascript"). Throws
// std::invalid_argument for another name.
const DemoLanguage& demoLanguage(const std::string& name);

// "init" of a context of language under its ext for the container at path.
nlohmann::json initRequest(const std::string& container, const DemoLanguage& language);

// "predict" for a cursor between before and after in the file fileid: the
// whole texts (offset "0", no digests), the rest of the cursor's line as
// "rt".
nlohmann::json predictRequest(const std::string& ext, const std::string& before, const std::string& after,
                              const std::string& fileid);

// The words of the answer's "data" ([] when absent or malformed).
std::vector<std::string> completionWords(const nlohmann::json& answer);

// The first n candidates of the answer's "sort" as (word, score).
std::vector<std::pair<std::string, double>> rankedWords(const nlohmann::json& answer, size_t n);

// Tokens joined as source text: a blank only between two tokens that would
// otherwise run together (joinsAsWord bytes on both sides).
std::string joinTokens(const std::vector<std::string>& tokens);

// Whether joinTokens keeps a token ending in c apart from a token starting
// with such a byte: ASCII letters and digits, '_', '$' and bytes from 0x80.
bool joinsAsWord(char c);

// A source text with cursor marks: text is the file with every mark
// removed; cursors are the byte offsets where the marks stood.
struct MarkedSource {
  std::string text;
  std::vector<size_t> cursors;
};
MarkedSource splitMarks(const std::string& source, const std::string& mark);

}  // namespace demomodel
