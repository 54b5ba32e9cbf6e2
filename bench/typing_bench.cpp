// bench_typing: a user typing lines of held-out files, one character at a
// time, with a completion asked after every key, as an editor plug-in drives
// the server; two servers in one run.
//
//   bench_typing --server PATH --workdir DIR --model CONTAINER --heldout DIR
//       [--lang java|javascript] [--compare-model CONTAINER] [--env NAME=VALUE[,...]]
//       [--compare-env NAME=VALUE[,...]] [--label TEXT] [--compare-label TEXT]
//       [--files N] [--lines K] [--max-chars C] [--seed S] [--log FILE]
//       [--verbose 1]
//
// Two servers answer: one for --model with --env set in its environment,
// and one for --compare-model (default: the same container) with
// --compare-env, so that one container can be measured under two settings
// (for example VELLPORT_TF_INT8=0 and =1). Both type the same lines; each
// has its own editor state, since what a user accepts depends on what its
// server offers. Their keys alternate (which server goes first alternates
// too), so the machine's noise hits both alike.
//
// --lang (default java) is the language of both contexts and of the files.
//
// Lines: N files under --heldout (default 40; its files of the language),
// spread evenly over them in name order (so over the held-out projects of a
// tree of several), K lines of each (default 2) drawn with a fixed seed
// (default 12) among the lines whose text is 3 to C bytes long (default 100,
// the indentation and trailing blanks not counted) and that are not comment
// lines (by a plain scan for "//", "/*" and "*" at the line's start and for
// block comments). The indentation stands typed, as an editor indents a new
// line; the user types the rest from its start. The text after the cursor
// is the file from the end of the line on, so the rest of the line is in no
// request; the file in a scratch copy of the tree holds the same text while
// its lines are typed (the Java analyser reads the project's sources).
//
// Keys: at the start of the line and after every key while something
// remains of the line, the editor sends "predict" with the fragment form
// (Typing.h): only the changed part of each text with its offset, and both
// digests; a file's first request sends the whole texts with offset "0".
// A "Conflict" is answered by resending the whole texts (offset "0", with
// the digests) and is counted; there should be none. The user accepts the
// offered completion (one key) when "data", joined as text and continuing
// the typed part of the word at the cursor, is a prefix of what remains of
// the line, blanks compared by need (Typing.h's acceptedLength); the
// brackets of "r_completion" are taken with it when the line goes on with
// them too. Otherwise the user types the next character.
//
// Reports per server and cursor kind (line start, after ".", inside an
// identifier, other): requests, accepted completions, the characters they
// typed as a share of all the lines' characters ("characters saved"), and
// the processor and wall milliseconds per key (median, 99th percentile,
// max). Processor ms come from the server's own "response time: " log
// lines, one per "predict" (a resent request adds its own to its key's);
// wall ms are measured here around each answer. Then per server: characters
// saved, accepted completions and keys per line, conflicts, failures, peak
// resident memory. --verbose 1 prints every typed line with its accepted
// parts in [brackets] to standard error.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchCursors.h"
#include "server/md5.h"
#include "tools/ToolSupport.h"
#include "tools/demo_model/Completion.h"
#include "tools/demo_model/LineMetrics.h"
#include "tools/demo_model/ServerClient.h"
#include "tools/demo_model/Typing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using benchcursors::identByte;
using benchcursors::identStart;
using benchcursors::percentile;

// The cursor kinds of the end-to-end benchmark, and keys elsewhere.
constexpr int kOther = benchcursors::kKinds;
constexpr int kKeyKinds = kOther + 1;
const char* kindName(int kind) { return kind == kOther ? "other" : benchcursors::kKindNames[kind]; }

