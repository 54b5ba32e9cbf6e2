// The model container reader over any file: a container that quick_load
// accepts hands back consistent parts; anything else is a ContainerError.
#include <memory>

#include "server/quickLoad.h"
#include "tests/fuzz/targets/FuzzTargets.h"

namespace fuzz {

int containerInput(const uint8_t* data, size_t size) {
  ScratchFolder folder;
  const std::string path = folder.write("model.bin", std::string(reinterpret_cast<const char*>(data), size));
  std::string vocab, settings, subwordModel, rawVocab;
  unsigned graphSize = 0;
  ModelConfig config;
  try {
    std::unique_ptr<char[]> graph(quick_load(path, vocab, graphSize, settings, config, subwordModel, rawVocab));
    if (graph && graphSize > size) __builtin_trap();  // more graph bytes than the file holds
  } catch (const ContainerError&) {
  }
  // The short form drops the subword texts.
  try {
    std::unique_ptr<char[]> graph(quick_load(path, vocab, graphSize, settings, config));
  } catch (const ContainerError&) {
  }
  (void)readPkgVocab(path);
  return 0;
}

}  // namespace fuzz
