// bench_e2e: the completion server end to end, driven over stdin/stdout as a
// plug-in drives it, on held-out files of the demo model's corpus.
//
//   bench_e2e --server PATH --workdir DIR --model CONTAINER --tk PATH --heldout DIR
//       [--lang java|javascript] [--compare-model CONTAINER] [--env NAME=VALUE]
//       [--compare-env NAME=VALUE] [--files N] [--per-kind K] [--log FILE] [--verbose 1]
//
// --lang (default java) is the language of the model's context, of the
// source files read from the held-out folder (".java"; ".js", ".mjs",
// ".cjs") and of tk's tokens.
// Cursors: right after a member-access ".", inside an identifier (at least
// four bytes long, with 1 to 3 of its bytes typed) and at the first token of
// a line, K of each kind per file (default 3), up to N files in name order
// (default all; the demo model holds out 140), picked at random among the
// usable ones; a held-out tree of several top folders (the held-out projects)
// also gets a table per folder. The text after the cursor starts at the end
// of the cursor's line, as while typing a new line: the rest of the line is in
// no request.
// The files are copies in a scratch folder; while a cursor is measured its
// file there holds only the text before the cursor and the text after it,
// so that an analyser reading the project's sources finds no more there.
// The real next token is the one our tk finds at the cursor (the whole
// identifier for a cursor inside one); a cursor whose text does not lex to a
// token there (a comment, a string) is not usable. --verbose 1 prints every
// cursor's real token, answer, greedy guesses, plain words and lines to
// standard error.
//
// --compare-model starts a second server for a second container and asks it
// the same requests; its figures come beside the first one's. --env sets one
// environment variable of the server over this process's environment,
// --compare-env one of the compare server, which runs the same container
// when no --compare-model is given (--compare-env VELLPORT_TF_INT8=1: the
// model on 8-bit layer products beside the float one). --log is the
// server's log (the compare server's is FILE.compare); by default a file of
// this process in the temp folder, removed at the end.
//
// Reports the processor milliseconds per "predict" from the server's own
// "response time: " log lines (median, 99th percentile), the wall time the
// bench waits for each answer (median, p99, max: a bound on the wall time a
// completion waits for analysers) with the completions whose analyser waits
// met their deadline, the server's peak resident memory, and quality:
//   top-1: the first word of "data" is the real next token (less the part
//          of it typed before the cursor, which "data" continues);
//   top-5: the real next token is among the first five words of "sort";
// beside the same two figures for the model alone (no masking, no search):
//   top-1: the token its greedy pieces spell from the context;
//   top-5: the real token is one of the tokens spelt greedily from its five
//          likeliest first pieces.
// Then, for each server and for plain word completion, on the same cursors:
//   top-1: the first word of "sort" is the real token (plain words: its
//          first word);
//   top-5: as above (plain words: its first five words);
//   data top-1: the engine top-1 above;
//   line exact: the offered line is the real rest of the line;
//   line edit sim: the mean of 1 - Levenshtein / longer length between the
//          two lines (bytes).
// and, for each server, the junk among offered lines that are not the real
// line (JunkLines.h: a repeated block of words, a statement keyword inside
// an expression, a doubled piece inside a word, a trailing operator), as
// shares of the cursors (a word that some held-out file uses is no
// doubled piece); --verbose 1 also prints each junk line with what was
// found.
// Lines are compared from the cursor to the line end in the normal form of
// LineMetrics.h (tk tokens, comments dropped, blanks only between words).
// A server offers "data" followed by "r_completion", or "data" alone where
// that is the real line (the brackets it leaves open are closed on later
// lines, as a line ending in "{" has its "}" below the block: offeredLine
// of LineMetrics.h); plain word completion offers its first word. Plain
// word completion sees what a request carries: the text before the cursor
// and the text from the end of the cursor's line on (LineMetrics.h says how
// it ranks).
#include <algorithm>
#include <cctype>
#include <chrono>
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
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "model/Config.h"
#include "model/Session.h"
#include "server/quickLoad.h"
#include "text/BpeTokenizer.h"
#include "text/Vocab.h"
#include "tools/demo_model/Completion.h"
#include "tools/demo_model/DemoModel.h"
#include "tools/demo_model/JunkLines.h"
#include "tools/demo_model/LineMetrics.h"
#include "tools/demo_model/ServerClient.h"
#include "tools/demo_model/TkClient.h"
#include "tools/ToolSupport.h"
#include "bench/BenchCursors.h"