// One line to type: the file's text before it (its indentation included),
// the text to type, and the file from the end of the line on.
struct Line {
  std::string head, body, tail;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Up to k lines of text worth typing, drawn with rng, in text order.
std::vector<Line> sampleLines(const std::string& text, size_t k, size_t maxChars, std::mt19937& rng) {
  std::vector<Line> usable;
  bool inComment = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t from = start, to = end;
    while (from < to && blank(text[from])) ++from;
    while (to > from && blank(text[to - 1])) --to;
    const std::string body = text.substr(from, to - from);
    bool comment = inComment || body.rfind("//", 0) == 0 || body.rfind("/*", 0) == 0 || body.rfind("*", 0) == 0;
    for (size_t p = 0; p + 1 < body.size(); ++p) {
      if (!inComment && body.compare(p, 2, "//") == 0) break;
      if (body.compare(p, 2, inComment ? "*/" : "/*") == 0) {
        inComment = !inComment;
        ++p;
      }
    }
    if (!comment && body.size() >= 3 && body.size() <= maxChars) {
      usable.push_back({text.substr(0, from), body, text.substr(end)});
    }
    start = end + 1;
  }
  std::vector<size_t> order(usable.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  order.resize(std::min(k, order.size()));
  std::sort(order.begin(), order.end());
  std::vector<Line> out;
  for (size_t i : order) out.push_back(usable[i]);
  return out;
}

// The partial word before the cursor, as the server splits it off.
std::string typedWord(const std::string& before) {
  size_t at = before.size();
  while (at > 0 && identByte(before[at - 1])) --at;
  return before.substr(at);
}

int keyKind(const std::string& typedOfLine) {
  if (typedOfLine.empty()) return benchcursors::kLineStart;
  if (typedOfLine.back() == '.') return benchcursors::kAfterDot;
  const std::string word = typedWord(typedOfLine);
  if (!word.empty() && identStart(word[0])) return benchcursors::kInsideIdent;
  return kOther;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');) {
    if (item.empty()) continue;
    if (item.find('=') == std::string::npos || item[0] == '=')
      throw std::runtime_error("not NAME=VALUE: " + item);
    out.push_back(item);
  }
  return out;
}

struct Key {
  int kind;
  int requests;  // 2 when a "Conflict" was resent
  double wallMs;
  long cpuMs = 0;  // from the log, after stop()
};

// The counts of one cursor kind.
struct KindTally {
  int keys = 0, accepted = 0;
  size_t savedChars = 0;
};

// A server, the editor state that talks to it, and what it measured.
struct Engine {
  std::string label, model, log;
  std::vector<std::string> env;
  const demomodel::DemoLanguage& language;
  std::unique_ptr<demomodel::ServerClient> server;
  std::string heldBefore, heldAfter;  // the texts the server holds
  std::vector<Key> keys;
  KindTally tally[kKeyKinds];
  int conflicts = 0, failures = 0, lines = 0;
  size_t lineChars = 0, lineKeys = 0;
  long peakKiB = 0;
  bool logMatched = true;

  Engine(std::string label_, std::string model_, std::vector<std::string> env_, std::string log_,
         const std::string& binary, const std::string& workdir, const demomodel::DemoLanguage& language_)
      : label(std::move(label_)),
        model(std::move(model_)),
        log(std::move(log_)),
        env(std::move(env_)),
        language(language_) {
    std::ofstream(log, std::ios::trunc).close();
    server = std::make_unique<demomodel::ServerClient>(binary, workdir, log, env);
    const json init = server->ask(demomodel::initRequest(model, language), 120000);
    if (init.value("err", json(0)) != 0) throw std::runtime_error(label + " init failed: " + init.dump());
  }

  // A new file: its first request sends the whole texts.
  void newFile() {
    heldBefore.clear();
    heldAfter.clear();
  }

  // Sends the texts around the cursor as an editor does and returns the
  // answer; records the key.
  json predict(const std::string& before, const std::string& after, const std::string& file, int kind) {
    const auto t0 = std::chrono::steady_clock::now();
    json answer = server->ask(request(before, after, file, false), 60000);
    int requests = 1;
    if (answer.value("err", json(0)) == "Conflict") {
      ++conflicts;
      ++requests;
      answer = server->ask(request(before, after, file, true), 60000);
    }
    heldBefore = before;
    heldAfter = after;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    keys.push_back({kind, requests, ms});
    ++tally[kind].keys;
    if (answer.value("err", json(0)) != 0) {
      ++failures;
      return json::object();
    }
    return answer;
  }

  json request(const std::string& before, const std::string& after, const std::string& file, bool whole) const {
    const demomodel::Fragment b = demomodel::fragmentBefore(whole ? "" : heldBefore, before);
    const demomodel::Fragment a = demomodel::fragmentAfter(whole ? "" : heldAfter, after);
    json r = demomodel::predictRequest(language.ext, before, after, file);
    r["code"] = b.code;
    r["offset"] = std::to_string(b.kept);
    r["md5"] = MD5(before).hexdigest();
    r["laterCode"] = a.code;
    r["laterOffset"] = std::to_string(a.kept);
    r["laterMd5"] = MD5(demomodel::reversedChars(after)).hexdigest();
    return r;
  }

  // Ends the server; reads its peak memory and the processor ms of each key.
  void stop() {
    peakKiB = server->peakMemoryKiB();
    server->stop();
    const std::vector<long> ms = benchcursors::responseTimes(log);
    size_t next = 0;
    for (Key& k : keys) {
      for (int r = 0; r < k.requests && next < ms.size(); ++r) k.cpuMs += ms[next++];
    }
    size_t wanted = 0;
    for (const Key& k : keys) wanted += static_cast<size_t>(k.requests);
    logMatched = ms.size() == wanted;
  }
};

