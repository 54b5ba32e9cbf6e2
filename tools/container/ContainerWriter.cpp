/*
 * Turns a set of model texts and switches into the bytes of one container, and puts that container
 * into a folder with its optional side files. encodeContainer picks the field order by layout and
 * appends each piece through ByteWriter, whose methods return the writer so that calls chain in
 * the order of the bytes. Combinations that would be ambiguous on reading are refused by exception
 * before a file is opened.
 */
#include "tools/container/ContainerWriter.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace containerwriter {

namespace {
constexpr uint32_t kLayout1000 = 1000;
constexpr uint32_t kLayout1001 = 1001;
constexpr uint32_t kMarker = 1;

// Lengths are stored in 32 bits. Checking before the cast keeps a longer text from being written
// with a truncated length.
uint32_t checkedLength(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("container field of " + std::to_string(bytes.size()) + " bytes exceeds 4 GiB");
  }
  return static_cast<uint32_t>(bytes.size());
}
}  // namespace

Layout parseLayout(const std::string& name) {
  if (name == "1000") return Layout::k1000;
  if (name == "1001") return Layout::k1001;
  if (name == "1001-nomarker") return Layout::k1001NoMarker;
  if (name == "legacy") return Layout::kLegacy;
  throw std::invalid_argument("unknown container layout: " + name);
}

ByteWriter& ByteWriter::u32(uint32_t value) {
  // Lowest byte first, whatever the machine's own order: 1000 is 0x3E8 and becomes E8 03 00 00.
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return *this;
}

ByteWriter& ByteWriter::u8(uint8_t value) {
  bytes_.push_back(static_cast<char>(value));
  return *this;
}

ByteWriter& ByteWriter::field(std::string_view bytes) {
  u32(checkedLength(bytes));
  return raw(bytes);
}

ByteWriter& ByteWriter::raw(std::string_view bytes) {
  bytes_.append(bytes.data(), bytes.size());
  return *this;
}

std::string encodeContainer(const ContainerParts& parts, Layout layout) {
  ByteWriter w;
  switch (layout) {
    case Layout::k1000:
      w.u32(kLayout1000).field(parts.vocabText).field(parts.graph).field(parts.settingsText);
      break;
    case Layout::k1001:
    case Layout::k1001NoMarker: {
      const bool marker = layout == Layout::k1001;
      // Without the marker, the u32 after the settings is the length of the output name, in the
      // very place where the marker's value 1 would stand.
      if (!marker && parts.outputName.size() == kMarker) {
        throw std::invalid_argument("a one-byte output name needs the marker (layout 1001)");
      }
      if (!marker && parts.fileNameInput) {
        throw std::invalid_argument("the second-input switch needs the marker (layout 1001)");
      }
      w.u32(kLayout1001).field(parts.vocabText).field(parts.graph).field(parts.settingsText);
      if (marker) w.u32(kMarker);
      w.field(parts.outputName).field(parts.auxName).u8(parts.auxFlag ? 1 : 0);
      if (marker) w.u8(parts.fileNameInput ? 1 : 0);
      w.u8(parts.subword ? 1 : 0);
      // The byte before tells whether the two subword texts follow; when it is 0 they are left out
      // altogether, not written as empty fields.
      if (parts.subword) w.field(parts.subwordModel).field(parts.rawVocab);
      break;
    }
    case Layout::kLegacy: {
      const uint32_t vocabLength = checkedLength(parts.vocabText);
      if (vocabLength == kLayout1000 || vocabLength == kLayout1001) {
        throw std::invalid_argument("a legacy vocabulary of " + std::to_string(vocabLength) +
                                    " bytes reads as a layout tag");
      }
      // The three lengths stand together at the front, so field(), which puts each length before
      // its own text, does not fit. Texts of 5, 10 and 3 bytes give a 12-byte header and then 18
      // bytes.
      w.u32(vocabLength).u32(checkedLength(parts.graph)).u32(checkedLength(parts.settingsText));
      w.raw(parts.vocabText).raw(parts.graph).raw(parts.settingsText);
      break;
    }
  }
  return w.bytes();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed open shows up here too, since writing to an unopened stream fails. The flush brings
  // out errors that buffering would otherwise hide until the destructor, which cannot report them.
  if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string writeModelFolder(const std::string& dir, const ModelFolder& folder) {
  const std::filesystem::path root(dir);
  std::filesystem::create_directories(root);
  const std::string container = (root / folder.containerName).string();
  // The container is encoded before writeFile opens the path, so refused parts leave an existing
  // container untouched.
  writeFile(container, encodeContainer(folder.parts, folder.layout));
  // An optional that holds an empty string still produces an empty file.
  if (folder.pkg) writeFile((root / "pkg").string(), *folder.pkg);
  if (folder.bpeFreq) writeFile((root / "bpe_freq.txt").string(), *folder.bpeFreq);
  return container;
}

}  // namespace containerwriter
