// Speed of the outside tokenizer stand-in "tk" on synthetic source of each
// language, against a plain whitespace splitter over the same bytes measured
// in the same run, and end to end through the line protocol (the server's
// view: JSON out, lexing, JSON back) when the work folder holds tk.
//   build/bench/bench_tk [MB per language]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "bridge/ProcessExecutor.h"
#include "outside/tk/Lexer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Entry k here, in kLangs and in kNames stands for the same language, and main walks the three
// arrays with one index up to a fixed 5. A new language needs an entry at the same place in each
// and a higher loop bound.
const char* const kSnippets[] = {
    // Java
    "public class Shapes {\n  private final List<String> names = new ArrayList<>();\n"
    "  public void add(String name, double area) {\n    names.add(name); // remember\n"
    "    total += area * 1.5f;\n    if (total >= 100 && names.size() > 3) {\n"
    "      System.out.println(\"large: \" + name + 'x');\n    }\n  }\n}\n",
    // JavaScript
    "function record(eventName, weight = 1) {\n  const previous = counts.get(eventName) || 0;\n"
    "  counts.set(eventName, previous + weight); /* keep */\n  return `${eventName}: ${previous}` ?? 'none';\n}\n",
    // TypeScript
    "export class UserStore {\n  private readonly users: User[] = [];\n  findByName(name: string): User | undefined {\n"
    "    return this.users.find((u) => u.name === name);\n  }\n}\n",
    // Python
    "class Inventory:\n    def add(self, name, count=1):\n        # keep a running count\n"
    "        self.items[name] += count\n        if count > 0.5:\n            return f\"{name}\"\n        return None\n",
    // C++
    "struct Matrix {\n  std::vector<double> cells;\n  double& at(int row, int col) { return cells[row * size + col]; }\n};\n"
    "int main() { std::cout << m.at(1, 1) << 'c' << \"\\n\"; return 0x1F >> 2; }\n",
};
const tk::Lang kLangs[] = {tk::Lang::kJava, tk::Lang::kJavaScript, tk::Lang::kTypeScript, tk::Lang::kPython,
                           tk::Lang::kCpp};
// Besides being printed, these names go to tk as the third element of a request's data, so
// changing one changes the protocol input too.
const char* const kNames[] = {"java", "js", "ts", "py", "cpp"};

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The reference: tokens split at blanks and line ends.
size_t SplitAtBlanks(const std::string& text, std::vector<std::string>& out) {
  // b is the start of the current token. The loop goes one step past the last character so that a
  // token ending the text is still written, and i > b drops the empty pieces between neighbouring
  // blanks. For "a  b", i = 1 writes "a", i = 2 writes nothing and i = 4 writes "b".
  size_t b = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == '\n') {
      if (i > b) out.emplace_back(text, b, i - b);
      b = i + 1;
    }
  }
  return out.size();
}

}  // namespace

int main(int argc, char** argv) {
  double mb = argc > 1 ? std::atof(argv[1]) : 20;
  std::printf("%-5s %10s %12s %14s %8s %16s\n", "lang", "tokens", "tk MB/s", "split MB/s", "ratio", "protocol MB/s");
  boost::filesystem::path tkPath = boost::filesystem::path(VP_WORKDIR) / "tk";
  for (size_t k = 0; k < 5; ++k) {
    std::string text;
    while (text.size() < mb * 1e6) text += kSnippets[k];
    std::vector<std::string> tokens, split;
    // Room for one token per three bytes is set aside before the clock starts, so vectors that fit
    // in it do not reallocate while being timed.
    tokens.reserve(text.size() / 3);
    split.reserve(text.size() / 3);
    auto t0 = Clock::now();
    tk::Lex(text, kLangs[k], tokens);
    double lexS = Seconds(t0);
    t0 = Clock::now();
    SplitAtBlanks(text, split);
    double splitS = Seconds(t0);
    // Stays 0 when the work folder has no tk, and the last column then prints 0.0.
    double protocolMbS = 0;
    if (boost::filesystem::exists(tkPath)) {
      bool debug = false;
      ProcessExecutor exe("TK", tkPath, debug);
      std::string chunk = text.substr(0, 2000000);  // a 2 MB file per request
      // One small untimed request goes first, so a cost that only the first call has stays out of
      // the measured rounds.
      nlohmann::json warm = {{"data", {"x", "", kNames[k]}}};
      exe.Execute(warm, false, 30000);
      t0 = Clock::now();
      const int kRounds = 5;
      for (int r = 0; r < kRounds; ++r) {
        nlohmann::json request = {{"data", {chunk, "", kNames[k]}}};
        exe.Execute(request, false, 30000);
      }
      // Only the source bytes sent are counted, not the answers: five rounds of 2000000 bytes in
      // 0.5 s give 10 / 0.5 = 20 MB/s.
      protocolMbS = kRounds * chunk.size() / 1e6 / Seconds(t0);
    }
    double lexMbS = text.size() / 1e6 / lexS;
    double splitMbS = text.size() / 1e6 / splitS;
    std::printf("%-5s %10zu %12.1f %14.1f %8.2f %16.1f\n", kNames[k], tokens.size(), lexMbS, splitMbS,
                lexMbS / splitMbS, protocolMbS);
  }
  std::printf("(ratio = tk lexing speed / blank-splitting speed over the same bytes; required: tk >= 20 MB/s)\n");
  return 0;
}