// One user typing one line against one engine.
struct Typist {
  Typist(Engine& engine_, const Line& line_, const std::string& file_) : engine(engine_), line(line_), file(file_) {}
  Engine& engine;
  const Line& line;
  const std::string& file;
  size_t at = 0;      // bytes of the body typed
  std::string trace;  // the body with accepted parts in brackets

  bool done() const { return at >= line.body.size(); }

  // One key: asks for a completion at the cursor, then accepts it or types
  // the next character.
  void step() {
    const std::string typed = line.body.substr(0, at);
    const int kind = keyKind(typed);
    const json answer = engine.predict(line.head + typed, line.tail, file, kind);
    const std::string word = typedWord(typed);
    const std::string rest = line.body.substr(at);
    const char before = at ? line.body[at - 1] : (line.head.empty() ? '\0' : line.head.back());
    std::vector<std::string> data = demomodel::completionWords(answer);
    size_t take = 0;
    if (!data.empty()) {
      data[0] = word + data[0];
      take = demomodel::acceptedLength(demomodel::lineFromCursor(data, word), rest, before);
      const std::vector<std::string> all = demomodel::offeredTokens(answer, word);
      if (take && all.size() > data.size()) {
        take = std::max(take, demomodel::acceptedLength(demomodel::lineFromCursor(all, word), rest, before));
      }
    }
    if (take) {
      ++engine.tally[kind].accepted;
      engine.tally[kind].savedChars += take;
      trace += "[" + rest.substr(0, take) + "]";
      at += take;
    } else {
      // One character, which may take several bytes.
      size_t n = 1;
      while (at + n < line.body.size() && (static_cast<unsigned char>(line.body[at + n]) & 0xC0) == 0x80) ++n;
      trace += line.body.substr(at, n);
      at += n;
    }
    ++engine.lineKeys;
  }
};

std::string fixed(double v, int digits = 1) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

std::string spread(std::vector<double> v) {
  if (v.empty()) return "-";
  const double max = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  return fixed(percentile(v, 0.5)) + " / " + fixed(percentile(v, 0.99)) + " / " + fixed(max);
}

void printTable(const std::vector<std::unique_ptr<Engine>>& engines, size_t chars) {
  std::cout << std::left << std::setw(12) << "server" << std::setw(20) << "cursor" << std::setw(8) << "keys"
            << std::setw(10) << "accepted" << std::setw(14) << "chars saved" << std::setw(28)
            << "processor ms med/p99/max" << "wall ms med/p99/max\n";
  for (const auto& e : engines) {
    for (int kind = 0; kind <= kKeyKinds; ++kind) {
      const bool all = kind == kKeyKinds;
      std::vector<double> cpu, wall;
      for (const Key& k : e->keys) {
        if (all || k.kind == kind) {
          cpu.push_back(static_cast<double>(k.cpuMs));
          wall.push_back(k.wallMs);
        }
      }
      KindTally t;
      for (int i = 0; i < kKeyKinds; ++i) {
        if (all || i == kind) {
          t.keys += e->tally[i].keys;
          t.accepted += e->tally[i].accepted;
          t.savedChars += e->tally[i].savedChars;
        }
      }
      std::cout << std::left << std::setw(12) << e->label << std::setw(20) << (all ? "all" : kindName(kind))
                << std::setw(8) << t.keys << std::setw(10) << t.accepted << std::setw(14)
                << (fixed(chars ? 100.0 * t.savedChars / chars : 0.0) + "%") << std::setw(28) << spread(cpu)
                << spread(wall) << "\n";
    }
  }
}

