// make_txl_graph: writes a Transformer-XL language-model GraphDef with random
// weights to a file.
//
//   make_txl_graph --out graph.pb [--n_layer 2] [--d_model 256] [--n_head 8]
//       [--d_head 32] [--d_inner 1024] [--mem_len 128] [--vocab 20000]
//       [--extra_slots 0] [--output_name transformer/outputs]
//       [--variant plain|second_input|distilled] [--seed 1]
//
// Exits 0 after writing the file, 2 for bad arguments, 1 when writing fails.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "tools/graphbuilder/TxlGraph.h"

namespace {

// Returns the exit code 2, so main can print the reason and leave in one statement.
int usage(const std::string& why) {
  std::cerr << "make_txl_graph: " << why << "\n"
            << "usage: make_txl_graph --out FILE [--n_layer N] [--d_model N] [--n_head N] [--d_head N]\n"
            << "       [--d_inner N] [--mem_len N] [--vocab N] [--extra_slots N] [--output_name NAME]\n"
            << "       [--variant plain|second_input|distilled] [--seed N]" << std::endl;
  return 2;
}

// Accepts whole numbers from 0 to 1000000000 and leaves out unchanged on failure.
bool parseInt(const std::string& text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // An empty text also leaves end at the terminator, so it needs its own test; "12x" stops at the
  // x and is refused. A number too long for strtol comes back as the largest or smallest long,
  // which the range test refuses.
  if (text.empty() || *end != '\0' || v < 0 || v > 1000000000L) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  graphbuilder::TxlParams p;
  std::string out;
  int seed = 1;
  // Each flag points at the variable it sets, so a new number option needs just an entry here. p
  // and seed have to outlive the map.
  std::map<std::string, int*> ints = {{"--n_layer", &p.n_layer}, {"--d_model", &p.d_model},
                                      {"--n_head", &p.n_head},   {"--d_head", &p.d_head},
                                      {"--d_inner", &p.d_inner}, {"--mem_len", &p.mem_len},
                                      {"--vocab", &p.vocab},     {"--extra_slots", &p.extra_slots},
                                      {"--seed", &seed}};
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Every option takes a value, so this comes before the flag is looked up: an unknown flag at
    // the very end is reported as missing its value.
    if (i + 1 >= argc) return usage("missing value after " + flag);
    std::string value = argv[++i];
    auto it = ints.find(flag);
    if (it != ints.end()) {
      if (!parseInt(value, *it->second)) return usage("bad number for " + flag + ": " + value);
    } else if (flag == "--out") {
      out = value;
    } else if (flag == "--output_name") {
      p.output_name = value;
    } else if (flag == "--variant") {
      if (value == "plain") {
        p.variant = graphbuilder::TxlVariant::kPlain;
      } else if (value == "second_input") {
        p.variant = graphbuilder::TxlVariant::kSecondInput;
      } else if (value == "distilled") {
        p.variant = graphbuilder::TxlVariant::kDistilled;
      } else {
        return usage("unknown variant " + value);
      }
    } else {
      return usage("unknown option " + flag);
    }
  }
  if (out.empty()) return usage("--out is required");
  // parseInt has kept the seed between 0 and 1000000000, so the cast changes nothing.
  p.seed = static_cast<uint32_t>(seed);
  try {
    // The graph is complete in memory before the file is opened, so a failed build does not
    // truncate an existing file.
    std::string bytes = graphbuilder::buildTxlGraph(p, graphbuilder::makeTxlWeights(p)).SerializeAsString();
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    // The flush brings out write errors still held back by the buffer; the destructor would drop
    // them.
    if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !file.flush()) {
      std::cerr << "make_txl_graph: cannot write " << out << std::endl;
      return 1;
    }
  } catch (const std::invalid_argument& e) {
    // Parameters refused with std::invalid_argument count as bad arguments and give 2. This
    // handler has to stand before the one for std::exception, its base class.
    return usage(e.what());
  } catch (const std::exception& e) {
    std::cerr << "make_txl_graph: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
