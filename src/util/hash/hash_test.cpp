/*
 * Checks digests and HMACs against fixed hex strings. Each digest is computed both through the
 * one-shot functions and through a Hasher fed one byte at a time. It also checks that HexEncode
 * keeps zero bytes.
 */
#include "util/hash/hash.h"

#include <gtest/gtest.h>

#include <string>

namespace kavet::hash {
namespace {

TEST(HashTest, KnownDigests) {
  // data is a std::string so that a case can hold a zero byte; "a\0b" is built with length 3 to
  // keep the byte after it.
  struct Case {
    Algorithm algorithm;
    std::string data;
    std::string hex;
  } cases[] = {
      {Algorithm::kSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Algorithm::kSHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Algorithm::kSHA1, std::string("a\0b", 3), "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
      {Algorithm::kSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Algorithm::kSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string oneShot = c.algorithm == Algorithm::kSHA1 ? SHA1Hex(c.data) : SHA256Hex(c.data);
    EXPECT_EQ(oneShot, c.hex);
    // The same digest when the data comes byte by byte.
    Hasher h(c.algorithm);
    // Single bytes exercise repeated Update calls. The empty input makes no call at all, so Finish
    // on a fresh Hasher must give the empty-input digest.
    for (char ch : c.data) h.Update(std::string_view(&ch, 1));
    std::vector<uint8_t> pieces = h.Finish();
    EXPECT_EQ(pieces.size(), DigestSize(c.algorithm));
    EXPECT_EQ(HexEncode(pieces), c.hex);
  }
}

TEST(HashTest, HMACVectors) {
  // RFC 2202 and RFC 4231 test case 2, and the empty key.
  EXPECT_EQ(HexEncode(HMAC(Algorithm::kSHA1, "Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The empty key goes through the non-null placeholder pointer that HMAC passes.
  EXPECT_EQ(HexEncode(HMACSHA256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // A key longer than the block size is hashed first (RFC 4231 test case 6).
  EXPECT_EQ(HexEncode(HMACSHA256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HashTest, HexEncodeKeepsEveryByte) {
  // The explicit length 4 keeps the leading zero byte, which a view built from the C string alone
  // would stop at.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(HexEncode(std::string_view()), "");
}

}  // namespace
}  // namespace kavet::hash
