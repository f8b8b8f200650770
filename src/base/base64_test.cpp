/*
 * Checks Base64Encode and Base64Decode against known vectors for each length remainder, in both
 * alphabets with and without padding. It also checks newline skipping and the exact offset and
 * message of each decoding error. Finally it round-trips byte strings that contain every byte
 * value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kavet {
namespace {

TEST(Base64, EncodeDecode) {
  struct Case {
    std::string plain, std, raw_std;
  };
  // Each plaintext is checked in padded and unpadded standard form, encoded through both the
  // string_view and span overloads, and decoded back.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"sure.", "c3VyZS4=", "c3VyZS4"},
      {std::string("\x00\x50\x56\x01\x02\x03", 6), "AFBWAQID", "AFBWAQID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.std);
    EXPECT_EQ(Base64Encode(c.plain, kRawStdEncoding), c.raw_std);
    const Bytes bytes(c.plain.begin(), c.plain.end());
    EXPECT_EQ(Base64Encode(bytes), c.std);
    auto d = Base64Decode(c.std);
    ASSERT_TRUE(d.has_value()) << c.std << ": " << d.error().Message();
    EXPECT_EQ(*d, bytes);
    auto r = Base64Decode(c.raw_std, kRawStdEncoding);
    ASSERT_TRUE(r.has_value()) << c.raw_std;
    EXPECT_EQ(*r, bytes);
  }
}

TEST(Base64, Alphabets) {
  // These bytes split into the six-bit values 62, 63, 62, 63, the only indices where the two
  // alphabets differ.
  const Bytes b = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(Base64Encode(b), "+/+/");
  EXPECT_EQ(Base64Encode(b, kURLEncoding), "-_-_");
  EXPECT_EQ(Base64Encode(Bytes{0xFB, 0xFF}, kURLEncoding), "-_8=");
  EXPECT_EQ(Base64Encode(Bytes{0xFB, 0xFF}, kRawURLEncoding), "-_8");
  EXPECT_EQ(*Base64Decode("-_8=", kURLEncoding), (Bytes{0xFB, 0xFF}));
  EXPECT_EQ(*Base64Decode("-_8", kRawURLEncoding), (Bytes{0xFB, 0xFF}));
  // Each alphabet rejects the other's letters.
  EXPECT_FALSE(Base64Decode("-_8=").has_value());
  EXPECT_FALSE(Base64Decode("+/8=", kURLEncoding).has_value());
  // Line breaks anywhere are skipped.
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYm\nFy\n"), (Bytes{'f', 'o', 'o', 'b', 'a', 'r'}));
  EXPECT_EQ(*Base64Decode("Zg=\n="), (Bytes{'f'}));
}

TEST(Base64, DecodeErrors) {
  struct Case {
    std::string in;
    int64_t offset;  // -1: no error
    Base64Encoding enc = kStdEncoding;
  };
  // offset must match both the message and offset(). For "AA=\n" the second "=" is sought past the
  // newline, the input ends, and src.size()=4 is reported. For "YWJjZA=====" the byte after the
  // complete "==" is reported, at 8.
  const Case cases[] = {
      {"", -1},         {"\n", -1},       {"AAA=\n", -1},   {"AAAA\n", -1},   {"!!!!", 0},
      {"====", 0},      {"x===", 1},      {"=AAA", 0},      {"A=AA", 1},      {"AA=A", 2},
      {"AA==A", 4},     {"AAA=AAAA", 4},  {"AAAAA", 4},     {"AAAAAA", 4},    {"A=", 1},
      {"A==", 1},       {"AA=", 3},       {"AA==", -1},     {"AAA=", -1},     {"AAAA", -1},
      {"AAAAAA=", 7},   {"YWJjZA=====", 8}, {"A!\n", 1},    {"A=\n", 1},      {"AA=\n", 4},
      {"Zg==", 2, kRawStdEncoding},       {"Zg", -1, kRawStdEncoding},
      {"Z", 0, kRawStdEncoding},          {"Zm9vY", 4, kRawStdEncoding},
  };
  for (const auto& c : cases) {
    auto d = Base64Decode(c.in, c.enc);
    if (c.offset < 0) {
      EXPECT_TRUE(d.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset))
        << c.in;
    // As<> checks that the error has the concrete type, not just matching text.
    const auto* e = As<Base64CorruptInputError>(d.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->offset(), c.offset);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  for (Base64Encoding enc : {kStdEncoding, kURLEncoding, kRawStdEncoding, kRawURLEncoding}) {
    // Lengths 250 through 256 cover every remainder modulo three, and the last length holds all
    // 256 byte values.
    for (size_t n = 250; n <= all.size(); ++n) {
      const Bytes part(all.begin(), all.begin() + static_cast<long>(n));
      auto back = Base64Decode(Base64Encode(part, enc), enc);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, part);
    }
  }
}

}  // namespace
}  // namespace kavet
