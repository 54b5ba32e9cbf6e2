// bench_session: times the model session on one thread over Transformer-XL
// graphs with random weights, and measures in the same run the references
// they are judged against:
//   - per step (1 id with a full memory) against the time needed to read the
//     step's weights once at the measured memory read bandwidth;
//   - per chunk (mem_len ids) as a FLOP rate against the single-thread Eigen
//     SGEMM rate.
// The references are compiled with the runtime's own flags (they link it).
// On a shared machine they move with the load of its other users, so each
// part is also timed in alternation with its reference (a step, then a read
// of as many bytes as its weights; a chunk, then one SGEMM) and the ratio of
// the medians printed beside the first.
// Usage: bench_session [--quick] [--model default|larger] [--part step|chunk] [--repeats N] [--profile]
//                      [--threads N] [--int8] [--container FILE]
//   --quick: the default model only, few repeats; --model, --part: only that;
//   --repeats: N steps and N chunks per model (for a profiler to see mostly runs);
//   --profile: after each timed part, the time per op type and the heaviest
//   nodes, per run (the timer adds a little to every operation), with --int8
//   for the 8-bit session too;
//   --threads: after each part, its wall time on a runtime session with N
//   intra-op threads, in alternation with the one-thread session the model
//   session opened (the server's sessions ask for one thread);
//   --int8: after each part, its time on a runtime session whose layer
//   products run on 8-bit weights (VELLPORT_TF_INT8=1), in alternation with
//   the float session on the same graph, and for a chunk the rate of its
//   multiply-adds beside a single-thread SGEMM timed in the same alternation;
//   --container: the model of that container (a "data" file the "init"
//   request loads, such as the demo model's model.bin) in place of the
//   random-weight models.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/Session.h"
#include "server/PredictionContext.h"
#include "text/Vocab.h"
#include "tf_runtime/kernels/EigenCore.h"
#include "tools/graphbuilder/TxlGraph.h"
#ifdef VP_RUN_PROFILE
#include "tf_runtime/Profile.h"
#include "tf_runtime/kernels/Gemm.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median of `v`.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `fn` `repeats` times and returns the median time of one run in seconds.
template <typename Fn>
double medianSeconds(int repeats, Fn fn) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    Clock::time_point t = Clock::now();
    fn();
    times.push_back(secondsSince(t));
  }
  return median(std::move(times));
}

// Single-thread SGEMM rate in FLOP/s: the best of several n x n products.
double sgemmRate(int n, int repeats) {
  Eigen::setNbThreads(1);
  Eigen::MatrixXf a = Eigen::MatrixXf::Random(n, n), b = Eigen::MatrixXf::Random(n, n), c(n, n);
  c.noalias() = a * b;
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    Clock::time_point t = Clock::now();
    c.noalias() = a * b;
    best = std::min(best, secondsSince(t));
  }
  volatile float sink = c(0, 0);
  (void)sink;
  return 2.0 * n * n * n / best;
}

// The same product through the runtime's own product (0 when the runtime is
// not our own): on this code's shapes it can run faster than Eigen's, so the
// chunk's share of it is printed beside its share of Eigen's.
double runtimeGemmRate(int n, int repeats) {
#ifdef VP_RUN_PROFILE
  std::vector<float> a(size_t(n) * n, 0.5f), b(size_t(n) * n, 0.25f), c(size_t(n) * n);
  tfrt::gemm(a.data(), b.data(), c.data(), n, n, n, false, false, nullptr);
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    Clock::time_point t = Clock::now();
    tfrt::gemm(a.data(), b.data(), c.data(), n, n, n, false, false, nullptr);
    best = std::min(best, secondsSince(t));
  }
  volatile float sink = c[0];
  (void)sink;
  return 2.0 * n * n * n / best;
#else
  (void)n;
  (void)repeats;
  return 0;
#endif
}

// Runs `fn` and `reference` in alternation `repeats` times, so that both see
// the same load of a shared machine, and returns their median times.
template <typename Fn, typename Ref>
std::pair<double, double> alternating(int repeats, Fn fn, Ref reference) {
  std::vector<double> a, b;
  for (int i = 0; i < repeats; ++i) {
    Clock::time_point t = Clock::now();
    fn();
    a.push_back(secondsSince(t));
    t = Clock::now();
    reference();
    b.push_back(secondsSince(t));
  }
  return {median(a), median(b)};
}

