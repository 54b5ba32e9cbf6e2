#include "text/BpeTokenizer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "text/pch.h"
#include "text/utils.h"

namespace {

const std::string kEnd = "<e>";

bool IsTag(const std::string& t) {
  return t.size() >= 2 && t[0] == '<' && t.find('>') != std::string::npos;
}

bool IsLineTag(const std::string& t) { return t == "<ENTER>" || t == "<START>" || t == "<EOF>"; }

bool HasMark(const std::string& piece) {
  return piece.compare(0, subtok::SPACE_TOKEN_STR.size(), subtok::SPACE_TOKEN_STR) == 0;
}

// Removes each piece's leading mark and drops the pieces left empty.
void StripMarks(std::vector<std::string>* pieces) {
  size_t kept = 0;
  for (std::string& piece : *pieces) {
    if (HasMark(piece)) piece.erase(0, subtok::SPACE_TOKEN_STR.size());
    if (piece.empty()) continue;
    if (&(*pieces)[kept] != &piece) (*pieces)[kept] = std::move(piece);
    ++kept;
  }
  pieces->resize(kept);
}

// Throws when the codec reported a failure, after logging its message.
void CheckStatus(const subtok::Status& status) {
  if (status.ok()) return;
  *mylogStream << status.error_message() << std::endl;
  throw std::runtime_error(status.error_message());
}

// Loads through `load`, logging the codec's message when it fails.
template <class Load>
std::unique_ptr<subtok::BaseEncoder> LoadCodec(Load load) {
  subtok::Status status;
  std::unique_ptr<subtok::BaseEncoder> codec;
  try {
    codec = load(&status);
  } catch (...) {
    if (!status.ok()) *mylogStream << status.error_message() << std::endl;
    throw;
  }
  CheckStatus(status);
  return codec;
}

}  // namespace

BpeTokenizer::BpeTokenizer(const std::string& bpeModel, const std::string& rawVocab)
    : encoder(LoadCodec([&](subtok::Status* status) {
        return subtok::BaseEncoder::loadFromString(bpeModel, rawVocab, 1, status);
      })) {}

BpeTokenizer::BpeTokenizer(const std::string& path)
    : encoder(LoadCodec([&](subtok::Status* status) {
        return subtok::BaseEncoder::loadFromFile(path, path + ".vocab", 1, status);
      })) {}

std::vector<std::string> BpeTokenizer::Encode(const std::string& text) const {
  std::vector<std::vector<std::string>> out;
  CheckStatus(encoder->encode_as_subwords({text}, &out, false, false, false, 0.0));
  if (out.empty()) return {};
  return std::move(out[0]);
}

namespace {

// The part of tag t that the piece text holds: all of it when `whole`, when
// t is a line tag, or when vocab (may be null: holds nothing) holds t alone
// or followed by "<e>"; otherwise t up to and including its first '>'.
std::string_view TagText(const std::string& t, const Vocab* vocab, bool whole) {
  if (whole || IsLineTag(t) || (vocab && (vocab->Contains(t) || vocab->Contains(t + kEnd)))) return t;
  return std::string_view(t).substr(0, t.find('>') + 1);
}

// Receives EncodePkg's pieces from the codec: removes the word-start mark,
// drops pieces left empty, and joins an "<e>" piece to the piece before it
// when vocab holds the joined text.
class PkgSink final : public subtok::PieceSink {
 public:
  // vocab may be null: nothing is joined.
  PkgSink(const Vocab* vocab, std::vector<std::string>* out) : vocab_(vocab), out_(out) {}

  void piece(uint32_t id, std::string_view text) override {
    if (text.compare(0, subtok::SPACE_TOKEN_STR.size(), subtok::SPACE_TOKEN_STR) == 0) {
      text.remove_prefix(subtok::SPACE_TOKEN_STR.size());
    }
    if (text.empty()) return;
    if (has_pending_ && text == kEnd && Joinable()) {
      pending_ += kEnd;
      Flush();
      return;
    }
    Flush();
    pending_.assign(text.data(), text.size());
    pending_id_ = id;
    has_pending_ = true;
  }
  void Finish() { Flush(); }

