// The typing benchmark's pure steps: the editor's fragments, applied by the
// server's own document stores, and the rule by which the user takes a
// completion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/CodeStore.h"
#include "server/md5.h"
#include "text/Utf8String.h"
#include "tools/demo_model/Typing.h"

namespace {

// The two stores of a server, fed the way its request worker feeds them.
class TypingTest : public ::testing::Test {
 protected:
  // Sends now (before and after the cursor) as fragments against what the
  // stores hold; false when a store refuses them.
  bool send(const std::string& before, const std::string& after) {
    const demomodel::Fragment b = demomodel::fragmentBefore(heldBefore_, before);
    const demomodel::Fragment a = demomodel::fragmentAfter(heldAfter_, after);
    lastBefore_ = b;
    try {
      Utf8String code(b.code);
      before_.GetCode(code, static_cast<int>(b.kept), MD5(before).hexdigest());
      Utf8String later(a.code);
      later.reverse();
      after_.GetCode(later, static_cast<int>(a.kept), MD5(demomodel::reversedChars(after)).hexdigest());
      later.reverse();
      if (code.getRaw() != before || later.getRaw() != after) return false;
    } catch (const StoreException&) {
      return false;
    }
    heldBefore_ = before;
    heldAfter_ = after;
    return true;
  }

  demomodel::Fragment lastBefore_;

 private:
  CodeStore before_, after_;
  std::string heldBefore_, heldAfter_;
};

TEST_F(TypingTest, FragmentsRebuildBothTextsAndPassBothDigests) {
  struct Step {
    const char* before;
    const char* after;
    size_t kept;  // characters of the held text before the cursor kept
  };
  // One session: a file's first request, keys, an accepted completion, a
  // deleted key, a later line of the file, and multi-byte characters (é is
  // C3 A9, è C3 A8: they share their first byte but no character).
  const Step kSteps[] = {
      {"class A {\n  ", "\n}\n", 0},
      {"class A {\n  i", "\n}\n", 12},
      {"class A {\n  int", "\n}\n", 13},
      {"class A {\n  int x = counts.size();", "\n}\n", 15},
      {"class A {\n  int x = counts.size()", "\n}\n", 33},
      {"class A {\n  int x = counts.size();\n  ", "\n  void f() {}\n}\n", 33},
      {"s = \"\xC3\xA9", "\xC3\xA9\"; //\xC3\xA8\n", 0},
      {"s = \"\xC3\xA8", "\xC3\xA8\"; //\xC3\xA8\n", 5},
      {"s = \"\xC3\xA8\xC3\xA9", "\"; //\xC3\xA8\n", 6},
      {"", "", 0},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.before);
    ASSERT_TRUE(send(s.before, s.after));
    EXPECT_EQ(lastBefore_.kept, s.kept);
  }
}

TEST(TypingAcceptTest, ACompletionIsTakenWhenTheLineGoesOnWithIt) {
  struct Case {
    const char* offered;
    const char* rest;
    char before;
    size_t want;
  };
  const Case kCases[] = {
      {"Name();", "Name();", 't', 7},
      {"Name()", "Name();", 't', 6},
      {"get", "getName()", '.', 3},
      {"x=1;", "x = 1;", ' ', 6},    // blanks the joined words leave out
      {" x=1;", " x = 1;", 't', 7},  // after "int": the blank is offered
      {"x=1;", " x = 1;", 't', 0},   // but here it is not, so "intx"
      {"foo", "  foo", '(', 5},
      {"a)", "a) {", '(', 2},  // blanks after the last byte stay to type
      {"ab", "a b", ' ', 0},
      {"a b", "ab", ' ', 0},
      {"Name()", "Name(a)", '.', 0},
      {"(x)", "(x", ' ', 0},
      {"", "x", ' ', 0},
      {"\xC3\xA9;", "\xC3\xA9;", '=', 3},
      {"a\xC3\xA9", "a \xC3\xA9", ' ', 0},  // bytes from 0x80 are word bytes
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.offered) + " | " + c.rest);
    EXPECT_EQ(demomodel::acceptedLength(c.offered, c.rest, c.before), c.want);
  }
}

}  // namespace