namespace {

namespace fs = std::filesystem;

using benchcursors::identByte;
using benchcursors::identStart;
using benchcursors::Kind;
using benchcursors::kAfterDot;
using benchcursors::kInsideIdent;
using benchcursors::kKindNames;
using benchcursors::kKinds;
using benchcursors::kLineStart;
using benchcursors::percentile;

struct Cursor {
  Cursor(Kind kind_, size_t tokenStart_, size_t at_) : kind(kind_), tokenStart(tokenStart_), at(at_) {}
  Kind kind;
  size_t tokenStart;  // where the real next token begins
  size_t at;          // the cursor
  // Filled by lexAt:
  size_t lineEnd = 0;               // the end of the cursor's line
  std::vector<std::string> prefix;  // tk's tokens before tokenStart
  std::vector<std::string> line;    // tk's tokens from tokenStart to lineEnd
};

// The real next token at c: what tk finds at the token start, when the text
// before it lexes to a prefix of the tokens through its line. False (c
// unusable) when there is none or it is no identifier or keyword (the
// cursor is in a comment or a string).
bool lexAt(demomodel::TkClient& tk, const std::string& ext, const std::string& text, Cursor& c) {
  c.lineEnd = text.find('\n', c.at);
  if (c.lineEnd == std::string::npos) c.lineEnd = text.size();
  const std::vector<std::string> full = tk.tokens(text.substr(0, c.lineEnd), ext);
  c.prefix = tk.tokens(text.substr(0, c.tokenStart), ext);
  if (c.prefix.size() >= full.size() || !std::equal(c.prefix.begin(), c.prefix.end(), full.begin())) return false;
  const std::string& real = full[c.prefix.size()];
  if (text.compare(c.tokenStart, real.size(), real) != 0 || !identStart(real[0])) return false;
  c.line.assign(full.begin() + c.prefix.size(), full.end());
  return true;
}

// Candidate cursors of each kind, in text order.
std::vector<Cursor> candidates(const std::string& t) {
  std::vector<Cursor> out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (identStart(t[i]) && (i == 0 || !identByte(t[i - 1]))) {
      size_t end = i;
      while (end < t.size() && identByte(t[end])) ++end;
      if (i >= 2 && t[i - 1] == '.' && (identByte(t[i - 2]) || t[i - 2] == ')')) out.push_back({kAfterDot, i, i});
      // 1 to 3 bytes typed, mixed by position.
      if (end - i >= 4) out.push_back({kInsideIdent, i, i + 1 + (i * 2654435761u >> 7) % 3});
      size_t ls = i;
      while (ls > 0 && (t[ls - 1] == ' ' || t[ls - 1] == '\t')) --ls;
      if (ls > 0 && t[ls - 1] == '\n') out.push_back({kLineStart, i, i});
      i = end - 1;
    }
  }
  return out;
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
               "  [--lang java|javascript] [--compare-model CONTAINER] [--env NAME=VALUE] [--compare-env NAME=VALUE]\n"
               "  [--files N] [--per-kind K] [--log FILE] [--verbose 1]\n";
  return 2;
}

// One source of completions over the cursors: a server or plain words (the
// first server's tally also counts its model's greedy guesses).
struct LineTally {
  int n = 0, top1 = 0, top5 = 0, dataTop1 = 0, lineExact = 0, greedy1 = 0, greedy5 = 0;
  double lineSim = 0;
  void add(const LineTally& o) {
    n += o.n;
    top1 += o.top1;
    top5 += o.top5;
    dataTop1 += o.dataTop1;
    greedy1 += o.greedy1;
    greedy5 += o.greedy5;
    lineExact += o.lineExact;
    lineSim += o.lineSim;
  }
  LineTally minus(const LineTally& o) const {
    LineTally d = *this;
    d.n -= o.n, d.top1 -= o.top1, d.top5 -= o.top5, d.dataTop1 -= o.dataTop1, d.greedy1 -= o.greedy1;
    d.greedy5 -= o.greedy5, d.lineExact -= o.lineExact, d.lineSim -= o.lineSim;
    return d;
  }
  // Counts one cursor: whether the first ranked word, one of the first five
  // and the first word of the line were the real token, and the offered line
  // against the real rest of line.
  void count(bool first, bool inFive, bool dataFirst, const std::string& line, const std::string& realLine) {
    ++n;
    top1 += first;
    top5 += inFive;
    dataTop1 += dataFirst;
    if (line == realLine) ++lineExact;
    lineSim += demomodel::editSimilarity(line, realLine);
  }
};