// Memory read bandwidth in bytes/s: the best of several vectorised sums over
// a buffer far larger than the caches.
double readBandwidth(size_t bytes, int repeats) {
  Eigen::VectorXf buffer = Eigen::VectorXf::Constant(static_cast<Eigen::Index>(bytes / sizeof(float)), 1.0f);
  double best = 1e30;
  float total = 0;
  for (int i = 0; i < repeats; ++i) {
    Clock::time_point t = Clock::now();
    total += buffer.sum();
    best = std::min(best, secondsSince(t));
  }
  volatile float sink = total;
  (void)sink;
  return static_cast<double>(bytes) / best;
}

bool g_profile = false;
int g_threads = 1;  // --threads

// A session on `graph` whose runs may share products out over `threads`
// threads (intra_op_parallelism_threads, below 128).
TF_Session* sessionWithThreads(TF_Graph* graph, int threads) {
  const unsigned char config[] = {0x10, static_cast<unsigned char>(threads)};
  TF_Status* status = TF_NewStatus();
  TF_SessionOptions* options = TF_NewSessionOptions();
  TF_SetConfig(options, config, sizeof config, status);
  TF_Session* session = TF_GetCode(status) == TF_OK ? TF_NewSession(graph, options, status) : nullptr;
  const bool ok = TF_GetCode(status) == TF_OK && session;
  const std::string message = TF_Message(status);
  TF_DeleteSessionOptions(options);
  TF_DeleteStatus(status);
  if (!ok) throw std::runtime_error("a session with " + std::to_string(threads) + " threads: " + message);
  return session;
}

// Times `fn` on the model session's own one-thread runtime session and on
// one with g_threads threads, one after the other, and prints the medians.
template <typename Fn>
void compareThreads(Session& session, const char* part, int repeats, Fn fn) {
  TF_Session* one = session.tfSession;
  TF_Session* many = sessionWithThreads(session.graph.get(), g_threads);
  session.tfSession = many;
  fn();  // builds its plan
  const auto times = alternating(
      repeats,
      [&] {
        session.tfSession = one;
        fn();
      },
      [&] {
        session.tfSession = many;
        fn();
      });
  session.tfSession = one;
  TF_Status* status = TF_NewStatus();
  TF_CloseSession(many, status);
  TF_DeleteSession(many, status);
  TF_DeleteStatus(status);
  std::printf("  %s on 1 and %d threads, alternating: %.3f ms, %.3f ms -> %.2fx as fast (medians)\n", part,
              g_threads, times.first * 1e3, times.second * 1e3, times.first / times.second);
}
double g_runtimeGemm = 0;  // the runtime's own 512^3 product rate, 0 when unknown
bool g_int8 = false;       // --int8

// Makes `make()` with VELLPORT_TF_INT8 set to `value`, and puts the variable
// back as it was.
template <typename Make>
auto withEightBit(const char* value, Make make) {
  const char* old = std::getenv("VELLPORT_TF_INT8");
  const std::string kept = old ? old : "";
  setenv("VELLPORT_TF_INT8", value, 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() {
      if (had) setenv("VELLPORT_TF_INT8", value.c_str(), 1);
      else unsetenv("VELLPORT_TF_INT8");
    }
  } restore{old != nullptr, kept};
  return make();
}

// Calls of each session per round in compareEightBit, and of them the first
// ones not timed: after the other session ran, a session's calls take about
// four calls to find its weights in the caches again (an 8-bit step of the
// default model: 0.43, 0.31, 0.26, 0.20, then 0.16 ms), as a server's run of
// steps does after its first.
constexpr int kRoundCalls = 12, kWarmCalls = 4;

