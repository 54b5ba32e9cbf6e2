/*
 * Turns an op type name into its registration: the allowed range of input counts and the factory
 * for its kernel. One static array holds the rows, and the first lookup indexes them by name in a
 * hash table of pointers into that array. Later lookups only read the table, so a returned pointer
 * stays valid for the rest of the program and callers never free it. A new op needs just one more
 * row with a name not yet listed.
 */
#include "tf_runtime/Registry.h"

#include <stdexcept>
#include <unordered_map>

#include "tf_runtime/kernels/Kernels.h"

namespace tfrt {

namespace {

// Every supported op, with the number of data inputs it takes. This list is
// the record of what the runtime supports.
const OpRegistration kOps[] = {
    // Graph plumbing.
    {"Placeholder", 0, 0, makePlaceholder},
    {"Const", 0, 0, makeConst},
    {"Identity", 1, 1, makeIdentity},
    {"StopGradient", 1, 1, makeIdentity},
    {"NoOp", 0, 0, makeNoOp},
    // Shapes and layout.
    {"Shape", 1, 1, makeShape},
    {"Size", 1, 1, makeSize},
    {"Rank", 1, 1, makeRank},
    {"Reshape", 2, 2, makeReshape},
    {"Squeeze", 1, 1, makeSqueeze},
    {"ExpandDims", 2, 2, makeExpandDims},
    {"Transpose", 2, 2, makeTranspose},
    {"ConcatV2", 2, -1, makeConcatV2},
    {"Pack", 1, -1, makePack},
    {"Unpack", 1, 1, makeUnpack},
    {"Split", 2, 2, makeSplit},
    {"SplitV", 3, 3, makeSplitV},
    {"Slice", 3, 3, makeSlice},
    {"StridedSlice", 4, 4, makeStridedSlice},
    {"Pad", 2, 2, makePad},
    {"Tile", 2, 2, makeTile},
    {"Fill", 2, 2, makeFill},
    {"Range", 3, 3, makeRange},
    {"Cast", 1, 1, makeCast},
    {"GatherV2", 3, 3, makeGatherV2},
    // Products.
    {"MatMul", 2, 2, makeMatMul},
    {"BatchMatMul", 2, 2, makeBatchMatMul},
    {"BatchMatMulV2", 2, 2, makeBatchMatMulV2},
    {"Einsum", 2, 2, makeEinsum},
    // Broadcasting arithmetic.
    {"Add", 2, 2, makeAdd},
    {"AddV2", 2, 2, makeAdd},
    {"Sub", 2, 2, makeSub},
    {"Mul", 2, 2, makeMul},
    {"RealDiv", 2, 2, makeRealDiv},
    {"Maximum", 2, 2, makeMaximum},
    {"Minimum", 2, 2, makeMinimum},
    {"Pow", 2, 2, makePow},
    {"SquaredDifference", 2, 2, makeSquaredDifference},
    {"BiasAdd", 2, 2, makeBiasAdd},
    // Element-wise math.
    {"Neg", 1, 1, makeNeg},
    {"Exp", 1, 1, makeExp},
    {"Log", 1, 1, makeLog},
    {"Sqrt", 1, 1, makeSqrt},
    {"Rsqrt", 1, 1, makeRsqrt},
    {"Square", 1, 1, makeSquare},
    {"Tanh", 1, 1, makeTanh},
    {"Sigmoid", 1, 1, makeSigmoid},
    {"Relu", 1, 1, makeRelu},
    {"Sin", 1, 1, makeSin},
    {"Cos", 1, 1, makeCos},
    // Normalisation and reductions.
    {"Softmax", 1, 1, makeSoftmax},
    {"LogSoftmax", 1, 1, makeLogSoftmax},
    {"Mean", 2, 2, makeMean},
    {"Sum", 2, 2, makeSum},
    {"Max", 2, 2, makeMax},
    {"Prod", 2, 2, makeProd},
    {"ArgMax", 2, 2, makeArgMax},
    // Masks, comparisons and selection.
    {"MatrixBandPart", 3, 3, makeMatrixBandPart},
    {"Less", 2, 2, makeLess},
    {"Greater", 2, 2, makeGreater},
    {"Equal", 2, 2, makeEqual},
    {"Select", 3, 3, makeSelect},
    {"SelectV2", 3, 3, makeSelectV2},
    {"LogicalAnd", 2, 2, makeLogicalAnd},
    {"LogicalNot", 1, 1, makeLogicalNot},
};

// The table copies each name into a string key but stores only the address of its row, which works
// because kOps has static storage and is never resized.
std::unordered_map<std::string, const OpRegistration*> buildTable() {
  std::unordered_map<std::string, const OpRegistration*> table;
  // emplace keeps the earlier entry and reports false for a name already present, so a repeated
  // name throws instead of leaving one row silently unreachable. Only names must differ: Add and
  // AddV2 share makeAdd, and Identity and StopGradient share makeIdentity.
  for (const OpRegistration& r : kOps)
    if (!table.emplace(r.op, &r).second) throw std::logic_error(std::string("op registered twice: ") + r.op);
  return table;
}

}  // namespace

const OpRegistration* findOp(const std::string& op) {
  // If buildTable throws, the static stays uninitialised and the exception reaches the caller, so
  // the next call builds again and throws again.
  static const std::unordered_map<std::string, const OpRegistration*> table = buildTable();
  // The match is exact and case-sensitive: "ConcatV2" finds the row with at least 2 inputs and no
  // upper bound, while "concatv2" gives null.
  auto it = table.find(op);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace tfrt
