/*
 * Writes small model containers to a temporary folder, reads them back with quick_load and
 * compares every part handed back. Well-formed files come from the container writer, while broken
 * ones are put together byte by byte with ByteWriter. Out-parameters and the config are filled
 * with sentinels before each read, so a test can tell a value taken from the file from one left
 * alone. An unopenable file gives null, whereas a damaged one raises ContainerError. BufferReader,
 * readPkgVocab and the writer's own refusals are tested directly.
 */
#include "server/quickLoad.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "tests/server/TempDir.h"
#include "text/pch.h"
#include "tools/container/ContainerWriter.h"

namespace {

using containerwriter::ByteWriter;
using containerwriter::ContainerParts;
using containerwriter::Layout;

// Everything quick_load hands back. Before each read the out-parameters hold
// sentinels, so that a test sees which ones the read left alone.
struct Loaded {
  // True when quick_load returned a buffer; a null return stands for a file that could not be
  // opened.
  bool opened = false;
  std::string vocab = "<vocab untouched>";
  std::string graph;
  unsigned graphSize = 12345;
  std::string settings = "<settings untouched>";
  ModelConfig config;
  std::string subword = "<subword untouched>";
  std::string raw = "<raw untouched>";
};

ContainerParts sampleParts() {
  ContainerParts p;
  p.vocabText = "<UNK> a b c";
  // The explicit length of 8 keeps the NUL in the middle, so a reader or writer that treated the
  // graph as a C string would lose "ph".
  p.graph = std::string("\x0a\x03gra\0ph", 8);
  p.settingsText = "2 16 16 2 8 32 8 64";
  p.outputName = "transformer/out2";
  p.auxName = "aux";
  p.auxFlag = true;
  p.fileNameInput = true;
  p.subword = true;
  p.subwordModel = "model text";
  p.rawVocab = "raw vocab";
  return p;
}

class QuickLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldLog_ = mylogStream;
    SetLogStream(log_);
    // These values differ from those in sampleParts, so a name that was read can't be mistaken for
    // one left over. The two flags start as true.
    presetConfig_.outputName = "<name untouched>";
    presetConfig_.auxName = "<aux untouched>";
    presetConfig_.auxFlag = true;
    presetConfig_.fileNameInput = true;
  }
  // Puts the global pointer back while log_ still exists; later tests would otherwise log into a
  // destroyed stream.
  void TearDown() override { mylogStream = oldLog_; }

  std::string put(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    containerwriter::writeFile(path, bytes);
    return path;
  }

  // Each call uses the same file name, so a test reads a container before it puts the next one.
  std::string putContainer(const ContainerParts& parts, Layout layout) {
    return put("model.bin", containerwriter::encodeContainer(parts, layout));
  }

  // The full form of quick_load, or the one without subword texts.
  Loaded load(const std::string& path, bool withSubword = true) {
    Loaded l;
    l.config = presetConfig_;
    // The caller owns the returned array, and unique_ptr<char[]> frees it with delete[]. The short
    // overload is never given l.subword or l.raw.
    std::unique_ptr<char[]> graph(
        withSubword ? quick_load(path, l.vocab, l.graphSize, l.settings, l.config, l.subword, l.raw)
                    : quick_load(path, l.vocab, l.graphSize, l.settings, l.config));
    l.opened = graph != nullptr;
    // The size comes from graphSize, since the graph may hold NUL bytes.
    if (graph) l.graph.assign(graph.get(), l.graphSize);
    return l;
  }

  // The message of the ContainerError that reading `bytes` raises, or
  // "no error". Also checks that a failed read changed no out-parameter.
  std::string failure(const std::string& bytes) {
    const std::string path = put("bad.bin", bytes);
    Loaded l;
    l.config = presetConfig_;
    try {
      std::unique_ptr<char[]> graph(quick_load(path, l.vocab, l.graphSize, l.settings, l.config, l.subword, l.raw));
      // Returned as text, so that a container accepted by mistake fails the caller's search for
      // its message.
      return "no error";
    } catch (const ContainerError& e) {
      // A default-built Loaded carries the sentinels, which saves repeating them here. The config
      // is compared with the preset instead.
      const Loaded untouched;
      EXPECT_EQ(l.vocab, untouched.vocab);
      EXPECT_EQ(l.graphSize, untouched.graphSize);
      EXPECT_EQ(l.settings, untouched.settings);
      EXPECT_EQ(l.config.outputName, presetConfig_.outputName);
      EXPECT_EQ(l.subword, untouched.subword);
      return e.what();
    }
  }

  server_test::TempDir dir_;
  std::ostringstream log_;
  std::ostream* oldLog_ = nullptr;
  ModelConfig presetConfig_;
};

