#pragma once
// The JavaScript rule set (registry names "javascript" and
// "javascript_bpe"), and the pieces the TypeScript rule set shares with it.
#include <string>
#include <vector>

#include "lang/langUtils.h"

class JsLangUtil : public LangUtil {
 public:
  JsLangUtil();

  using LangUtil::allowStaticFilter;

  void SplitLastToken(std::string& code, std::string& last) const override;
  // Sets softRequirement to true. False where a name is being defined or a
  // class body or object literal begins. Index 0 answers true; an index
  // beyond the list throws std::out_of_range.
  bool allowStaticFilter(std::vector<std::string>* tokens, size_t index,
                         bool& softRequirement) const override;
  bool isLaunchStaticAnalysis(const std::string& token) const override;
  bool isReleaseStaticAnalysis(const std::string& token) const override;

  static const StringSet launch_tokens;
  static const StringSet launch_tokens_release;
  static const StringSet define_name_sign;
};

// The JavaScript keyword lists in their order; TypeScript builds on them.
const std::vector<std::string>& JsKeyWordList();
const std::vector<std::string>& JsStatementKeyWordList();

// The filter rule of the script languages: false after a token of
// `defineNameSign`, and at a line start after a line ending in "{" that holds
// a word of `classWords` or follows "=" or ":", or after a line holding ":".
// REQUIRES: tokens != nullptr. Index 0 answers true; an index beyond the
// list throws std::out_of_range.
bool ScriptAllowStaticFilter(const std::vector<std::string>& tokens, size_t index,
                             const LangUtil::StringSet& defineNameSign, const LangUtil::StringSet& classWords);
