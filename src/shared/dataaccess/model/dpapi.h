// Protection of a database's key through the platform's data protection, with the optional
// entropy value of the program. Called by the store's key set-up when a database is opened.
// Thread safety: as the DataProtection passed in (the platform one may be shared).
#pragma once

#include <span>

#include "base/error.h"
#include "base/format.h"  // Bytes
#include "platform/data_protection.h"

namespace kavet::dpapi {

// The 17-byte entropy the program passes to both calls unless its options give another.
inline constexpr std::string_view kDefaultEntropy = "Kavet DB key v1.0";
static_assert(kDefaultEntropy.size() == 17);
Bytes DefaultEntropy();

// The key was protected under another master key: the database was created by another
// account or installation.
class CannotDecryptError : public MessageError {
 public:
  CannotDecryptError()
      : MessageError(
            "cannot decrypt the key stored in the DB - ensure that the same user is opening the "
            "DB as originally created it") {}
};

Result<Bytes> Encrypt(platform::DataProtection& dp, std::span<const uint8_t> data,
                      std::span<const uint8_t> entropy);
// A blob from another master key gives CannotDecryptError; other failures come unchanged.
Result<Bytes> Decrypt(platform::DataProtection& dp, std::span<const uint8_t> blob,
                      std::span<const uint8_t> entropy);

}  // namespace kavet::dpapi
