#pragma once
// The document store: keeps one document text between requests. A request
// sends a fragment and a character offset; the store keeps the first `offset`
// characters of its text, appends the fragment, and checks an MD5 digest of
// the result against the one the editor sent.
//
// Not thread-safe: a store is used by one thread (the request loop) at a time.
#include <exception>
#include <string>

#include "text/Utf8String.h"

// The failure of a store: the offset lies outside the stored text, or the
// digest does not match. The request worker answers it with "Conflict".
class StoreException : public std::exception {
 public:
  ~StoreException() override;
  const char* what() const noexcept override;  // "code store exception"
};

class CodeStore {
 public:
  CodeStore();

  // GetCode(code, offset, md5, <empty reference text>).
  void GetCode(Utf8String& code, int offset, const std::string& md5);

  // Applies fragment `code` at character `offset` (0 replaces the text), then,
  // when `md5` is not empty, compares the lower-case hexadecimal MD5 of the
  // stored bytes before their first NUL with `md5` (case matters). On success
  // `code` becomes a copy of the whole stored text.
  // Throws StoreException:
  //  - offset negative or beyond the stored length: logs "file expired"; the
  //    stored text is unchanged;
  //  - digest mismatch: logs "md5 not match" (after "full code match" or
  //    "full code not match" when `full` is not empty); the stored text keeps
  //    the update.
  // Throws std::length_error, the stored text unchanged, when the result
  // would be longer than a Utf8String holds (Utf8String::kMaxBytes).
  // `full` only selects that diagnostic line.
  void GetCode(Utf8String& code, int offset, const std::string& md5, Utf8String& full);

  // GetCode for a caller that needs only the bytes: `code` holds the
  // fragment's bytes and becomes the stored text's bytes. The stored text,
  // the checks, the log lines and the failures are GetCode's; no table of
  // the fragment or of the result is built beside the store's own.
  void GetCodeBytes(std::string& code, int offset, const std::string& md5);

  // GetCode for a caller that needs nothing back: the stored text, the
  // checks, the log lines and the failures are GetCode's; `code` is moved
  // into the store when it replaces the text (offset 0) and is left
  // unspecified.
  void Update(Utf8String&& code, int offset, const std::string& md5);

  // The stored text.
  const Utf8String& Text() const { return text; }

 private:
  // Step one of both forms: keep `offset` characters and `append` the
  // fragment of `fragmentBytes` bytes, or `replace` the text when offset is
  // 0.
  template <class Replace, class Append>
  void Apply(int offset, size_t fragmentBytes, Replace replace, Append append);
  // The digest check; `sameAsFull` tells the diagnostic line, written only
  // when `haveFull`.
  template <class SameAsFull>
  void Check(const std::string& md5, SameAsFull sameAsFull, bool haveFull);

  Utf8String text;
};

// Reads a request offset the way C's atoi would, without its undefined cases:
// leading white space, an optional sign, then decimal digits up to the first
// other byte. Text that is not a number reads 0; values beyond the range of
// int are clamped to INT_MIN or INT_MAX (both of which a store refuses).
int parseStoreOffset(const std::string& text);