int usage(const std::string& why) {
  std::cerr << "bench_typing: " << why << "\n"
            << "usage: bench_typing --server PATH --workdir DIR --model CONTAINER --heldout DIR\n"
               "  [--lang java|javascript] [--compare-model CONTAINER] [--env NAME=VALUE[,...]]\n"
               "  [--compare-env NAME=VALUE[,...]] [--label TEXT] [--compare-label TEXT] [--files N] [--lines K] [--max-chars C] [--seed S]\n"
               "  [--log FILE] [--verbose 1]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  const std::string wrong = readOptions(argc, argv, {"server", "workdir", "model", "heldout"}, opts);
  if (!wrong.empty()) return usage(wrong);
  try {
    auto number = [&opts](const char* name, size_t fallback) {
      return opts.count(name) ? static_cast<size_t>(std::stoul(opts[name])) : fallback;
    };
    const size_t maxFiles = number("files", 40), perFile = number("lines", 2), maxChars = number("max-chars", 100);
    const bool verbose = opts.count("verbose") && opts["verbose"] == "1";
    const std::string log = opts.count("log") ? opts["log"]
                                              : (fs::temp_directory_path() /
                                                 ("bench_typing_server." + std::to_string(getpid()) + ".log"))
                                                    .string();
    const demomodel::DemoLanguage& language = demomodel::demoLanguage(opts.count("lang") ? opts["lang"] : "java");
    const std::string model = fs::canonical(opts["model"]).string();
    const std::string compare = opts.count("compare-model") ? fs::canonical(opts["compare-model"]).string() : model;

    const fs::path scratch = fs::temp_directory_path() / ("vp-typing-" + std::to_string(getpid()));
    std::vector<std::string> files =
        benchcursors::scratchSourceFiles(opts["heldout"], scratch, SIZE_MAX, language.fileExtensions);
    if (files.size() > maxFiles) {
      std::vector<std::string> spread;
      for (size_t i = 0; i < maxFiles; ++i) spread.push_back(files[i * files.size() / maxFiles]);
      files = std::move(spread);
    }

    std::vector<std::unique_ptr<Engine>> engines;
    engines.push_back(std::make_unique<Engine>(opts.count("label") ? opts["label"] : "A", model,
                                               splitList(opts["env"]), log, opts["server"], opts["workdir"], language));
    engines.push_back(std::make_unique<Engine>(opts.count("compare-label") ? opts["compare-label"] : "B", compare,
                                               splitList(opts["compare-env"]), log + ".compare", opts["server"],
                                               opts["workdir"], language));

    std::mt19937 rng(static_cast<unsigned>(number("seed", 12)));
    size_t lines = 0, chars = 0;
    long turn = 0;
    for (const std::string& file : files) {
      const std::string text = readWholeFile(file);
      for (auto& e : engines) e->newFile();
      for (const Line& line : sampleLines(text, perFile, maxChars, rng)) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << line.head << line.tail;
        ++lines;
        chars += line.body.size();
        std::vector<Typist> typists;
        for (auto& e : engines) typists.emplace_back(*e, line, file);
        while (!typists[0].done() || !typists[1].done()) {
          const size_t first = static_cast<size_t>(turn++ % 2);
          for (size_t i : {first, 1 - first}) {
            if (!typists[i].done()) typists[i].step();
          }
        }
        for (Typist& t : typists) {
          ++t.engine.lines;
          t.engine.lineChars += line.body.size();
          if (verbose) std::cerr << t.engine.label << ": " << t.trace << "\n";
        }
      }
      std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    fs::remove_all(scratch);
    for (auto& e : engines) e->stop();
    if (!opts.count("log")) {
      for (const auto& e : engines) std::remove(e->log.c_str());
    }

    std::cout << "bench_typing: " << files.size() << " held-out files, " << lines << " lines, " << chars
              << " characters to type (bytes; indentation stands typed)\n";
    for (const auto& e : engines) {
      std::cout << e->label << ": " << e->model;
      for (const std::string& v : e->env) std::cout << " " << v;
      std::cout << "\n";
    }
    std::cout << "keys: a \"predict\" at the line start and after each key while the line is not done; chars "
                 "saved: characters typed by accepted completions / all the lines' characters\n";
    printTable(engines, chars);
    std::cout << "\n" << std::left << std::setw(12) << "server" << std::setw(14) << "chars saved" << std::setw(20)
              << "accepted per line" << std::setw(16) << "keys per line" << std::setw(18) << "chars per line"
              << std::setw(11) << "conflicts" << std::setw(10) << "failures" << "peak MiB\n";
    for (const auto& e : engines) {
      size_t saved = 0;
      int accepted = 0;
      for (const KindTally& t : e->tally) saved += t.savedChars, accepted += t.accepted;
      const double n = std::max(1, e->lines);
      std::cout << std::left << std::setw(12) << e->label << std::setw(14)
                << (fixed(chars ? 100.0 * saved / chars : 0.0) + "%") << std::setw(20) << fixed(accepted / n, 2)
                << std::setw(16) << fixed(e->lineKeys / n, 1) << std::setw(18) << fixed(e->lineChars / n, 1)
                << std::setw(11) << e->conflicts << std::setw(10) << e->failures << e->peakKiB / 1024 << "\n";
      if (!e->logMatched) {
        std::cout << e->label << ": the log's \"response time: \" lines do not match the requests sent; its "
                     "processor ms are not reliable\n";
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_typing: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
