#pragma once
// Junk among offered lines: lines no person would accept as they stand.
// Four kinds are told apart:
//   repeated block:   a block of words followed at once by an offered copy
//                     of itself ("public public", "for(int i=for(int i" with
//                     a partial copy at the end), or by one after an
//                     operator ("getText()+getText()");
//   keyword in expression: a word that starts a statement or a declaration
//                     right after a token that leaves an expression open
//                     ("size==return", "if(!if", "return return");
//   doubled piece:    a word that is not one of the known words and holds
//                     the same run of two or more letters twice in a row
//                     ("BytecodetecodeGenerator", "withwith", "nono");
//   trailing operator: the line ends on an operator, closing brackets
//                     aside ("return(size==)", "x=").
// The checks read tokens only; which words are keywords and which tokens are
// operators is the language's (javaJunkRules, javaScriptJunkRules).
//
// Pure functions over their arguments; thread-safe.
#include <string>
#include <unordered_set>
#include <vector>

namespace demomodel {

enum JunkKind { kRepeatedBlock, kKeywordInExpression, kDoubledPiece, kTrailingOperator, kJunkKinds };

// "repeated block", "keyword in expression", "doubled piece", "trailing operator".
extern const char* const kJunkKindNames[kJunkKinds];

// What a language's lines are checked with.
struct JunkRules {
  // Words that begin a statement or a declaration.
  std::unordered_set<std::string> statementKeywords;
  // Tokens after which an expression goes on: operators, "(", "[", ",", and
  // words such as "return" or "new".
  std::unordered_set<std::string> expressionTokens;
  // Pairs "previous keyword" that stay fine although the previous token is
  // an expression token: ". class", "( final", "-> throw".
  std::unordered_set<std::string> allowedPairs;
  // Tokens a line must not end on.
  std::unordered_set<std::string> trailingOperators;
  // Binary operators between two copies of a block ("a()+a()").
  std::unordered_set<std::string> binaryOperators;
  // Closing brackets, set aside at the end of a line.
  std::unordered_set<std::string> closers;
};

const JunkRules& javaJunkRules();
const JunkRules& javaScriptJunkRules();

struct JunkFinding {
  JunkKind kind;
  std::string why;  // what was found, e.g. "\"return\" after \"==\""
};

// The junk of one offered line, at most one finding per kind, in kind order.
// before: the tokens of the cursor's line before the real next token (layout
// tokens and literal tags as tk gives them are read as they stand, the line
// starts after the last "<ENTER>"); offered: the tokens the editor would
// insert, the first one with its typed part (offeredTokens). A word of
// knownWords is never a doubled piece (a word that code uses is no
// made-up word). Nothing is found in an empty offer.
std::vector<JunkFinding> junkOf(const std::vector<std::string>& before, const std::vector<std::string>& offered,
                                const std::unordered_set<std::string>& knownWords, const JunkRules& rules);

// The identifiers written in a source text (runs of letters, digits, '_' and
// '$' that start with a letter, '_' or '$'), for junkOf's knownWords.
std::unordered_set<std::string> identifiersOf(const std::string& text);

// Junk counts over a set of cursors: per kind, and lines with any junk (a
// repeated block, a keyword in an expression or a doubled piece; a trailing
// operator is counted on its own).
struct JunkTally {
  int n = 0;                    // cursors counted
  int offeredOther = 0;         // of them, where a line was offered and it is not the real line
  int kinds[kJunkKinds] = {};   // lines with a finding of each kind
  int junk = 0;                 // lines with a finding of one of the first three kinds
  // Counts one cursor; findings are those of its offered line when that is
  // not the real line (else pass none and offeredOther false).
  void count(bool offeredOther, const std::vector<JunkFinding>& findings);
  void add(const JunkTally& other);
};

}  // namespace demomodel
