/*
 * Runs a Transformer-XL forward pass in plain loops, as a reference to compare a graph's output
 * with. Each step() embeds the ids, sends them through the layers and turns the last position's
 * output into probabilities, followed by the piece blocks. The only state carried between calls is
 * mems_, so the order of step() calls matters until reset() zeroes it. The weights are held by
 * reference and must outlive the object, while the parameters are copied.
 */
#include "tests/model/TxlReference.h"

#include <algorithm>
#include <cmath>

TxlReference::TxlReference(const graphbuilder::TxlParams& params, const graphbuilder::TxlWeights& weights)
    : p_(params), w_(weights) {
  reset();
}

void TxlReference::reset() {
  // Zero rows are not masked: their content keys and values are zero, but the position term still
  // gives them a share of the attention.
  mems_.assign(p_.n_layer, std::vector<double>(static_cast<size_t>(p_.mem_len) * p_.d_model, 0.0));
}

TxlReference::Matrix TxlReference::times(const Matrix& x, const std::vector<float>& w, int out) {
  Matrix y(x.size(), std::vector<double>(out, 0.0));
  for (size_t r = 0; r < x.size(); ++r) {
    for (size_t c = 0; c < x[r].size(); ++c) {
      for (int o = 0; o < out; ++o) y[r][o] += x[r][c] * w[c * out + o];
    }
  }
  return y;
}

void TxlReference::layerNorm(Matrix& x, const std::vector<float>& gamma, const std::vector<float>& beta) {
  for (std::vector<double>& row : x) {
    double mean = 0, var = 0;
    for (double v : row) mean += v;
    mean /= row.size();
    for (double v : row) var += (v - mean) * (v - mean);
    var /= row.size();
    // The epsilon sits inside the root, so a row of equal values does not divide by zero.
    const double inv = 1.0 / std::sqrt(var + graphbuilder::kTxlLayerNormEps);
    for (size_t c = 0; c < row.size(); ++c) row[c] = (row[c] - mean) * inv * gamma[c] + beta[c];
  }
}