// Times fn(floats, i) and fn(eightBit, i), sessions of the same graph whose
// layer products run on floats and on 8 bits, in alternating rounds of
// kRoundCalls calls each (i counts each session's calls, so both see the
// same inputs), with `reference` after each round when given, and prints
// the medians of the calls after the first kWarmCalls of each round. Rounds
// rather than single calls alternate so that the timed calls find the
// caches as a server's own earlier calls left them; one call each in turn
// made both slower, and the faster one the more.
template <typename Fn>
std::pair<double, double> compareEightBit(Session& floats, Session& eightBit, const char* part, int rounds, Fn fn,
                                          const std::function<void()>& reference = nullptr,
                                          double* referenceSeconds = nullptr) {
  std::vector<double> a, b, r;
  for (int round = 0; round < rounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      Session& s = which == 0 ? floats : eightBit;
      std::vector<double>& into = which == 0 ? a : b;
      for (int call = 0; call < kRoundCalls; ++call) {
        const Clock::time_point t = Clock::now();
        fn(s, round * kRoundCalls + call);
        if (call >= kWarmCalls) into.push_back(secondsSince(t));
      }
    }
    if (reference) {
      const Clock::time_point t = Clock::now();
      reference();
      r.push_back(secondsSince(t));
    }
  }
  const double f = median(a), e = median(b);
  std::printf("  %s on float and 8-bit layer products, alternating rounds of %d calls (the last %d timed): %.3f ms, "
              "%.3f ms -> %.2fx as fast (medians)\n",
              part, kRoundCalls, kRoundCalls - kWarmCalls, f * 1e3, e * 1e3, f / e);
  if (referenceSeconds && !r.empty()) *referenceSeconds = median(r);
  return {f, e};
}

#ifdef VP_RUN_PROFILE
// Runs `fn` with the runtime's per-operation timer on and prints where `runs`
// runs spent their time.
template <typename Fn>
void printProfile(const char* part, int runs, Fn fn) {
  tfrt::RunProfile profile;
  tfrt::setRunProfile(&profile);
  fn();
  tfrt::setRunProfile(nullptr);
  using Row = std::pair<std::string, tfrt::RunProfile::Entry>;
  auto print = [&](const std::map<std::string, tfrt::RunProfile::Entry>& table, size_t top) {
    std::vector<Row> rows(table.begin(), table.end());
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.second.seconds > b.second.seconds; });
    double total = 0;
    for (const Row& r : rows) total += r.second.seconds;
    for (size_t i = 0; i < rows.size() && i < top; ++i) {
      std::printf("      %8.1f us %5.1f%%  %s\n", rows[i].second.seconds / runs * 1e6,
                  100.0 * rows[i].second.seconds / total, rows[i].first.c_str());
    }
    return total;
  };
  std::printf("    profile per %s, by op type:\n", part);
  const double total = print(profile.byType, 20);
  std::printf("    heaviest nodes:\n");
  print(profile.byNode, 25);
  std::printf("    operations in all: %.3f ms per %s\n", total / runs * 1e3, part);
}
#else
template <typename Fn>
void printProfile(const char*, int, Fn) {
  std::printf("    (no profile: the runtime is not our own)\n");
}
#endif

struct Model {
  const char* name;
  graphbuilder::TxlParams params;
};

// FLOPs of one call over L ids with a memory of M rows (K = M + L keys),
// with the output layer for the last position only. `projected` is the
// number of rows that go through the key/value/query projections and
// `positions` the number through the position projection: K and K when
// nothing is reused; L and 0 for what a call needs when the memory rows are
// the previous call's rows and the call has the previous call's length.
double callFlops(const graphbuilder::TxlParams& p, double L, double projected, double positions) {
  const double M = p.mem_len, K = M + L, d = p.d_model, hd = double(p.n_head) * p.d_head, F = p.d_inner;
  const double perLayer = 2 * projected * d * 3 * hd + 2 * positions * d * hd + 3 * 2 * L * K * hd + 2 * L * hd * d +
                          2 * 2 * L * d * F;
  return p.n_layer * perLayer + 2 * d * p.outputWidth();
}
double neededFlops(const graphbuilder::TxlParams& p, double L) { return callFlops(p, L, L, 0); }
// Multiply-adds of the layer products alone (those with constant weights,
// which run on 8 bits with --int8) in a call that needs only its own rows.
double layerMultiplyAdds(const graphbuilder::TxlParams& p, double L) {
  const double d = p.d_model, hd = double(p.n_head) * p.d_head, F = p.d_inner;
  return p.n_layer * (L * d * 3 * hd + L * hd * d + 2 * L * d * F) + d * p.outputWidth();
}
double fullFlops(const graphbuilder::TxlParams& p, double L) {
  return callFlops(p, L, p.mem_len + L, p.mem_len + L);
}

// Bytes of the weights one step reads: every layer's, the output layer's and
// one embedding row.
double stepWeightBytes(const graphbuilder::TxlParams& p) {
  const double d = p.d_model, hd = double(p.n_head) * p.d_head, F = p.d_inner;
  const double perLayer = d * 3 * hd + d * hd + 2 * hd + hd * d + 4 * d + d * F + F + F * d + d;
  return 4 * (p.n_layer * perLayer + p.outputWidth() * (d + 1) + d);
}

