// Column encryption: `EncryptedString` is the value type of every encrypted column. Stored form:
// the 8-byte marker, the encoder byte 0, then the AEAD ciphertext (nonce || data || tag), so a
// value is 37 bytes longer than its plaintext; an empty value is stored empty; a stored value
// without the marker is plaintext written before the database had a key.
// An EncryptedString knows where its bytes came from: a value read from a row (`FromStored`) is
// written back unchanged when it is already encrypted, while a value the program sets
// (`FromPlaintext`) is always encrypted, whatever its first bytes are.
// Thread safety: plain values; EncryptionSettings are immutable once a database is open.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"  // Bytes
#include "shared/dataaccess/model/keyset.h"

namespace kavet::model {

// `magicNumber`: the first bytes of every encrypted value.
inline constexpr std::array<uint8_t, 8> kMagicNumber = {0x87, 0x51, 0x8C, 0xF4,
                                                        0xB7, 0xC4, 0x17, 0x23};
inline constexpr uint8_t kEncoderID = 0;
// Marker, encoder byte, nonce and tag.
inline constexpr size_t kEncryptionOverhead =
    kMagicNumber.size() + 1 + platform::kAesGcmNonceSize + platform::kAesGcmTagSize;

// What a database handle carries after its key is set up: the primitive, and whether encrypted
// columns are written encrypted ("Encrypt"). A handle without `encrypt` writes plaintext.
struct EncryptionSettings {
  std::shared_ptr<const Aead> primitive;
  bool encrypt = false;
};

bool HasMagicNumber(std::span<const uint8_t> v);

// `encrypt`: a value that already carries the marker is returned unchanged; otherwise marker,
// encoder byte and ciphertext.
Result<Bytes> EncryptValue(const EncryptionSettings& s, std::span<const uint8_t> value);
// `decrypt`: a value without the marker is returned unchanged.
Result<Bytes> DecryptValue(const EncryptionSettings& s, std::span<const uint8_t> value);

class EncryptedString {
 public:
  EncryptedString() = default;  // empty

  static EncryptedString FromPlaintext(std::span<const uint8_t> plaintext);
  static EncryptedString FromPlaintext(std::string_view plaintext);
  // The bytes as read from a row (see the Scan rules of the row reader).
  static EncryptedString FromStored(kavet::Bytes stored);

  bool Empty() const { return value_.empty(); }
  // The bytes held: plaintext or the stored form, see IsStored.
  const kavet::Bytes& Raw() const { return value_; }
  bool IsStored() const { return stored_; }

  // The plaintext, decrypting a stored value with the handle's primitive.
  Result<std::string> String(const EncryptionSettings& s) const;
  Result<kavet::Bytes> Bytes(const EncryptionSettings& s) const;

  // The write hook: the bytes to bind for this value through a handle with settings `s`.
  // Empty stays empty; with `encrypt` the value is encrypted (a stored, already encrypted
  // value is kept as is); without it plaintext is written.
  Result<kavet::Bytes> Value(const EncryptionSettings& s) const;

  friend bool operator==(const EncryptedString&, const EncryptedString&) = default;

 private:
  kavet::Bytes value_;
  bool stored_ = false;
};

}  // namespace kavet::model
