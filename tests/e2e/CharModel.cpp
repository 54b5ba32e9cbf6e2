#include "tests/e2e/CharModel.h"

#include <sstream>
#include <vector>

#include "tools/container/TxlContainer.h"

namespace e2e {

namespace {

const char* const kTags[] = {"<str>", "<char>", "<float>", "<int>", "<double>", "<long>", "<bool>",
                             "<null>", "<bytes>", "<complex>", "<BREAK>", "<IND>", "<UNIND>", "<UNK>"};
const char* const kLineTags[] = {"<ENTER>", "<START>", "<EOF>"};

std::vector<std::string> rawWords() {
  std::vector<std::string> words;
  for (char c = '!'; c <= '~'; ++c) words.push_back(std::string(1, c));
  for (const char* t : kTags) words.push_back(t);
  for (const char* t : kLineTags) words.push_back(t);
  words.push_back("<e>");
  return words;
}

// Model text: "<symbols> <merges>", the mark and every raw word with its id,
// the merges (mark + word), then the special ids (none).
std::string codecModel(size_t rawCount, bool merges) {
  std::ostringstream out;
  out << rawCount + 1 << " " << (merges ? rawCount : 0) << "\n";
  out << "9601 1\n";
  for (size_t i = 0; i < rawCount; ++i) out << 1000 + i << " " << 2 + i << "\n";
  if (merges) {
    for (size_t i = 0; i < rawCount; ++i) out << "1 " << 2 + i << " " << 2 + rawCount + i << "\n";
  }
  out << "-1 -1 -1 -1\n";
  return out.str();
}

}  // namespace

std::string writeCharModel(const std::string& dir, const CharModelOptions& options) {
  const std::vector<std::string> raw = rawWords();
  std::string rawText;
  std::vector<std::string> tokens = {"<UNK>", "<e>"};
  for (const std::string& w : raw) {
    rawText += (rawText.empty() ? "" : " ") + w;
    if (w == "<UNK>" || w == "<e>") continue;
    tokens.push_back(w);
    bool lineTag = false;
    for (const char* t : kLineTags) lineTag = lineTag || w == t;
    if (!lineTag) tokens.push_back(w + "<e>");
  }

  containerwriter::ModelFolder folder;
  folder.parts = containerwriter::txlContainerParts(
      containerwriter::tinyTxlParams(options.memLen, static_cast<int>(tokens.size())), tokens);
  if (!options.graph.empty()) folder.parts.graph = options.graph;
  folder.parts.subword = true;
  folder.parts.subwordModel = codecModel(raw.size(), options.merges);
  folder.parts.rawVocab = rawText;
  return containerwriter::writeModelFolder(dir, folder);
}

}  // namespace e2e
