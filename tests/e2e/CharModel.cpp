/*
 * Writes a model folder whose vocabulary, codec and graph agree with one another. rawWords gives
 * the single word list from which writeCharModel derives the codec text, the raw vocabulary and
 * the main tokens, so a word's position in it fixes its codec ids. The graph is the tiny default,
 * one supplied by the caller, or one built around the rows of scriptTable; the container writer
 * then puts everything on disk.
 */
#include "tests/e2e/CharModel.h"

#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tools/container/TxlContainer.h"
#include "tools/graphbuilder/ScriptedGraph.h"

namespace e2e {

namespace {

const char* const kTags[] = {"<str>", "<char>", "<float>", "<int>", "<double>", "<long>", "<bool>",
                             "<null>", "<bytes>", "<complex>", "<BREAK>", "<IND>", "<UNIND>", "<UNK>"};
const char* const kLineTags[] = {"<ENTER>", "<START>", "<EOF>"};

std::vector<std::string> rawWords() {
  std::vector<std::string> words;
  // Starts just after the space character, so no word contains a space and writeCharModel can join
  // the list with spaces.
  for (char c = '!'; c <= '~'; ++c) words.push_back(std::string(1, c));
  for (const char* t : kTags) words.push_back(t);
  for (const char* t : kLineTags) words.push_back(t);
  words.push_back("<e>");
  return words;
}

// Model text: "<symbols> <merges>", the mark and every raw word with its id,
// the merges (mark + word), then the special ids (none).
std::string codecModel(size_t rawCount, bool merges) {
  // The mark has id 1, raw word i has id 2 + i and its merge has 2 + rawCount + i. The 112 raw
  // words thus take ids 2 to 113 and the merges 114 to 225, under the header "113 112".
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

// One row per token: after a token with script steps each step's piece gets
// 0.9 (shared out when several), otherwise "<ENTER>" does; the rest of the
// row is spread evenly.
std::vector<std::vector<float>> scriptTable(const std::vector<std::string>& tokens,
                                            const std::vector<ScriptStep>& script) {
  std::map<std::string, size_t> id;
  for (size_t i = 0; i < tokens.size(); ++i) id.emplace(tokens[i], i);
  auto idOf = [&id](const std::string& token) {
    auto it = id.find(token);
    if (it == id.end()) throw std::invalid_argument("the script names no token of the model: " + token);
    return it->second;
  };
  std::map<std::string, std::vector<size_t>> next;
  for (const ScriptStep& s : script) {
    // Looked up just for its check: an unknown `from` would otherwise match no row and the step
    // would vanish silently.
    idOf(s.from);
    next[s.from].push_back(idOf(s.to));
  }
  const size_t v = tokens.size();
  // With one peak the other v - 1 cells share 0.1 and the row sums to 1. Two steps from the same
  // piece get 0.45 each.
  std::vector<std::vector<float>> table(v, std::vector<float>(v, 0.1f / static_cast<float>(v - 1)));
  for (size_t i = 0; i < v; ++i) {
    auto it = next.find(tokens[i]);
    const std::vector<size_t> peaks = it == next.end() ? std::vector<size_t>{idOf("<ENTER>")} : it->second;
    for (size_t p : peaks) table[i][p] = 0.9f / static_cast<float>(peaks.size());
  }
  return table;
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
    // Line tags get no "<e>" form. The other 107 words get both forms, so with the two leading
    // tokens the vocabulary has 2 + 107 * 2 + 3 = 219 entries.
    bool lineTag = false;
    for (const char* t : kLineTags) lineTag = lineTag || w == t;
    if (!lineTag) tokens.push_back(w + "<e>");
  }

  containerwriter::ModelFolder folder;
  folder.parts = containerwriter::txlContainerParts(
      containerwriter::tinyTxlParams(options.memLen, static_cast<int>(tokens.size())), tokens);
  if (!options.graph.empty()) folder.parts.graph = options.graph;
  // Runs after the graph option and so wins over it. The settings text is rewritten too, because
  // the scripted graph has d_model 2 and must not be described by the tiny model's settings.
  if (!options.script.empty()) {
    graphbuilder::TxlParams params;  // the shape of the scripted graph
    params.n_layer = 1;
    params.d_model = 2;
    params.n_head = 1;
    params.d_head = 2;
    params.d_inner = 2;
    params.mem_len = options.memLen;
    params.vocab = static_cast<int>(tokens.size());
    graphbuilder::ScriptedLmSpec spec;
    spec.n_layer = params.n_layer;
    spec.d_model = params.d_model;
    spec.mem_len = options.memLen;
    spec.table = scriptTable(tokens, options.script);
    folder.parts.graph = graphbuilder::scriptedLmGraph(spec);
    folder.parts.settingsText = containerwriter::txlSettingsText(params);
  }
  folder.parts.subword = true;
  folder.parts.subwordModel = codecModel(raw.size(), options.merges);
  folder.parts.rawVocab = rawText;
  return containerwriter::writeModelFolder(dir, folder);
}

}  // namespace e2e
