// Speed of the subword codec on synthetic Java-like code.
//
// Generates a few MB of Java-like source tokens (as the outside tokenizer
// gives them), trains a small BPE model on them with a plain greedy trainer,
// and measures single-threaded:
//   - BpeTokenizer::EncodePkg over the whole token list (one call, as a
//     completion request does for the code before the cursor);
//   - the codec's encode_as_subwords on the text EncodePkg builds;
//   - a textbook reference on the same text: stream word splitting, a hash
//     lookup per word, and a rescan of the word after each merge.
// Figures are MB/s of source-token bytes (the tokens' own bytes, without
// the blanks between them); the reference's pieces are checked against the
// codec's.
//
// Usage: bench_codec [megabytes of tokens, default 4] [merges, default 2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "text/bpe.h"

namespace {

// Each word the codec merges starts with this mark, so the helpers below strip it from a piece's
// front before comparing pieces or building a vocabulary.
const std::string kMark = subtok::SPACE_TOKEN_STR;

// ---------------------------------------------------------------------------
// Synthetic Java-like tokens

std::vector<std::string> JavaTokens(size_t target_bytes) {
  // A fixed seed, with % in place of a standard distribution whose results differ between
  // libraries, gives the same tokens on every run.
  std::mt19937 gen(12345);
  // Each part must begin with a lower-case ASCII letter, because ident() capitalises by plain
  // arithmetic on the first byte.
  const std::vector<std::string> parts = {
      "get", "set", "value", "index", "name", "list", "map", "count", "string", "buffer", "builder",
      "item", "node", "parent", "child", "key", "size", "length", "data", "result", "request",
      "response", "context", "manager", "service", "factory", "handler", "listener", "event",
      "user", "id", "type", "config", "path", "file", "stream", "reader", "writer", "cache",
      "entry", "next", "prev", "first", "last", "total", "max", "min", "temp", "current", "view"};
  const std::vector<std::string> types = {"int", "long", "String", "List<String>", "Map", "Object",
                                          "boolean", "double", "Node", "Context", "View"};
  const std::vector<std::string> keywords = {"public", "private", "static", "final", "return", "new",
                                             "if", "else", "for", "while", "this", "null", "void",
                                             "class", "import", "try", "catch", "throw"};
  auto pick = [&](const std::vector<std::string>& v) { return v[gen() % v.size()]; };
  // Joins one to three parts in camel case: "get", then "value" and "index", gives
  // "getValueIndex".
  auto ident = [&]() {
    std::string s = pick(parts);
    int n = static_cast<int>(gen() % 3);
    for (int i = 0; i < n; ++i) {
      std::string p = pick(parts);
      p[0] = static_cast<char>(p[0] - 'a' + 'A');
      s += p;
    }
    return s;
  };
  std::vector<std::string> out;
  size_t bytes = 0;
  auto emit = [&](std::string t) {
    bytes += t.size();
    out.push_back(std::move(t));
  };
  // The size is checked once per statement, so the list may pass the target by part of one
  // statement; a target of 0 gives an empty list.
  while (bytes < target_bytes) {
    switch (gen() % 6) {
      case 0:  // declaration
        emit(pick(keywords));
        emit(pick(types));
        emit(ident());
        emit("=");
        emit(gen() % 2 ? "<str>" : "<int>");
        emit(";");
        break;
      case 1:  // call chain
        emit(ident());
        emit(".");
        emit(ident());
        emit("(");
        emit(ident());
        emit(",");
        // Two times in three this is a tag with literal text behind it, the one kind of token that
        // Train has to cut after its '>'.
        emit(gen() % 3 ? "<str>\"hello\"" : "<>");
        emit(")");
        emit(";");
        break;
      case 2:  // condition
        emit("if");
        emit("(");
        emit(ident());
        emit(gen() % 2 ? "!=" : "<=");
        emit("null");
        emit("&&");
        emit(ident());
        emit(">");
        emit("<int>");
        emit(")");
        emit("{");
        break;
      case 3:  // loop
        emit("for");
        emit("(");
        emit("int");
        emit("i");
        emit("=");
        emit("<int>");
        emit(";");
        emit("i");
        emit("<");
        emit(ident());
        emit(".");
        emit("size");
        emit("(");
        emit(")");
        emit(";");
        emit("i");
        emit("++");
        emit(")");
        emit("{");
        break;
      case 4:
        emit("return");
        emit(ident());
        emit(";");
        emit("}");
        break;
      default:
        emit(pick(keywords));
        emit(ident());
        emit("(");
        emit(pick(types));
        emit(ident());
        emit(")");
        emit("{");
        break;
    }
    emit("<ENTER>");
  }
  return out;
}

// ---------------------------------------------------------------------------
// A small model: greedy BPE on the words the codec will see

struct Model {
  std::string model_text;
  std::string raw_text;
  std::string vocab_text;  // piece vocabulary: every piece and piece + "<e>"
};

// Counts the distinct words once, then repeatedly merges the most frequent neighbouring pair. All
// pairs are recounted for each rule, which is slow but simple, and Run calls this outside the
// timed sections.
Model Train(const std::vector<std::string>& tokens, size_t n_merges) {
  // The position in this list fixes everything about a raw word: entry i gets id 5 + i and
  // character code 1000 + i. The 7 tags take ids 5 to 11 and the 94 printable ASCII characters 12
  // to 105, so '!' has id 12 and code 1007.
  std::vector<std::string> raw = {"<e>", "<ENTER>", "<START>", "<EOF>", "<str>", "<int>", "<>"};
  for (int c = 33; c < 127; ++c) raw.push_back(std::string(1, static_cast<char>(c)));
  std::unordered_map<std::string, uint32_t> id_of_raw;
  for (size_t i = 0; i < raw.size(); ++i) id_of_raw[raw[i]] = static_cast<uint32_t>(5 + i);
  const uint32_t mark = 4;

  std::map<std::vector<uint32_t>, uint64_t> counts;
  for (const std::string& t : tokens) {
    std::vector<uint32_t> w = {mark};
    // Operators such as "<" and "<=" have no '>' and are spelt by character, as is "List<String>",
    // which does not start with '<'.
    bool tag = t.size() >= 2 && t[0] == '<' && t.find('>') != std::string::npos;
    if (tag) {
      // EncodePkg cuts the tags this model's vocabulary lacks after their '>'.
      w.push_back(id_of_raw.at(t.substr(0, t.find('>') + 1)));
    } else {
      // A byte outside 33 to 126 has no id, so at() throws and the program ends with code 2.
      for (char c : t) w.push_back(id_of_raw.at(std::string(1, c)));
    }
    ++counts[w];
    // Every token is followed by an "<e>" that stands as a word of its own, so the pair of mark
    // and "<e>" is counted once per token.
    ++counts[{mark, id_of_raw["<e>"]}];
  }
  // Copied out of the map because its keys are const, while the merges below rewrite the words in
  // place.
  std::vector<std::pair<std::vector<uint32_t>, uint64_t>> words(counts.begin(), counts.end());
  std::vector<subtok::BPE_Rule> rules;
  uint32_t next = static_cast<uint32_t>(5 + raw.size());
  for (size_t m = 0; m < n_merges; ++m) {
    std::unordered_map<uint64_t, uint64_t> pairs;
    for (const auto& w : words) {
      for (size_t i = 0; i + 1 < w.first.size(); ++i) {
        // Left id in the high 32 bits, right id in the low 32; the pair weighs as much as its word
        // occurs. ReferenceEncode looks up rule ranks with the same key layout.
        pairs[(uint64_t{w.first[i]} << 32) | w.first[i + 1]] += w.second;
      }
    }
    uint64_t best = 0, best_count = 1;
    for (const auto& p : pairs) {
      // Equal counts go to the smaller key, so the chosen rule does not depend on the hash map's
      // iteration order. Starting from a count of 1 and key 0 means a pair seen once can never
      // win.
      if (p.second > best_count || (p.second == best_count && p.first < best)) {
        best = p.first;
        best_count = p.second;
      }
    }
    // No pair occurs twice any more, so the model may end up with fewer rules than asked for.
    if (best_count < 2) break;
    uint32_t left = static_cast<uint32_t>(best >> 32), right = static_cast<uint32_t>(best);
    rules.emplace_back(left, right, next);
    for (auto& w : words) {
      std::vector<uint32_t> merged;
      for (size_t i = 0; i < w.first.size(); ++i) {
        // Replaces from left to right without overlap: with the rule (a, a), the word a a a
        // becomes aa a.
        if (i + 1 < w.first.size() && w.first[i] == left && w.first[i + 1] == right) {
          merged.push_back(next);
          ++i;
        } else {
          merged.push_back(w.first[i]);
        }
      }
      w.first.swap(merged);
    }
    // Merged ids follow the raw ones without gaps: with 101 raw words the first rule makes id 106,
    // the second 107.
    ++next;
  }
  Model model;
  std::ostringstream text;
  // The header counts the alphabet, which is the raw words plus the mark (102 here), and then the
  // rules. The rules are written in the order they were learnt.
  text << raw.size() + 1 << " " << rules.size() << "\n" << subtok::SPACE_TOKEN << " " << mark << "\n";
  for (size_t i = 0; i < raw.size(); ++i) text << 1000 + i << " " << 5 + i << "\n";
  for (const auto& r : rules) text << r.left << " " << r.right << " " << r.merged << "\n";
  text << "1 0 2 3\n";
  model.model_text = text.str();
  // The order must stay that of the codes written above, since ReferenceEncode computes a word's
  // code as 1000 plus its raw index.
  for (const std::string& w : raw) model.raw_text += w + " ";
  return model;
}

// The piece vocabulary of a model: every piece without its mark, alone and
// followed by "<e>".
std::string PieceVocab(const subtok::BaseEncoder& codec) {
  std::string out;
  for (const auto& entry : codec.id_by_text) {
    std::string piece = entry.first;
    if (piece.compare(0, kMark.size(), kMark) == 0) piece.erase(0, kMark.size());
    // The mark on its own is empty once stripped and would add a stray blank and a second bare
    // "<e>".
    if (piece.empty()) continue;
    out += piece + " " + piece + "<e> ";
  }
  return out + "<e>";
}

// ---------------------------------------------------------------------------
// Textbook reference

std::vector<std::string> ReferenceEncode(const subtok::BaseEncoder& codec, const std::string& text) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  std::string w;
  std::vector<uint32_t> codes;
  while (in >> w) {
    // Marks in the text are dropped because each word gets its own mark when its ids are built
    // below.
    if (w == kMark) continue;
    uint32_t index = codec.raw_vocab_index.at(w);
    // Code 10 serves as the word separator. "<e>" has one on both sides, so "a <e> b" becomes 1071
    // 10 1000 10 1072, which is three words; the other three tags only end a word.
    if (w == "<e>") codes.push_back(10);
    codes.push_back(1000 + index);
    if (w == "<e>" || w == "<ENTER>" || w == "<START>" || w == "<EOF>") codes.push_back(10);
  }
  size_t i = 0;
  while (i < codes.size()) {
    while (i < codes.size() && subtok::is_space(codes[i])) ++i;
    if (i == codes.size()) break;
    std::vector<uint32_t> ids = {codec.state.alphabet.at(subtok::SPACE_TOKEN)};
    for (; i < codes.size() && !subtok::is_space(codes[i]); ++i) ids.push_back(codec.state.alphabet.at(codes[i]));
    // Applies one merge per pass, the lowest-ranked rule present, and scans the whole word again
    // until no rule fits. The strict comparison keeps the leftmost place when the same rule fits
    // twice.
    for (;;) {
      int best = -1;
      size_t at = 0;
      for (size_t k = 0; k + 1 < ids.size(); ++k) {
        const int32_t* rank = codec.rule_rank.get((uint64_t{ids[k]} << 32) | ids[k + 1]);
        if (rank && (best == -1 || *rank < best)) {
          best = *rank;
          at = k;
        }
      }
      if (best == -1) break;
      // The merged id takes the left half's slot and the right half is erased, so the word shrinks
      // by one and the loop must end.
      ids[at] = codec.state.rules[static_cast<size_t>(best)].merged;
      ids.erase(ids.begin() + static_cast<long>(at) + 1);
    }
    for (uint32_t id : ids) pieces.push_back(codec.token2word(codec.spelling.at(id), codec.char_by_id));
  }
  return pieces;
}

