/*
 * Extends a probability matrix by columns picked with Gather nodes and cleared by constant 0/1
 * masks. The id lists are checked and turned into indices and masks first, so bad ids throw before
 * the graph gets a node.
 */
#include "tools/graphbuilder/PieceBlocks.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace graphbuilder {

Ref appendPieceBlocks(GraphBuilder& g, const Ref& probs, int vocab, const std::vector<int>& plainIds,
                      const std::vector<int>& joinedIds, const std::string& concatName) {
  if (joinedIds.size() != plainIds.size()) throw std::invalid_argument("piece block id lists differ in size");
  const size_t a = plainIds.size();
  if (a == 0) return probs;
  // Where a piece has no plain (or joined) form, gather any id and multiply it by 0.
  std::vector<int32_t> plainIdx(a), joinedIdx(a);
  std::vector<float> plainMask(a), joinedMask(a);
  for (size_t j = 0; j < a; ++j) {
    for (int id : {plainIds[j], joinedIds[j]}) {
      if (id < -1 || id >= vocab) throw std::invalid_argument("piece block id out of range");
    }
    // With plainIds {5, -1} and joinedIds {-1, 7} the plain indices are {5, 0} with mask {1, 0},
    // and the joined ones {0, 7} with mask {0, 1}. The last block then holds column 5 and column
    // 7.
    plainIdx[j] = std::max(plainIds[j], 0);
    plainMask[j] = plainIds[j] >= 0 ? 1.0f : 0.0f;
    joinedIdx[j] = std::max(joinedIds[j], 0);
    joinedMask[j] = joinedIds[j] >= 0 ? 1.0f : 0.0f;
  }
  const int64_t n = static_cast<int64_t>(a);
  // The gather gives [P, a], and the mask of length a is broadcast over its rows.
  Ref plain = g.binary("Mul", g.gather(probs, g.vectorInt(plainIdx, "pieces/plain_ids"), 1, "pieces/plain"),
                       g.constFloat("pieces/plain_mask", {n}, plainMask), "pieces/plain/masked");
  Ref joined = g.binary("Mul", g.gather(probs, g.vectorInt(joinedIdx, "pieces/joined_ids"), 1, "pieces/joined"),
                        g.constFloat("pieces/joined_mask", {n}, joinedMask), "pieces/joined/masked");
  return g.concat({probs, plain, g.binary("AddV2", plain, joined, "pieces/either")}, 1, concatName);
}

}  // namespace graphbuilder