std::vector<double> TxlReference::step(const std::vector<int>& ids, const std::vector<int>& extra) {
  const int L = static_cast<int>(ids.size()), M = p_.mem_len, K = M + L, d = p_.d_model;
  const int H = p_.n_head, D = p_.d_head, hd = H * D;

  Matrix h(L, std::vector<double>(d));
  for (int i = 0; i < L; ++i) {
    for (int c = 0; c < d; ++c) h[i][c] = w_.embedding[static_cast<size_t>(ids[i]) * d + c] * std::sqrt(double(d));
  }
  // The mean is added to every position without the sqrt(d) scale used above. Repeated and padding
  // ids count towards it, and `extra` must not be empty here.
  if (p_.variant == graphbuilder::TxlVariant::kSecondInput) {
    for (int c = 0; c < d; ++c) {
      double sum = 0;
      for (int id : extra) sum += w_.embedding[static_cast<size_t>(id) * d + c];
      for (int i = 0; i < L; ++i) h[i][c] += sum / extra.size();
    }
  }

  // Sinusoid of every distance 0 .. K-1.
  Matrix sinusoid(K, std::vector<double>(d));
  for (int dist = 0; dist < K; ++dist) {
    for (int c = 0; c < d / 2; ++c) {
      // With d = 16, c = 4 and dist = 5 the angle is 5 * 0.01 = 0.05; its sine goes to column 4
      // and its cosine to column 12.
      const double angle = dist * std::pow(10000.0, -2.0 * c / d);
      sinusoid[dist][c] = std::sin(angle);
      sinusoid[dist][c + d / 2] = std::cos(angle);
    }
  }

  for (int l = 0; l < p_.n_layer; ++l) {
    const graphbuilder::TxlLayerWeights& lw = w_.layers[l];
    Matrix cat(K, std::vector<double>(d));
    for (int j = 0; j < M; ++j) std::copy(mems_[l].begin() + j * d, mems_[l].begin() + (j + 1) * d, cat[j].begin());
    for (int i = 0; i < L; ++i) cat[M + i] = h[i];
    // Keeps the last M inputs of this layer, so it must run before h is replaced. With M = 6 and L
    // = 1, five old rows and the new one stay.
    for (int j = 0; j < M; ++j) std::copy(cat[K - M + j].begin(), cat[K - M + j].end(), mems_[l].begin() + j * d);

    // Each row holds queries, keys and values in turn, hd columns apiece, with D adjacent columns
    // per head.
    const Matrix qkv = times(cat, lw.qkv, 3 * hd);
    const Matrix r = times(sinusoid, lw.r, hd);
    Matrix vec(L, std::vector<double>(hd, 0.0));
    for (int i = 0; i < L; ++i) {
      const std::vector<double>& q = qkv[M + i];
      for (int n = 0; n < H; ++n) {
        // Position i sees the memory and ids up to itself: for M = 6 and i = 2, nine keys at
        // distances 8 down to 0.
        std::vector<double> score(i + M + 1);
        for (int j = 0; j <= i + M; ++j) {
          const std::vector<double>& rel = r[i + M - j];
          double ac = 0, bd = 0;
          for (int e = 0; e < D; ++e) {
            const int c = n * D + e;
            ac += (q[c] + lw.r_w_bias[c]) * qkv[j][hd + c];
            bd += (q[c] + lw.r_r_bias[c]) * rel[c];
          }
          score[j] = (ac + bd) / std::sqrt(double(D));
        }
        // Subtracting the maximum keeps exp from overflowing and leaves the ratios unchanged.
        const double top = *std::max_element(score.begin(), score.end());
        double total = 0;
        for (double& s : score) total += (s = std::exp(s - top));
        for (int j = 0; j <= i + M; ++j) {
          for (int e = 0; e < D; ++e) vec[i][n * D + e] += score[j] / total * qkv[j][2 * hd + n * D + e];
        }
      }
    }
    Matrix x = times(vec, lw.o, d);
    for (int i = 0; i < L; ++i) {
      for (int c = 0; c < d; ++c) x[i][c] += h[i][c];
    }
    layerNorm(x, lw.ln1_gamma, lw.ln1_beta);
    Matrix f = times(x, lw.ff1, p_.d_inner);
    for (std::vector<double>& row : f) {
      for (int c = 0; c < p_.d_inner; ++c) row[c] = std::max(0.0, row[c] + lw.ff1_bias[c]);
    }
    Matrix g = times(f, lw.ff2, d);
    for (int i = 0; i < L; ++i) {
      for (int c = 0; c < d; ++c) g[i][c] += lw.ff2_bias[c] + x[i][c];
    }
    layerNorm(g, lw.ln2_gamma, lw.ln2_beta);
    h = g;
  }

  const int width = p_.outputWidth();
  std::vector<double> logits(width);
  for (int o = 0; o < width; ++o) {
    // A tied output takes the vocabulary's rows from the embedding.
    const bool tied = p_.tied_embedding && o < p_.vocab;
    // Slots past the vocabulary restart at row 0 of w_.out: with vocab 40, slot 41 reads row 1.
    const float* row = tied ? &w_.embedding[static_cast<size_t>(o) * d]
                            : &w_.out[static_cast<size_t>(p_.tied_embedding ? o - p_.vocab : o) * d];
    double s = w_.out_bias[o];
    for (int c = 0; c < d; ++c) s += h[L - 1][c] * row[c];
    logits[o] = s;
  }
  const double top = *std::max_element(logits.begin(), logits.end());
  double total = 0;
  for (double& v : logits) total += (v = std::exp(v - top));
  for (double& v : logits) v /= total;
  // The piece blocks: P(plain), then P(plain) + P(joined); a missing form is 0.
  const auto prob = [&](int id) { return id < 0 ? 0.0 : logits[id]; };
  std::vector<double> out = logits;
  for (int id : p_.piece_plain_ids) out.push_back(prob(id));
  for (size_t j = 0; j < p_.piece_plain_ids.size(); ++j) {
    out.push_back(prob(p_.piece_plain_ids[j]) + prob(p_.piece_joined_ids[j]));
  }
  return out;
}
