#pragma once
// The settings of one trained model: the eight integer hyper-parameters that
// come with the model in its container, and three values the loader sets from
// the "init" request and the container.
//
// Settings text: the eight values as decimal integers, in the order
//   n_layer d_model d_embed n_head d_head d_inner tgt_len mem_len
// separated by delimiter characters. Every delimiter ends a field, so two in a
// row make an empty field; a field reads as a C decimal integer (leading white
// space skipped, reading stops at the first character that is not part of the
// number, an empty or non-numeric field reads 0). Fields after the eighth are
// ignored.
//
// Settings file (the path constructor): lines "name = value" for the same
// eight names.
#include <cstddef>
#include <cstdint>
#include <string>

// How a model's output slots map to tokens; the names are those of the "init"
// key "model_type".
enum ModelType : int32_t {
  normal = 0,                    // one probability per vocabulary id
  copynet_single_bpe_token = 1,  // vocabulary, then one copy slot per fed token; the session folds them
  copynet_full_bpe_word = 2,     // copy slots that the completion engine maps to whole words
};

class Config {
 public:
  // All defaults.
  Config();

  // The defaults, then the eight fields of `text` split at every character of
  // `delims`. vocabSize, fileNameInput and modelType keep their defaults.
  // Throws std::invalid_argument when `text` is null or has fewer than eight
  // fields. Values are not range-checked here; the session refuses a
  // non-positive n_layer, d_model or mem_len.
  Config(const char* text, std::string delims);

  // Reads a settings file of "name = value" lines. A file that cannot be
  // opened leaves the defaults; a line naming none of the eight settings is
  // skipped. Never throws for bad content.
  explicit Config(std::string path);

  int32_t n_layer = 2;    // memory tensors the graph takes and returns
  int32_t d_model = 256;  // width of one memory row
  int32_t d_embed = 128;  // kept, not used
  int32_t n_head = 8;     // kept, not used
  int32_t d_head = 32;    // kept, not used
  int32_t d_inner = 1024; // kept, not used
  int32_t tgt_len = 128;  // kept, not used
  int32_t mem_len = 128;  // rows of each memory tensor; the feeding chunk size
  bool fileNameInput = false;  // the graph takes a second input of 20 ids
  size_t vocabSize = 0;        // vocabulary size of a copy model
  int32_t modelType = normal;  // a ModelType value

 private:
  // The field of setting number `index` (0 = n_layer .. 7 = mem_len).
  int32_t& field(int index);
};
