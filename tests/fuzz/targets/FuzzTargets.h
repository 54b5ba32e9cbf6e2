#pragma once
// The fuzz targets: one entry point per input the server reads from outside.
// Each takes any bytes, must never crash, leak or hit undefined behaviour,
// and returns 0. The same functions run under libFuzzer (main/FuzzMain.cpp,
// built with VELLPORT_FUZZ) and, in every build, over the inputs kept in
// regressions/ (regression_test.cpp).
//
// Input formats, where one input carries several parts: the parts are
// separated by the byte sequence kPartSeparator ("\n@@\n"); missing parts are
// empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

extern const char kPartSeparator[];

// Splits data into `count` parts at kPartSeparator (the last part keeps any
// further separators).
std::vector<std::string> splitParts(const uint8_t* data, size_t size, size_t count);

// Process-wide set-up, once before the first input: quiet logging, answers
// and standard input on /dev/null, small allocation ceilings for the graph
// runtime, analysers off, a private temporary folder as the working folder.
void setUpProcess();

// A fresh empty folder under the process's temporary folder; removed with
// its contents by the destructor.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  // Writes `bytes` to path()/name and returns the file's path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// The model container reader: the bytes are a container file.
int containerInput(const uint8_t* data, size_t size);
// Model loading: the bytes are the main container of an "init" request
// (parts: container, "pkg", "bpe_freq.txt"); a loaded model is run once.
int loadModelInput(const uint8_t* data, size_t size);
// The subword codec (parts: model text, raw vocabulary text, text to encode).
int codecInput(const uint8_t* data, size_t size);
// The vocabulary (parts: vocabulary text, frequency file "bpe_freq.txt").
int vocabInput(const uint8_t* data, size_t size);
// The graph runtime: the bytes are a GraphDef, imported and then run once per
// operation, fetching all its outputs, with every placeholder fed.
int graphInput(const uint8_t* data, size_t size);
// The request loop: the bytes are one request line.
int requestInput(const uint8_t* data, size_t size);
// The document stores: the bytes are a sequence of edits (see the target).
int docStoreInput(const uint8_t* data, size_t size);
// An outside program's answer line, read in place (see the target).
int answerInput(const uint8_t* data, size_t size);

struct Target {
  const char* name;  // also the folder of its seeds and regression inputs
  int (*run)(const uint8_t* data, size_t size);
};
extern const Target kTargets[];
extern const size_t kNumTargets;

}  // namespace fuzz
