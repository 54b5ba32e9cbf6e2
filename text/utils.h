#pragma once
// Byte-level string helpers shared by the language rules, the subword codec,
// the analyser bridge and the completion engine. UTF-8 is never decoded; a
// letter is always an ASCII letter. None of them keeps state; all are safe to
// call from any thread.
//
// Folding (one-way): a byte of the examined text that is an upper-case ASCII
// letter also matches the same letter in lower case in the pattern; every
// other byte matches only itself. So the prefix "arr" matches "ArrayList",
// but "Arr" does not match "arraylist".
#include <string>
#include <string_view>
#include <vector>

// s begins with prefix, with folding. An empty prefix always matches.
bool startswith(std::string_view s, std::string_view prefix);

// The bytes of s from index pos on begin with prefix; with folding when
// `fold`, exactly otherwise. False when fewer than prefix.size() bytes remain
// after pos (pos beyond the end included); an empty prefix always matches.
bool startswith(std::string_view s, std::string_view prefix, size_t pos, bool fold);

// startswith(s, prefix) with folding; otherwise, when `either` and prefix is
// at least as long as s, whether prefix begins exactly with s.
bool startswithbpe(std::string_view s, std::string_view prefix, bool either);

// s ends exactly with suffix; an empty suffix always matches.
bool endswith(std::string_view s, std::string_view suffix);

// For the run of digits and '.' that starts at pos, appends "<float>" (the run
// holds a '.') or "<int>" to out and returns the index of the run's last byte.
// Throws std::runtime_error("not a number"), leaving out unchanged, when pos
// is outside text or the byte there is not an ASCII digit.
int SkipNumber(int pos, const std::string& text, std::string& out);

// The index just after the first occurrence (with folding) of pattern at or
// after `from`; text.size() when there is none. Returns `from` unchanged when
// it is not below text.size() or pattern is empty. A negative `from` scans
// from 0.
int skipAfter(const std::string& text, int from, const std::string& pattern);

// The part of s from its first "<e>" on, that "<e>" included; empty when s
// holds no "<e>".
std::string get_remain(std::string s);

// word with the bytes after each literal placeholder ("<str>", "<int>",
// "<float>", "<double>", "<bool>", "<char>", "<byte>", "<short>", "<long>")
// removed up to the next "<e>" (to the end when none follows).
std::string replaceBpeSpe(std::string_view word);

// After dropping one leading "<e>", s is non-empty and starts with an ASCII
// letter or '_'.
bool isWord(std::string s);

// The pieces of text between occurrences of delimiter (exact bytes); empty
// pieces are kept, and a text without the delimiter gives one piece. An empty
// delimiter gives the whole text as the one piece.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter);
