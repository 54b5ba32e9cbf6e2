// The vocabulary loaders: a blank-separated vocabulary text with its
// frequency file, and the one-token-per-line file form. Every token found
// must map back to its first id.
#include "tests/fuzz/targets/FuzzTargets.h"
#include "text/Vocab.h"

namespace fuzz {

int vocabInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = splitParts(data, size, 2);
  ScratchFolder folder;
  const std::string freqPath = folder.write("bpe_freq.txt", parts[1]);
  Vocab vocab(parts[0].c_str(), " ", freqPath);
  for (size_t id = 0; id < vocab.size(); ++id) {
    const std::string token = vocab.GetToken(static_cast<int>(id));
    if (!vocab.Contains(token) || vocab.GetToken(static_cast<int>(vocab.GetId(token))) != token) __builtin_trap();
  }
  if (!vocab.freqs.empty() && vocab.freqs.size() != vocab.size()) __builtin_trap();
  (void)vocab.GetUNKId();
  (void)vocab.GetToken(-1);
  (void)vocab.GetToken(static_cast<int>(vocab.size()));
  Vocab lines(folder.write("vocab.txt", parts[0]));
  (void)lines.size();
  return 0;
}

}  // namespace fuzz
