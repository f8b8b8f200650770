// The database key: a keyset with one AES-256-GCM key in its unencrypted serialised form (a
// Protocol Buffers message, written and read by hand here), and the AEAD primitive built from it.
// Ciphertexts of the primitive carry no key prefix ("raw" output): nonce || ciphertext || tag.
// Thread safety: an Aead is immutable after construction and may be used from every thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/format.h"  // Bytes
#include "platform/aes_gcm.h"

namespace kavet::model {

// The type identifier written into the key data of our keysets.
inline constexpr std::string_view kAesGcmKeyTypeURL = "type.kavet/kavet.crypto.AesGcmKey";

// Wire values of the keyset message.
inline constexpr uint32_t kKeyStatusEnabled = 1;
inline constexpr uint32_t kOutputPrefixRaw = 3;
inline constexpr uint32_t kKeyMaterialSymmetric = 1;

// One key entry of a parsed keyset.
struct KeysetKey {
  std::string type_url;
  Bytes value;  // the serialised AES-GCM key
  uint32_t key_material_type = 0;
  uint32_t status = 0;
  uint32_t key_id = 0;
  uint32_t output_prefix_type = 0;
};

struct Keyset {
  uint32_t primary_key_id = 0;
  std::vector<KeysetKey> keys;
};

// Encoding and decoding of the messages (fields in any order, unknown fields skipped).
Bytes SerializeKeyset(const Keyset& ks);
Result<Keyset> ParseKeyset(std::span<const uint8_t> data);
Bytes SerializeAesGcmKey(uint32_t version, std::span<const uint8_t> key_value);
// The key bytes of a serialised AES-GCM key; its version must be 0.
Result<Bytes> ParseAesGcmKey(std::span<const uint8_t> data);

// A new serialised keyset: one enabled AES-256-GCM key with a random non-zero identifier that
// is also the primary key identifier, raw output prefix.
Result<Bytes> NewKey();

// The authenticated cipher of a database.
class Aead {
 public:
  explicit Aead(platform::AesGcm cipher) : cipher_(std::move(cipher)) {}
  Result<Bytes> Encrypt(std::span<const uint8_t> plaintext,
                        std::span<const uint8_t> associated_data = {}) const;
  Result<Bytes> Decrypt(std::span<const uint8_t> ciphertext,
                        std::span<const uint8_t> associated_data = {}) const;

 private:
  platform::AesGcm cipher_;
};

// Parses a serialised keyset and builds the primitive of its primary key.
Result<std::shared_ptr<const Aead>> NewPrimitive(std::span<const uint8_t> serialized_keyset);

}  // namespace kavet::model
