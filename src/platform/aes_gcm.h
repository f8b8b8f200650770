// AES-256-GCM sealing through OpenSSL with a 12-byte random nonce and a 16-byte tag, and random
// bytes from OpenSSL's generator. Used by the data-protection stand-in and the column encryption
// of the local store. Sealed form: nonce || ciphertext || tag (28 bytes more than the plaintext).
// Thread safety: the functions are reentrant; an AesGcm object is immutable and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/format.h"  // Bytes

namespace kavet::platform {

inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// Fills `out` with cryptographically strong random bytes.
Status RandomBytes(std::span<uint8_t> out);
Result<Bytes> RandomBytes(size_t n);

class AesGcm {
 public:
  // The key must be 32 bytes (AES-256).
  static Result<AesGcm> New(std::span<const uint8_t> key);

  // nonce || ciphertext || tag, with a fresh random nonce.
  Result<Bytes> Seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> aad = {}) const;
  // Opens what Seal made; fails on a short input, a wrong key, damage or other associated data.
  Result<Bytes> Open(std::span<const uint8_t> sealed, std::span<const uint8_t> aad = {}) const;

 private:
  AesGcm() = default;
  std::array<uint8_t, kAesGcmKeySize> key_{};
};

}  // namespace kavet::platform