void benchSession(const Model& m, Session& session, Session* eightBit, double sgemm, double bandwidth,
                  int stepRepeats, int chunkRepeats);

void benchModel(const Model& m, double sgemm, double bandwidth, int stepRepeats, int chunkRepeats) {
  const graphbuilder::TxlParams& p = m.params;
  std::string bytes;
  {
    graphbuilder::TxlWeights w = graphbuilder::makeTxlWeights(p);
    bytes = graphbuilder::buildTxlGraph(p, w).SerializeAsString();
  }
  auto makeSession = [&] {
    char* graph = new char[bytes.size()];
    std::memcpy(graph, bytes.data(), bytes.size());
    Config* config = new Config();
    config->n_layer = p.n_layer;
    config->d_model = p.d_model;
    config->n_head = p.n_head;
    config->d_head = p.d_head;
    config->d_inner = p.d_inner;
    config->mem_len = p.mem_len;
    return std::make_unique<Session>(graph, config, static_cast<long>(bytes.size()), p.output_name);
  };
  std::unique_ptr<Session> session = makeSession(), eightBit;
  if (g_int8) eightBit = withEightBit("1", makeSession);
  bytes.clear();
  bytes.shrink_to_fit();
  benchSession(m, *session, eightBit.get(), sgemm, bandwidth, stepRepeats, chunkRepeats);
}

// The model of a container, loaded as the "init" request loads it.
void benchContainer(const std::string& path, double sgemm, double bandwidth, int stepRepeats, int chunkRepeats) {
  auto load = [&] {
    ContextMap contexts;
    const nlohmann::json init = {{"data", path}, {"ext", "java"}, {"model", "java"}, {"lang", "java"}};
    if (loadModel(init, contexts) != 0) throw std::runtime_error("cannot open the model container " + path);
    return contexts.at("java");
  };
  const std::shared_ptr<PredictionContext> ctx = load();
  std::shared_ptr<PredictionContext> eightBit;
  if (g_int8) eightBit = withEightBit("1", load);
  Session& session = *ctx->session;
  Model m{path.c_str(), {}};
  const Config& c = *session.config;
  m.params.n_layer = c.n_layer;
  m.params.d_model = c.d_model;
  m.params.n_head = c.n_head;
  m.params.d_head = c.d_head;
  m.params.d_inner = c.d_inner;
  m.params.mem_len = c.mem_len;
  m.params.vocab = static_cast<int>(ctx->vocab->size());
  m.params.tied_embedding = true;
  benchSession(m, session, eightBit ? eightBit->session.get() : nullptr, sgemm, bandwidth, stepRepeats,
               chunkRepeats);
}

