#pragma once
// Small hand-written subword codecs and vocabularies for the engine tests.
//
// The raw vocabulary holds the bytes g e t N a m and the end marker; piece
// ids: mark 1, g 2, e 3, t 4, N 5, a 6, m 7, <e> 8. The full model merges
// the mark with g, e, t into "▁get" and N, a, m, e into "Name", so the word
// getName is cut into ▁get and Name. The bare model has no rules: every byte
// stays a piece and the mark stands alone.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "text/BpeTokenizer.h"
#include "text/Vocab.h"

namespace codec_fixture {

inline const char* RawVocab() { return "g e t N a m <e>"; }

// A model text: the alphabet of the raw vocabulary above, then `rules`
// (left right merged), no special ids.
inline std::string ModelText(const std::vector<std::vector<int>>& rules) {
  std::ostringstream out;
  out << 8 << " " << rules.size() << "\n";
  out << "9601 1\n";
  for (int i = 0; i < 7; ++i) out << 1000 + i << " " << 2 + i << "\n";
  for (const auto& r : rules) out << r[0] << " " << r[1] << " " << r[2] << "\n";
  out << "-1 -1 -1 -1\n";
  return out.str();
}

// The models of the full and bare codecs below.
// ▁g 9, ▁ge 10, ▁get 11, Na 12, Nam 13, Name 14.
inline std::string FullModelText() {
  return ModelText({{1, 2, 9}, {9, 3, 10}, {10, 4, 11}, {5, 6, 12}, {12, 7, 13}, {13, 3, 14}});
}
inline std::string BareModelText() { return ModelText({}); }

inline std::shared_ptr<BpeTokenizer> FullCodec() {
  return std::make_shared<BpeTokenizer>(FullModelText(), RawVocab());
}

inline std::shared_ptr<BpeTokenizer> BareCodec() { return std::make_shared<BpeTokenizer>(BareModelText(), RawVocab()); }

// A vocabulary of the given tokens, ids in order.
inline std::shared_ptr<Vocab> MakeVocab(const std::vector<std::string>& tokens) {
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) text += (i ? "\n" : "") + tokens[i];
  return std::make_shared<Vocab>(text.c_str(), "\n");
}

}  // namespace codec_fixture
