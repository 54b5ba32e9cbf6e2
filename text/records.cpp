/*
 * Gives the candidate records their text, JSON and sort order. The JSON of a SortData nests that
 * of its probs, each of which becomes a string through the WordWithProb conversion.
 */
#include "text/records.h"

#include <locale>
#include <sstream>

#include <nlohmann/json.hpp>

WordWithProb::operator std::string() const {
  std::ostringstream out;
  // The classic locale keeps the decimal separator a point whatever the global locale is, so 0.5
  // always prints as "word:0.5".
  out.imbue(std::locale::classic());
  out << word << ':' << prob;
  return out.str();
}

SortData& SortData::operator=(SortData&& other) noexcept {
  // Without this guard, a self-assignment would reach the clear() calls and lose the contents.
  if (this == &other) return *this;
  word = std::move(other.word);
  // A moved-from string has an unspecified value, so it is cleared explicitly to guarantee that it
  // is empty.
  other.word.clear();
  id = other.id;
  score = other.score;
  forced = other.forced;
  probs = std::move(other.probs);
  other.probs.clear();
  filters = std::move(other.filters);
  other.filters.clear();
  return *this;
}

bool DescendeOrder(SortData a, SortData b) { return a.score > b.score; }

bool BpeSortData::operator<(const BpeSortData& other) const {
  // The score decides only between equal piece counts: 2 pieces with score 0.9 sort before 3
  // pieces with score 0.1.
  if (matchedPieces != other.matchedPieces) return matchedPieces < other.matchedPieces;
  return score < other.score;
}

void to_json(nlohmann::json& j, const WordWithProb& w) { j = static_cast<std::string>(w); }

void to_json(nlohmann::json& j, const SortData& s) {
  j = nlohmann::json::array();
  j.push_back(static_cast<double>(s.score));
  j.push_back(s.word);
  // Returning here keeps the array at two elements, instead of adding an empty extras object.
  if (!s.forced && s.probs.empty() && s.filters.empty()) return;
  nlohmann::json extras = nlohmann::json::object();
  if (s.forced) extras["forced"] = true;
  if (!s.filters.empty()) extras["filters"] = s.filters;
  if (!s.probs.empty()) extras["probs"] = s.probs;
  j.push_back(std::move(extras));
}