double share(double part, int whole) { return whole ? 100.0 * part / whole : 0.0; }

std::string pct(double part, int whole) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(1) << share(part, whole) << "%";
  return s.str();
}

// A server asked the bench's requests, with its log and tallies.
struct Engine {
  std::string label, model, log;
  std::vector<std::string> env;
  std::unique_ptr<demomodel::ServerClient> server;
  LineTally tally[kKinds];
  demomodel::JunkTally junk[kKinds];
  int failures = 0;
  long peakKiB = 0;
  std::vector<long> ms;  // the "response time: " milliseconds, after stop()
  std::vector<double> wallMs;  // the wall milliseconds of each answer
  long deadlines = 0;          // completions whose analyser waits met their deadline, after stop()

  nlohmann::json ask(const nlohmann::json& request) {
    const auto start = std::chrono::steady_clock::now();
    nlohmann::json answer = server->ask(request, 60000);
    wallMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return answer;
  }

  // `env` holds "NAME=VALUE" settings of the server's environment.
  Engine(std::string label_, std::string model_, std::string log_, const std::string& binary, const std::string& workdir,
         const demomodel::DemoLanguage& language, const std::vector<std::string>& env_)
      : label(std::move(label_)), model(std::move(model_)), log(std::move(log_)), env(env_) {
    std::ofstream(log, std::ios::trunc).close();
    server = std::make_unique<demomodel::ServerClient>(binary, workdir, log, env_);
    const nlohmann::json init = server->ask(demomodel::initRequest(model, language), 120000);
    if (init.value("err", nlohmann::json(0)) != 0) throw std::runtime_error(label + " init failed: " + init.dump());
  }

  // Ends the server and reads its peak memory and its log's times.
  void stop() {
    peakKiB = server->peakMemoryKiB();
    server->stop();
    ms = benchcursors::responseTimes(log);
    const std::string text = readWholeFile(log);
    for (size_t at = text.find("static analyzer deadline reached"); at != std::string::npos;
         at = text.find("static analyzer deadline reached", at + 1)) {
      ++deadlines;
    }
  }
};

void printTiming(const std::string& prefix, const Engine& e) {
  std::cout << prefix << "processor ms per predict (server's \"response time: \" lines, " << e.ms.size()
            << "): median " << percentile(e.ms, 0.5) << ", p99 " << percentile(e.ms, 0.99) << ", max "
            << (e.ms.empty() ? 0 : *std::max_element(e.ms.begin(), e.ms.end())) << "\n";
  std::cout << prefix << std::fixed << std::setprecision(1) << "wall ms per predict (" << e.wallMs.size()
            << "): median " << percentile(e.wallMs, 0.5) << ", p99 " << percentile(e.wallMs, 0.99) << ", max "
            << (e.wallMs.empty() ? 0 : *std::max_element(e.wallMs.begin(), e.wallMs.end()))
            << "; analyser waits that met the completion's deadline: " << e.deadlines << "\n"
            << std::defaultfloat << std::setprecision(6);
}

// One row per cursor kind and one for all of each source; a source without
// "data" shows "-" for its data top-1.
struct Source {
  std::string name;
  const LineTally* tallies;
  bool hasData;
};

void printLineTable(const std::vector<Source>& sources) {
  std::cout << std::left << std::setw(18) << "answer from" << std::setw(20) << "cursor" << std::setw(8) << "n"
            << std::setw(10) << "top-1" << std::setw(10) << "top-5" << std::setw(13) << "data top-1" << std::setw(13)
            << "line exact" << "line edit sim\n";
  for (const Source& source : sources) {
    const LineTally* tallies = source.tallies;
    LineTally all;
    auto row = [&source](const std::string& kind, const LineTally& t) {
      std::cout << std::left << std::setw(18) << source.name << std::setw(20) << kind << std::setw(8) << t.n
                << std::setw(10) << pct(t.top1, t.n) << std::setw(10) << pct(t.top5, t.n) << std::setw(13)
                << (source.hasData ? pct(t.dataTop1, t.n) : "-") << std::setw(13) << pct(t.lineExact, t.n)
                << pct(t.lineSim, t.n) << "\n";
    };
    for (int k = 0; k < kKinds; ++k) {
      row(kKindNames[k], tallies[k]);
      all.add(tallies[k]);
    }
    row("all", all);
  }
}

