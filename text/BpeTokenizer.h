#pragma once
// The subword face of a language context: encodes source tokens into BPE
// pieces and decodes generated pieces back into words.
//
// Piece conventions: "<e>" ends a source token, joined to a piece
// ("foo<e>") or as a piece of its own; the codec's word-start mark "▁" is
// removed from what EncodePkg returns. A tag is a token of two or more bytes
// that starts with '<' and holds a '>'; the line tags "<ENTER>", "<START>"
// and "<EOF>" never take an "<e>".
//
// Thread safety: a constructed tokenizer is read-only; any number of threads
// may encode and decode at once. A decode session belongs to one caller.
#include <memory>
#include <string>
#include <vector>

#include "text/Vocab.h"
#include "text/bpe.h"
#include "text/records.h"

// The state Decode carries across calls: the text of a source token whose
// pieces have been seen but whose "<e>" has not.
class BpeDecodeSession {
 public:
  std::string pending;
};

class BpeTokenizer {
 public:
  // Loads the codec from a subword model text and a raw vocabulary text. On
  // failure logs the codec's message and throws an exception carrying it; no
  // tokenizer is built.
  BpeTokenizer(const std::string& bpeModel, const std::string& rawVocab);
  // The same from the files `path` (model) and `path` + ".vocab".
  explicit BpeTokenizer(const std::string& path);
  BpeTokenizer(const BpeTokenizer&) = delete;
  BpeTokenizer& operator=(const BpeTokenizer&) = delete;

  // The pieces of text (blank-separated raw words), each word's first piece
  // starting with "▁". Throws, with the codec's message, when the codec
  // fails (for example on a word outside the raw vocabulary).
  std::vector<std::string> Encode(const std::string& text) const;

  // The pieces of a source-token list, as the model reads them: one codec
  // call for the whole list, the mark removed, "<e>" joined to the piece
  // before it when vocab holds the joined form. vocab also decides how tags
  // are written (see pkg_text); a null vocab holds nothing. Throws as Encode.
  std::vector<std::string> EncodePkg(const std::vector<std::string>& tokens,
                                     std::shared_ptr<Vocab> vocab) const;

  // The last pieces of EncodePkg(tokens, vocab), the same pieces the whole
  // encoding ends with: at least atLeast of them, or all when the whole has
  // fewer. Only as much of the list as that takes is merged. *whole (may be
  // null) tells whether all pieces were returned. Throws as EncodePkg.
  std::vector<std::string> EncodePkgTail(const std::vector<std::string>& tokens, std::shared_ptr<Vocab> vocab,
                                         size_t atLeast, bool* whole) const;

  // As EncodePkg, but every tag is written whole, "<START>" is followed by a
  // line feed, and "<e>" is never joined.
  std::vector<std::string> Encode(const std::vector<std::string>& tokens) const;

  // A new empty session, owned by the caller, who gives it back through
  // DestoryDecodeSession (a null session is ignored).
  BpeDecodeSession* NewDecodeSession() const;
  void DestoryDecodeSession(BpeDecodeSession* session) const;

  // Walks pieces[first..] byte by byte, carrying session->pending across
  // calls: "<e>" or "<eos>" (one-way case folding) emits pending (also when
  // empty) and clears it; "<ENTER>" emits "<ENTER>"; other bytes go to
  // pending. A negative first counts from 0; a null session carries nothing.
  std::vector<std::string> Decode(BpeDecodeSession* session, const std::vector<std::string>& pieces,
                                  int first) const;

  // The word that the last piece completes, with the smallest probability of
  // its pieces; empty when the last piece holds no "<e>" or the word is
  // empty. probs is aligned with the end of pieces (the last probability is
  // the last piece's); the walk back ends at a piece holding "<e>" or
  // "<ENTER>", at the first piece, or at the first piece without a
  // probability. session and last are not used.
  std::vector<WordWithProb> DecodePkg(BpeDecodeSession* session, const std::vector<std::string>& pieces,
                                      int last, const std::vector<float>& probs) const;

  // Takes off the end of pieces the longest run of trailing pieces that
  // begins a vocabulary entry which current continues, and returns the run
  // with "<e>" after each piece; "" (pieces untouched) when none matches or
  // vocab is null.
  // Logs "FindStartingPoint matches <entry>" for each match.
  std::string FindStartingPoint(std::vector<std::string>& pieces, const std::string& current,
                                std::shared_ptr<Vocab> vocab) const;

  std::unique_ptr<subtok::BaseEncoder> encoder;
  // This codec's identity; caches key by it, never by address.
  const ObjectSerial serial;
};

// The text EncodePkg hands the codec: for each token its item, then a blank.
// A tag that vocab holds (alone or followed by "<e>") is written whole; a line
// tag always is; another tag is cut after its first '>'; every tag but a line
// tag is followed by " <e>". Any other token is written byte by byte, each
// byte followed by a blank, then "<e>". With vocab null every tag is written
// whole and "<START>" is followed by a line feed instead of the blank (the
// form of Encode(tokens)).
std::string pkg_text(const std::vector<std::string>& tokens, const Vocab* vocab);

// Joins pieces back into vocabulary tokens greedily: at each position the
// longest window of at most 18 pieces whose concatenation is an entry. When
// no window is an entry, logs "error token:<piece>" and skips that piece.
// Joining stops after a position whose longest window is contained in some
// other entry. A null vocab holds nothing. other is not used.
std::vector<std::string> combin_line(std::vector<std::string> pieces, std::vector<std::string> other,
                                     std::shared_ptr<Vocab> vocab);