TEST_F(QuickLoadTest, ReadsEveryLayoutTheWriterWrites) {
  struct Case {
    const char* name;
    Layout layout;
    bool subword;
    const char* outputName;
    // What the reader should hand back.
    bool wantConfigRead;     // ModelConfig names and flag come from the file
    bool wantFileNameInput;  // the switch after the read (the preset is true)
    bool wantSubword;
  };
  // The 1000 and legacy rows ask for subword texts but expect none back: from those layouts the
  // reader returns just vocabulary, graph and settings. An empty output name needs no marker,
  // because its length 0 can't be confused with the marker value 1.
  const Case kCases[] = {
      {"1000", Layout::k1000, true, "transformer/out2", false, true, false},
      {"1001 marker, subword 1", Layout::k1001, true, "transformer/out2", true, true, true},
      {"1001 marker, subword 0", Layout::k1001, false, "transformer/out2", true, true, false},
      {"1001 marker, one-byte name", Layout::k1001, false, "o", true, true, false},
      {"1001 marker, empty name", Layout::k1001, true, "", true, true, true},
      {"1001 no marker, subword 1", Layout::k1001NoMarker, true, "transformer/out2", true, true, true},
      {"1001 no marker, subword 0", Layout::k1001NoMarker, false, "transformer/out2", true, true, false},
      {"1001 no marker, empty name", Layout::k1001NoMarker, false, "", true, true, false},
      {"legacy", Layout::kLegacy, true, "transformer/out2", false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ContainerParts parts = sampleParts();
    parts.subword = c.subword;
    parts.outputName = c.outputName;
    // Only the marker carries the switch; written false so that a read that
    // takes it from the file shows as a change from the preset.
    parts.fileNameInput = false;
    Loaded l = load(putContainer(parts, c.layout));
    ASSERT_TRUE(l.opened);
    EXPECT_EQ(l.vocab, parts.vocabText);
    EXPECT_EQ(l.graph, parts.graph);
    EXPECT_EQ(l.graphSize, parts.graph.size());
    EXPECT_EQ(l.settings, parts.settingsText);
    if (c.wantConfigRead) {
      EXPECT_EQ(l.config.outputName, c.outputName);
      EXPECT_EQ(l.config.auxName, "aux");
      // With the marker, the false written above replaces the preset true. Without it the file has
      // no place for the switch, so the preset stays.
      EXPECT_TRUE(l.config.auxFlag);
      EXPECT_EQ(l.config.fileNameInput, c.layout == Layout::k1001 ? false : true);
    } else {
      EXPECT_EQ(l.config.outputName, presetConfig_.outputName);
      EXPECT_EQ(l.config.auxName, presetConfig_.auxName);
      EXPECT_EQ(l.config.fileNameInput, c.wantFileNameInput);
    }
    // A temporary Loaded supplies the sentinel expected when the file brings no subword texts.
    EXPECT_EQ(l.subword, c.wantSubword ? "model text" : Loaded().subword);
    EXPECT_EQ(l.raw, c.wantSubword ? "raw vocab" : Loaded().raw);
  }
}

TEST_F(QuickLoadTest, MarkerCarriesTheSecondInputSwitch) {
  ContainerParts parts = sampleParts();
  parts.fileNameInput = true;
  // The reverse of the layout test: the preset is false and the file says true, so a reader that
  // always cleared the switch would fail here.
  presetConfig_.fileNameInput = false;
  EXPECT_TRUE(load(putContainer(parts, Layout::k1001)).config.fileNameInput);
}

TEST_F(QuickLoadTest, ShortFormReadsConfigAndDropsSubwordTexts) {
  // The container does hold both subword texts, so the short form has to cope with them and still
  // fill the config.
  Loaded l = load(putContainer(sampleParts(), Layout::k1001), /*withSubword=*/false);
  ASSERT_TRUE(l.opened);
  EXPECT_EQ(l.config.outputName, "transformer/out2");
  EXPECT_EQ(l.subword, Loaded().subword);
  EXPECT_EQ(l.raw, Loaded().raw);
}

TEST_F(QuickLoadTest, LogsLoadTime) {
  load(putContainer(sampleParts(), Layout::k1000));
  // Comparing the whole log also shows that a good read writes nothing besides this line.
  EXPECT_EQ(log_.str(), "load cost time: 0\n");
}

TEST_F(QuickLoadTest, UnopenableFileGivesNullAndChangesNothing) {
  Loaded l = load(dir_.file("missing.bin"));
  EXPECT_FALSE(l.opened);
  EXPECT_EQ(l.vocab, Loaded().vocab);
  EXPECT_EQ(l.graphSize, Loaded().graphSize);
  EXPECT_EQ(l.config.outputName, presetConfig_.outputName);
  // The load time isn't logged either when the file can't be opened.
  EXPECT_EQ(log_.str(), "");
}

TEST_F(QuickLoadTest, EveryTruncationOfEveryLayoutFailsCleanly) {
  for (Layout layout : {Layout::k1000, Layout::k1001, Layout::k1001NoMarker, Layout::kLegacy}) {
    ContainerParts parts = sampleParts();
    // The writer refuses this layout with the switch set, because only the marker can carry it.
    if (layout == Layout::k1001NoMarker) parts.fileNameInput = false;
    const std::string whole = containerwriter::encodeContainer(parts, layout);
    // Runs from the empty file to one byte short of the whole. Each cut also goes through the
    // check in failure() that the out-parameters kept their sentinels.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE("layout " + std::to_string(int(layout)) + " cut at " + std::to_string(cut));
      EXPECT_NE(failure(whole.substr(0, cut)).find("is truncated or corrupt"), std::string::npos);
    }
  }
}

