#pragma once
// The Python rule set (registry name "python"): indentation tokens stay in
// the model input, '#' comments and triple-quoted strings, and no analysis
// restriction on import lines or where a name is defined.
#include <string>
#include <vector>

#include "lang/langUtils.h"

class PythonLangUtil : public LangUtil {
 public:
  PythonLangUtil();

  using LangUtil::allowStaticFilter;

  // Both come back empty after '#', "''" or a pair of double quotes;
  // otherwise as JavaScript.
  void SplitLastToken(std::string& code, std::string& last) const override;
  // As the base, but "<IND>" and "<UNIND>" are kept.
  void TokensToIndices(std::vector<int>& ids, std::vector<std::string>& tokens) const override;
  // False on a line that begins with import, and when the last token of the
  // list defines a name. Index 0 answers true; an index beyond the list
  // throws std::out_of_range.
  bool allowStaticFilter(std::vector<std::string>* tokens, size_t index) const override;
  bool isLaunchStaticAnalysis(const std::string& token) const override;
  bool isReleaseStaticAnalysis(const std::string& token) const override;
  // True for ",".
  bool allowKeywordsAnyway(const std::string& token) const override;
  // Appends "<str>" whatever the quote; never fails.
  int SkipString(int pos, const std::string& code, std::string& out, char quote) const override;
  // '#' comments and triple-quoted strings go without a trace.
  std::string ConstantReplace(const std::string& code, size_t from) const override;

  static const StringSet launch_tokens;
  static const StringSet launch_tokens_release;
  static const StringSet define_name_sign;
};
