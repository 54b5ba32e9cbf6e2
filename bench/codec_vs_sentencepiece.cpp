// The subword codec against sentencepiece on real Java source, one thread.
//
//   bench_codec_spm --corpus FILE --vocab-size N --spm-train PATH --spm-encode PATH --work DIR
//
// The corpus is plain Java source (files joined; bench/codec_vs_sentencepiece.sh
// makes it from a Debian package). Measured in one run, wall clock:
//   - training: ours (the corpus split into source tokens, written in the
//     codec's input form, and trained with the training driver on one
//     worker) against spm_train (--model_type=bpe, the same vocabulary size,
//     --num_threads=1) on the same corpus;
//   - encoding: BpeTokenizer::EncodePkg over each file's tokens, and the
//     codec's encode_as_subwords over each file's codec text, against
//     spm_encode over the corpus (pieces to /dev/null).
// Throughputs are MB of corpus bytes per second for all three, so they
// compare the same source; encode figures are the best of three runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "text/bpe.h"
#include "tools/subword/BpeTrainer.h"

extern char** environ;

namespace {

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double BestSeconds(int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) best = std::min(best, Seconds(f));
  return best;
}

// Runs argv with standard input from in_path (or /dev/null), standard output
// to /dev/null and standard error to err_path; throws unless it exits 0.
void RunTool(const std::vector<std::string>& argv, const std::string& in_path, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed; see " + err_path);
  }
}

// Source tokens of Java text, roughly as a lexer gives them: runs of
// letters, digits, '_', '$' and bytes of multi-byte characters are one token,
// every other byte that is no white space is a token of its own, and each
// line end is "<ENTER>".
std::vector<std::string> JavaTokens(const std::string& src) {
  std::vector<std::string> tokens;
  auto word_byte = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c >= 0x80;
  };
  size_t i = 0;
  while (i < src.size()) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      tokens.emplace_back("<ENTER>");
      ++i;
    } else if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0) {
      ++i;
    } else if (word_byte(c)) {
      size_t start = i;
      while (i < src.size() && word_byte(static_cast<unsigned char>(src[i]))) ++i;
      tokens.emplace_back(src, start, i - start);
    } else {
      tokens.emplace_back(1, static_cast<char>(c));
      ++i;
    }
  }
  return tokens;
}

// The corpus cut at line ends into pieces of about 64 KB, each encoded with
// one call as a completion request encodes the code before its cursor.
std::vector<std::string> Files(const std::string& corpus) {
  std::vector<std::string> files;
  size_t start = 0;
  while (start < corpus.size()) {
    size_t end = std::min(corpus.size(), start + 65536);
    size_t nl = corpus.find('\n', end);
    end = nl == std::string::npos ? corpus.size() : nl + 1;
    files.push_back(corpus.substr(start, end - start));
    start = end;
  }
  return files;
}

// The piece vocabulary EncodePkg consults: every piece without its mark,
// alone and followed by "<e>".
std::string PieceVocabulary(const subtok::BaseEncoder& codec) {
  std::string out = "<e> <ENTER>";
  for (const auto& entry : codec.id_by_text) {
    std::string piece = entry.first;
    if (piece.compare(0, subtok::SPACE_TOKEN_STR.size(), subtok::SPACE_TOKEN_STR) == 0) {
      piece.erase(0, subtok::SPACE_TOKEN_STR.size());
    }
    if (!piece.empty()) out += " " + piece + " " + piece + "<e>";
  }
  return out;
}

std::string Arg(const std::map<std::string, std::string>& opts, const std::string& name) {
  auto it = opts.find(name);
  if (it == opts.end()) throw std::invalid_argument("missing " + name);
  return it->second;
}

