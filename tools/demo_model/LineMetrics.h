#pragma once
// Line completion figures of the end-to-end benchmark, and the plain word
// completion it is measured against.
//
// A line is compared as text from the cursor to the end of the cursor's
// line, in one normal form for both sides: the tokens that our tk finds
// (comments dropped, a literal's tag dropped so that it reads as written),
// joined with a blank only between two tokens that would otherwise run
// together (joinTokens), less the part of the first token typed before the
// cursor.
//
// Pure functions over their arguments; thread-safe.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace demomodel {

// The source text of one tk token: "<str>\"a b\"" reads "\"a b\"",
// "<int>10" reads "10"; other tokens, bare tags included, read as they are.
std::string tokenText(const std::string& token);

// tokens (the first of them the whole token at the cursor, typed its part
// before the cursor) as the text from the cursor: each token as tokenText
// reads it, up to the first "<ENTER>", "<EOF>" or "<UNK>", joined by
// joinTokens, less typed. Empty when the first token does not start with
// typed.
std::string lineFromCursor(const std::vector<std::string>& tokens, const std::string& typed);

// The tokens an answer offers an editor at the cursor, as lineFromCursor
// takes them: typed followed by the first word of "data" (which continues
// what is typed), the rest of "data", then "r_completion" (the closing
// brackets the editor inserts after it). Empty when "data" is empty or
// unreadable.
std::vector<std::string> offeredTokens(const nlohmann::json& answer, const std::string& typed);

// The line an answer leaves from the cursor, to be compared with realLine
// (the real rest of the line in lineFromCursor's form): "data" followed by
// "r_completion" (offeredTokens), except when "data" alone is the real line:
// then the brackets it leaves open are closed on later lines, as the file
// itself closes them (the "}" of a line that ends in "{" comes below the
// block), and the line is "data" alone. Empty when "data" is empty.
std::string offeredLine(const nlohmann::json& answer, const std::string& typed, const std::string& realLine);

// 1 - Levenshtein distance (over bytes, unit costs) / the longer length;
// 1 for two empty texts.
double editSimilarity(const std::string& a, const std::string& b);

// Plain word completion at a cursor, as an editor offers it from the text
// it has: before the cursor, and after it. The typed prefix is the run of
// word bytes (ASCII letters, digits, '_', '$') that ends before; a word is
// such a run that starts with a letter, '_' or '$' and does not follow
// another word byte. Comments and strings are plain text here.
//
// Right after a "." (the byte before the typed prefix), the candidates are
// the words written right after a "." elsewhere: those before the cursor
// most recent first, then those after it nearest first. Anywhere else they
// are all the words, nearest to the cursor first (a word before the cursor
// wins a tie). Only words that start with the typed prefix and are longer
// than it; the typed word itself is not a candidate. At most n, each once.
std::vector<std::string> plainWordCompletions(const std::string& before, const std::string& after, size_t n);

}  // namespace demomodel