// Junk lines per cursor kind and for all cursors, one block per server.
void printJunkTable(const std::vector<std::unique_ptr<Engine>>& engines) {
  std::cout << "\njunk among offered lines that are not the real line, as shares of the cursors; junk: a "
               "repeated block, a keyword in an expression or a doubled piece (a trailing operator apart)\n";
  std::cout << std::left << std::setw(18) << "answer from" << std::setw(20) << "cursor" << std::setw(8) << "n"
            << std::setw(14) << "other line" << std::setw(10) << "junk";
  for (int k = 0; k < demomodel::kJunkKinds; ++k) std::cout << std::setw(k + 1 < demomodel::kJunkKinds ? 23 : 0) << demomodel::kJunkKindNames[k];
  std::cout << "\n";
  for (const auto& e : engines) {
    demomodel::JunkTally all;
    auto row = [&e](const std::string& kind, const demomodel::JunkTally& t) {
      std::cout << std::left << std::setw(18) << e->label << std::setw(20) << kind << std::setw(8) << t.n
                << std::setw(14) << pct(t.offeredOther, t.n) << std::setw(10) << pct(t.junk, t.n);
      for (int k = 0; k < demomodel::kJunkKinds; ++k) {
        std::cout << std::setw(k + 1 < demomodel::kJunkKinds ? 23 : 0) << pct(t.kinds[k], t.n);
      }
      std::cout << "\n";
    };
    for (int k = 0; k < kKinds; ++k) {
      row(kKindNames[k], e->junk[k]);
      all.add(e->junk[k]);
    }
    row("all", all);
  }
}

// Each source's tally over all cursor kinds.
std::vector<LineTally> allKinds(const std::vector<const LineTally*>& sources) {
  std::vector<LineTally> out(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    for (int k = 0; k < kKinds; ++k) out[i].add(sources[i][k]);
  }
  return out;
}