int Run(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  const std::string corpus_path = Arg(opts, "--corpus");
  const int vocab_size = std::atoi(Arg(opts, "--vocab-size").c_str());
  const std::string spm_train = Arg(opts, "--spm-train");
  const std::string spm_encode = Arg(opts, "--spm-encode");
  const std::string work = Arg(opts, "--work");

  std::string corpus;
  subtok::Status status = subtok::fast_read_file_utf8(corpus_path, &corpus);
  if (!status.ok()) throw std::runtime_error(status.error_message());
  const double mb = static_cast<double>(corpus.size()) / 1e6;
  std::printf("corpus: %s, %.2f MB; vocabulary size %d; one thread\n", corpus_path.c_str(), mb, vocab_size);

  // --- training
  std::string text, raw_vocab;
  subtok::BPEState state;
  // The trainer's progress lines go to a log file.
  std::ofstream train_log(work + "/ours_train.log");
  std::streambuf* old_err = std::cerr.rdbuf(train_log.rdbuf());
  double ours_train = Seconds([&] {
    text = pkg_text(JavaTokens(corpus), nullptr);
    raw_vocab = bpetrain::raw_vocab_of(text, true);
    status = bpetrain::train_bpe(text, raw_vocab, vocab_size,
                                 subtok::BpeConfig(1.0, 1, subtok::SpecialTokens(0, 1, 2, 3)), &state);
  });
  std::cerr.rdbuf(old_err);
  if (!status.ok()) throw std::runtime_error("training failed: " + status.error_message());
  const std::string model_path = work + "/ours.model";
  if (!state.dump(model_path).ok()) throw std::runtime_error("cannot write " + model_path);
  {
    std::FILE* f = std::fopen((model_path + ".vocab").c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write the raw vocabulary");
    std::fwrite(raw_vocab.data(), 1, raw_vocab.size(), f);
    std::fclose(f);
  }
  const std::string spm_prefix = work + "/spm";
  double spm_train_s = Seconds([&] {
    RunTool({spm_train, "--input=" + corpus_path, "--model_prefix=" + spm_prefix,
             "--vocab_size=" + std::to_string(vocab_size), "--model_type=bpe", "--num_threads=1",
             "--character_coverage=1.0", "--input_sentence_size=0", "--max_sentence_length=65536"},
            "", work + "/spm_train.log");
  });

  // --- encoding
  BpeTokenizer tokenizer(model_path);
  auto vocab = std::make_shared<Vocab>(PieceVocabulary(*tokenizer.encoder).c_str(), " ");
  std::vector<std::string> files = Files(corpus);
  std::vector<std::vector<std::string>> file_tokens;
  std::vector<std::string> file_texts;
  for (const std::string& f : files) {
    file_tokens.push_back(JavaTokens(f));
    file_texts.push_back(pkg_text(file_tokens.back(), vocab.get()));
  }
  size_t pkg_pieces = 0, subword_pieces = 0;
  double pkg_s = BestSeconds(3, [&] {
    pkg_pieces = 0;
    for (const auto& t : file_tokens) pkg_pieces += tokenizer.EncodePkg(t, vocab).size();
  });
  double subwords_s = BestSeconds(3, [&] {
    subword_pieces = 0;
    for (const std::string& t : file_texts) {
      std::vector<std::vector<std::string>> out;
      subtok::Status s = tokenizer.encoder->encode_as_subwords({t}, &out);
      if (!s.ok()) throw std::runtime_error(s.error_message());
      subword_pieces += out[0].size();
    }
  });
  double spm_encode_s = BestSeconds(3, [&] {
    RunTool({spm_encode, "--model=" + spm_prefix + ".model", "--output_format=piece"}, corpus_path,
            work + "/spm_encode.log");
  });

  std::printf("\ntraining (s)           ours %8.2f   sentencepiece %8.2f   ours/theirs %.2f (%zu merges)\n",
              ours_train, spm_train_s, ours_train / spm_train_s, state.rules.size());
  std::printf("encoding (MB/s of corpus bytes, best of 3)\n");
  std::printf("  EncodePkg            %8.2f MB/s  %.3f s  %zu pieces   vs sentencepiece %.2fx\n", mb / pkg_s,
              pkg_s, pkg_pieces, spm_encode_s / pkg_s);
  std::printf("  encode_as_subwords   %8.2f MB/s  %.3f s  %zu pieces   vs sentencepiece %.2fx\n",
              mb / subwords_s, subwords_s, subword_pieces, spm_encode_s / subwords_s);
  std::printf("  spm_encode           %8.2f MB/s  %.3f s\n", mb / spm_encode_s, spm_encode_s);
  const bool encode_goal = spm_encode_s / pkg_s >= 2 && spm_encode_s / subwords_s >= 2 && mb / pkg_s >= 10 &&
                           mb / subwords_s >= 10;
  std::printf("goals: encoding >= 2x sentencepiece and >= 10 MB/s: %s; training no slower: %s\n",
              encode_goal ? "met" : "NOT met", ours_train <= spm_train_s ? "met" : "NOT met");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_codec_spm: %s\n", e.what());
    return 2;
  }
}
