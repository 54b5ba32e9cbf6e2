// train_subword_model: trains a subword (BPE) model for the codec.
//
//   train_subword_model --input FILE --vocab-size N --model OUT --raw-vocab-out OUT
//       [--threads N] [--coverage C] [--raw-vocab FILE] [--all-bytes]
//       [--pad-id N] [--unk-id N] [--bos-id N] [--eos-id N]
//
// The input is a text in the codec's input form: raw-vocabulary words
// separated by white space (for source code, each byte of a token written as
// a word, then "<e>", as BpeTokenizer::EncodePkg builds it). The raw
// vocabulary is --raw-vocab (its distinct words, in order) or else the
// input's distinct words in order of first appearance; --all-bytes adds every
// byte that is no white space, so that the codec can encode any source text.
// --vocab-size counts the special tokens (defaults pad 0, unk 1, bos 2,
// eos 3; -1 leaves one out, unk is required). --threads is the number of
// merge workers (1 to 8, -1 for the machine's), --coverage the share of
// character occurrences the alphabet keeps (default 1).
// Writes the model text to --model and the raw vocabulary (one word a line)
// to --raw-vocab-out; the codec loads them with loadFromFile. Exits 2 on a
// usage error, 1 when training or writing fails.
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "tools/subword/BpeTrainer.h"

namespace {

int usage(const std::string& why) {
  std::cerr << "train_subword_model: " << why << "\n"
            << "usage: train_subword_model --input FILE --vocab-size N --model OUT --raw-vocab-out OUT\n"
               "  [--threads N] [--coverage C] [--raw-vocab FILE] [--all-bytes]\n"
               "  [--pad-id N] [--unk-id N] [--bos-id N] [--eos-id N]\n";
  return 2;
}

bool to_int(const std::string& text, int* out) {
  try {
    size_t used = 0;
    long v = std::stol(text, &used);
    if (used != text.size() || v < -1000000000L || v > 1000000000L) return false;
    *out = static_cast<int>(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::map<std::string, std::string> opts;
    bool all_bytes = false;
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--all-bytes") {
        all_bytes = true;
        continue;
      }
      static const char* kValued[] = {"--input", "--vocab-size", "--model", "--raw-vocab-out", "--threads",
                                      "--coverage", "--raw-vocab", "--pad-id", "--unk-id", "--bos-id",
                                      "--eos-id"};
      bool known = false;
      for (const char* k : kValued) known = known || arg == k;
      if (!known) return usage("unknown argument " + arg);
      if (i + 1 >= argc) return usage(arg + " needs a value");
      opts[arg] = argv[++i];
    }
    for (const char* k : {"--input", "--vocab-size", "--model", "--raw-vocab-out"}) {
      if (!opts.count(k)) return usage(std::string("missing ") + k);
    }
    int vocab_size = 0;
    if (!to_int(opts["--vocab-size"], &vocab_size) || vocab_size <= 0) {
      return usage("--vocab-size must be a positive number");
    }
    subtok::BpeConfig config(1.0, 1, subtok::SpecialTokens(0, 1, 2, 3));
    struct IntOpt { const char* name; int* target; };
    const IntOpt ints[] = {{"--threads", &config.n_threads},
                           {"--pad-id", &config.special_tokens.pad_id},
                           {"--unk-id", &config.special_tokens.unk_id},
                           {"--bos-id", &config.special_tokens.bos_id},
                           {"--eos-id", &config.special_tokens.eos_id}};
    for (const IntOpt& o : ints) {
      if (opts.count(o.name) && !to_int(opts[o.name], o.target)) {
        return usage(std::string(o.name) + " must be a number");
      }
    }
    if (opts.count("--coverage")) {
      char* end = nullptr;
      config.character_coverage = std::strtod(opts["--coverage"].c_str(), &end);
      if (end == opts["--coverage"].c_str() || *end != '\0') return usage("--coverage must be a number");
    }
    bpetrain::TrainFiles files;
    files.input_path = opts["--input"];
    files.model_path = opts["--model"];
    files.raw_vocab_path = opts["--raw-vocab-out"];
    files.raw_vocab_in = opts.count("--raw-vocab") ? opts["--raw-vocab"] : "";
    files.all_bytes = all_bytes;
    subtok::Status status = bpetrain::train_bpe_files(files, vocab_size, config);
    if (!status.ok()) {
      std::cerr << "train_subword_model: " << status.error_message() << std::endl;
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "train_subword_model: " << e.what() << std::endl;
    return 1;
  }
}
