// bench_e2e: the completion server end to end, driven over stdin/stdout as a
// plug-in drives it, on held-out Java files of the demo model's corpus.
//
//   bench_e2e --server PATH --workdir DIR --model CONTAINER --tk PATH --heldout DIR
//       [--files N] [--per-kind K] [--log FILE] [--verbose 1]
//
// Cursors: right after a member-access ".", in the middle of an identifier
// (at least four bytes long) and at the first token of a line, K of each kind
// per file, up to N files (name order). The text after the cursor starts at
// the end of the cursor's line, as while typing a new line. The real next
// token is the one our tk finds at the cursor (the whole identifier for a
// cursor inside one); a cursor whose text does not lex to a token there (a
// comment, a string) is skipped. --verbose 1 prints every cursor's real token,
// answer and greedy guesses to standard error.
//
// Reports the processor milliseconds per "predict" from the server's own
// "response time: " log lines (median, 99th percentile), the server's peak
// resident memory, and quality:
//   top-1: the first word of "data" is the real next token (less the part
//          of it typed before the cursor, which "data" continues);
//   top-5: the real next token is among the first five words of "sort";
// beside the same two figures for the model alone (no masking, no search):
//   top-1: the token its greedy pieces spell from the context;
//   top-5: the real token is one of the tokens spelt greedily from its five
//          likeliest first pieces.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/Config.h"
#include "model/Session.h"
#include "server/quickLoad.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "tools/demo_model/Completion.h"
#include "tools/demo_model/DemoModel.h"
#include "tools/demo_model/ServerClient.h"
#include "tools/demo_model/TkClient.h"
#include "tools/ToolSupport.h"

namespace {

namespace fs = std::filesystem;

bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool identByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

enum Kind { kAfterDot, kInsideIdent, kLineStart, kKinds };
const char* const kKindNames[kKinds] = {"after \".\"", "inside identifier", "line start"};

struct Cursor {
  Kind kind;
  size_t tokenStart;  // where the real next token begins
  size_t at;          // the cursor
};

// Candidate cursors of each kind, in text order.
std::vector<Cursor> candidates(const std::string& t) {
  std::vector<Cursor> out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (identStart(t[i]) && (i == 0 || !identByte(t[i - 1]))) {
      size_t end = i;
      while (end < t.size() && identByte(t[end])) ++end;
      if (i >= 2 && t[i - 1] == '.' && (identByte(t[i - 2]) || t[i - 2] == ')')) out.push_back({kAfterDot, i, i});
      if (end - i >= 4) out.push_back({kInsideIdent, i, i + (end - i) / 2});
      size_t ls = i;
      while (ls > 0 && (t[ls - 1] == ' ' || t[ls - 1] == '\t')) --ls;
      if (ls > 0 && t[ls - 1] == '\n') out.push_back({kLineStart, i, i});
      i = end - 1;
    }
  }
  return out;
}

// Picks up to k cursors of each kind, spread over the file.
std::vector<Cursor> pick(const std::vector<Cursor>& all, int k, std::mt19937& rng) {
  std::vector<Cursor> out;
  for (int kind = 0; kind < kKinds; ++kind) {
    std::vector<Cursor> of;
    for (const Cursor& c : all) {
      if (c.kind == kind) of.push_back(c);
    }
    std::shuffle(of.begin(), of.end(), rng);
    if (static_cast<int>(of.size()) > k) of.resize(k);
    out.insert(out.end(), of.begin(), of.end());
  }
  std::sort(out.begin(), out.end(), [](const Cursor& a, const Cursor& b) { return a.at < b.at; });
  return out;
}

double percentile(std::vector<long> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t idx = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return static_cast<double>(v[idx]);
}

// The model alone: feeds the context's pieces and spells tokens greedily.
class GreedyModel {
 public:
  explicit GreedyModel(const std::string& container) {
    std::string vocabText, settings, subword, raw;
    unsigned graphSize = 0;
    ModelConfig config{};
    char* graph = quick_load(container, vocabText, graphSize, settings, config, subword, raw);
    if (!graph) throw std::runtime_error("cannot open " + container);
    auto* cfg = new Config(settings.c_str(), " ");
    memLen_ = cfg->mem_len;
    session_ = std::make_unique<Session>(graph, cfg, graphSize, config.outputName.empty() ? "transformer/outputs" : config.outputName);
    vocab_ = std::make_shared<Vocab>(vocabText.c_str(), " ");
    bpe_ = std::make_unique<BpeTokenizer>(subword, raw);
    const std::string folder = fs::path(container).parent_path().string();
    const std::string pkg = readPkgVocab(folder + "/pkg");
    if (!pkg.empty()) pieceCount_ = Vocab(pkg.c_str(), " ").size();
  }

