#include "base/strings.h"

#include <gtest/gtest.h>

namespace kavet {
namespace {

TEST(TrimSpace, AsciiUnicodeAndInvalidBytes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0" "10.0.0.1-10.0.0.9\xC2\xA0", "10.0.0.1-10.0.0.9"},  // no-break space
      {"\xE3\x80\x80x\xE2\x80\xA8", "x"},                              // U+3000, U+2028
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B (zero width) is not White_Space
      {"\xC2\x85x\xE2\x80\x8A", "x"},      // U+0085, U+200A
      {"\xFFx \x80", "\xFFx \x80"},        // invalid bytes stay
      {"x \xA0", "x \xA0"},                // a lone continuation byte is not a space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(ToLower, AsciiUnicodeAndInvalidBytes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"Oracle JAVA Runtime 8", "oracle java runtime 8"},
      {"\xC3\x84RGER Stra\xC3\x9F" "e", "\xC3\xA4rger stra\xC3\x9F" "e"},  // Ä to ä, ß kept
      {"\xD0\x9C\xCE\xA3", "\xD0\xBC\xCF\x83"},                          // Cyrillic, Greek
      {"A\xFF" "B\x80", "a\xFF" "b\x80"},                                   // invalid bytes stay
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

TEST(CleanSlashPath, ElementsDotsAndRoot) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b/./c", "a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},       // the root has no parent
      {"../../a", "../../a"},  // a relative path keeps what it cannot take back
      {"a/../..", ".."},
      {"a/..", "."},
      {"[ds1] vm/vm.vmx/..", "[ds1] vm"},
      {"C:\\x/./y", "C:\\x/y"},  // only "/" separates
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSlashPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kavet
