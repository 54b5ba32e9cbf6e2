/*
 * Loads a model container in two stages: all fields are first read into a local Parts, and they
 * move into the caller's variables only after the whole layout has been read. The first u32
 * selects one of three layout readers, which pull their fields front to back through
 * ContainerFile, which counts down the bytes left. In layout 1001 the bytes behind the graph are
 * loaded as one block and walked with BufferReader. Both quick_load overloads end in
 * quickLoadParts and differ only in whether they pass places for the subword texts.
 */
#include "server/quickLoad.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "text/pch.h"

namespace {

constexpr uint32_t kLayout1000 = 1000;
constexpr uint32_t kLayout1001 = 1001;
constexpr uint32_t kMarker = 1;

// Going through unsigned char keeps bytes of 0x80 and above from being sign-extended, and the
// shifts make the result independent of the host's byte order. The bytes E9 03 00 00 give 233 + 3
// * 256 = 1001.
uint32_t decodeU32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Sequential reads from an open container file that never go past its end:
// every length is compared with the bytes left before anything is allocated.
class ContainerFile {
 public:
  // Keeps a reference to the stream, so the stream must outlive this object. `size` must be the
  // number of bytes from the stream's current position to its end, because left_ is counted down
  // from it.
  ContainerFile(std::ifstream& in, std::string path, uint64_t size)
      : in_(in), path_(std::move(path)), left_(size) {}

  uint64_t left() const { return left_; }

  uint32_t readU32(const char* field) {
    char b[4];
    readInto(b, 4, field);
    return decodeU32(b);
  }

  void readText(uint32_t length, std::string& out, const char* field) {
    need(length, field);
    std::string text(length, '\0');
    readInto(text.data(), length, field);
    // The swap comes after the read, so `out` keeps its old text when the read fails.
    out.swap(text);
  }

  // A length of 0 gives an empty but non-null array, so a null result of quick_load can only mean
  // that the file was not opened. Plain new char[] leaves the bytes unset, which spares a large
  // graph a pointless zero fill.
  std::unique_ptr<char[]> readArray(uint32_t length, const char* field) {
    need(length, field);
    std::unique_ptr<char[]> bytes(new char[length]);
    readInto(bytes.get(), length, field);
    return bytes;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw ContainerError("Model container " + path_ + " is truncated or corrupt: " + what);
  }

  // Takes 64 bits so that a caller can pass a sum of several u32 lengths without it wrapping.
  void need(uint64_t length, const char* field) const {
    if (length > left_) {
      fail(std::string(field) + " needs " + std::to_string(length) + " bytes, " +
           std::to_string(left_) + " left");
    }
  }

 private:
  void readInto(char* out, uint32_t length, const char* field) {
    need(length, field);
    // The length check does not rule out a failing read, so the stream's own state is tested too.
    // left_ goes down only after the bytes have arrived.
    if (length > 0 && !in_.read(out, length)) fail(std::string("read of ") + field + " failed");
    left_ -= length;
  }

  std::ifstream& in_;
  std::string path_;
  uint64_t left_;
};

// Everything a container holds; filled completely before any out-parameter
// of quick_load is touched.
struct Parts {
  std::string vocabText;
  std::string settingsText;
  std::unique_ptr<char[]> graph;
  uint32_t graphSize = 0;
  bool hasModelConfig = false;
  bool hasMarker = false;
  ModelConfig modelConfig;
  bool hasSubword = false;
  std::string subwordModel;
  std::string rawVocab;
};

void readLayout1000(ContainerFile& file, Parts& parts) {
  // The inner readU32 is an argument, so it runs before readText starts: the length is consumed
  // first, then the text.
  file.readText(file.readU32("vocabulary length"), parts.vocabText, "vocabulary");
  parts.graphSize = file.readU32("graph length");
  parts.graph = file.readArray(parts.graphSize, "graph");
  file.readText(file.readU32("settings length"), parts.settingsText, "settings");
}

void readLayout1001(ContainerFile& file, Parts& parts) {
  file.readText(file.readU32("vocabulary length"), parts.vocabText, "vocabulary");
  parts.graphSize = file.readU32("graph length");
  parts.graph = file.readArray(parts.graphSize, "graph");

  // The rest is small next to the graph; read it in one piece and walk it.
  if (file.left() > std::numeric_limits<uint32_t>::max()) file.fail("fields after the graph exceed 4 GiB");
  const auto tailSize = static_cast<uint32_t>(file.left());
  std::unique_ptr<char[]> tail = file.readArray(tailSize, "fields after the graph");
  BufferReader reader(tail.get(), tailSize);
  try {
    reader.readString(parts.settingsText);
    uint32_t next = 0;
    // The peek leaves the position alone because these four bytes have two possible meanings. 01
    // 00 00 00 is the marker and is then skipped; 05 00 00 00 is the length of a five-byte output
    // name and must still be there for readString.
    parts.hasMarker = reader.peekU32(next) && next == kMarker;
    if (parts.hasMarker) reader.readU32();
    reader.readString(parts.modelConfig.outputName);
    reader.readString(parts.modelConfig.auxName);
    parts.modelConfig.auxFlag = reader.readU8() != 0;
    if (parts.hasMarker) parts.modelConfig.fileNameInput = reader.readU8() != 0;
    parts.hasModelConfig = true;
    parts.hasSubword = reader.readU8() != 0;
    if (parts.hasSubword) {
      reader.readString(parts.subwordModel);
      reader.readString(parts.rawVocab);
    }
  } catch (const ContainerError& e) {
    // BufferReader knows only offsets within the tail, so its message is wrapped to add the path.
    // Byte 0 in that inner message is the first byte after the graph.
    file.fail(e.what());
  }
}

// The first u32 has already been consumed as the tag, and here it is the vocabulary length. In a
// 100-byte file with lengths 40, 40 and 20, the sum of 100 exceeds the 88 bytes left after the
// 12-byte header, so the call fails although each length alone would fit.
void readLegacy(ContainerFile& file, uint32_t vocabLength, Parts& parts) {
  parts.graphSize = file.readU32("graph length");
  const uint32_t settingsLength = file.readU32("settings length");
  // Check the three lengths together, so that a bad header allocates nothing.
  file.need(uint64_t(vocabLength) + parts.graphSize + settingsLength, "vocabulary, graph and settings");
  file.readText(vocabLength, parts.vocabText, "vocabulary");
  parts.graph = file.readArray(parts.graphSize, "graph");
  file.readText(settingsLength, parts.settingsText, "settings");
}

// Reads the container at path into parts; false when it cannot be opened.
bool readContainer(const std::string& path, Parts& parts) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg returns -1 on failure; the test must come before the cast below, which would turn that
  // into a huge size.
  if (end < 0 || !in) throw ContainerError("Model container " + path + " cannot be read");

