#pragma once
// The pure steps of the typing benchmark: the incremental fragments an
// editor sends for the texts around the cursor, and the rule by which a
// simulated user takes an offered completion.
//
// Texts are UTF-8; offsets count characters as the server's document store
// does (Utf8String's lead-byte rule, so invalid UTF-8 counts too).
//
// Pure functions over their arguments; thread-safe.
#include <cstddef>
#include <string>

namespace demomodel {

// A fragment and the characters of the held text kept with it.
struct Fragment {
  std::string code;
  size_t kept = 0;
};

// The "code"/"offset" pair that turns held (the text before the cursor the
// server holds) into now: kept = the characters of their longest common
// prefix of whole characters, code = now from there on. kept 0 (offset "0")
// replaces the held text with code, which is then all of now.
Fragment fragmentBefore(const std::string& held, const std::string& now);

// The "laterCode"/"laterOffset" pair for the text after the cursor: the
// server makes laterCode followed by the last kept characters of held, so
// kept = the characters of their longest common suffix, code = now less it.
Fragment fragmentAfter(const std::string& held, const std::string& now);

// text with its characters in reverse order, each keeping its bytes: the
// text whose MD5 "laterMd5" carries.
std::string reversedChars(const std::string& text);

// How many bytes of rest (what remains of the line to type) the offered
// completion types when the user accepts it; 0 when it is not a prefix of
// rest, or is empty. before is the byte right before rest ('\0' at none).
// The completion is its words joined as the answer's text is (joinTokens: a
// blank only between two word bytes), so blanks are compared by need: a
// blank of offered matches a run of blanks in rest, and a run of blanks in
// rest that does not stand between two word bytes (ASCII letters, digits,
// '_', '$', bytes from 0x80) is passed over. The bytes counted include the
// blanks passed over, not blanks after the last matched byte.
size_t acceptedLength(const std::string& offered, const std::string& rest, char before);

}  // namespace demomodel
