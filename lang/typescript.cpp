/*
 * Builds the TypeScript rules out of the JavaScript ones. The constructor appends extra words to
 * the JavaScript lists, the token sets are shared by reference, and the bracket tests send "<" and
 * ">" to angle-bracket helpers while other tokens go to the base.
 */
#include "lang/typescript.h"

#include "lang/javascript.h"

// References, so they are usable whatever the order of static initialisation.
const LangUtil::StringSet& TsLangUtil::launch_tokens = JsLangUtil::launch_tokens;
const LangUtil::StringSet& TsLangUtil::launch_tokens_release = JsLangUtil::launch_tokens_release;
const LangUtil::StringSet& TsLangUtil::define_name_sign = JsLangUtil::define_name_sign;

namespace {

// Takes words by value, so the insert extends a local copy and the caller's list stays unchanged.
// The additions go at the end, and duplicates are kept.
std::vector<std::string> Plus(std::vector<std::string> words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

}  // namespace

TsLangUtil::TsLangUtil()
    : LangUtil(Plus(JsKeyWordList(), {"module", "string", "bool", "number", "constructor", "declare", "interface",
                                      "as", "AS"}),
               Plus(JsStatementKeyWordList(), {"constructor"}), {"(", "[", "{"}, {")", "]", "}"}) {}

void TsLangUtil::SplitLastToken(std::string& code, std::string& last) const {
  CutLastToken(code, last, {"/", "/*"}, true);
}

bool TsLangUtil::IsLpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const {
  return token == "<" ? AngleOpens(index, tokens) : LangUtil::IsLpar(token, index, tokens);
}

bool TsLangUtil::IsRpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const {
  return token == ">" ? AngleCloses(index, tokens, false) : LangUtil::IsRpar(token, index, tokens);
}

bool TsLangUtil::allowStaticFilter(std::vector<std::string>* tokens, size_t index,
                                   bool& softRequirement) const {
  // Set before the filter runs, so the caller finds true here whichever way the filter answers.
  softRequirement = true;
  static const StringSet classWords = {"class", "interface"};
  return ScriptAllowStaticFilter(*tokens, index, define_name_sign, classWords);
}

bool TsLangUtil::isLaunchStaticAnalysis(const std::string& token) const {
  return launch_tokens.count(token) > 0;
}

bool TsLangUtil::isReleaseStaticAnalysis(const std::string& token) const {
  return launch_tokens_release.count(token) > 0;
}
