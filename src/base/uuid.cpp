#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace kavet {
namespace {

// Fills buf from the kernel's CSPRNG. Without randomness no safe ID can be made: abort, as a
// Go program panics there.
void RandomBytes(uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "uuid: getrandom failed: errno %d\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(got);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr size_t kDashes[] = {8, 13, 18, 23};

}  // namespace

UUID UUID::NewRandom() {
  std::array<uint8_t, 16> b;
  RandomBytes(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return UUID(b);
}

Result<UUID> UUID::Parse(std::string_view s) {
  if (s.size() != 36) return Errorf("invalid UUID length: %d", s.size());
  for (size_t d : kDashes) {
    if (s[d] != '-') return NewError("invalid UUID format");
  }
  std::array<uint8_t, 16> b{};
  size_t k = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '-') {
      ++i;
      continue;
    }
    const int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0 || lo < 0) return NewError("invalid UUID format");
    b[k++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return UUID(b);
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
  return out;
}

std::string NewUUID() { return UUID::NewRandom().String(); }

bool IsValidUUID(std::string_view s) { return UUID::Parse(s).has_value(); }

}  // namespace kavet
