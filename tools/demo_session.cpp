// demo_session: a short scripted session against a model container: starts
// the server, loads the container with "init", then asks for completions at
// each cursor mark (‸) of a source file and prints each cursor's line with the
// completion and the ranked single words.
//
//   demo_session --server PATH --workdir DIR --model CONTAINER --file SOURCE [--lang java|javascript]
//       [--log FILE]
//
// --lang (default java) is the language of the context and the file.
// The server's log goes to --log (default: /dev/null). Exits 2 on a usage
// error, 1 when the server fails.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "tools/demo_model/Completion.h"
#include "tools/demo_model/ServerClient.h"
#include "tools/ToolSupport.h"

namespace {

const char* const kMark = "\xE2\x80\xB8";  // ‸

int usage(const std::string& why) {
  std::cerr << "demo_session: " << why << "\n"
            << "usage: demo_session --server PATH --workdir DIR --model CONTAINER --file SOURCE\n"
               "  [--lang java|javascript] [--log FILE]\n";
  return 2;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  const std::string wrong = readOptions(argc, argv, {"server", "workdir", "model", "file"}, opts);
  if (!wrong.empty()) return usage(wrong);
  try {
    const demomodel::DemoLanguage& language = demomodel::demoLanguage(opts.count("lang") ? opts["lang"] : "java");
    const demomodel::MarkedSource src = demomodel::splitMarks(readWholeFile(opts["file"]), kMark);
    demomodel::ServerClient server(opts["server"], opts["workdir"], opts.count("log") ? opts["log"] : "/dev/null");
    const std::string model = absolutePath(opts["model"]);
    const nlohmann::json init = server.ask(demomodel::initRequest(model, language), 60000);
    if (init.value("err", nlohmann::json(0)) != 0) throw std::runtime_error("init failed: " + init.dump());
    std::cout << "Loaded " << opts["model"] << "\n";

    const std::string name = baseName(opts["file"]);
    for (size_t cursor : src.cursors) {
      const std::string before = src.text.substr(0, cursor), after = src.text.substr(cursor);
      const size_t lineStart = before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1;
      const size_t lineNo = std::count(before.begin(), before.end(), '\n') + 1;
      const nlohmann::json answer = server.ask(demomodel::predictRequest(language.ext, before, after, opts["file"]));
      std::cout << "\n" << name << ":" << lineNo << "  " << before.substr(lineStart) << kMark
                << after.substr(0, after.find('\n')) << "\n";
      if (answer.contains("err") && answer["err"] != 0) {
        std::cout << "    error:      " << answer["err"].dump() << "\n";
        continue;
      }
      const std::vector<std::string> words = demomodel::completionWords(answer);
      std::cout << "    completion: " << (words.empty() ? "(none)" : demomodel::joinTokens(words)) << "\n";
      const auto ranked = demomodel::rankedWords(answer, 5);
      std::cout << "    ranked:     ";
      if (ranked.empty()) std::cout << "(none)";
      for (size_t i = 0; i < ranked.size(); ++i) {
        std::cout << (i ? "  " : "") << ranked[i].first << " " << std::fixed << std::setprecision(2)
                  << ranked[i].second;
      }
      std::cout << "\n";
    }
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "demo_session: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
