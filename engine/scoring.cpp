/*
 * Ranks candidate words by how well their subword pieces agree with a probability vector over the
 * piece vocabulary. A word is cut by splitWord, its pieces are looked up as ids, and the ids'
 * probabilities are combined into a raw score by the chosen algorithm. The scores must be summed
 * over the whole list before the first one can be turned into a probability, so the work runs in
 * two passes over the same records. With debug on, the ids and explanation lines kept in those
 * records feed a report that is logged and handed back.
 */
#include "engine/scoring.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "engine/split.h"
#include "text/Vocab.h"
#include "text/pch.h"
#include "text/utils.h"

namespace {

const size_t kReportWords = 31;

// The probability of id, 0 when restProbs has none or it is not finite.
double ProbOf(const std::vector<float>& restProbs, int id) {
  if (id < 0 || static_cast<size_t>(id) >= restProbs.size()) return 0.0;
  double p = restProbs[static_cast<size_t>(id)];
  return std::isfinite(p) ? p : 0.0;
}

// The piece-vocabulary ids of word's pieces; the last piece may take "<e>".
std::vector<int> PieceIds(const std::vector<std::string>& pieces, const Vocab& vocab) {
  std::vector<int> ids;
  for (size_t j = 0; j < pieces.size(); ++j) {
    auto found = vocab.ids.find(pieces[j]);
    // The plain spelling wins over the one with "<e>". A piece found under neither is skipped
    // silently, so ids can be shorter than pieces, or empty.
    if (found == vocab.ids.end() && j + 1 == pieces.size()) found = vocab.ids.find(pieces[j] + "<e>");
    if (found != vocab.ids.end()) ids.push_back(static_cast<int>(found->second));
  }
  return ids;
}

void Score(RawWordScore& record, const std::vector<float>& restProbs, const Vocab& vocab,
           BpeScoreAlgorithm algorithm) {
  double sum = 0.0, top = 0.0;
  for (int id : record.ids) {
    double p = ProbOf(restProbs, id);
    sum += p;
    top = std::max(top, p);
  }
  double score = 0.0;
  switch (algorithm) {
    case BpeScoreAlgorithm::sum:
      score = sum;
      break;
    case BpeScoreAlgorithm::average:
      score = record.ids.empty() ? 0.0 : sum / static_cast<double>(record.ids.size());
      break;
    case BpeScoreAlgorithm::topMulti10:
      // With probabilities 0.2 and 0.1 this gives 10 * 0.2 + 0.3 = 2.3, so the best piece
      // dominates.
      score = 10 * top + sum;
      break;
    case BpeScoreAlgorithm::topMulti50:
      score = 50 * top + sum;
      break;
    case BpeScoreAlgorithm::tovo: {
      double total = 0.0;
      for (int id : record.ids) {
        const std::string& token = vocab.tokens[static_cast<size_t>(id)];
        uint64_t f = static_cast<size_t>(id) < vocab.freqs.size() ? vocab.freqs[static_cast<size_t>(id)] : 0;
        if (f == 0) {
          *mylogStream << "Token " << token << " has no frequent info." << std::endl;
          continue;
        }
        // ln 1 = 0: a piece seen once carries no weight rather than an
        // infinite one.
        if (f == 1) continue;
        double p = ProbOf(restProbs, id);
        double lnf = std::log(static_cast<double>(f));
        // For p = 0.2, ln f = 4 and a 3-byte token the term is 0.15; in a 6-byte word that alone
        // makes a score of 0.025.
        double term = p / lnf * static_cast<double>(token.size());
        total += term;
        std::ostringstream line;
        line << token << ": " << p << " / " << lnf << " * " << token.size() << " = " << term << "\n";
        record.info += line.str();
      }
      // Divides by the bytes of the whole word, so pieces without an id or a usable frequency
      // lower the score.
      score = record.word.empty() ? 0.0 : total / static_cast<double>(record.word.size());
      break;
    }
    default:
      score = 0.0;
  }
  record.score = std::isfinite(score) ? score : 0.0;
}

void Report(std::vector<WordProb>& report, std::vector<std::string>& debugLines) {
  std::ostringstream buffer;
  buffer << ">>>========\n";
  std::sort(report.begin(), report.end(), [](const WordProb& a, const WordProb& b) { return a.prob > b.prob; });
  const size_t shown = std::min(report.size(), kReportWords);
  for (size_t i = 0; i < shown; ++i) {
    const WordProb& w = report[i];
    buffer << "Word: " << w.word << " prob=" << w.prob << "\n";
    for (const TokenProb& t : w.tokens) buffer << "Token: " << t.token << " Score: " << t.score << "\n";
    buffer << "\n";
    if (!w.info.empty()) buffer << w.info << "\n";
  }
  buffer << "<<<========\n";
  const std::string text = buffer.str();
  *mylogStream << text << std::endl;
  debugLines = splitString(text, "\n");
}

}  // namespace

