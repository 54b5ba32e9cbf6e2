// The codec's command-line front ends: vocabulary listing, encoding and
// decoding of standard input.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "text/bpe.h"
#include "text/bpe_train.h"

namespace subtok {

namespace {

// Doubles as the end-of-input test in encode_cli: a batch that reports fewer bytes than this is
// the last one.
constexpr uint64_t kBatchBytes = 10485760;

// The text of an id, "" when it has none.
std::string piece_or_empty(const BaseEncoder& encoder, int id) {
  std::string text;
  try {
    // An id outside the vocabulary range comes back as a failed status, while an id inside it
    // without a spelling throws; both end as "", so a gap in the ids cannot abort a listing.
    if (!encoder.id_to_subword(id, &text, false).ok()) text.clear();
  } catch (const std::out_of_range&) {
    text.clear();
  }
  return text;
}

// The width of a piece in the listing: the number of raw words that spell it
// (a special token counts one).
size_t piece_width(const BaseEncoder& encoder, uint32_t id) {
  const std::vector<uint32_t>* seq = encoder.spelling.get(id);
  return seq ? seq->size() : 1;
}

template <class T>
void write_line(const std::vector<T>& items) {
  for (const T& item : items) std::cout << item << ' ';
  std::cout << '\n';
}

}  // namespace

void BaseEncoder::vocab_cli(bool verbose) const {
  // Has to run before any standard stream input or output in the process, since the effect of a
  // later call is implementation-defined.
  std::ios::sync_with_stdio(false);
  int n = state.special_tokens.max_id();
  // The spelling table is a hash map in no useful order, so the largest id takes a full scan.
  for (const auto& entry : spelling) n = std::max(n, static_cast<int>(entry.first));
  HashMap<uint32_t, std::pair<uint32_t, uint32_t>, IntHash> parts;
  if (verbose) {
    for (const BPE_Rule& r : state.rules) parts[r.merged] = {r.left, r.right};
  }
  for (int i = 0; i <= n; ++i) {
    std::string text = piece_or_empty(*this, i);
    std::cout << i << '\t' << text;
    const std::pair<uint32_t, uint32_t>* rule = verbose ? parts.get(static_cast<uint32_t>(i)) : nullptr;
    if (rule) {
      std::string left = piece_or_empty(*this, static_cast<int>(rule->first));
      std::string right = piece_or_empty(*this, static_cast<int>(rule->second));
      size_t used = piece_width(*this, static_cast<uint32_t>(i)) + piece_width(*this, rule->first) +
                    piece_width(*this, rule->second);
      // Pads the id pair into a column, counting raw words rather than bytes. Widths 2, 1 and 1
      // give used = 4 and 44 blanks; from 46 on the gap stays at 2, which also keeps the unsigned
      // subtraction from wrapping once used passes 48.
      size_t blanks = used >= 46 ? 2 : 48 - used;
      std::cout << '=' << left << '+' << right << std::string(blanks, ' ') << rule->first << '+'
                << rule->second;
    }
    std::cout << '\n';
  }
  std::cout.flush();
}

Status BaseEncoder::encode_cli(const std::string& output_type, bool stream, bool add_bos, bool add_eos,
                               bool reverse, double dropout) const {
  std::ios::sync_with_stdio(false);
  const bool as_ids = output_type == "id";
  // Encodes lines and writes one output line each.
  auto encode_lines = [&](const std::vector<std::string>& lines) {
    if (as_ids) {
      std::vector<std::vector<int>> out;
      Status status = encode_as_ids(lines, &out, add_bos, add_eos, reverse, dropout);
      // Output starts only after the whole batch has encoded, so a failing batch prints none of
      // its lines, though earlier batches are already written.
      if (status.ok()) for (const auto& one : out) write_line(one);
      return status;
    }
    std::vector<std::vector<std::string>> out;
    Status status = encode_as_subwords(lines, &out, add_bos, add_eos, reverse, dropout);
    if (status.ok()) for (const auto& one : out) write_line(one);
    return status;
  };
  if (stream) {
    std::string line;
    while (std::getline(std::cin, line)) {
      Status status = encode_lines({line});
      if (!status.ok()) return status;
      std::cout.flush();
    }
    return Status();
  }
  // The empty label renews the time stamp without printing anything.
  time_check("");
  std::cerr << "n_threads: " << n_threads << std::endl;
  uint64_t total = 0;
  size_t shown = 0;
  for (;;) {
    uint64_t processed = 0;
    std::vector<std::string> lines = read_lines_from_stdin(kBatchBytes, &processed);
    Status status = encode_lines(lines);
    if (!status.ok()) return status;
    total += processed;
    std::string progress = "bytes processed: " + std::to_string(total);
    // Backs over the previous message before rewriting it. The total never shrinks, so the new
    // text covers the old one completely.
    std::cerr << std::string(shown, '\b') << progress;
    shown = progress.size();
    if (processed < kBatchBytes) break;
  }
  std::cout.flush();
  std::cerr << std::endl;
  return Status();
}

Status BaseEncoder::decode_cli(const std::unordered_set<int>* ignore_ids) const {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> sentences;
    // Wrapping the line in a vector of strings selects the decode overload that parses ids from
    // text.
    Status status = decode(std::vector<std::string>{line}, &sentences, ignore_ids);
    if (!status.ok()) return status;
    // A line without a result still prints a newline, which keeps output lines paired with input
    // lines.
    std::cout << (sentences.empty() ? std::string() : sentences[0]) << '\n';
  }
  std::cout.flush();
  return Status();
}

}  // namespace subtok