void benchSession(const Model& m, Session& session, Session* eightBit, double sgemm, double bandwidth,
                  int stepRepeats, int chunkRepeats) {
  const graphbuilder::TxlParams& p = m.params;
  // Every chunk differs from the one before, as when a long context is fed.
  int next = 0;
  auto nextChunk = [&] {
    std::vector<int> chunk(p.mem_len);
    for (int& id : chunk) id = (next++ * 7919 + 13) % p.vocab;
    return chunk;
  };
  for (Session* s : {&session, eightBit}) {
    if (!s) continue;
    s->predict(nextChunk(), {});  // fills the memory, warms the plans
    s->predict({1}, {});
  }
  if (stepRepeats > 0) {
    const double step = medianSeconds(stepRepeats, [&] { session.predict({(next++ * 31) % p.vocab}, {}); });
    const double weightRead = stepWeightBytes(p) / bandwidth;
    std::printf("%s: n_layer %d, d_model %d, heads %dx%d, d_inner %d, mem_len %d, V %d\n", m.name, p.n_layer,
                p.d_model, p.n_head, p.d_head, p.d_inner, p.mem_len, p.vocab);
    std::printf("  per step : %8.3f ms   step weights %.1f MB, read once in %.3f ms -> %.2fx the weight-read time "
                "(goal <= 1.5)\n",
                step * 1e3, stepWeightBytes(p) / 1e6, weightRead * 1e3, step / weightRead);
    std::printf("             step needs %.1f MFLOP, %.3f ms at the SGEMM rate -> %.2fx that compute time\n",
                neededFlops(p, 1) / 1e6, neededFlops(p, 1) / sgemm * 1e3, step / (neededFlops(p, 1) / sgemm));
    {
      // Each step followed by one read of as many bytes as its weights.
      Eigen::VectorXf buffer = Eigen::VectorXf::Constant(static_cast<Eigen::Index>(stepWeightBytes(p) / 4), 1.0f);
      float total = 0;
      const auto times = alternating(
          stepRepeats, [&] { session.predict({(next++ * 31) % p.vocab}, {}); }, [&] { total += buffer.sum(); });
      volatile float sink = total;
      (void)sink;
      std::printf("  alternating with a read of the weights' size: step %.3f ms, read %.3f ms -> %.2fx (medians)\n",
                  times.first * 1e3, times.second * 1e3, times.first / times.second);
    }
    if (g_threads > 1) compareThreads(session, "step", stepRepeats, [&] { session.predict({(next++ * 31) % p.vocab}, {}); });
    if (eightBit) {
      compareEightBit(session, *eightBit, "step", stepRepeats,
                      [&](Session& s, int i) { s.predict({(next + i * 31) % p.vocab}, {}); });
      next += stepRepeats * kRoundCalls * 31;
      std::printf("             step weights on 8 bits: %.1f MB of layer weights instead of %.1f MB\n",
                  layerMultiplyAdds(p, 1) / 1e6, 4 * layerMultiplyAdds(p, 1) / 1e6);
    }
    if (g_profile) {
      printProfile("step", stepRepeats, [&] {
        for (int i = 0; i < stepRepeats; ++i) session.predict({(next++ * 31) % p.vocab}, {});
      });
      if (eightBit) {
        printProfile("8-bit step", stepRepeats, [&] {
          for (int i = 0; i < stepRepeats; ++i) eightBit->predict({(next++ * 31) % p.vocab}, {});
        });
      }
    }
  }
  if (chunkRepeats > 0) {
    session.predict(nextChunk(), {});
    std::vector<std::vector<int>> chunks;
    for (int i = 0; i < chunkRepeats; ++i) chunks.push_back(nextChunk());
    size_t c = 0;
    const double perChunk = medianSeconds(chunkRepeats, [&] { session.predict(chunks[c++], {}); });
    const double L = p.mem_len;
    std::printf("  per chunk: %8.3f ms   needs %.3f GFLOP -> %.2f GFLOP/s = %.2f of SGEMM (goal >= 0.8);\n",
                perChunk * 1e3, neededFlops(p, L) / 1e9, neededFlops(p, L) / perChunk / 1e9,
                neededFlops(p, L) / perChunk / sgemm);
    std::printf("             %.3f GFLOP when the memory and positions are projected again -> %.2f of SGEMM\n",
                fullFlops(p, L) / 1e9, fullFlops(p, L) / perChunk / sgemm);
    if (g_runtimeGemm > 0) {
      std::printf("             %.2f of the runtime's own 512^3 product rate\n",
                  neededFlops(p, L) / perChunk / g_runtimeGemm);
    }
    {
      // Each chunk followed by one 512^3 single-thread SGEMM.
      const int n = 512;
      Eigen::MatrixXf a = Eigen::MatrixXf::Random(n, n), b = Eigen::MatrixXf::Random(n, n), r(n, n);
      chunks.clear();
      for (int i = 0; i < chunkRepeats; ++i) chunks.push_back(nextChunk());
      c = 0;
      const auto times = alternating(
          chunkRepeats, [&] { session.predict(chunks[c++], {}); }, [&] { r.noalias() = a * b; });
      volatile float sink = r(0, 0);
      (void)sink;
      const double rate = neededFlops(p, L) / times.first, reference = 2.0 * n * n * n / times.second;
      std::printf("  alternating with a 512^3 SGEMM: chunk %.3f ms = %.2f GFLOP/s, SGEMM %.2f GFLOP/s -> %.2f of "
                  "SGEMM (medians)\n",
                  times.first * 1e3, rate / 1e9, reference / 1e9, rate / reference);
    }
    if (g_threads > 1) {
      chunks.clear();
      for (int i = 0; i < 3 * chunkRepeats + 1; ++i) chunks.push_back(nextChunk());
      c = 0;
      compareThreads(session, "chunk", chunkRepeats, [&] { session.predict(chunks[c++], {}); });
    }
    if (eightBit) {
      chunks.clear();
      for (int i = 0; i <= chunkRepeats * kRoundCalls; ++i) chunks.push_back(nextChunk());
      eightBit->predict(chunks[0], {});  // the same memory rows before the first round
      session.predict(chunks[0], {});
      chunks.erase(chunks.begin());
      const int n = 512;
      Eigen::MatrixXf a = Eigen::MatrixXf::Random(n, n), b = Eigen::MatrixXf::Random(n, n), r(n, n);
      double sgemmSeconds = 0;
      const auto times = compareEightBit(
          session, *eightBit, "chunk", chunkRepeats, [&](Session& s, int i) { s.predict(chunks[i], {}); },
          [&] { r.noalias() = a * b; }, &sgemmSeconds);
      volatile float sink = r(0, 0);
      (void)sink;
      const double layer = layerMultiplyAdds(p, L), all = neededFlops(p, L) / 2, reference = double(n) * n * n;
      std::printf("             8-bit chunk: %.2f G multiply-adds/s (%.2f G of them in layer products, on 8 bits), "
                  "float chunk %.2f G/s, single-thread SGEMM %.2f G multiply-adds/s (same rounds) -> 8-bit chunk "
                  "%.2f of SGEMM\n",
                  all / times.second / 1e9, layer / 1e9, all / times.first / 1e9, reference / sgemmSeconds / 1e9,
                  (all / times.second) / (reference / sgemmSeconds));
    }
    if (g_profile) {
      chunks.clear();
      for (int i = 0; i < chunkRepeats; ++i) chunks.push_back(nextChunk());
      printProfile("chunk", chunkRepeats, [&] {
        for (const std::vector<int>& chunk : chunks) session.predict(chunk, {});
      });
      if (eightBit) {
        printProfile("8-bit chunk", chunkRepeats, [&] {
          for (const std::vector<int>& chunk : chunks) eightBit->predict(chunk, {});
        });
      }
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int repeats = 0;
  std::string only, part, container;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      quick = true;
    } else if ((arg == "--model" || arg == "--part") && i + 1 < argc) {
      (arg == "--model" ? only : part) = argv[++i];
    } else if (arg == "--profile") {
      g_profile = true;
    } else if (arg == "--repeats" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      repeats = std::atoi(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc && std::atoi(argv[i + 1]) > 0 && std::atoi(argv[i + 1]) < 128) {
      g_threads = std::atoi(argv[++i]);
    } else if (arg == "--int8") {
      g_int8 = true;
    } else if (arg == "--container" && i + 1 < argc) {
      container = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_session [--quick] [--model default|larger] [--part step|chunk] [--repeats N] "
                           "[--profile] [--threads N] [--int8] [--container FILE]\n");
      return 2;
    }
  }
  try {
    const double sgemm = sgemmRate(512, quick ? 3 : 10);
    const double bandwidth = readBandwidth(size_t(512) << 20, quick ? 3 : 8);
    std::printf("single-thread Eigen SGEMM (512^3): %.2f GFLOP/s\n", sgemm / 1e9);
    g_runtimeGemm = runtimeGemmRate(512, quick ? 3 : 10);
    if (g_runtimeGemm > 0) std::printf("single-thread runtime product (512^3): %.2f GFLOP/s\n", g_runtimeGemm / 1e9);
    std::printf("memory read bandwidth (512 MB sum): %.2f GB/s\n", bandwidth / 1e9);

    Model small{"default model", {}};
    small.params.vocab = 20000;
    Model large{"larger model", {}};
    large.params.n_layer = 6;
    large.params.d_model = 512;
    large.params.n_head = 8;
    large.params.d_head = 64;
    large.params.d_inner = 2048;
    large.params.mem_len = 256;
    large.params.vocab = 30000;
    const bool steps = part != "chunk", chunks = part != "step";
    if (!container.empty()) {
      benchContainer(container, sgemm, bandwidth, steps ? (repeats ? repeats : quick ? 5 : 50) : 0,
                     chunks ? (repeats ? repeats : quick ? 2 : 10) : 0);
      return 0;
    }
    if (only.empty() || only == "default") {
      benchModel(small, sgemm, bandwidth, steps ? (repeats ? repeats : quick ? 5 : 50) : 0,
                 chunks ? (repeats ? repeats : quick ? 2 : 10) : 0);
    }
    if ((only.empty() && !quick) || only == "larger") {
      benchModel(large, sgemm, bandwidth, steps ? (repeats ? repeats : 20) : 0, chunks ? (repeats ? repeats : 5) : 0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_session: %s\n", e.what());
    return 1;
  }
  return 0;
}
