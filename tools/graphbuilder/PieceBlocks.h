#pragma once
// The two per-piece output blocks that the scoring of subword models reads,
// appended after a next-id distribution.
//
// For a piece vocabulary of a entries, plainIds[j] is the model id of piece j
// and joinedIds[j] the id of piece j followed by "<e>" (-1 where the model
// vocabulary lacks the form). From probs [P, V] it makes [P, V + 2a]:
//   probs, then P(plain_j), then P(plain_j) + P(joined_j)
// (a missing form counts 0). With no pieces the probs come back as they are.
#include <vector>

#include "tools/graphbuilder/GraphBuilder.h"

namespace graphbuilder {

// Throws std::invalid_argument when the id lists differ in size or an id
// lies outside [-1, vocab).
Ref appendPieceBlocks(GraphBuilder& g, const Ref& probs, int vocab, const std::vector<int>& plainIds,
                      const std::vector<int>& joinedIds, const std::string& concatName);

}  // namespace graphbuilder
