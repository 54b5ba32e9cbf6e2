/*
 * Drives one CodeStore through the fixture's Apply, which folds each outcome into "ok:<text>" or
 * "conflict", and checks the text the store then holds. An edit keeps the first `offset`
 * characters, drops the rest and appends the fragment; a digest, when given, is compared with the
 * result. All conflicts carry the same exception message, so tests tell their causes apart by the
 * log, which the fixture redirects into a string and TakeLog empties. The last test covers the
 * parser that turns offset strings into ints.
 */
#include "server/CodeStore.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>

#include "server/md5.h"
#include "text/pch.h"

namespace {

class CodeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldLog_ = mylogStream;
    SetLogStream(log_);
  }
  // Must run before log_ is destroyed, or the global stream pointer would be left pointing at a
  // dead member.
  void TearDown() override { mylogStream = oldLog_; }

  // Applies a fragment; returns "ok:<text>" or "conflict".
  std::string Apply(const std::string& fragment, int offset, const std::string& md5 = "") {
    // GetCode rewrites `code` in place: the fragment goes in and the whole stored text comes out.
    Utf8String code(fragment);
    try {
      store_.GetCode(code, offset, md5);
      return "ok:" + code.getRaw();
    } catch (const StoreException& e) {
      EXPECT_STREQ(e.what(), "code store exception");
      return "conflict";
    }
  }

  std::string Stored() const { return store_.Text().getRaw(); }

  std::string TakeLog() {
    std::string s = log_.str();
    log_.str("");
    return s;
  }

  static std::string Digest(const std::string& s) { return MD5(s).hexdigest(); }

  // GoogleTest builds a new fixture object for each test, so every test starts with an empty
  // store.
  CodeStore store_;
  std::ostringstream log_;
  std::ostream* oldLog_ = nullptr;
};

TEST_F(CodeStoreTest, BytesAndUpdateFormsBuildTheSameTextTableAndFailures) {
  struct Step {
    const char* fragment;
    int offset;
    bool rightDigest;  // else a wrong one
  };
  // Multi-byte characters, a lead byte cut short at a fragment's end, a
  // stray continuation byte, offsets inside, at and past the end.
  const Step kSteps[] = {
      {"a\xC3\xA9\xE2\x82\xAC", 0, true}, {"\xF0\x9F\x98\x80x", 2, true}, {"\xC3", 4, true},
      {"\xA9z", 5, true},                {"q", 9, true},                  {"r", 3, false},
      {"", 0, true},                     {"\x80\x80", 0, true},           {"s", 2, true},
  };
  // Three stores take the same steps, one per entry point: GetCode through Apply, GetCodeBytes and
  // Update. A conflict in one must be a conflict in all.
  CodeStore bytesStore, updatedStore;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::string(step.fragment) + " at " + std::to_string(step.offset));
    // What the text would be, to give the right digest for it.
    Utf8String expected = store_.Text();
    // Past the end, as with "q" at 9, `expected` stays the old text; its digest doesn't matter
    // because the offset is refused anyway.
    if (step.offset == 0) {
      expected = Utf8String(step.fragment);
    } else if (static_cast<size_t>(step.offset) <= expected.length()) {
      expected.erase(step.offset, expected.length() - step.offset);
      expected.append(Utf8String(step.fragment));
    }
    // A four-character string can never equal a 32-digit hex digest.
    const std::string md5 = step.rightDigest ? Digest(expected.raw) : "0123";
    const std::string viaTable = Apply(step.fragment, step.offset, md5);
    std::string bytes = step.fragment;
    std::string viaBytes;
    try {
      bytesStore.GetCodeBytes(bytes, step.offset, md5);
      viaBytes = "ok:" + bytes;
    } catch (const StoreException&) {
      viaBytes = "conflict";
    }
    EXPECT_EQ(viaBytes, viaTable);
    EXPECT_EQ(bytesStore.Text().raw, store_.Text().raw);
    // Equal bytes could still be split into characters differently, above all where \xC3 and \xA9
    // arrive in separate fragments, so the offset tables are compared as well.
    EXPECT_EQ(bytesStore.Text().offsets, store_.Text().offsets);
    std::string viaUpdate = "ok";
    try {
      updatedStore.Update(Utf8String(step.fragment), step.offset, md5);
    } catch (const StoreException&) {
      viaUpdate = "conflict";
    }
    // Update hands back no text, so only success or conflict can be compared here.
    EXPECT_EQ(viaUpdate, viaTable.substr(0, 2) == "ok" ? "ok" : "conflict");
    EXPECT_EQ(updatedStore.Text().raw, store_.Text().raw);
    EXPECT_EQ(updatedStore.Text().offsets, store_.Text().offsets);
  }
}

