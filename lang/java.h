#pragma once
// The Java rule set (registry names "java" and "java_bpe"). "<" and ">" are
// brackets only around type arguments; declarations switch the restriction
// to analysis words off; placeholders become sample source for the analyser.
#include <memory>
#include <string>
#include <vector>

#include "lang/langUtils.h"

class JavaLangUtil : public LangUtil {
 public:
  JavaLangUtil();

  using LangUtil::allowStaticFilter;

  void SplitLastToken(std::string& code, std::string& last) const override;
  // The base rule, then every indent token goes.
  void RemoveEmptyLines(std::vector<std::string>& tokens) const override;
  // False right after "public class".
  bool PreProcess(std::vector<std::string>& tokens) const override;
  // "<" opens after "." or a capitalised name; ">" closes after a capitalised
  // name, "<", ">" or "?". Other brackets as the base.
  bool IsLpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const override;
  bool IsRpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const override;
  // False where a name is being declared. Throws std::out_of_range when index
  // is 0 or beyond the list. A "<" that opens the list given counts as the
  // start of a line (type parameters of a generic method).
  bool allowStaticFilter(std::vector<std::string>* tokens, size_t index) const override;
  // Only tokens the vocabulary holds; a placeholder with text counts as its tag.
  bool isConstantTag(std::string token) const override;
  // Halves the probability of the methods every object has (tempSet).
  void adjustProb(const std::string& word, float& prob) const override;
  // Placeholders become sample literals; other tokens get a trailing blank.
  std::string convertForJoinCode(const std::string& token) const override;
  bool isLaunchStaticAnalysis(const std::string& token) const override;
  bool isReleaseStaticAnalysis(const std::string& token) const override;
  // A conventional name for the variable declared after a type (plural for
  // an array type, numbered when taken). "" when the tokens end in no type.
  std::string variable_generator(std::vector<std::string>* tokens, const std::string& current,
                                 std::shared_ptr<StringSet> wordsA,
                                 std::shared_ptr<StringSet> wordsB) const override;

  static const StringSet primitiveTypes;
  static const std::string identifierRe;  // the pattern MatchesIdentifierPattern tests
  static const StringSet tempSet;
  static const StringSet launch_tokens;
  static const StringSet launch_tokens_release;
  static const StringSet modifiers;
};

// The Java keyword lists in their order; the C++ rule set builds on them.
const std::vector<std::string>& JavaKeyWordList();
const std::vector<std::string>& JavaStatementKeyWordList();

// Declaration keywords after which no analysis restriction applies.
extern const LangUtil::StringSet noSASet;
