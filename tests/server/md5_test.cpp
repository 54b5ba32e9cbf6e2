/*
 * Checks the MD5 class against fixed digests along two routes: the constructor that takes a whole
 * string, and Update calls over pieces followed by Final. Both must give the same hex digest,
 * whatever the piece size. Chunked drives the second route and Pattern supplies longer input. The
 * last tests pin the order of calls and the handling of NUL bytes.
 */
#include "server/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Md5Test : public ::testing::Test {
 protected:
  // The digest of `bytes` fed in pieces of `chunk` bytes.
  static std::string Chunked(const std::string& bytes, size_t chunk) {
    MD5 m;
    // Empty input skips the loop, so Final runs with no Update before it.
    for (size_t i = 0; i < bytes.size(); i += chunk) {
      size_t n = std::min(chunk, bytes.size() - i);
      m.Update(reinterpret_cast<const unsigned char*>(bytes.data() + i), n);
    }
    m.Final();
    return m.hexdigest();
  }

  // n bytes of a fixed pattern covering all byte values.
  static std::string Pattern(size_t n) {
    std::string s;
    // The step 7 is odd, so 256 successive bytes all differ: i = 36 gives 255, and i = 37 gives
    // 262 & 0xFF = 6.
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    return s;
  }
};

TEST_F(Md5Test, RfcVectors) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MD5(std::string(c.in)).hexdigest(), c.want);
    EXPECT_EQ(Chunked(c.in, 1), c.want);
    EXPECT_EQ(Chunked(c.in, 7), c.want);
  }
}

TEST_F(Md5Test, BlockBoundaries) {
  struct Case {
    size_t n;
    const char* want;
  };
  // MD5 pads with one byte and an 8-byte length: 55 + 1 + 8 = 64 fills a block exactly, while 56
  // bytes need a second one.
  const Case kCases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},   {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {57, "1c805dd236c35cab25fcb1bc73802c51"},   {63, "a62f6d59e837867693f042f5b8f5a236"},
      {64, "7160b8fb5e9e4023d549c3971fbaeead"},   {65, "70bd662e7aefbda85a0f7244167b7897"},
      {127, "acce2474d6cc8302120d09c818d17ef7"},  {128, "10b2da1a82f16d99a81a7203fe9f02cb"},
      {129, "03fefbbcebe2959cf2270241aafe0250"},  {1000, "10046f077f2082ac19676b8079f1cb1a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.n);
    const std::string bytes = Pattern(c.n);
    EXPECT_EQ(MD5(bytes).hexdigest(), c.want);
    // 63, 64 and 65 put the piece edges just before, on and after a 64-byte block edge.
    for (size_t chunk : {1u, 3u, 63u, 64u, 65u, 200u}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(Chunked(bytes, chunk), c.want);
    }
  }
}

TEST_F(Md5Test, FinalOnceAndNoDigestBefore) {
  MD5 m;
  EXPECT_EQ(m.hexdigest(), "");
  m.Update(reinterpret_cast<const unsigned char*>("abc"), 3);
  m.Final();
  // The repeated Final and the later Update must leave the finished digest of "abc" as it is.
  m.Final();
  m.Update(reinterpret_cast<const unsigned char*>("x"), 1);
  EXPECT_EQ(m.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5Test, NulBytesAreData) {
  // The explicit length 3 keeps the NUL and the b; a plain literal would end at the NUL.
  EXPECT_EQ(MD5(std::string("a\0b", 3)).hexdigest(), "70350f6027bce3713f6b76473084309b");
  EXPECT_NE(MD5(std::string("a\0b", 3)).hexdigest(), MD5(std::string("a")).hexdigest());
}

}  // namespace