// EncodePkg as its steps read: the text, one Encode, marks removed, "<e>"
// joined.
std::vector<std::string> LiteralPkg(const BpeTokenizer& tok, const std::vector<std::string>& tokens,
                                    const Vocab& vocab) {
  std::vector<std::string> pieces;
  for (std::string& p : tok.Encode(pkg_text(tokens, &vocab))) {
    if (p.compare(0, kMark.size(), kMark) == 0) p.erase(0, kMark.size());
    // A piece that was only the mark disappears here, before joining, so it cannot stand between a
    // piece and its "<e>".
    if (!p.empty()) pieces.push_back(std::move(p));
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // "get" followed by "<e>" becomes "get<e>" only if the vocabulary has that entry; otherwise
    // both stay separate pieces.
    if (i + 1 < pieces.size() && pieces[i + 1] == "<e>" && vocab.Contains(pieces[i] + "<e>")) {
      out.push_back(pieces[i] + "<e>");
      ++i;
    } else {
      out.push_back(std::move(pieces[i]));
    }
  }
  return out;
}

// Takes the fastest run, the one least disturbed by other load. f runs several times, so it must
// overwrite its result, as the lambdas in Run do by assignment.
double BestSeconds(int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int Run(int argc, char** argv) {
  double megabytes = argc > 1 ? std::atof(argv[1]) : 4.0;
  size_t merges = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 2000;
  std::vector<std::string> tokens = JavaTokens(static_cast<size_t>(megabytes * 1e6));
  size_t token_bytes = 0;
  for (const std::string& t : tokens) token_bytes += t.size();

  // Train on a slice, as a model never sees the code it encodes.
  std::vector<std::string> sample(tokens.begin(), tokens.begin() + std::min<size_t>(tokens.size(), 200000));
  Model model = Train(sample, merges);
  BpeTokenizer tokenizer(model.model_text, model.raw_text);
  // Built from the loaded codec's own pieces, so the tokenizer has to exist first.
  auto vocab = std::make_shared<Vocab>(PieceVocab(*tokenizer.encoder).c_str(), " ");
  // Prepared outside the timing, so the codec and reference figures leave out building the text,
  // while LiteralPkg builds it again inside its own.
  std::string text = pkg_text(tokens, vocab.get());

  std::vector<std::string> pkg, literal, codec_pieces, reference;
  double pkg_s = BestSeconds(5, [&] { pkg = tokenizer.EncodePkg(tokens, vocab); });
  double literal_s = BestSeconds(3, [&] { literal = LiteralPkg(tokenizer, tokens, *vocab); });
  double codec_s = BestSeconds(5, [&] { codec_pieces = tokenizer.Encode(text); });
  double ref_s = BestSeconds(2, [&] { reference = ReferenceEncode(*tokenizer.encoder, text); });

  // All four speeds divide by the same token bytes, not by the longer codec text, so they can be
  // compared directly.
  const double mb = static_cast<double>(token_bytes) / 1e6;
  std::printf("bench_codec: %zu tokens, %.2f MB of token bytes (%.2f MB of codec text), %zu rules\n",
              tokens.size(), mb, static_cast<double>(text.size()) / 1e6,
              tokenizer.encoder->state.rules.size());
  std::printf("  EncodePkg           %8.1f MB/s  (%zu pieces, %.3f s)\n", mb / pkg_s, pkg.size(), pkg_s);
  std::printf("  EncodePkg via text  %8.1f MB/s  (%zu pieces, %.3f s)  %s\n", mb / literal_s,
              literal.size(), literal_s, literal == pkg ? "identical" : "DIFFER");
  std::printf("  encode_as_subwords  %8.1f MB/s  (%zu pieces, %.3f s)\n", mb / codec_s,
              codec_pieces.size(), codec_s);
  std::printf("  textbook reference  %8.1f MB/s  (%zu pieces, %.3f s)\n", mb / ref_s, reference.size(), ref_s);
  std::printf("  codec / reference   %8.2fx   pieces %s\n", ref_s / codec_s,
              reference == codec_pieces ? "identical" : "DIFFER");
  // Only differing pieces make the run fail, with code 1; the speeds never affect the exit code.
  return reference == codec_pieces && literal == pkg ? 0 : 1;
}

// An exception from Run ends with code 2, which a caller can tell from the 1 for differing pieces.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_codec: %s\n", e.what());
    return 2;
  }
}
