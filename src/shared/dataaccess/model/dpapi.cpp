/*
 * Thin wrappers over the platform's data protection for a database key; Decrypt turns a
 * key-not-valid failure into CannotDecryptError and passes every other result through as it came.
 */
#include "shared/dataaccess/model/dpapi.h"

namespace kavet::dpapi {

Bytes DefaultEntropy() { return Bytes(kDefaultEntropy.begin(), kDefaultEntropy.end()); }

Result<Bytes> Encrypt(platform::DataProtection& dp, std::span<const uint8_t> data,
                      std::span<const uint8_t> entropy) {
  return dp.Protect(data, entropy);
}

Result<Bytes> Decrypt(platform::DataProtection& dp, std::span<const uint8_t> blob,
                      std::span<const uint8_t> entropy) {
  auto plain = dp.Unprotect(blob, entropy);
  // A successful result skips the type test and is returned below unchanged.
  if (!plain && Is<platform::KeyNotValidError>(plain.error())) {
    return MakeError<CannotDecryptError>();
  }
  return plain;
}

}  // namespace kavet::dpapi
