/*
 * Converts column values between plaintext and the stored form of marker, encoder byte and AEAD
 * ciphertext. Seal always builds that form, while EncryptValue and DecryptValue first test for the
 * marker and pass a value through when there is nothing to do. EncryptedString holds its bytes and
 * a stored_ flag, and Value picks a path from that flag and the handle's encrypt setting.
 */
#include "shared/dataaccess/model/encrypted_string.h"

#include <algorithm>

namespace kavet::model {

bool HasMagicNumber(std::span<const uint8_t> v) {
  // A value shorter than the marker cannot carry it, so a two-byte value is treated as plaintext.
  return v.size() >= kMagicNumber.size() &&
         std::equal(kMagicNumber.begin(), kMagicNumber.end(), v.begin());
}

namespace {

Result<Bytes> Seal(const EncryptionSettings& s, std::span<const uint8_t> value) {
  if (!s.primitive) return NewError("encryption primitive not set");
  auto ct = s.primitive->Encrypt(value);
  if (!ct) return Errorf("unable to encrypt data: %v", ct.error());
  // The header comes first, so a one-byte plaintext plus 28 bytes of nonce and tag gives 38 stored
  // bytes.
  Bytes out(kMagicNumber.begin(), kMagicNumber.end());
  out.push_back(kEncoderID);
  out.insert(out.end(), ct->begin(), ct->end());
  return out;
}

}  // namespace

Result<Bytes> EncryptValue(const EncryptionSettings& s, std::span<const uint8_t> value) {
  if (HasMagicNumber(value)) return Bytes(value.begin(), value.end());
  return Seal(s, value);
}

Result<Bytes> DecryptValue(const EncryptionSettings& s, std::span<const uint8_t> value) {
  if (!HasMagicNumber(value)) return Bytes(value.begin(), value.end());
  // With no byte after the marker there is no encoder id to read.
  if (value.size() == kMagicNumber.size()) {
    return NewError("unable to decrypt data: value holds the marker only");
  }
  const uint8_t encoder = value[kMagicNumber.size()];
  // The encoder id is checked before the primitive, so a foreign id is reported even on a handle
  // without a key.
  if (encoder != kEncoderID) return Errorf("unsupported encoder id %d", encoder);
  if (!s.primitive) return NewError("encryption primitive not set");
  auto plain = s.primitive->Decrypt(value.subspan(kMagicNumber.size() + 1));
  if (!plain) return Errorf("unable to decrypt data: %v", plain.error());
  return plain;
}

EncryptedString EncryptedString::FromPlaintext(std::span<const uint8_t> plaintext) {
  EncryptedString e;
  e.value_.assign(plaintext.begin(), plaintext.end());
  return e;
}

EncryptedString EncryptedString::FromPlaintext(std::string_view plaintext) {
  return FromPlaintext(
      std::span(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()));
}

EncryptedString EncryptedString::FromStored(kavet::Bytes stored) {
  EncryptedString e;
  e.value_ = std::move(stored);
  e.stored_ = true;
  return e;
}

Result<kavet::Bytes> EncryptedString::Bytes(const EncryptionSettings& s) const {
  if (!stored_) return value_;
  return DecryptValue(s, value_);
}

Result<std::string> EncryptedString::String(const EncryptionSettings& s) const {
  auto b = Bytes(s);
  if (!b) return b.error();
  return std::string(b->begin(), b->end());
}

Result<kavet::Bytes> EncryptedString::Value(const EncryptionSettings& s) const {
  if (value_.empty()) return kavet::Bytes{};
  if (s.encrypt) {
    // Only a value read back from a row can be encrypted already.
    if (stored_) return EncryptValue(s, value_);
    return Seal(s, value_);
  }
  if (stored_) return DecryptValue(s, value_);
  return value_;
}

}  // namespace kavet::model
