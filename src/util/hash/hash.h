// Message digests and HMAC through OpenSSL's EVP interface: SHA-1 (git object names), SHA-256
// and HMAC over either. One-shot functions for whole texts, and a Hasher for data that arrives
// in pieces. Every function is reentrant; a Hasher belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavet::hash {

enum class Algorithm { kSHA1, kSHA256 };

inline constexpr size_t kSHA1Size = 20;
inline constexpr size_t kSHA256Size = 32;

using SHA1Digest = std::array<uint8_t, kSHA1Size>;
using SHA256Digest = std::array<uint8_t, kSHA256Size>;

// Digest size in bytes of the algorithm.
size_t DigestSize(Algorithm algorithm);

SHA1Digest SHA1(std::string_view data);
SHA256Digest SHA256(std::string_view data);

// HMAC with the given digest; the result has DigestSize(algorithm) bytes.
std::vector<uint8_t> HMAC(Algorithm algorithm, std::string_view key, std::string_view data);
SHA256Digest HMACSHA256(std::string_view key, std::string_view data);

// Lower-case hexadecimal digits, two per byte.
std::string HexEncode(std::span<const uint8_t> bytes);
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Hex of the SHA-1 / SHA-256 digest of data.
std::string SHA1Hex(std::string_view data);
std::string SHA256Hex(std::string_view data);

// A digest over data given in pieces. Finish may be called once; the Hasher is then spent.
class Hasher {
 public:
  explicit Hasher(Algorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  Hasher& Update(std::string_view data);
  Hasher& Update(std::span<const uint8_t> data);
  std::vector<uint8_t> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kavet::hash
