#include "fitassessment/features/osid.h"

#include <array>
#include <vector>

namespace kavet::features {
namespace {

struct Signature {
  const OSID* id;
  std::vector<std::string_view> words;
};

const std::array<Signature, 8>& OSIDSignatures() {
  static const std::array<Signature, 8> table = {{
      {&kOSIDCentOS, {"centos"}},
      {&kOSIDDebian, {"debian"}},
      {&kOSIDOracleLinux, {"oracle"}},
      {&kOSIDRedHat, {"rhel", "red hat"}},
      {&kOSIDSUSE, {"sles", "suse"}},
      {&kOSIDUbuntu, {"ubuntu"}},
      {&kOSIDAmazonLinux, {"amazon", "amzn"}},
      {&kOSIDRockyLinux, {"rocky"}},
  }};
  return table;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the lower-case ASCII word occurs in text, ASCII letters compared without case.
// Non-ASCII bytes only ever match themselves, so accented letters stay distinct.
bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && Lower(text[i + j]) == word[j]) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

}  // namespace

OSID DetectOSID(std::string_view text) {
  for (const Signature& sig : OSIDSignatures()) {
    for (std::string_view word : sig.words) {
      if (ContainsIgnoreCase(text, word)) return *sig.id;
    }
  }
  return OSID();
}

}  // namespace kavet::features