  ContainerFile file(in, path, static_cast<uint64_t>(end));
  const uint32_t tag = file.readU32("layout tag");
  if (tag == kLayout1000) {
    readLayout1000(file, parts);
  } else if (tag == kLayout1001) {
    readLayout1001(file, parts);
  } else {
    readLegacy(file, tag, parts);
  }
  return true;
}

// The two subword pointers are null when the caller does not want those texts; they are filled
// only when both are set.
char* quickLoadParts(const std::string& path, std::string& vocabText, unsigned& graphSize,
                     std::string& settingsText, ModelConfig& modelConfig,
                     std::string* subwordModel, std::string* rawVocab) {
  const std::clock_t start = std::clock();
  Parts parts;
  if (!readContainer(path, parts)) return nullptr;

  vocabText.swap(parts.vocabText);
  settingsText.swap(parts.settingsText);
  graphSize = parts.graphSize;
  if (parts.hasModelConfig) {
    // The move below replaces the whole struct, including the switch that a container without the
    // marker does not state. If the caller had true, Parts still holds its default false, and the
    // saved true is put back.
    const bool keptFileNameInput = modelConfig.fileNameInput;
    modelConfig = std::move(parts.modelConfig);
    if (!parts.hasMarker) modelConfig.fileNameInput = keptFileNameInput;
  }
  if (parts.hasSubword && subwordModel && rawVocab) {
    subwordModel->swap(parts.subwordModel);
    rawVocab->swap(parts.rawVocab);
  }
  *mylogStream << "load cost time: " << (std::clock() - start) / CLOCKS_PER_SEC << std::endl;
  // Until this point Parts owns the graph and frees it if something throws; release passes that
  // duty to the caller.
  return parts.graph.release();
}

}  // namespace

uint32_t BufferReader::readU32() {
  // Comparing with the bytes left, rather than testing position + 4 against size, avoids a sum
  // that could wrap in 32 bits.
  if (remaining() < 4) {
    throw ContainerError("u32 at byte " + std::to_string(position) + " needs 4 bytes, " +
                         std::to_string(remaining()) + " left");
  }
  const uint32_t value = decodeU32(data + position);
  position += 4;
  return value;
}

bool BufferReader::peekU32(uint32_t& out) const {
  if (remaining() < 4) return false;
  out = decodeU32(data + position);
  return true;
}

uint8_t BufferReader::readU8() {
  if (remaining() < 1) throw ContainerError("byte at " + std::to_string(position) + " runs past the end");
  return static_cast<uint8_t>(data[position++]);
}

// For the bytes 03 00 00 00 'a' 'b' 'c' it stores "abc", returns 3 and moves the position by 7.
// The returned length leaves out the four length bytes.
uint32_t BufferReader::readString(std::string& out) {
  const uint32_t start = position;
  const uint32_t length = readU32();
  if (length > remaining()) {
    const uint32_t left = remaining();  // counted after the length, before the position goes back
    position = start;
    throw ContainerError("string at byte " + std::to_string(start) + " needs " + std::to_string(length) +
                         " bytes, " + std::to_string(left) + " left after its length");
  }
  out.assign(data + position, length);
  position += length;
  return length;
}

char* quick_load(std::string path, std::string& vocabText, unsigned& graphSize,
                 std::string& settingsText, ModelConfig& modelConfig,
                 std::string& subwordModel, std::string& rawVocab) {
  return quickLoadParts(path, vocabText, graphSize, settingsText, modelConfig, &subwordModel, &rawVocab);
}

char* quick_load(std::string path, std::string& vocabText, unsigned& graphSize,
                 std::string& settingsText, ModelConfig& modelConfig) {
  return quickLoadParts(path, vocabText, graphSize, settingsText, modelConfig, nullptr, nullptr);
}

std::string readPkgVocab(std::string path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return "";
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
