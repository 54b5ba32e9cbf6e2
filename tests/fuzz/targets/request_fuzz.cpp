// One request line through the request loop, as the editor would send it.
// A small subword model is loaded once under "java" (the process's
// temporary folder is the working folder and holds it as "model.bin"), so
// that "predict", "tokenize" and "getvocab" reach a context; what a line
// loads besides is dropped after it. Analysers are off and no helper program
// is present, so nothing is started.
#include "server/PredictionContext.h"
#include "server/requestLoop.h"
#include "tests/fuzz/targets/FuzzTargets.h"
#include "tools/container/TxlContainer.h"

namespace fuzz {

namespace {

ContextMap& loadedContexts() {
  static ContextMap* contexts = [] {
    auto* map = new ContextMap();
    containerwriter::ModelFolder folder;
    folder.parts = containerwriter::txlContainerParts(containerwriter::tinyTxlParams(16, 6),
                                                      {"<UNK>", "foo", "bar", "a<e>", "b", "=="});
    folder.parts.subword = true;
    folder.parts.subwordModel = containerwriter::kTinyCodecModel;
    folder.parts.rawVocab = containerwriter::kTinyCodecRawVocab;
    folder.pkg = "a<e> b<e>\n";
    const std::string path = containerwriter::writeModelFolder("model", folder);
    const nlohmann::json init = {{"data", path}, {"ext", "java"}, {"model", "java"}, {"lang", "java"}};
    loadModel(init, *map);
    return map;
  }();
  return *contexts;
}

}  // namespace

int requestInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  // The loop reads lines: a line feed would end this one.
  line = line.substr(0, line.find('\n'));
  if (line.empty() || line == "exit") return 0;
  ContextMap& contexts = loadedContexts();
  serveLine(line, contexts);
  for (auto it = contexts.begin(); it != contexts.end();) {
    if (it->first == "java") ++it;
    else it = contexts.erase(it);
  }
  return 0;
}

}  // namespace fuzz
