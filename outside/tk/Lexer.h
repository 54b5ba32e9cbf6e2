#pragma once
// The source lexer of the outside tokenizer stand-in "tk".
//
// Token form (what the language rules and vocabularies expect):
//  - identifiers and keywords as written; operators and punctuation by
//    longest match from the language's operator list;
//  - literals as their tag followed by their text: <str>"abc", <char>'a'
//    (Java and C++ only; a quoted text in single quotes is a string
//    elsewhere), <int>42, <float>1.5; in JavaScript a decimal integer from 0
//    to 999 without a leading zero stands as itself (42), and so does a
//    closed string in single or double quotes of at most 24 letters,
//    digits and _ . / @ : $ # - ('fs', "./util.js", '');
//  - comments dropped;
//  - in JavaScript, "<START>" before the text before the cursor (LexCode);
//  - "<ENTER>" at each line end (for Python at each line end outside
//    brackets and line continuations);
//  - for Python, "<IND>" and "<UNIND>" where the indentation of a line that
//    holds code grows or shrinks, and at the end for a last line made only of
//    indentation (the cursor stands there).
// Bytes of 0x80 and above belong to identifiers; no input makes it fail.
#include <string>
#include <vector>

namespace tk {

enum class Lang { kJava, kJavaScript, kTypeScript, kPython, kCpp };

// The language of a file extension ("java", "js", "ts", "py", "cpp"; also
// "jsx", "tsx", "h", "hpp", "cc", "cxx"). Anything else lexes as Java.
Lang LangFromExt(const std::string& ext);

// Appends the tokens of `code` to `out`.
void Lex(const std::string& code, Lang lang, std::vector<std::string>& out);

// Appends the tokens of the text before the cursor, which begins its file:
// in JavaScript "<START>" first, so that even the file's first word has a
// context to be completed from; otherwise as Lex.
void LexCode(const std::string& code, Lang lang, std::vector<std::string>& out);

}  // namespace tk
