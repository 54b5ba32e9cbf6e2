/*
 * Runs the completion search against a scripted model, with fakes in place of the outside
 * tokenizer and the analyser. Load turns the steps of a test into probability rows and builds the
 * context around them, Analyse puts a fake analyser where the search looks for one, and Complete
 * runs predict and returns its answer. Load has to come before Complete, since there is no context
 * until then. The log stream, MEM_LEN, the analysis cache and the last analyser are shared by the
 * whole process, so SetUp puts them into a known state for each test.
 */
#include "search_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bridge/Tokenizer.h"
#include "engine/predict.h"
#include "model/Config.h"
#include "text/pch.h"
#include "tools/graphbuilder/ScriptedGraph.h"

namespace search_fixture {

namespace {

// Read by both RawVocab and MainTokens, so a tag added here is known to the codec and to the main
// vocabulary alike.
const std::vector<std::string> kTags = {"<str>", "<int>", "<bool>"};

// Splits the code at blanks; a line break becomes "<ENTER>".
class FakeTokenizer : public Executor {
 public:
  FakeTokenizer() : Executor("TK", nullptr) {}
  // The request carries two texts and the answer must hold their token lists in the same order.
  // Only the first text is remembered for the tests.
  nlohmann::json Execute(nlohmann::json& request, bool, unsigned long long) override {
    const auto& data = request["data"];
    SearchTest::lastTokenizerText = data[0].get<std::string>();
    nlohmann::json lists = nlohmann::json::array();
    lists.push_back(Split(data[0].get<std::string>()));
    lists.push_back(Split(data[1].get<std::string>()));
    nlohmann::json answer = nlohmann::json::object();
    answer["data"] = lists;
    return answer;
  }

 private:
  // A line break first closes the current word, so "a b\nc" gives a, b, "<ENTER>", c. Runs of
  // blanks give no empty tokens, and the last word is added after the loop because no blank
  // follows it.
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
      if (c == ' ' || c == '\n') {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
        if (c == '\n') out.push_back("<ENTER>");
      } else {
        cur.push_back(c);
      }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
  }
};

// The codec: raw words = characters, tags, "<e>", "<ENTER>", "<EOF>"; the
// mark merges with every raw word.
std::string RawVocab(std::vector<std::string>& words) {
  // ModelText numbers the raw words by their position here, so the order of the list and of the
  // text must stay the same. A raw word cannot contain a blank, the separator.
  words = SearchTest::Chars();
  for (const std::string& t : kTags) words.push_back(t);
  words.push_back("<e>");
  words.push_back("<ENTER>");
  words.push_back("<EOF>");
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
  return text;
}

// Id 1 is the mark, ids from 2 are the raw words, and the merged forms follow them. With 82 raw
// words the first line is "83 82", the word at index 0 has id 2, and its merge with the mark has
// id 2 + 82 + 0 = 84. The two counts in the first line must match the lines written below it.
std::string ModelText(size_t rawCount) {
  std::ostringstream out;
  out << rawCount + 1 << " " << rawCount << "\n";
  out << "9601 1\n";
  for (size_t i = 0; i < rawCount; ++i) out << 1000 + i << " " << 2 + i << "\n";
  for (size_t i = 0; i < rawCount; ++i) out << 1 << " " << 2 + i << " " << 2 + rawCount + i << "\n";
  out << "-1 -1 -1 -1\n";
  return out.str();
}

std::shared_ptr<Vocab> MakeVocab(const std::vector<std::string>& tokens, const std::string& freqPath = "") {
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) text += (i ? "\n" : "") + tokens[i];
  if (freqPath.empty()) return std::make_shared<Vocab>(text.c_str(), "\n");
  return std::make_shared<Vocab>(text.c_str(), "\n", freqPath);
}

}  // namespace