 private:
  // Whether vocab holds the pending piece followed by "<e>"; asked once per
  // piece id and call.
  bool Joinable() {
    if (!vocab_) return false;
    unsigned char* known = nullptr;
    if (pending_id_ != subtok::UNKNOWN_PIECE) {
      known = &memo_[pending_id_];
      if (*known) return *known == 1;
    }
    joined_.assign(pending_);
    joined_ += kEnd;
    bool yes = vocab_->Contains(std::move(joined_));
    if (known) *known = yes ? 1 : 2;
    return yes;
  }
  void Flush() {
    if (!has_pending_) return;
    out_->push_back(std::move(pending_));
    pending_.clear();
    has_pending_ = false;
  }

  const Vocab* vocab_;
  std::vector<std::string>* out_;
  std::string pending_;
  uint32_t pending_id_ = 0;
  bool has_pending_ = false;
  std::string joined_;
  subtok::HashMap<uint32_t, unsigned char, subtok::IntHash> memo_;  // 1 joinable, 2 not
};

}  // namespace

std::string pkg_text(const std::vector<std::string>& tokens, const Vocab* vocab) {
  size_t bytes = 0;
  for (const std::string& t : tokens) bytes += 2 * t.size() + 6;
  std::string text;
  text.reserve(bytes);
  for (const std::string& t : tokens) {
    if (IsTag(t)) {
      text += TagText(t, vocab, vocab == nullptr);
      if (!IsLineTag(t)) text += " <e>";
    } else {
      for (char c : t) {
        text += c;
        text += ' ';
      }
      text += kEnd;
    }
    text += (!vocab && t == "<START>") ? '\n' : ' ';
  }
  return text;
}

namespace {

// Makes the codes of pkg_text's items token by token, instead of writing
// the text and splitting it again. Throws as the codec does on a byte or
// word outside its raw vocabulary.
class PkgCoder {
 public:
  PkgCoder(const subtok::BaseEncoder& codec, const Vocab* vocab) : codec_(codec), vocab_(vocab) {
    end_known_ = codec.raw_vocab_index.count(kEnd) > 0;
    if (end_known_) codec.append_codes(kEnd.data(), kEnd.data() + kEnd.size(), &end_codes_);
  }

  // Appends the codes of tokens[from..to) to *codes.
  void append(const std::vector<std::string>& tokens, size_t from, size_t to, std::vector<uint32_t>* codes) const {
    size_t bytes = 0;
    for (size_t i = from; i < to; ++i) bytes += tokens[i].size() + 3;
    codes->reserve(codes->size() + bytes);
    for (size_t i = from; i < to; ++i) append(tokens[i], codes);
  }

  // Throws as appending the codes of tokens[0..to) would, keeping nothing.
  void check(const std::vector<std::string>& tokens, size_t to) const {
    std::vector<uint32_t> scratch;
    for (size_t i = 0; i < to; ++i) {
      const std::string& t = tokens[i];
      if (IsTag(t) || !end_known_) {
        scratch.clear();
        append(t, &scratch);
      } else {
        codec_.check_byte_codes(t.data(), t.data() + t.size());
      }
    }
  }

 private:
  void append(const std::string& t, std::vector<uint32_t>* codes) const {
    if (IsTag(t)) {
      std::string_view text = TagText(t, vocab_, false);
      codec_.append_codes(text.data(), text.data() + text.size(), codes);
      if (!IsLineTag(t)) appendEnd(codes);
    } else {
      codec_.append_byte_codes(t.data(), t.data() + t.size(), codes);
      appendEnd(codes);
    }
  }
  void appendEnd(std::vector<uint32_t>* codes) const {
    if (end_known_) {
      codes->insert(codes->end(), end_codes_.begin(), end_codes_.end());
    } else {
      codec_.append_codes(kEnd.data(), kEnd.data() + kEnd.size(), codes);  // throws, naming "<e>"
    }
  }

