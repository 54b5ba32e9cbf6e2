#pragma once
// Model container reader.
//
// A container holds a model's vocabulary text, its serialised GraphDef, its
// settings text and, in the newer layout, the graph's output name, the
// second-input switch and the subword codec's two texts. All integers are
// little-endian; a string or bytes field is a u32 byte count followed by that
// many bytes. The first u32 tells the layout:
//
//   1000:   tag, vocabulary, graph, settings
//   1001:   tag, vocabulary, graph, settings,
//           [u32 marker = 1], output name, second name, u8 flag,
//           [u8 second-input switch, only with the marker],
//           u8 subword flag, [subword model text, raw vocabulary text,
//           only when the subword flag is not 0]
//           The marker is taken to be present whenever the four bytes after
//           the settings hold 1, so an output name of exactly one byte can
//           only be written together with the marker.
//   legacy (any other first u32):
//           u32 vocabulary length, u32 graph length, u32 settings length,
//           then the three texts back to back.
//
// Bounds: every length is checked against what is left of the file before
// anything is allocated or read. A container whose fields run past its end
// (a truncated or corrupt file) makes quick_load throw ContainerError; no
// out-parameter changes then and nothing is leaked.
//
// Piece vocabulary file ("pkg"): text whose first line holds the subword
// pieces separated by blanks; only that line is used.
#include <cstdint>
#include <stdexcept>
#include <string>

// What a layout 1001 container says about its graph. The caller zeroes it
// before the first read; layouts 1000 and legacy leave it as it is, and a
// 1001 container without the marker leaves fileNameInput as it is.
struct ModelConfig {
  std::string outputName;      // the distribution's output operation; "" = the default
  std::string auxName;         // read, not used
  bool auxFlag = false;        // read, not used
  bool fileNameInput = false;  // the graph takes the 20-id second input
};

// A container that cannot be read as its layout says: a length runs past the
// end of the file, or the file ends early. The message names the path and the
// field.
class ContainerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A reading position over a byte array it does not own.
// REQUIRES: data stays valid and unchanged while the reader is used.
// Every read checks the bounds first and throws ContainerError, leaving the
// position unchanged, when the field runs past `size`.
struct BufferReader {
  BufferReader(const char* data, uint32_t size) : data(data), size(size) {}

  // Reads a string field into out, moves past it, returns its length.
  uint32_t readString(std::string& out);
  uint32_t readU32();
  uint8_t readU8();
  // The u32 at the position without moving; false when fewer than 4 bytes are left.
  bool peekU32(uint32_t& out) const;
  uint32_t remaining() const { return size - position; }

  const char* data;
  uint32_t size;
  uint32_t position = 0;
};

// Reads the container at `path` into the out-parameters and returns the graph
// bytes, an array allocated with new[] that the caller owns (hand it to a
// Session, which frees it); graphSize gets its length. Fields a layout does
// not have leave their out-parameters as they were.
// Returns null, changing nothing, when the file cannot be opened.
// Throws ContainerError for a truncated or corrupt container; nothing changes
// then. Logs "load cost time: <processor seconds>" after a read.
// The file is read once, front to back; the graph bytes are read straight
// into the returned array.
char* quick_load(std::string path, std::string& vocabText, unsigned& graphSize,
                 std::string& settingsText, ModelConfig& modelConfig,
                 std::string& subwordModel, std::string& rawVocab);

// The same for containers whose subword texts are not wanted (base model,
// unknown-word completer); those texts are read and dropped.
char* quick_load(std::string path, std::string& vocabText, unsigned& graphSize,
                 std::string& settingsText, ModelConfig& modelConfig);

// The first line of the file at `path` without its line end ("\n" or
// "\r\n"); "" when the file cannot be opened or is empty. Never throws.
std::string readPkgVocab(std::string path);