  // The greedy tokens after the context tokens: the first from the likeliest
  // first piece, then one from each of the next likeliest, n in all.
  std::vector<std::string> guesses(const std::vector<std::string>& tokens, size_t n) {
    std::vector<int> ids = demomodel::encodeIds(*bpe_, tokens, vocab_);
    if (ids.size() > 256) ids.erase(ids.begin(), ids.end() - 256);
    if (ids.empty()) ids.push_back(static_cast<int>(vocab_->GetId("<ENTER>")));
    const std::vector<float> first = feed(ids);
    std::vector<int> order(first.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::partial_sort(order.begin(), order.begin() + std::min(n, order.size()), order.end(),
                      [&](int a, int b) { return first[a] > first[b]; });
    std::vector<std::string> out;
    for (size_t r = 0; r < n && r < order.size(); ++r) {
      std::vector<int> more = ids;
      std::string word;
      int piece = order[r];
      for (int step = 0; step < 12; ++step) {
        const std::string text = vocab_->GetToken(piece);
        const size_t end = text.find("<e>");
        if (text == "<ENTER>" || text == "<EOF>" || text == "<UNK>") {
          if (word.empty()) word = text;
          break;
        }
        word += text.substr(0, end);
        if (end != std::string::npos) break;
        more.push_back(piece);
        const std::vector<float> next = feed(more);
        piece = static_cast<int>(std::max_element(next.begin(), next.end()) - next.begin());
      }
      out.push_back(word);
    }
    return out;
  }

 private:
  // The main distribution after ids, fed from a reset in chunks of mem_len.
  std::vector<float> feed(const std::vector<int>& ids) {
    session_->reset();
    std::shared_ptr<std::vector<float>> probs;
    const size_t m = static_cast<size_t>(std::max(1, memLen_));
    size_t at = 0;
    if (ids.size() % m) {
      probs = session_->predict(std::vector<int>(ids.begin(), ids.begin() + ids.size() % m), {});
      at = ids.size() % m;
    }
    for (; at < ids.size(); at += m) probs = session_->predict(std::vector<int>(ids.begin() + at, ids.begin() + at + m), {});
    std::vector<float> main(probs->begin(), probs->end() - 2 * pieceCount_);
    return main;
  }

  std::unique_ptr<Session> session_;
  std::shared_ptr<Vocab> vocab_;
  std::unique_ptr<BpeTokenizer> bpe_;
  size_t pieceCount_ = 0;
  int memLen_ = 128;
};

int usage(const std::string& why) {
  std::cerr << "bench_e2e: " << why << "\n"
            << "usage: bench_e2e --server PATH --workdir DIR --model CONTAINER --tk PATH --heldout DIR\n"
               "  [--files N] [--per-kind K] [--log FILE] [--verbose 1]\n";
  return 2;
}

struct Tally {
  int n = 0, top1 = 0, top5 = 0, greedy1 = 0, greedy5 = 0;
  void add(const Tally& o) {
    n += o.n;
    top1 += o.top1;
    top5 += o.top5;
    greedy1 += o.greedy1;
    greedy5 += o.greedy5;
  }
};

std::string pct(int part, int whole) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << (whole ? 100.0 * part / whole : 0.0) << "%";
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  const std::string wrong = readOptions(argc, argv, {"server", "workdir", "model", "tk", "heldout"}, opts);
  if (!wrong.empty()) return usage(wrong);
  try {
    const size_t maxFiles = opts.count("files") ? std::stoul(opts["files"]) : 60;
    const int perKind = opts.count("per-kind") ? std::stoi(opts["per-kind"]) : 4;
    const bool verbose = opts.count("verbose") && opts["verbose"] == "1";
    const std::string log = opts.count("log") ? opts["log"] : (fs::temp_directory_path() / "bench_e2e_server.log").string();
    std::ofstream(log, std::ios::trunc).close();
    const std::string model = fs::canonical(opts["model"]).string();

    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(opts["heldout"])) {
      if (e.is_regular_file() && e.path().extension() == ".java") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    if (files.size() > maxFiles) files.resize(maxFiles);

    demomodel::TkClient tk(opts["tk"]);
    GreedyModel greedy(model);
    demomodel::ServerClient server(opts["server"], opts["workdir"], log);
    const nlohmann::json init = server.ask(demomodel::initRequest(model, "java"), 120000);
    if (init.value("err", nlohmann::json(0)) != 0) throw std::runtime_error("init failed: " + init.dump());

    std::mt19937 rng(12);
    Tally tally[kKinds];
    int failures = 0, predicts = 0;
    for (const std::string& file : files) {
      const std::string text = readWholeFile(file);
      for (const Cursor& c : pick(candidates(text), perKind, rng)) {
        // The real next token: what tk finds at the token start, when the
        // text before it lexes to a prefix of the tokens through its line.
        size_t lineEnd = text.find('\n', c.at);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        std::vector<std::string> full = tk.tokens(text.substr(0, lineEnd), "java");
        std::vector<std::string> prefix = tk.tokens(text.substr(0, c.tokenStart), "java");
        if (prefix.size() >= full.size() || !std::equal(prefix.begin(), prefix.end(), full.begin())) continue;
        const std::string real = full[prefix.size()];
        if (text.compare(c.tokenStart, real.size(), real) != 0 || !identStart(real[0])) continue;

        const std::string before = text.substr(0, c.at), after = text.substr(lineEnd);
        const nlohmann::json answer = server.ask(demomodel::predictRequest("java", before, after, file), 60000);
        ++predicts;
        if (answer.contains("err") && answer["err"] != 0) {
          ++failures;
          continue;
        }
        Tally& t = tally[c.kind];
        ++t.n;
        const std::vector<std::string> words = demomodel::completionWords(answer);
        // "data" continues what is typed: the real token less the typed part.
        const std::string typed = text.substr(c.tokenStart, c.at - c.tokenStart);
        if (!words.empty() && typed + words[0] == real) ++t.top1;
        for (const auto& [w, score] : demomodel::rankedWords(answer, 5)) {
          if (w == real) {
            ++t.top5;
            break;
          }
        }
        demomodel::dropEmptyLines(prefix);
        const std::vector<std::string> g = greedy.guesses(prefix, 5);
        if (!g.empty() && g[0] == real) ++t.greedy1;
        if (std::find(g.begin(), g.end(), real) != g.end()) ++t.greedy5;
        if (verbose) {
          std::cerr << kKindNames[c.kind] << " real=" << real << " typed=" << typed << " data=" << answer.value("data", nlohmann::json()).dump()
                    << " sort=";
          for (const auto& [w, score] : demomodel::rankedWords(answer, 5)) std::cerr << w << ",";
          std::cerr << " greedy=";
          for (const std::string& w : g) std::cerr << w << ",";
          std::cerr << "\n";
        }
      }
    }
    const long peak = server.peakMemoryKiB();
    server.stop();

    std::vector<long> ms;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("response time: ");
      if (at != std::string::npos) ms.push_back(std::atol(line.c_str() + at + 15));
    }