  const subtok::BaseEncoder& codec_;
  const Vocab* vocab_;
  bool end_known_ = false;
  std::vector<uint32_t> end_codes_;
};

// The pieces of codes[from..].
std::vector<std::string> PkgPieces(const subtok::BaseEncoder& codec, const std::vector<uint32_t>& codes, size_t from,
                                   const Vocab* vocab) {
  std::vector<std::string> out;
  out.reserve((codes.size() - from) / 3 + 1);
  PkgSink sink(vocab, &out);
  codec.encode_codes(codes.data() + from, codes.size() - from, 0.0, &sink);
  sink.Finish();
  return out;
}

}  // namespace

std::vector<std::string> BpeTokenizer::EncodePkg(const std::vector<std::string>& tokens,
                                                 std::shared_ptr<Vocab> vocab) const {
  const PkgCoder coder(*encoder, vocab.get());
  std::vector<uint32_t> codes;
  coder.append(tokens, 0, tokens.size(), &codes);
  subtok::time_check("");
  return PkgPieces(*encoder, codes, 0, vocab.get());
}

std::vector<std::string> BpeTokenizer::EncodePkgTail(const std::vector<std::string>& tokens,
                                                     std::shared_ptr<Vocab> vocab, size_t atLeast,
                                                     bool* whole) const {
  const PkgCoder coder(*encoder, vocab.get());
  const size_t n = tokens.size();
  size_t take = std::max<size_t>(atLeast, 1);
  size_t s = take >= n ? 0 : n - take;
  // The tokens before the tail are only checked, so that a byte the codec
  // does not know fails here as it fails the whole encoding; the tail's
  // codes are made and merged.
  coder.check(tokens, s);
  for (;;) {
    // With the token before the tail, to see where the tail's first word
    // starts: the tail must start right after a separator.
    std::vector<uint32_t> codes;
    if (s > 0) coder.append(tokens, s - 1, s, &codes);
    const size_t begin = codes.size();
    if (s > 0 && (begin == 0 || !subtok::is_space(codes[begin - 1]))) {
      --s;
      continue;
    }
    coder.append(tokens, s, n, &codes);
    subtok::time_check("");
    std::vector<std::string> out = PkgPieces(*encoder, codes, begin, vocab.get());
    // A first piece "<e>" may have been joined to the piece before it in the
    // whole; any other first piece starts the same way in both.
    const bool firstStandsAlone = out.empty() || out[0].compare(0, kEnd.size(), kEnd) != 0;
    if (s == 0 || (out.size() >= atLeast && firstStandsAlone)) {
      if (whole) *whole = s == 0;
      return out;
    }
    take *= 2;
    s = take >= n ? 0 : n - take;
  }
}

std::vector<std::string> BpeTokenizer::Encode(const std::vector<std::string>& tokens) const {
  std::vector<std::string> pieces = Encode(pkg_text(tokens, nullptr));
  StripMarks(&pieces);
  return pieces;
}

BpeDecodeSession* BpeTokenizer::NewDecodeSession() const { return new BpeDecodeSession(); }

void BpeTokenizer::DestoryDecodeSession(BpeDecodeSession* session) const { delete session; }

std::vector<std::string> BpeTokenizer::Decode(BpeDecodeSession* session,
                                              const std::vector<std::string>& pieces,
                                              int first) const {
  static const std::string kEos = "<eos>", kEnter = "<ENTER>";
  BpeDecodeSession fresh;
  if (!session) session = &fresh;  // nothing to carry
  std::vector<std::string> words;
  for (size_t i = static_cast<size_t>(std::max(0, first)); i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    for (size_t pos = 0; pos < piece.size();) {
      size_t marker = startswith(piece, kEnd, pos, true)    ? kEnd.size()
                      : startswith(piece, kEos, pos, true) ? kEos.size()
                                                           : 0;
      if (marker) {
        words.push_back(std::move(session->pending));
        session->pending.clear();
        pos += marker;
      } else if (startswith(piece, kEnter, pos, true)) {
        words.push_back(kEnter);
        pos += kEnter.size();
      } else {
        session->pending += piece[pos++];
      }
    }
  }
  return words;
}

