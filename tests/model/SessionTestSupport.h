#pragma once
// Graphs and helpers shared by the session tests.
#include <memory>
#include <string>
#include <vector>

#include "model/Config.h"
#include "model/Session.h"
#include "tools/graphbuilder/TxlGraph.h"

// An echo graph: its distribution at each position is the fed id followed by
// fixed values (or, with a second input, by the 20 fed extra ids), and each
// memory k comes back increased by k + 1. An id of 10 or more fails the run.
struct EchoSpec {
  int n_layer = 2;
  int d_model = 4;
  int mem_len = 3;
  graphbuilder::TxlVariant variant = graphbuilder::TxlVariant::kPlain;
  std::vector<float> tail = {0.5f, 0.25f};
  std::string outputName = "transformer/outputs";
  std::string omit;            // this operation is renamed away
  bool shortMemory = false;    // the first memory output lacks a row
  bool flatDistribution = false;  // the distribution is [P, V]
};

std::string echoGraph(const EchoSpec& spec);

// A copy of `bytes` in a new[] array, as Session takes it.
char* newBytes(const std::string& bytes);

// Settings with the given sizes (others default).
Config* newConfig(int n_layer, int d_model, int mem_len, bool fileNameInput = false);

// The names of the operations of `list`.
std::vector<std::string> namesOf(const std::vector<TF_Output>& list);