    std::cout << "bench_e2e: " << files.size() << " held-out files, " << predicts << " predict requests, "
              << failures << " failed\n";
    std::cout << "processor ms per predict (server's \"response time: \" lines, " << ms.size()
              << "): median " << percentile(ms, 0.5) << ", p99 " << percentile(ms, 0.99) << ", max "
              << (ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end())) << "\n";
    std::cout << "server peak memory: " << peak / 1024 << " MiB\n";
    std::cout << std::left << std::setw(20) << "cursor" << std::setw(8) << "n" << std::setw(16) << "engine top-1"
              << std::setw(16) << "engine top-5" << std::setw(16) << "greedy top-1" << "greedy top-5\n";
    Tally all;
    auto row = [](const std::string& name, const Tally& t) {
      std::cout << std::left << std::setw(20) << name << std::setw(8) << t.n << std::setw(16) << pct(t.top1, t.n)
                << std::setw(16) << pct(t.top5, t.n) << std::setw(16) << pct(t.greedy1, t.n) << pct(t.greedy5, t.n)
                << "\n";
    };
    for (int k = 0; k < kKinds; ++k) {
      row(kKindNames[k], tally[k]);
      all.add(tally[k]);
    }
    row("all", all);
  } catch (const std::exception& e) {
    std::cerr << "bench_e2e: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
