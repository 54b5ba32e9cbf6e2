#pragma once
// Writes model containers in every layout the server's container reader
// knows (see server/quickLoad.h for the byte layouts), and model folders:
// a container plus the optional piece vocabulary "pkg" and frequency file
// "bpe_freq.txt" beside it.
//
// The writer refuses what the reader would read back differently: a layout
// 1001 container without the marker whose output name is one byte long (the
// length 1 reads as the marker) or that sets the second-input switch (only
// the marker carries it), and a legacy container whose vocabulary is 1000 or
// 1001 bytes long (its first u32 reads as a layout tag). Tests that need such
// files build them from ByteWriter pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace containerwriter {

enum class Layout {
  k1000,          // vocabulary, graph, settings
  k1001,          // ... then the marker, names, switches and subword texts
  k1001NoMarker,  // layout 1001 without the marker and the second-input switch
  kLegacy,        // three lengths, then the three texts
};

// "1000", "1001", "1001-nomarker" or "legacy". Throws std::invalid_argument
// for anything else.
Layout parseLayout(const std::string& name);

// Little-endian fields appended to a byte string.
class ByteWriter {
 public:
  ByteWriter& u32(uint32_t value);
  ByteWriter& u8(uint8_t value);
  // A u32 byte count followed by the bytes. Throws std::length_error past 4 GiB.
  ByteWriter& field(std::string_view bytes);
  ByteWriter& raw(std::string_view bytes);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// What goes into a container. Layouts 1000 and legacy use only the first
// three members.
struct ContainerParts {
  std::string vocabText;     // tokens separated by blanks
  std::string graph;         // a serialised GraphDef
  std::string settingsText;  // eight integers separated by blanks
  std::string outputName;    // "" = the reader's default output
  std::string auxName;
  bool auxFlag = false;
  bool fileNameInput = false;  // needs the marker
  bool subword = false;        // write the two subword texts
  std::string subwordModel;
  std::string rawVocab;
};

// The container bytes. Throws std::invalid_argument for parts the layout
// cannot carry so that they read back the same (see above).
std::string encodeContainer(const ContainerParts& parts, Layout layout);

// Writes bytes to path, replacing the file. Throws std::runtime_error naming
// the path when it cannot be written.
void writeFile(const std::string& path, std::string_view bytes);

struct ModelFolder {
  ContainerParts parts;
  Layout layout = Layout::k1001;
  std::string containerName = "model.bin";
  std::optional<std::string> pkg;      // text of "pkg"; not written when absent
  std::optional<std::string> bpeFreq;  // text of "bpe_freq.txt"; not written when absent
};

// Creates dir (with its parents) and writes the folder's files into it.
// Returns the container's path. Throws as encodeContainer and writeFile do.
std::string writeModelFolder(const std::string& dir, const ModelFolder& folder);

}  // namespace containerwriter