bool cmp(const std::pair<std::string, float>& a, const std::pair<std::string, float>& b) {
  return a.second > b.second;
}

std::vector<std::pair<std::string, float>> analysis_result_probs(
    std::shared_ptr<std::unordered_set<std::string>> words, std::shared_ptr<std::vector<float>> pieceProbs,
    std::shared_ptr<Vocab> vocab, const std::vector<float>& restProbs, std::shared_ptr<BpeTokenizer> bpe,
    BpeScoreAlgorithm algorithm, bool debug, std::vector<std::string>& debugLines) {
  std::vector<std::pair<std::string, float>> result;
  std::vector<WordProb> report;
  if (words && !words->empty() && vocab && bpe) {
    logLine("analysis_result_probs start");
    std::vector<RawWordScore> records;
    std::vector<std::string> pieces;
    for (const std::string& w : *words) {
      pieces.clear();
      splitWord(w, bpe, pieces);
      if (pieces.empty()) continue;
      RawWordScore record;
      record.word = w;
      // A word whose pieces have no ids still stays in, with score 0.
      record.ids = PieceIds(pieces, *vocab);
      records.push_back(std::move(record));
    }
    logLine("analysis_result_probs step 1 done");

    double total = 0.0;
    for (RawWordScore& record : records) {
      Score(record, restProbs, *vocab, algorithm);
      // Absolute values keep negative inputs from cancelling the total, which holds each ratio
      // below within -1 to 1.
      total += std::fabs(record.score);
    }
    logLine("analysis_result_probs step 2 done");

    // Every score 0 (or a total beyond double range) leaves every word at 0.5.
    const bool scale = total > 0.0 && std::isfinite(total);
    for (const RawWordScore& record : records) {
      double ratio = scale ? record.score / total : 0.0;
      // The logistic function maps ratio 0 to 0.5. Scores 3 and 1 have total 4, ratios 0.75 and
      // 0.25, and probabilities of about 0.68 and 0.56; with no negative scores the result stays
      // between 0.5 and about 0.73.
      double prob = 1.0 / (1.0 + std::exp(-ratio));
      result.emplace_back(record.word, static_cast<float>(prob));
      if (debug) {
        WordProb w;
        w.word = record.word;
        w.prob = prob;
        for (int id : record.ids) {
          w.tokens.push_back(TokenProb{vocab->tokens[static_cast<size_t>(id)], ProbOf(restProbs, id)});
        }
        w.info = record.info;
        report.push_back(std::move(w));
      }
    }
    logLine("analysis_result_probs step 3 done");
    // The words come from an unordered set and the sort is not stable, so the order of equal
    // probabilities is unspecified.
    std::sort(result.begin(), result.end(), cmp);
    logLine("analysis_result_probs step 4 done");
  }
  // Runs even when nothing was scored; the report then holds just its two frame lines.
  if (debug) Report(report, debugLines);
  return result;
}
