#pragma once
// The TypeScript rule set (registry name "typescript"): the JavaScript rules
// with TypeScript's keywords, interfaces as class bodies, and "<" ">" as
// brackets around type arguments.
#include <string>
#include <vector>

#include "lang/langUtils.h"

class TsLangUtil : public LangUtil {
 public:
  TsLangUtil();

  using LangUtil::allowStaticFilter;

  // As JavaScript.
  void SplitLastToken(std::string& code, std::string& last) const override;
  // "<" opens after "." or a capitalised name; ">" closes after a capitalised
  // name. Other brackets as the base.
  bool IsLpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const override;
  bool IsRpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const override;
  // As JavaScript, with "interface" also opening a class body.
  bool allowStaticFilter(std::vector<std::string>* tokens, size_t index,
                         bool& softRequirement) const override;
  bool isLaunchStaticAnalysis(const std::string& token) const override;
  bool isReleaseStaticAnalysis(const std::string& token) const override;

  // The same tables as JavaScript's.
  static const StringSet& launch_tokens;
  static const StringSet& launch_tokens_release;
  static const StringSet& define_name_sign;
};
