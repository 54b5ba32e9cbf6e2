#pragma once
// The rule set of one programming language, behind one interface.
//
// `LangUtil` holds a language's tables (keywords, brackets) and gives a
// default for every rule; `CppLangUtil`, `JavaLangUtil`, `JsLangUtil`,
// `TsLangUtil` and `PythonLangUtil` override what their language does
// differently. The registry `instanceManager` keeps one instance per
// language name for the life of the process.
//
// Tokens are the texts of the outside tokenizer or subword pieces: layout
// tokens ("<START>", "<ENTER>", "<IND>", "<UNIND>"), literal placeholders
// (`LangUtil::tags`), words and punctuation.
//
// Thread safety: the class-level tables are built before main() and never
// change. An instance is only written by `LangUtil::GetInstance` (vocab and
// constant-token set); every other operation only reads and may run on
// several threads at once, as long as no `GetInstance` call for the same
// name overlaps it. The registry itself has no lock: call `GetInstance` from
// one thread.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "text/Vocab.h"
#include "text/records.h"

class LangUtil {
 public:
  using StringSet = std::unordered_set<std::string>;

  LangUtil() = default;
  virtual ~LangUtil();

  // The instance registered under `name` (created on first use), handed
  // `vocab` and a freshly built constant-token set. Throws
  // std::invalid_argument("Unknown language: " + name) for a name the
  // registry does not know; the registry is then unchanged.
  static std::shared_ptr<LangUtil> GetInstance(std::string name, std::shared_ptr<Vocab> vocab);

  // ---- Virtual operations. ----

  // The member of `tags` that `token` begins with; `token` itself otherwise.
  virtual std::string getBaseTag(const std::string& token) const;

  // Moves the partial token at the end of `code` (the text before the cursor)
  // into `last`, or the placeholder of the number literal being typed. Never
  // fails; `code` and `last` may both come back empty.
  virtual void SplitLastToken(std::string& code, std::string& last) const;

  // Appends one model id per kept token to `ids` (not cleared) and replaces
  // `tokens` by the kept list: line ends after "<START>" or another line end
  // go, indent tokens go, a token the vocabulary lacks becomes its literal tag
  // when the vocabulary has that, else keeps its text with the "<UNK>" id.
  // REQUIRES: prepared by GetInstance. Throws std::logic_error when not, and
  // std::runtime_error when an unknown token meets a vocabulary without "<UNK>".
  virtual void TokensToIndices(std::vector<int>& ids, std::vector<std::string>& tokens) const;

  // Lines made only of layout tokens lose their line end; an indent token
  // repeated across such lines is kept once. An empty list stays empty.
  virtual void RemoveEmptyLines(std::vector<std::string>& tokens) const;

  // Whether a completion is made after these tokens.
  virtual bool PreProcess(std::vector<std::string>& tokens) const;

  // Whether `token`, standing at position `index` of `tokens` (the tokens
  // before it at index - 1 and down), opens / closes a bracket. An index
  // beyond the list reads as "no token before".
  virtual bool IsLpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const;
  virtual bool IsRpar(const std::string& token, size_t index, const std::vector<std::string>& tokens) const;

  // A new set of the instance's keywords and all of `symbols`, `blanks`,
  // `tags` and `operators` (token texts).
  virtual std::shared_ptr<StringSet> getConstantIndices() const;

  // Whether the candidates after tokens[index - 1] may be restricted to the
  // words the static analyser allows. The one-argument form asks at the end
  // of the list; the three-argument form also says whether the restriction is
  // soft. Both call the two-argument form virtually.
  // REQUIRES: tokens != nullptr. Languages that read tokens[index - 1] throw
  // std::out_of_range when index is 0 or beyond the list.
  virtual bool allowStaticFilter(std::vector<std::string>* tokens) const;
  virtual bool allowStaticFilter(std::vector<std::string>* tokens, size_t index) const;
  virtual bool allowStaticFilter(std::vector<std::string>* tokens, size_t index,
                                 bool& softRequirement) const;

  virtual bool isKeyWord(std::string token) const;

  // Membership in the constant-token set; false before GetInstance.
  virtual bool isConstantTag(std::string token) const;

  // Adjusts the probability of a candidate word of the base-model ranking.
  virtual void adjustProb(const std::string& word, float& prob) const;

  // The source text a generated token adds to the code sent to the analyser.
  virtual std::string convertForJoinCode(const std::string& token) const;

  // Whether a generated token starts a new static analysis / lets the
  // running analysis result go on restricting the candidates.
  virtual bool isLaunchStaticAnalysis(const std::string& token) const;
  virtual bool isReleaseStaticAnalysis(const std::string& token) const;

  // Whether keywords stay candidates of the base-model ranking after `token`.
  virtual bool allowKeywordsAnyway(const std::string& token) const;

  // Appends the literal tag for a literal opened by `quote` at `pos` and
  // returns the index of the closing quote (code.size() when unclosed).
  // Throws std::runtime_error("not in a string") for a quote the language has
  // no literal for.
  virtual int SkipString(int pos, const std::string& code, std::string& out, char quote) const;

  // `code` with literals replaced by tags, comments, TAB and CR removed.
  // Plain characters before `from` are not copied (tags always are).
  virtual std::string ConstantReplace(const std::string& code, size_t from) const;

  // Appends to *ids the character-level model input of the tail of `code`:
  // at most 128 ids of `vocab`. Nothing happens when ids or vocab is null.
  // Throws std::runtime_error when a token is unknown and vocab has no "<UNK>".
  virtual void SplitToChar(std::shared_ptr<std::vector<int>> ids, const std::string& code,
                           std::shared_ptr<Vocab> vocab) const;

