// The subword codec's loaders: a model text and a raw vocabulary text. A
// codec that loads then encodes the third part (blank-separated words) and
// decodes what it made.
#include <exception>

#include "tests/fuzz/targets/FuzzTargets.h"
#include "text/BpeTokenizer.h"

namespace fuzz {

int codecInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> parts = splitParts(data, size, 3);
  std::unique_ptr<BpeTokenizer> codec;
  try {
    codec = std::make_unique<BpeTokenizer>(parts[0], parts[1]);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    std::vector<std::string> pieces = codec->Encode(parts[2]);
    BpeDecodeSession* session = codec->NewDecodeSession();
    try {
      codec->Decode(session, pieces, 0);
    } catch (const std::exception&) {
    }
    codec->DestoryDecodeSession(session);
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace fuzz