TEST_F(QuickLoadTest, InvalidContainersNameTheField) {
  struct Case {
    const char* name;
    // A std::string, not a C string, because the little fields are full of NUL bytes.
    std::string bytes;
    const char* wantInMessage;
  };
  // In ByteWriter, u32 writes a bare number, field a length followed by its bytes, and raw the
  // bytes alone. The legacy row is chosen for overflow: 5 + 0x80000000 + 0x80000000 wraps to 5 in
  // 32 bits, exactly the size of "abcde", so the sum must be taken in a wider type. The message
  // for the settings row counts from byte 0 at the settings' length, after the vocabulary and
  // graph.
  const Case kCases[] = {
      {"empty file", "", "layout tag"},
      {"tag only", ByteWriter().u32(1000).bytes(), "vocabulary length"},
      // A graph length near 4 GiB in a tiny file must not be allocated.
      {"1000 huge graph", ByteWriter().u32(1000).field("a").u32(0xfffffff0u).bytes(), "graph needs 4294967280"},
      {"1000 huge vocabulary", ByteWriter().u32(1000).u32(0xffffffffu).bytes(), "vocabulary needs"},
      {"1001 huge graph", ByteWriter().u32(1001).field("a").u32(0x7fffffffu).raw("xyz").bytes(), "graph needs"},
      {"1001 settings past end", ByteWriter().u32(1001).field("a").field("g").u32(50).raw("1 2").bytes(),
       "string at byte 0 needs 50 bytes, 3 left after its length"},
      {"1001 subword text past end",
       ByteWriter().u32(1001).field("a").field("g").field("s").u32(1).field("o").field("").u8(0).u8(0).u8(1)
           .field("model").u32(99).bytes(),
       "needs 99"},
      {"1001 missing subword flag",
       ByteWriter().u32(1001).field("a").field("g").field("s").u32(1).field("o").field("").u8(0).u8(0).bytes(),
       "runs past the end"},
      // The three legacy lengths are checked together before anything is read.
      {"legacy lengths past end", ByteWriter().u32(5).u32(0x80000000u).u32(0x80000000u).raw("abcde").bytes(),
       "vocabulary, graph and settings needs"},
      {"legacy header cut", ByteWriter().u32(5).u32(1).bytes(), "settings length"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string message = failure(c.bytes);
    EXPECT_NE(message.find(c.wantInMessage), std::string::npos) << message;
  }
}

TEST_F(QuickLoadTest, OneByteOutputNameWithoutMarkerReadsAsMarker) {
  // Written by hand: the writer refuses this container. The length 1 of the
  // name is taken for the marker, and what follows no longer fits.
  const std::string bytes = ByteWriter()
                                .u32(1001).field("a b").field("g").field("s")
                                .field("o").field("").u8(0).u8(0)
                                .bytes();
  // After the supposed marker 7 bytes remain. The next four, beginning with the letter "o", are
  // taken as the name's length, which is far more than the 3 bytes then left.
  EXPECT_NE(failure(bytes).find("is truncated or corrupt"), std::string::npos);

  ContainerParts parts = sampleParts();
  parts.outputName = "o";
  EXPECT_THROW(containerwriter::encodeContainer(parts, Layout::k1001NoMarker), std::invalid_argument);
}

TEST_F(QuickLoadTest, LegacyVocabularyOfTagLengthReadsAsThatLayout) {
  for (uint32_t length : {1000u, 1001u}) {
    SCOPED_TRACE(length);
    const std::string vocab(length, 'a');
    // A legacy file starts with its three lengths, so a vocabulary length of 1000 or 1001 looks
    // like a tag. The 8 is then read as the vocabulary length and covers the u32 3 and the first
    // "aaaa"; the next "aaaa", 0x61616161 or 1633771873, becomes the graph length.
    const std::string bytes = ByteWriter().u32(length).u32(8).u32(3).raw(vocab).raw("graph!!!").raw("1 2").bytes();
    // Read as the tagged layout, the graph length comes out of the
    // vocabulary's bytes ("aaaa", about 1.6 GB) and is refused unallocated.
    EXPECT_NE(failure(bytes).find("needs 1633771873"), std::string::npos);

    ContainerParts parts;
    parts.vocabText = vocab;
    // The writer has to refuse such a vocabulary, since no reader could tell the two layouts
    // apart.
    EXPECT_THROW(containerwriter::encodeContainer(parts, Layout::kLegacy), std::invalid_argument);
  }
}

TEST_F(QuickLoadTest, BufferReaderStopsAtItsEnd) {
  // Twelve bytes in all: 4 + 3 for the string, 1 for the u8 and 4 for the last number.
  const std::string bytes = ByteWriter().field("abc").u8(7).u32(9).bytes();
  BufferReader r(bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::string s;
  EXPECT_EQ(r.readString(s), 3u);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(r.readU8(), 7);
  uint32_t peeked = 0;
  EXPECT_TRUE(r.peekU32(peeked));
  EXPECT_EQ(peeked, 9u);
  // Still 8, the bytes used by the string and the u8, because peeking doesn't move the reader.
  EXPECT_EQ(r.position, 8u);
  // A string whose length is the last u32: nothing is left for its bytes.
  EXPECT_THROW(r.readString(s), ContainerError);
  // The failed readString must not use up the length it looked at, so the same four bytes can
  // still be read as the number 9.
  EXPECT_EQ(r.position, 8u);
  EXPECT_EQ(r.readU32(), 9u);
  EXPECT_THROW(r.readU8(), ContainerError);
  // At the end peekU32 reports false where the read calls throw.
  EXPECT_FALSE(r.peekU32(peeked));
}

TEST_F(QuickLoadTest, PkgVocabIsTheFirstLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // The line ending is not part of the result, and for "\r\n" the carriage return goes too.
  const Case kCases[] = {
      {"two lines", "a b c\nd e\n", "a b c"},
      {"no newline", "a b c", "a b c"},
      {"crlf", "a b\r\nc", "a b"},
      {"empty", "", ""},
      {"empty first line", "\nx", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readPkgVocab(put("pkg", c.text)), c.want);
  }
  // A missing file gives the same empty string as an empty one, with no exception.
  EXPECT_EQ(readPkgVocab(dir_.file("no-such-pkg")), "");
}

TEST(ContainerWriterTest, RefusesWhatCannotBeReadBack) {
  struct Case {
    const char* name;
    Layout layout;
    const char* outputName;
    bool fileNameInput;
  };
  // Neither would survive a round trip: a name of length 1 reads as the marker, and a set switch
  // would be lost without one.
  const Case kCases[] = {
      {"one-byte name without marker", Layout::k1001NoMarker, "o", false},
      {"switch without marker", Layout::k1001NoMarker, "out", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ContainerParts parts;
    parts.outputName = c.outputName;
    parts.fileNameInput = c.fileNameInput;
    EXPECT_THROW(containerwriter::encodeContainer(parts, c.layout), std::invalid_argument);
  }
  // An unknown layout name is refused instead of falling back to a default.
  EXPECT_THROW(containerwriter::parseLayout("1002"), std::invalid_argument);
}

}  // namespace
