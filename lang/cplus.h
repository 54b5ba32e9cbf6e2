#pragma once
// The C++ rule set (registry name "cpp"). "<" and ">" always count as
// brackets; the analysis starts after member and scope operators.
#include <string>
#include <vector>

#include "lang/langUtils.h"

class CppLangUtil : public LangUtil {
 public:
  CppLangUtil();

  using LangUtil::allowStaticFilter;

  // The identifier scan takes letters and '_' only: "a1b" leaves "a1" and "b".
  void SplitLastToken(std::string& code, std::string& last) const override;
  // False after a primitive type, an identifier, or a ">" that ends template
  // arguments. Throws std::out_of_range when index is 0 or beyond the list.
  bool allowStaticFilter(std::vector<std::string>* tokens, size_t index) const override;
  bool isLaunchStaticAnalysis(const std::string& token) const override;
  // True for every token but the member and scope operators.
  bool isReleaseStaticAnalysis(const std::string& token) const override;

  static const StringSet primitiveTypes;
  static const std::string identifierRe;  // the pattern MatchesIdentifierPattern tests
  static const StringSet launch_tokens;
  static const StringSet launch_tokens_release;
};