  // Whether the completion ends in a way that asks for a new completion.
  virtual bool Retrigger(std::vector<WordWithProb>& words) const;

  // A variable name proposed after the tokens before the cursor and the
  // partial token `current`, or "" for none. wordsA / wordsB may be null.
  virtual std::string variable_generator(std::vector<std::string>* tokens, const std::string& current,
                                         std::shared_ptr<StringSet> wordsA,
                                         std::shared_ptr<StringSet> wordsB) const;

  // `code` up to and including its last ';' or line break; `code` when it
  // holds neither.
  virtual std::string remove_incomplete_line(const std::string& code);

  // Non-empty, not a keyword, first byte an ASCII letter, '$' or '_'.
  virtual bool isIdentifier(const std::string& token) const;

  // Sets to 0 the probability of each statement keyword (as a whole-word
  // piece when `bpe`) that the vocabulary holds. Writes only inside *probs;
  // nothing happens when probs or the vocabulary is null.
  virtual void filterProbsInPars(std::shared_ptr<std::vector<float>> probs, bool bpe) const;

  // ---- Helpers. ----

  // c is TAB, LF or blank.
  bool isWhiteSpace(char c) const;

  // Counts the `quote` bytes of text from `pos` on that are not escaped
  // (`escape` skips the byte after it); lastPos is the last one counted (0
  // when none).
  void CountQuotes(size_t& count, size_t& lastPos, std::string text, size_t pos, char quote,
                   char escape) const;

  // The last line of code leaves a string open: it holds an odd number of
  // double quotes, or of single quotes (a backslash escaping the byte after
  // it), as the last-token cut counts them.
  bool EndsInOpenString(const std::string& code) const;

  // ---- Tables shared by all languages. ----
  static const StringSet tags;       // literal placeholders
  static const StringSet blanks;     // layout tokens
  static const StringSet operators;
  static const StringSet symbols;

  // ---- Instance data. Filled by the constructor, then only read, except
  // vocab and constantTags, which GetInstance replaces. ----
  StringSet keyWords;
  StringSet statementKeyWords;
  std::shared_ptr<Vocab> vocab;
  StringSet lpars;
  StringSet rpars;
  std::unordered_map<std::string, std::string> lparToRpar;
  std::unordered_map<std::string, std::string> rparToLpar;
  std::shared_ptr<StringSet> constantTags;

 protected:
  // Fills the keyword sets and the bracket tables (opening[i] pairs with
  // closing[i]).
  LangUtil(const std::vector<std::string>& keys, const std::vector<std::string>& statementKeys,
           const std::vector<std::string>& opening, const std::vector<std::string>& closing);

  // The last-token cut shared by the languages: when code is empty or ends
  // with one of `bailOut`, both come back empty; otherwise an unclosed string
  // or character literal on the last line is cut off, then the trailing
  // identifier or number goes into `last`. `identifierDigits` says whether the
  // identifier scan takes digits (it always keeps digits that end it).
  void CutLastToken(std::string& code, std::string& last, const std::vector<std::string>& bailOut,
                    bool identifierDigits) const;

  // The id mapping of TokensToIndices; `keepIndents` keeps "<IND>"/"<UNIND>".
  void MapTokens(std::vector<int>& ids, std::vector<std::string>& tokens, bool keepIndents) const;

  // The index of the first `quote` after pos; code.size() when none.
  static int ClosingQuote(int pos, const std::string& code, char quote);

  // The literal and comment scan of ConstantReplace: C-style comments, or
  // '#' comments and triple-quoted strings when `hashComments`.
  std::string ReplaceLiterals(const std::string& code, size_t from, bool hashComments) const;

  // The angle-bracket test of the languages with type arguments: "<" opens
  // after "." or a capitalised name; ">" closes after a capitalised name, and
  // also after "<", ">" or "?" when `closeAfterArgs`. Index 0, an empty token
  // before, or an index beyond the list: false.
  static bool AngleOpens(size_t index, const std::vector<std::string>& tokens);
  static bool AngleCloses(size_t index, const std::vector<std::string>& tokens, bool closeAfterArgs);

  // The position of the "<" that balances the ">" at `last`, scanning back;
  // -1 when the scan leaves the list, or when the token in front of the scan
  // position is in `stopBefore` before the brackets balance. Signed, so a
  // bracket at position 0 never reads before the list.
  static std::ptrdiff_t OpeningAngle(const std::vector<std::string>& tokens, std::ptrdiff_t last,
                                     const StringSet& stopBefore);

  // The whole token matches [a-zA-Z_][a-zA-Z_0-9]* (no recursion, any length).
  static bool MatchesIdentifierPattern(const std::string& token);

  // The vocabulary handed by GetInstance. Throws std::logic_error when unset.
  const Vocab& RequireVocab() const;
};

// c is 'A' to 'Z'.
bool isUpper(char c);
// c is a blank.
bool isSpace(char c);

// Appends the line tokens[start..end] (both included) to out, or, when it is
// made only of layout tokens, its layout tokens without the line end and
// without repeating the indent token out already ends with. Nothing happens
// when start > end or end is beyond the list.
void handleNewLine(size_t start, std::vector<std::string>& tokens, std::vector<std::string>& out,
                   size_t end);

// The registry of rule sets: one instance per language name.
class InstanceManager {
 public:
  // The instance for `name`, created on first use ("java" and "java_bpe" are
  // two instances). Throws std::invalid_argument("Unknown language: " + name)
  // and stores nothing for an unknown name. Not thread-safe.
  std::shared_ptr<LangUtil> GetInstance(std::string name);

  std::unordered_map<std::string, std::shared_ptr<LangUtil>> instances;
};

// The process-wide registry.
extern InstanceManager instanceManager;