// `table` needs one row per vocabulary id. An empty `byFileName` means a model with a single
// input.
std::shared_ptr<Session> ScriptedSession(const std::vector<std::vector<float>>& table, int memLen,
                                         int burnMatmuls, const std::vector<std::vector<float>>& byFileName) {
  graphbuilder::ScriptedLmSpec spec;
  spec.mem_len = memLen;
  spec.table = table;
  spec.burnMatmuls = burnMatmuls;
  spec.secondInputTable = byFileName;
  const std::string graph = graphbuilder::scriptedLmGraph(spec);
  // The graph text is a local string, so its bytes are copied into a buffer that outlives this
  // call. Buffer and config are handed to the session as raw pointers, and nothing is freed here.
  char* bytes = new char[graph.size()];
  std::copy(graph.begin(), graph.end(), bytes);
  // The last setting repeats the memory length built into the graph; the two have to agree.
  const std::string settings = "1 2 2 1 2 2 1 " + std::to_string(memLen);
  auto config = std::make_unique<Config>(settings.c_str(), " ");
  config->fileNameInput = !byFileName.empty();
  return std::make_shared<Session>(bytes, config.release(), static_cast<long>(graph.size()), "transformer/outputs");
}

// Built once and kept for the whole process, so the reference stays valid. The order of the 76
// characters is also the order of the piece vocabulary and of the blocks that Load appends to each
// row.
const std::vector<std::string>& SearchTest::Chars() {
  static const std::vector<std::string> chars = [] {
    std::vector<std::string> c;
    for (char x = 'a'; x <= 'z'; ++x) c.push_back(std::string(1, x));
    for (char x = 'A'; x <= 'Z'; ++x) c.push_back(std::string(1, x));
    for (char x = '0'; x <= '9'; ++x) c.push_back(std::string(1, x));
    for (const char* s : {"(", ")", ".", ",", ";", "=", "_", "[", "]", ":", "|", "&", "<", ">"}) c.push_back(s);
    return c;
  }();
  return chars;
}

// Both forms of a character are neighbours: "a" has id 4 and "a<e>" id 5. In all there are 4 + 2 *
// 76 + 2 * 3 = 162 tokens.
std::vector<std::string> SearchTest::MainTokens() {
  std::vector<std::string> tokens = {"<UNK>", "<e>", "<ENTER>", "<EOF>"};
  for (const std::string& c : Chars()) {
    tokens.push_back(c);
    tokens.push_back(c + "<e>");
  }
  for (const std::string& t : kTags) {
    tokens.push_back(t);
    tokens.push_back(t + "<e>");
  }
  return tokens;
}

std::string SearchTest::lastTokenizerText;

void SearchTest::SetUpTestSuite() { setRequestTokenizer(std::make_shared<Tokenizer>(std::make_shared<FakeTokenizer>())); }

void SearchTest::SetUp() {
  // Must be saved before the stream is replaced, or TearDown would restore the test's own stream.
  savedLog_ = mylogStream;
  SetLogStream(logStream_);
  PredictionContext::analysisCache.clear();
  lastAnalyzer.reset();
  MEM_LEN = 128;
}

// The log buffer is a member and dies with the test, so the process-wide stream must stop pointing
// at it here.
void SearchTest::TearDown() {
  PredictionContext::analysisCache.clear();
  lastAnalyzer.reset();
  mylogStream = savedLog_;
}

