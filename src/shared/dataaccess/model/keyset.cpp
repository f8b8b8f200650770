/*
 * Hand-written Protocol Buffers encoding for the keyset and AES-GCM key messages, and the AEAD
 * built from a keyset. The Put helpers append tag, length and value bytes to a buffer. Reader
 * walks a buffer one field at a time, giving varints as numbers and every other wire type as a
 * slice of the input. The Parse functions switch on field numbers, check each wire type with
 * Expect and skip unknown fields. NewKey builds a one-key keyset and serialises it; NewPrimitive
 * parses one back, picks its primary key and hands the key bytes to platform::AesGcm.
 */
#include "shared/dataaccess/model/keyset.h"

#include <optional>

namespace kavet::model {
namespace {

// Wire types are the low three bits of a field key; types 3 and 4 are not listed here, so
// Reader::Next rejects them.
enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Writes 7 bits per byte, lowest first, and sets the high bit on every byte but the last, so 300
// becomes 0xAC 0x02.
void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// The key is the field number shifted left three bits with the wire type below it; field 2 with
// kLengthDelimited gives 0x12.
void PutTag(Bytes& out, uint32_t field, WireType wt) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | wt);
}

// Proto3 leaves out fields that hold their zero value.
void PutUint(Bytes& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}

// Empty values are left out like zeros; otherwise the length goes before the bytes as a varint.
void PutBytes(Bytes& out, uint32_t field, std::span<const uint8_t> v) {
  if (v.empty()) return;
  PutTag(out, field, kLengthDelimited);
  PutVarint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

void PutString(Bytes& out, uint32_t field, std::string_view v) {
  PutBytes(out, field, std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

// One field read from a message.
struct Field {
  // Which member is filled depends on type: varint for kVarint, and bytes for the other three wire
  // types.
  uint32_t number = 0;
  WireType type = kVarint;
  uint64_t varint = 0;
  // Points into the buffer the Reader was built on, so it is valid only while that buffer lives.
  std::span<const uint8_t> bytes;
};

// Reads fields in order from a span it does not own; pos_ only moves forward, and Done is true
// once every byte is consumed exactly.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool Done() const { return pos_ == data_.size(); }

  Result<Field> Next() {
    auto key = Varint();
    if (!key) return key.error();
    Field f;
    f.number = static_cast<uint32_t>(*key >> 3);
    if (f.number == 0) return NewError("proto: invalid field number 0");
    switch (*key & 7) {
      case kVarint: {
        f.type = kVarint;
        auto v = Varint();
        if (!v) return v.error();
        f.varint = *v;
        return f;
      }
      // Fixed-width values are not decoded; their bytes are kept the same way as a
      // length-delimited payload.
      case kFixed64:
        f.type = kFixed64;
        return Skip(f, 8);
      case kFixed32:
        f.type = kFixed32;
        return Skip(f, 4);
      case kLengthDelimited: {
        f.type = kLengthDelimited;
        auto n = Varint();
        if (!n) return n.error();
        return Skip(f, *n);
      }
      default:
        return Errorf("proto: unsupported wire type %d", *key & 7);
    }
  }

 private:
  // Reads at most ten bytes, for shifts 0 to 63; a tenth byte that still has its high bit set
  // reports overflow, and input that ends mid-number reports truncation.
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return NewError("proto: truncated varint");
      uint8_t b = data_[pos_++];
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return NewError("proto: varint overflow");
  }

  Result<Field> Skip(Field f, uint64_t n) {
    // The length is compared with the bytes left instead of being added to pos_, so a huge length
    // from a corrupt varint cannot wrap the sum.
    if (n > data_.size() - pos_) return NewError("proto: truncated field");
    f.bytes = data_.subspan(pos_, n);
    pos_ += n;
    return f;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

Status Expect(const Field& f, WireType wt) {
  if (f.type != wt) return Errorf("proto: field %d has wire type %d", f.number, f.type);
  return Ok();
}

// Field 1 is a nested key_data message holding type URL, value and key material type; fields 2 to
// 4 are varints. A repeated field overwrites, so the last one wins, and varints are cut to 32
// bits.
Result<KeysetKey> ParseKeyEntry(std::span<const uint8_t> data) {
  KeysetKey k;
  Reader r(data);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return f.error();
    Status st;
    switch (f->number) {
      case 1: {  // key_data
        if (st = Expect(*f, kLengthDelimited); !st) return st.error();
        // The nested message gets its own Reader over the field's bytes, and its unknown fields
        // are skipped like outer ones.
        Reader kd(f->bytes);
        while (!kd.Done()) {
          auto g = kd.Next();
          if (!g) return g.error();
          if (g->number == 1) {
            if (st = Expect(*g, kLengthDelimited); !st) return st.error();
            k.type_url.assign(g->bytes.begin(), g->bytes.end());
          } else if (g->number == 2) {
            if (st = Expect(*g, kLengthDelimited); !st) return st.error();
            k.value.assign(g->bytes.begin(), g->bytes.end());
          } else if (g->number == 3) {
            if (st = Expect(*g, kVarint); !st) return st.error();
            k.key_material_type = static_cast<uint32_t>(g->varint);
          }
        }
        break;
      }
      case 2:
        if (st = Expect(*f, kVarint); !st) return st.error();
        k.status = static_cast<uint32_t>(f->varint);
        break;
      case 3:
        if (st = Expect(*f, kVarint); !st) return st.error();
        k.key_id = static_cast<uint32_t>(f->varint);
        break;
      case 4:
        if (st = Expect(*f, kVarint); !st) return st.error();
        k.output_prefix_type = static_cast<uint32_t>(f->varint);
        break;
      default:
        break;  // unknown field
    }
  }
  return k;
}

}  // namespace

// Zero ids, statuses and prefix types, and empty type URLs and values, are left out; ParseKeyset
// reads them back as zero.
Bytes SerializeKeyset(const Keyset& ks) {
  Bytes out;
  PutUint(out, 1, ks.primary_key_id);
  for (const KeysetKey& k : ks.keys) {
    Bytes key_data;
    PutString(key_data, 1, k.type_url);
    PutBytes(key_data, 2, k.value);
    PutUint(key_data, 3, k.key_material_type);
    Bytes entry;
    PutBytes(entry, 1, key_data);
    PutUint(entry, 2, k.status);
    PutUint(entry, 3, k.key_id);
    PutUint(entry, 4, k.output_prefix_type);
    // An entry is written even when all of its fields are zero.
    PutTag(out, 2, kLengthDelimited);
    PutVarint(out, entry.size());
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

// A repeated field 1 keeps the last value; each field 2 appends one key, in order.
Result<Keyset> ParseKeyset(std::span<const uint8_t> data) {
  Keyset ks;
  Reader r(data);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return f.error();
    if (f->number == 1) {
      if (auto st = Expect(*f, kVarint); !st) return st.error();
      ks.primary_key_id = static_cast<uint32_t>(f->varint);
    } else if (f->number == 2) {
      if (auto st = Expect(*f, kLengthDelimited); !st) return st.error();
      auto k = ParseKeyEntry(f->bytes);
      if (!k) return k.error();
      ks.keys.push_back(std::move(*k));
    }
  }
  return ks;
}

Bytes SerializeAesGcmKey(uint32_t version, std::span<const uint8_t> key_value) {
  Bytes out;
  // Version 0 is a zero value and is left out, so a key from NewKey holds field 3 only.
  PutUint(out, 1, version);
  PutBytes(out, 3, key_value);
  return out;
}

Result<Bytes> ParseAesGcmKey(std::span<const uint8_t> data) {
  uint64_t version = 0;
  Bytes key;
  Reader r(data);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return f.error();
    if (f->number == 1) {
      if (auto st = Expect(*f, kVarint); !st) return st.error();
      version = f->varint;
    } else if (f->number == 3) {
      if (auto st = Expect(*f, kLengthDelimited); !st) return st.error();
      key.assign(f->bytes.begin(), f->bytes.end());
    }
  }
  // A missing version field reads as 0 and passes; any other version is refused.
  if (version != 0) return Errorf("AES-GCM key: unsupported version %d", version);
  return key;
}

Result<Bytes> NewKey() {
  auto key_value = platform::RandomBytes(platform::kAesGcmKeySize);
  if (!key_value) return key_value.error();
  uint32_t id = 0;
  // Redraws until the four random bytes are not all zero; they are joined big-endian, so 01 02 03
  // 04 gives 0x01020304.
  while (id == 0) {
    uint8_t raw[4];
    if (auto st = platform::RandomBytes(raw); !st) return st.error();
    id = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) | raw[3];
  }
  Keyset ks;
  ks.primary_key_id = id;
  KeysetKey k;
  k.type_url = std::string(kAesGcmKeyTypeURL);
  k.value = SerializeAesGcmKey(0, *key_value);
  k.key_material_type = kKeyMaterialSymmetric;
  k.status = kKeyStatusEnabled;
  // The entry's id equals primary_key_id, which is the match NewPrimitive looks for.
  k.key_id = id;
  k.output_prefix_type = kOutputPrefixRaw;
  ks.keys.push_back(std::move(k));
  return SerializeKeyset(ks);
}