// One row per top folder of the held-out tree (a held-out project), all
// cursor kinds together: top-1 and line exact of each source.
void printGroupTable(const std::vector<std::string>& names, const std::map<std::string, std::vector<LineTally>>& groups) {
  std::cout << "\nper held-out folder, all cursor kinds (top-1 / line exact):\n" << std::left << std::setw(36) << "folder"
            << std::setw(8) << "n";
  for (const std::string& name : names) std::cout << std::setw(22) << name;
  std::cout << "\n";
  for (const auto& [group, tallies] : groups) {
    std::cout << std::setw(36) << group << std::setw(8) << tallies[0].n;
    for (const LineTally& t : tallies) std::cout << std::setw(22) << (pct(t.top1, t.n) + " / " + pct(t.lineExact, t.n));
    std::cout << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  const std::string wrong = readOptions(argc, argv, {"server", "workdir", "model", "tk", "heldout"}, opts);
  if (!wrong.empty()) return usage(wrong);
  try {
    const size_t maxFiles = opts.count("files") ? std::stoul(opts["files"]) : SIZE_MAX;
    const int perKind = opts.count("per-kind") ? std::stoi(opts["per-kind"]) : 3;
    const bool verbose = opts.count("verbose") && opts["verbose"] == "1";
    const demomodel::DemoLanguage& language = demomodel::demoLanguage(opts.count("lang") ? opts["lang"] : "java");
    const std::string& ext = language.ext;
    const demomodel::JunkRules& junkRules =
        language.name == "java" ? demomodel::javaJunkRules() : demomodel::javaScriptJunkRules();
    // The default log is per process: runs side by side must not read each
    // other's "response time: " lines.
    const std::string log = opts.count("log") ? opts["log"]
                                              : (fs::temp_directory_path() /
                                                 ("bench_e2e_server." + std::to_string(getpid()) + ".log"))
                                                    .string();
    const std::string model = fs::canonical(opts["model"]).string();

    // The held-out tree is copied to a scratch folder, where the file of the
    // cursor being measured holds only what the request holds (the Java
    // analyser reads the project's sources).
    const fs::path scratch = fs::temp_directory_path() / ("vp-e2e-" + std::to_string(getpid()));
    const std::vector<std::string> files =
        benchcursors::scratchSourceFiles(opts["heldout"], scratch, maxFiles, language.fileExtensions);

    demomodel::TkClient tk(opts["tk"]);
    GreedyModel greedy(model);
    std::vector<std::unique_ptr<Engine>> engines;
    // One "NAME=VALUE" setting of an option, or none.
    auto setting = [&](const char* option) {
      std::vector<std::string> env;
      if (!opts.count(option)) return env;
      const std::string& text = opts[option];
      if (text.find('=') == std::string::npos || text.front() == '=')
        throw std::invalid_argument(std::string("--") + option + " takes NAME=VALUE, not '" + text + "'");
      env.push_back(text);
      return env;
    };
    const std::vector<std::string> env = setting("env"), compareEnv = setting("compare-env");
    engines.push_back(
        std::make_unique<Engine>("server", model, log, opts["server"], opts["workdir"], language, env));
    if (opts.count("compare-model") || !compareEnv.empty()) {
      const std::string other = opts.count("compare-model") ? fs::canonical(opts["compare-model"]).string() : model;
      engines.push_back(std::make_unique<Engine>("compare server", other, log + ".compare", opts["server"],
                                                 opts["workdir"], language, compareEnv));
    }
    Engine& main = *engines[0];

    std::mt19937 rng(12);
    LineTally words[kKinds];
    int predicts = 0;
    std::vector<const LineTally*> sourceTallies;
    for (const auto& e : engines) sourceTallies.push_back(e->tally);
    sourceTallies.push_back(words);
    std::map<std::string, std::vector<LineTally>> groups;
    // A word that held-out code uses is no made-up word, whichever file it
    // stands in ("prototype", which holds "ot" twice, is no doubled piece
    // where the file itself happens not to use it).
    std::vector<std::string> texts;
    std::unordered_set<std::string> knownWords;
    for (const std::string& file : files) {
      texts.push_back(readWholeFile(file));
      const std::unordered_set<std::string> used = demomodel::identifiersOf(texts.back());
      knownWords.insert(used.begin(), used.end());
    }
    for (size_t f = 0; f < files.size(); ++f) {
      const std::string& file = files[f];
      const std::vector<LineTally> before = allKinds(sourceTallies);
      const std::string& text = texts[f];
      auto usable = [&](Cursor& candidate) { return lexAt(tk, ext, text, candidate); };
      for (Cursor& c : benchcursors::pick(candidates(text), perKind, rng, usable)) {
        const std::string& real = c.line[0];
        // "data" continues what is typed: the real token less the typed part.
        const std::string typed = text.substr(c.tokenStart, c.at - c.tokenStart);
        const std::string realLine = demomodel::lineFromCursor(c.line, typed);
        std::vector<std::string>& prefix = c.prefix;

        const std::string before = text.substr(0, c.at), after = text.substr(c.lineEnd);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << before << after;
        const nlohmann::json request = demomodel::predictRequest(ext, before, after, file);
        std::vector<nlohmann::json> answers;
        for (auto& e : engines) answers.push_back(e->ask(request));
        ++predicts;
        if (answers[0].contains("err") && answers[0]["err"] != 0) {
          ++main.failures;
          continue;
        }
        std::vector<std::string> lines;
        for (size_t i = 0; i < engines.size(); ++i) {
          const nlohmann::json& answer = answers[i];
          if (i > 0 && answer.contains("err") && answer["err"] != 0) {
            ++engines[i]->failures;
            engines[i]->tally[c.kind].count(false, false, false, "", realLine);
            engines[i]->junk[c.kind].count(false, {});
            lines.push_back("");
            continue;
          }
          const std::vector<std::string> data = demomodel::completionWords(answer);
          const bool dataFirst = !data.empty() && typed + data[0] == real;
          const auto ranked = demomodel::rankedWords(answer, 5);
          const bool first = !ranked.empty() && ranked[0].first == real;
          bool inFive = false;
          for (const auto& [w, score] : ranked) inFive = inFive || w == real;
          const std::vector<std::string> offered = demomodel::offeredTokens(answer, typed);
          lines.push_back(demomodel::offeredLine(answer, typed, realLine));
          engines[i]->tally[c.kind].count(first, inFive, dataFirst, lines.back(), realLine);
          const bool other = !lines.back().empty() && lines.back() != realLine;
          const std::vector<demomodel::JunkFinding> found =
              other ? demomodel::junkOf(prefix, offered, knownWords, junkRules)
                    : std::vector<demomodel::JunkFinding>();
          engines[i]->junk[c.kind].count(other, found);
          if (verbose) {
            for (const demomodel::JunkFinding& f : found) {
              std::cerr << "junk " << engines[i]->label << " " << kKindNames[c.kind] << " ("
                        << demomodel::kJunkKindNames[f.kind] << ": " << f.why << ") offered="
                        << nlohmann::json(lines.back()).dump() << " line=" << nlohmann::json(realLine).dump()
                        << " file=" << fs::path(file).filename().string() << "\n";
            }
          }
        }
        const std::vector<std::string> plain = demomodel::plainWordCompletions(before, after, 5);
        const std::string plainLine = plain.empty() ? "" : demomodel::lineFromCursor({plain[0]}, typed);
        const bool plainFirst = !plain.empty() && plain[0] == real;
        words[c.kind].count(plainFirst, std::find(plain.begin(), plain.end(), real) != plain.end(), plainFirst,
                            plainLine, realLine);
        LineTally& t = main.tally[c.kind];
        demomodel::dropEmptyLines(prefix);
        const std::vector<std::string> g = greedy.guesses(prefix, 5);
        if (!g.empty() && g[0] == real) ++t.greedy1;
        if (std::find(g.begin(), g.end(), real) != g.end()) ++t.greedy5;
        if (verbose) {
          std::cerr << kKindNames[c.kind] << " real=" << real << " typed=" << typed << " data=" << answers[0].value("data", nlohmann::json()).dump()
                    << " sort=";
          for (const auto& [w, score] : demomodel::rankedWords(answers[0], 5)) std::cerr << w << ",";
          std::cerr << " greedy=";
          for (const std::string& w : g) std::cerr << w << ",";
          std::cerr << " words=";
          for (const std::string& w : plain) std::cerr << w << ",";
          std::cerr << " line=" << nlohmann::json(realLine).dump();
          for (size_t i = 0; i < engines.size(); ++i) std::cerr << " " << (i ? "compare" : "offered") << "=" << nlohmann::json(lines[i]).dump();
          std::cerr << " file=" << fs::path(file).filename().string() << " at=" << c.at << "\n";
        }
      }
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
      std::vector<LineTally>& group = groups[fs::relative(file, scratch).begin()->string()];
      group.resize(sourceTallies.size());
      const std::vector<LineTally> after = allKinds(sourceTallies);
      for (size_t i = 0; i < group.size(); ++i) group[i].add(after[i].minus(before[i]));
    }
    fs::remove_all(scratch);
    for (auto& e : engines) e->stop();
    if (!opts.count("log")) {
      for (const auto& e : engines) std::remove(e->log.c_str());
    }

    std::cout << "bench_e2e: " << files.size() << " held-out files, " << predicts << " predict requests, "
              << main.failures << " failed\n";
    printTiming("", main);
    std::cout << "server peak memory: " << main.peakKiB / 1024 << " MiB\n";
    std::cout << std::left << std::setw(20) << "cursor" << std::setw(8) << "n" << std::setw(16) << "engine top-1"
              << std::setw(16) << "engine top-5" << std::setw(16) << "greedy top-1" << "greedy top-5\n";
    LineTally all;
    auto row = [](const std::string& name, const LineTally& t) {
      std::cout << std::left << std::setw(20) << name << std::setw(8) << t.n << std::setw(16) << pct(t.dataTop1, t.n)
                << std::setw(16) << pct(t.top5, t.n) << std::setw(16) << pct(t.greedy1, t.n) << pct(t.greedy5, t.n)
                << "\n";
    };
    for (int k = 0; k < kKinds; ++k) {
      row(kKindNames[k], main.tally[k]);
      all.add(main.tally[k]);
    }
    row("all", all);

    std::cout << "\nsame cursors, same run; server: " << main.model << (main.env.empty() ? "" : " with " + main.env[0])
              << "\n";
    for (size_t i = 1; i < engines.size(); ++i) {
      const Engine& e = *engines[i];
      std::cout << e.label << ": " << e.model << (e.env.empty() ? "" : " with " + e.env[0]) << ", " << e.failures
                << " failed\n";
      printTiming(e.label + " ", e);
      std::cout << e.label << " peak memory: " << e.peakKiB / 1024 << " MiB\n";
    }
    std::cout << "top-1/top-5: \"sort\" (plain words: their list); data top-1: the engine top-1 above; line: the "
                 "rest of the cursor's line as tk tokens, blanks only between words, against \"data\" + "
                 "\"r_completion\", or \"data\" alone where that is the line (plain words: their top-1 word); line "
                 "edit sim: mean of 1 - Levenshtein / longer length\n";
    std::vector<Source> sources;
    for (const auto& e : engines) sources.push_back({e->label, e->tally, true});
    sources.push_back({"plain words", words, false});
    printLineTable(sources);
    printJunkTable(engines);
    if (groups.size() > 1) {
      std::vector<std::string> names;
      for (const Source& source : sources) names.push_back(source.name);
      printGroupTable(names, groups);
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_e2e: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
