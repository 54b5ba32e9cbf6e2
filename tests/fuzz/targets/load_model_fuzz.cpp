// Model loading as "init" does it, from a container written to a temporary
// folder beside its "pkg" and "bpe_freq.txt"; a model that loads is asked
// for one prediction, as the first completion would.
#include <exception>

#include "model/Session.h"
#include "server/PredictionContext.h"
#include "tests/fuzz/targets/FuzzTargets.h"

namespace fuzz {

int loadModelInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = splitParts(data, size, 3);
  ScratchFolder folder;
  const std::string path = folder.write("model.bin", parts[0]);
  if (!parts[1].empty()) folder.write("pkg", parts[1]);
  if (!parts[2].empty()) folder.write("bpe_freq.txt", parts[2]);
  ContextMap contexts;
  const nlohmann::json request = {{"data", path}, {"ext", "java"}, {"model", "java"}, {"lang", "java"}};
  try {
    if (loadModel(request, contexts) != 0) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  auto it = contexts.find("java");
  if (it == contexts.end() || !it->second->session) __builtin_trap();  // loaded, yet nothing to run
  try {
    it->second->session->reset();
    it->second->session->predict({1, 2, 0}, std::vector<int>(3, 1));
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace fuzz