Result<Bytes> Aead::Encrypt(std::span<const uint8_t> plaintext,
                            std::span<const uint8_t> associated_data) const {
  return cipher_.Seal(plaintext, associated_data);
}

Result<Bytes> Aead::Decrypt(std::span<const uint8_t> ciphertext,
                            std::span<const uint8_t> associated_data) const {
  return cipher_.Open(ciphertext, associated_data);
}

Result<std::shared_ptr<const Aead>> NewPrimitive(std::span<const uint8_t> serialized_keyset) {
  auto ks = ParseKeyset(serialized_keyset);
  if (!ks) return Errorf("invalid keyset: %v", ks.error());
  const KeysetKey* primary = nullptr;
  // Keys with the primary id that are not enabled are passed over; if several keys match, the last
  // one in the list is used.
  for (const KeysetKey& k : ks->keys) {
    if (k.key_id == ks->primary_key_id && k.status == kKeyStatusEnabled) primary = &k;
  }
  if (primary == nullptr) return NewError("invalid keyset: no enabled primary key");
  // Only the AES-GCM type URL and the raw prefix are accepted; every failure from here on is
  // wrapped as an invalid keyset.
  if (primary->type_url != kAesGcmKeyTypeURL) {
    return Errorf("invalid keyset: unsupported key type %q", primary->type_url);
  }
  if (primary->output_prefix_type != kOutputPrefixRaw) {
    return Errorf("invalid keyset: unsupported output prefix type %d", primary->output_prefix_type);
  }
  auto key = ParseAesGcmKey(primary->value);
  if (!key) return Errorf("invalid keyset: %v", key.error());
  auto cipher = platform::AesGcm::New(*key);
  if (!cipher) return Errorf("invalid keyset: %v", cipher.error());
  return std::make_shared<const Aead>(std::move(*cipher));
}

}  // namespace kavet::model
