/*
 * Parses a serialised set of Transformer-XL weights from memory into params and weight vectors. A
 * text header supplies the sizes, the sizes fix how many values each tensor has, and a reader that
 * moves a cursor through the remaining bytes hands them out in file order. The tensors carry no
 * names or lengths of their own, so the order of the reads is the format.
 */
#include "tools/graphbuilder/TxlWeightsFile.h"

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

namespace graphbuilder {

// Normal values are (1024 + mantissa) * 2^(exponent - 25): 0xC100 has exponent 16 and mantissa
// 256, so 1280 / 512 = 2.5, negated to -2.5. Exponent 0 has no implied leading bit and covers zero
// and the subnormals. Negating last also keeps the sign of -0.
float halfToFloat(uint16_t h) {
  const int sign = h >> 15, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  float v;
  if (exponent == 0) {
    v = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    v = mantissa ? NAN : INFINITY;
  } else {
    v = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
  }
  return sign ? -v : v;
}

namespace {

// Reads the tensors after the header one by one.
class TensorReader {
 public:
  // Holds a reference to the bytes, which must outlive the reader.
  TensorReader(const std::string& bytes, size_t at, bool half) : bytes_(bytes), at_(at), half_(half) {}

  std::vector<float> take(size_t n) {
    const size_t width = half_ ? 2 : 4;
    // Dividing the remaining bytes, rather than multiplying n, keeps a huge count from overflowing
    // the test. It also runs before the vector is allocated.
    if ((bytes_.size() - at_) / width < n) throw std::invalid_argument("Transformer-XL weights file is too short");
    std::vector<float> v(n);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + at_);
    for (size_t i = 0; i < n; ++i, p += width) {
      if (half_) {
        v[i] = halfToFloat(static_cast<uint16_t>(p[0] | p[1] << 8));
      } else {
        // Assembled by shifts, so the result does not depend on the byte order of the host.
        const uint32_t bits = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        std::memcpy(&v[i], &bits, 4);
      }
    }
    at_ += n * width;
    return v;
  }
  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t at_;
  bool half_;
};

}  // namespace

TxlWeightsFile readTxlWeights(const std::string& bytes) {
  const size_t eol = bytes.find('\n');
  // The length limit rejects binary data whose first newline comes late, before any of it is
  // parsed as a header.
  if (eol == std::string::npos || eol > 1000) throw std::invalid_argument("not a Transformer-XL weights file");
  std::istringstream header(bytes.substr(0, eol));
  std::string magic, version, type;
  header >> magic >> version >> type;
  if (magic != "txl-weights" || version != "1" || (type != "f16" && type != "f32")) {
    throw std::invalid_argument("not a Transformer-XL weights file of version 1");
  }
  // Items may come in any order; a repeated key keeps its last value and unknown keys are ignored.
  std::map<std::string, int> sizes;
  for (std::string item; header >> item;) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("bad Transformer-XL weights header item " + item);
    sizes[item.substr(0, eq)] = std::stoi(item.substr(eq + 1));
  }
  const auto size = [&](const char* key) {
    auto it = sizes.find(key);
    if (it == sizes.end() || it->second <= 0) throw std::invalid_argument(std::string("weights header lacks ") + key);
    return it->second;
  };

  TxlWeightsFile f;
  TxlParams& p = f.params;
  p.n_layer = size("n_layer");
  p.d_model = size("d_model");
  p.n_head = size("n_head");
  p.d_head = size("d_head");
  p.d_inner = size("d_inner");
  p.mem_len = size("mem_len");
  p.vocab = size("vocab");
  p.extra_slots = 0;
  // The output weight is not in the file, so w.out stays empty, which is what buildTxlGraph
  // expects for tied weights with 0 extra slots.
  p.tied_embedding = true;
  f.tgt_len = size("tgt_len");

  const size_t d = p.d_model, hd = static_cast<size_t>(p.n_head) * p.d_head, inner = p.d_inner;
  TensorReader in(bytes, eol + 1, type == "f16");
  TxlWeights& w = f.weights;
  w.embedding = in.take(p.vocab * d);
  w.out_bias = in.take(p.vocab);
  // Must follow the file order exactly. Swapping two reads of equal size, such as r_w_bias and
  // r_r_bias, would raise no error and load wrong weights.
  for (int l = 0; l < p.n_layer; ++l) {
    TxlLayerWeights lw;
    lw.qkv = in.take(d * 3 * hd);
    lw.r = in.take(d * hd);
    lw.r_w_bias = in.take(hd);
    lw.r_r_bias = in.take(hd);
    lw.o = in.take(hd * d);
    lw.ln1_gamma = in.take(d);
    lw.ln1_beta = in.take(d);
    lw.ff1 = in.take(d * inner);
    lw.ff1_bias = in.take(inner);
    lw.ff2 = in.take(inner * d);
    lw.ff2_bias = in.take(d);
    lw.ln2_gamma = in.take(d);
    lw.ln2_beta = in.take(d);
    w.layers.push_back(std::move(lw));
  }
  // Together with the length test in take(), this requires the data to match the header's sizes to
  // the byte.
  if (!in.atEnd()) throw std::invalid_argument("Transformer-XL weights file is longer than its header says");
  return f;
}

}  // namespace graphbuilder