std::vector<WordWithProb> BpeTokenizer::DecodePkg(BpeDecodeSession* session,
                                                  const std::vector<std::string>& pieces, int last,
                                                  const std::vector<float>& probs) const {
  if (pieces.empty()) return {};
  const std::string& tail = pieces.back();
  size_t end = tail.find(kEnd);
  if (end == std::string::npos) return {};
  // The probability of pieces[i] is probs[i + shift] when that index exists.
  const long long shift = static_cast<long long>(probs.size()) - static_cast<long long>(pieces.size());
  auto prob_of = [&](size_t i, float* p) {
    long long k = static_cast<long long>(i) + shift;
    if (k < 0) return false;
    *p = probs[static_cast<size_t>(k)];
    return true;
  };
  std::vector<const std::string*> parts;  // fragments, last piece first
  std::string head;
  float lowest = std::numeric_limits<float>::infinity();
  float p = 0;
  size_t i = pieces.size() - 1;
  if (end > 0) {
    if (!prob_of(i, &p)) return {};
    head = tail.substr(0, end);
    lowest = std::min(lowest, p);
  }
  while (i > 0) {
    --i;
    const std::string& piece = pieces[i];
    if (piece.find(kEnd) != std::string::npos || piece.find("<ENTER>") != std::string::npos) break;
    if (!prob_of(i, &p)) break;
    parts.push_back(&piece);
    lowest = std::min(lowest, p);
  }
  std::string word;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) word += **it;
  word += head;
  if (word.empty()) return {};
  return {WordWithProb(std::move(word), lowest)};
}

std::string BpeTokenizer::FindStartingPoint(std::vector<std::string>& pieces,
                                            const std::string& current,
                                            std::shared_ptr<Vocab> vocab) const {
  const size_t n = pieces.size();
  size_t best = 0;
  if (!vocab) return "";
  for (const std::string& entry : *vocab) {
    std::vector<std::string> parts = splitString(entry, kEnd);
    if (parts.size() < 2) continue;
    std::string final_part = std::move(parts.back());
    parts.pop_back();
    const size_t first_start = n > parts.size() ? n - parts.size() : 0;
    for (size_t start = first_start; start < n; ++start) {
      size_t matched = 0;
      bool ok = true;
      for (size_t j = start; j < n && ok; ++j, ++matched) {
        const std::string& piece = pieces[j];
        if (piece == "<ENTER>" || piece == "<START>" || piece == "<eos>") {
          ok = false;
        } else {
          ok = piece == parts[matched] || (matched == 0 && endswith(piece, parts[matched]));
        }
      }
      if (!ok) continue;
      bool match;
      if (start == first_start) {
        match = startswithbpe(final_part, current, true);
      } else {
        match = startswith(parts[matched], current) ||
                (matched + 1 == parts.size() && final_part.empty());
      }
      if (!match) continue;
      *mylogStream << "FindStartingPoint matches " << entry << std::endl;
      best = std::max(best, matched);
    }
  }
  std::string taken;
  for (size_t j = n - best; j < n; ++j) taken += pieces[j] + kEnd;
  pieces.resize(n - best);
  return taken;
}

std::vector<std::string> combin_line(std::vector<std::string> pieces, std::vector<std::string> other,
                                     std::shared_ptr<Vocab> vocab) {
  const size_t kMaxWindow = 18;
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < pieces.size()) {
    size_t longest = std::min(kMaxWindow, pieces.size() - i);
    std::string window;
    for (size_t k = 0; k < longest; ++k) window += pieces[i + k];
    bool last_position = false;
    size_t taken = 0;
    if (vocab) {
      for (const std::string& entry : *vocab) {
        if (entry != window && entry.find(window) != std::string::npos) {
          last_position = true;
          break;
        }
      }
      for (size_t w = longest; w >= 1; --w) {
        if (vocab->Contains(window)) {
          tokens.push_back(window);
          taken = w;
          break;
        }
        window.resize(window.size() - pieces[i + w - 1].size());
      }
    }
    if (taken == 0) {
      *mylogStream << "error token:" << pieces[i] << std::endl;
      taken = 1;  // skip what cannot be placed, so every position is left behind
    }
    i += taken;
    if (last_position) break;
  }
  return tokens;
}