// Makes a new context on each call, so a test can load one case after another without carrying
// anything over in it.
void SearchTest::Load(const std::vector<Step>& script, int memLen, int burnMatmuls,
                      const std::map<std::string, float>& pieceBlock, const std::vector<NameBoost>& byFileName) {
  ctx_ = std::make_unique<PredictionContext>();
  ctx_->lang = "java";
  ctx_->model = "java";
  std::vector<std::string> raw;
  const std::string rawText = RawVocab(raw);
  ctx_->bpe = std::make_shared<BpeTokenizer>(ModelText(raw.size()), rawText);
  ctx_->vocab = MakeVocab(MainTokens());
  ctx_->baseVocab = MakeVocab({});
  size_t pieces = 0;
  if (!pieceBlock.empty()) {
    // One file per process: the suite runs its cases side by side, and a
    // case reading another one's half-written file got no frequencies.
    const std::string freqPath =
        ::testing::TempDir() + "search_fixture_freq_" + std::to_string(::getpid()) + ".txt";
    std::ofstream freq(freqPath);
    for (size_t i = 0; i < Chars().size(); ++i) freq << Chars()[i] << "\t" << 100 + i << "\n";
    freq.close();
    ctx_->pkgVocab = MakeVocab(Chars(), freqPath);
    // The file can go at once only because the vocabulary takes in the frequencies while it is
    // constructed.
    std::remove(freqPath.c_str());
    pieces = Chars().size();
  }
  const Vocab& vocab = *ctx_->vocab;
  const size_t v = vocab.size();
  // A row holds the main vocabulary and then two blocks of the piece vocabulary: 162 + 2 * 76 =
  // 314 entries with pieces, 162 without.
  const size_t width = v + 2 * pieces;
  std::vector<std::vector<float>> table(v, std::vector<float>(width, 0.0f));
  std::map<std::string, std::map<std::string, float>> rows;
  // Steps with the same `from` build up one row; if `to` is the same as well, the later step wins.
  for (const Step& s : script) rows[s.from][s.to] = s.p;
  for (size_t id = 0; id < v; ++id) {
    auto& row = table[id];
    auto it = rows.find(vocab.GetToken(static_cast<int>(id)));
    // Without a script line the model ends the line.
    std::map<std::string, float> peaks =
        it == rows.end() ? std::map<std::string, float>{{"<ENTER>", 0.9f}} : it->second;
    float rest = 1.0f;
    for (const auto& peak : peaks) rest -= peak.second;
    // Makes the main part of the row add up to 1: one peak of 0.9 leaves 0.1 / 161, about 0.0006,
    // for each other token. The peaks of one row must not exceed 1 together, or this turns
    // negative.
    const float spread = rest / static_cast<float>(v - peaks.size());
    for (size_t j = 0; j < v; ++j) row[j] = spread;
    for (const auto& peak : peaks) row[vocab.GetId(peak.first)] = peak.second;
    for (size_t j = 0; j < pieces; ++j) {
      auto b = pieceBlock.find(Chars()[j]);
      row[v + j] = row[v + pieces + j] = b == pieceBlock.end() ? 0.001f : b->second;
    }
  }
  std::vector<std::vector<float>> boosts;
  if (!byFileName.empty()) boosts.assign(v, std::vector<float>(width, 0.0f));
  // Boosts for the same pair add up. They sit in the row of the name piece, not of the piece just
  // fed.
  for (const NameBoost& b : byFileName) boosts[vocab.GetId(b.namePiece)][vocab.GetId(b.to)] += b.p;
  ctx_->session = ScriptedSession(table, memLen, burnMatmuls, boosts);
  // SetUp chose 128; the global has to follow the session that was just built.
  MEM_LEN = memLen;
}

// The id in the cache comes from the config, so `language` must be the one the context uses or the
// search will not find this analyser. The fake is returned so that a test can read its call count.
std::shared_ptr<FakeAnalyser> SearchTest::Analyse(const std::vector<std::string>& words, int hangMs, int status,
                                                  const std::string& language) {
  Analyzer::AnalyzerConfig config;
  config.language = language;
  bool debugExe = false;
  auto analyser = std::make_shared<Analyzer>(config, debugExe, false);
  auto fake = std::make_shared<FakeAnalyser>(words, hangMs, status);
  PredictionContext::analysisCache.clear();
  analyser->executors.push_back(fake);
  PredictionContext::analysisCache.insert(Analyzer::GetId(config), analyser);
  return fake;
}

// An "rt" already in the options is overwritten by the argument. Clearing the log first limits
// Logged and Count to this run.
nlohmann::json SearchTest::Complete(std::string code, const std::string& rt, nlohmann::json options) {
  options["rt"] = rt;
  log_.Clear();
  return *predict(*ctx_, code, options);
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". `line` must not be empty,
// because the search moves on by its length.
int SearchTest::Count(const std::string& line) {
  const std::string text = Log();
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

}  // namespace search_fixture