TEST_F(CodeStoreTest, OffsetZeroReplacesSilently) {
  EXPECT_EQ(Apply("hello", 0), "ok:hello");
  EXPECT_EQ(Apply("abc", 0), "ok:abc");
  EXPECT_EQ(TakeLog(), "");
}

TEST_F(CodeStoreTest, OffsetAtLengthAppends) {
  Apply("abc", 0);
  EXPECT_EQ(Apply("d", 3, Digest("abcd")), "ok:abcd");
  // A matching digest is logged beside the computed one. The first Apply gave no digest and added
  // no line.
  EXPECT_EQ(TakeLog(), Digest("abcd") + " " + Digest("abcd") + "\n");
}

TEST_F(CodeStoreTest, OffsetCountsCharacters) {
  Apply("h\xC3\xA9llo", 0);
  // Offset 2 keeps "h\xC3\xA9", which is two characters but three bytes; a byte offset would cut
  // the second character in half.
  EXPECT_EQ(Apply("X", 2, Digest("h\xC3\xA9X")), "ok:h\xC3\xA9X");
  EXPECT_EQ(store_.Text().length(), 3u);
}

TEST_F(CodeStoreTest, OffsetsOutsideTheTextConflict) {
  struct Case {
    int offset;
  };
  // "hello" has 5 characters, so 5 would still append and 6 is the first offset refused.
  const Case kCases[] = {{6}, {-1}, {INT_MAX}, {INT_MIN}, {1000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    Apply("hello", 0);
    TakeLog();
    EXPECT_EQ(Apply("X", c.offset), "conflict");
    EXPECT_EQ(Stored(), "hello");
    EXPECT_EQ(TakeLog(), "file expired\n");
  }
}

TEST_F(CodeStoreTest, WrongDigestKeepsTheUpdate) {
  Apply("abc", 0);
  TakeLog();
  EXPECT_EQ(Apply("d", 3, Digest("zzz")), "conflict");
  // The digest is checked after the edit is stored, so a mismatch doesn't roll back: "abc" has
  // already become "abcd".
  EXPECT_EQ(Stored(), "abcd");
  EXPECT_EQ(TakeLog(), "md5 not match\n");
  // The editor resends the whole text.
  EXPECT_EQ(Apply("abcd", 0, Digest("abcd")), "ok:abcd");
}

TEST_F(CodeStoreTest, DigestIsCaseSensitive) {
  std::string upper = Digest("abc");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Apply("abc", 0, upper), "conflict");
  EXPECT_EQ(Apply("abc", 0, Digest("abc")), "ok:abc");
}

TEST_F(CodeStoreTest, DigestStopsAtNul) {
  // The explicit length keeps the NUL and the "b"; a plain literal would end at "a".
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(Apply(withNul, 0, Digest("a")), "ok:" + withNul);
  // Digest covers all three bytes, while the store's own check covers just the "a" before the NUL.
  EXPECT_EQ(Apply(withNul, 0, Digest(withNul)), "conflict");
}

TEST_F(CodeStoreTest, ReferenceTextSelectsDiagnostic) {
  Utf8String code("abc");
  Utf8String same("abc");
  // The fourth argument only adds a line to the log; a matching reference text doesn't prevent the
  // exception.
  EXPECT_THROW(store_.GetCode(code, 0, "0", same), StoreException);
  EXPECT_EQ(TakeLog(), "full code match\nmd5 not match\n");
  Utf8String other("xyz");
  EXPECT_THROW(store_.GetCode(code, 0, "0", other), StoreException);
  EXPECT_EQ(TakeLog(), "full code not match\nmd5 not match\n");
}

// The text after the cursor is kept reversed, so the kept characters are the
// end of the document.
TEST_F(CodeStoreTest, ReversedStoreKeepsDocumentEnd) {
  Utf8String old("abcde");
  old.reverse();
  store_.GetCode(old, 0, "");

  Utf8String later("xyz");
  later.reverse();
  // The store holds "edcba". Keeping 2 characters leaves "ed", and appending "zyx" gives "edzyx",
  // which reversed is "xyzde".
  store_.GetCode(later, 2, Digest("edzyx"));
  later.reverse();
  EXPECT_EQ(later.getRaw(), "xyzde");
}

TEST_F(CodeStoreTest, ParsesOffsets) {
  struct Case {
    const char* in;
    int want;
  };
  // Leading blanks and a sign are accepted, reading stops at the first other character, no digits
  // give 0, and values beyond int are clamped instead of wrapping.
  const Case kCases[] = {
      {"12", 12},
      {"0", 0},
      {"  7", 7},
      {"-3", -3},
      {"+4", 4},
      {"5abc", 5},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"\xC3\xA9", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"99999999999999999999999", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-99999999999999999999999", INT_MIN},
      {"1.5", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseStoreOffset(c.in), c.want);
  }
}

}  // namespace
