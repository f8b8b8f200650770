/*
 * Tests the keyset decoder, the stored layout of encrypted columns, the write hook's choice
 * between encrypting, keeping and decrypting, the decrypt error texts, and the data protection
 * wrapper. Each test makes fresh keys through NewKey or NewSettings, so tests share no state, and
 * table loops print the case name on failure.
 */
#include "shared/dataaccess/model/encrypted_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shared/dataaccess/model/dpapi.h"
#include "shared/dataaccess/model/keyset.h"

namespace kavet::model {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// EXPECT is used here because gtest's ASSERT can only appear in functions returning void.
EncryptionSettings NewSettings(bool encrypt = true) {
  auto key = NewKey();
  EXPECT_TRUE(key);
  auto p = NewPrimitive(*key);
  EXPECT_TRUE(p) << p.error().Message();
  return EncryptionSettings{*p, encrypt};
}

TEST(KeysetTest, NewKeyHasTheFieldsOfTheLayout) {
  auto serialized = NewKey();
  ASSERT_TRUE(serialized);
  auto ks = ParseKeyset(*serialized);
  ASSERT_TRUE(ks) << ks.error().Message();
  ASSERT_EQ(ks->keys.size(), 1u);
  const KeysetKey& k = ks->keys[0];
  EXPECT_NE(ks->primary_key_id, 0u);
  EXPECT_EQ(k.key_id, ks->primary_key_id);
  EXPECT_EQ(k.status, 1u);
  EXPECT_EQ(k.output_prefix_type, 3u);
  EXPECT_EQ(k.key_material_type, 1u);
  EXPECT_EQ(k.type_url, kAesGcmKeyTypeURL);
  auto key = ParseAesGcmKey(k.value);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  // Proto3 leaves the zero version out: the key message is only field 3 (tag 0x1a, length 32).
  ASSERT_EQ(k.value.size(), 34u);
  EXPECT_EQ(k.value[0], 0x1a);
  EXPECT_EQ(k.value[1], 32);
}

TEST(KeysetTest, DecoderAcceptsExplicitZeroFieldsAnyOrderAndUnknownFields) {
  Bytes key_value(32, 0x11);
  // AES-GCM key with an explicit version 0 written after the key, plus an unknown field 9.
  Bytes aes = {0x1a, 32};
  aes.insert(aes.end(), key_value.begin(), key_value.end());
  // 0x08 0x00 is field 1 as varint 0 and 0x48 0x05 is field 9 as varint 5, both written after
  // field 3.
  aes.insert(aes.end(), {0x08, 0x00, 0x48, 0x05});
  auto parsed = ParseAesGcmKey(aes);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, key_value);

  Keyset ks;
  ks.primary_key_id = 0x01020304;
  ks.keys.push_back({std::string(kAesGcmKeyTypeURL), aes, 1, 1, 0x01020304, 3});
  Bytes wire = SerializeKeyset(ks);
  // An unknown length-delimited field in front: the keyset still parses.
  Bytes with_unknown = {0x7a, 2, 'h', 'i'};
  with_unknown.insert(with_unknown.end(), wire.begin(), wire.end());
  auto p = NewPrimitive(with_unknown);
  ASSERT_TRUE(p) << p.error().Message();
  auto ct = (*p)->Encrypt(B("x"));
  ASSERT_TRUE(ct);
  auto pt = (*p)->Decrypt(*ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, B("x"));
}

TEST(KeysetTest, BadKeysetsAreRejected) {
  Bytes aes = SerializeAesGcmKey(0, Bytes(32, 1));
  struct Case {
    const char* name;
    Keyset ks;
  };
  // Each case differs from a valid keyset (primary id 7, one key with id 7, a 32-byte version 0
  // key and the values 1, 1 and 3) in the one point its name gives.
  std::vector<Case> cases = {
      {"no keys", Keyset{7, {}}},
      {"primary id matches no key", Keyset{7, {{std::string(kAesGcmKeyTypeURL), aes, 1, 1, 8, 3}}}},
      {"disabled", Keyset{7, {{std::string(kAesGcmKeyTypeURL), aes, 1, 2, 7, 3}}}},
      {"other type", Keyset{7, {{"type.example/Other", aes, 1, 1, 7, 3}}}},
      {"prefixed output", Keyset{7, {{std::string(kAesGcmKeyTypeURL), aes, 1, 1, 7, 1}}}},
      {"short key",
       Keyset{7,
              {{std::string(kAesGcmKeyTypeURL), SerializeAesGcmKey(0, Bytes(16, 1)), 1, 1, 7, 3}}}},
      {"version 1",
       Keyset{7,
              {{std::string(kAesGcmKeyTypeURL), SerializeAesGcmKey(1, Bytes(32, 1)), 1, 1, 7, 3}}}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(NewPrimitive(SerializeKeyset(c.ks))) << c.name;
  }
  // Field 1 declares a length of five bytes but only one follows.
  EXPECT_FALSE(NewPrimitive(Bytes{0x0a, 0x05, 0x01}));  // truncated
  // 0x0b is field 1 with wire type 3, a start-group marker.
  EXPECT_FALSE(NewPrimitive(Bytes{0x0b}));              // group wire type
}

TEST(EncryptedStringTest, StoredLayout) {
  EncryptionSettings s = NewSettings();
  for (std::string plain :
       {std::string("p"), std::string("secret password"), std::string(5000, 'x')}) {
    auto stored = EncryptedString::FromPlaintext(plain).Value(s);
    ASSERT_TRUE(stored) << stored.error().Message();
    // 37 is 8 marker bytes, 1 encoder byte and 28 bytes of nonce and tag together, whatever the
    // plaintext length.
    ASSERT_EQ(stored->size(), plain.size() + 37);
    EXPECT_TRUE(std::equal(kMagicNumber.begin(), kMagicNumber.end(), stored->begin()));
    EXPECT_EQ((*stored)[8], 0);
    // Nonce, then ciphertext: never the plaintext itself (a one-byte ciphertext equals its
    // plaintext by chance one time in 256, so only the longer ones are checked).
    if (plain.size() > 1) {
      // Offset 21 skips the 9 header bytes and a 12-byte nonce, so the window covers as many
      // ciphertext bytes as the plaintext has.
      EXPECT_EQ(std::string(stored->begin() + 21, stored->begin() + 21 + plain.size()).find(plain),
                std::string::npos);
    }
    // FromStored sets the stored flag, so String runs the bytes through DecryptValue.
    auto back = EncryptedString::FromStored(*stored).String(s);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce every time.
  auto a = EncryptedString::FromPlaintext("same").Value(s);
  auto b = EncryptedString::FromPlaintext("same").Value(s);
  // Equal inputs can only differ through the nonce, so equal outputs here would mean a reused
  // nonce.
  EXPECT_NE(*a, *b);
}

TEST(EncryptedStringTest, WriteHook) {
  EncryptionSettings on = NewSettings(true);
  // off shares the primitive of on, so values encrypted through on can still be decrypted with
  // Encrypt off.
  EncryptionSettings off{on.primitive, false};
  auto encrypted = *EncryptedString::FromPlaintext("v").Value(on);
  // The marker, encoder byte 0 and 'z' make 10 bytes that look like a stored value.
  Bytes marker_prefixed(kMagicNumber.begin(), kMagicNumber.end());
  marker_prefixed.push_back(0x00);
  marker_prefixed.push_back('z');

  struct Case {
    const char* name;
    EncryptedString value;
    const EncryptionSettings* s;
    bool want_encrypted;  // else: want `plain`
    Bytes plain;
  };
  // Each row reaches one branch of Value: empty returns early, encrypt on a stored value goes
  // through EncryptValue, encrypt on a program value through Seal, and without encrypt a stored
  // value is decrypted and a program value returned as is.
  std::vector<Case> cases = {
      {"empty stays empty", EncryptedString(), &on, false, {}},
      {"empty stored stays empty", EncryptedString::FromStored({}), &on, false, {}},
      {"plaintext is encrypted", EncryptedString::FromPlaintext("v"), &on, true, B("v")},
      {"stored plaintext is encrypted", EncryptedString::FromStored(B("v")), &on, true, B("v")},
      // A value the program sets is encrypted even when it starts with the marker.
      {"marker-prefixed plaintext", EncryptedString::FromPlaintext(marker_prefixed), &on, true,
       marker_prefixed},
      {"no Encrypt: plaintext written", EncryptedString::FromPlaintext("v"), &off, false, B("v")},
      {"no Encrypt: stored value decrypted", EncryptedString::FromStored(encrypted), &off, false,
       B("v")},
  };
  for (const Case& c : cases) {
    auto out = c.value.Value(*c.s);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    // Encrypted output is random, so it is checked by marker, length and decryption back rather
    // than by its bytes.
    if (c.want_encrypted) {
      EXPECT_TRUE(HasMagicNumber(*out)) << c.name;
      EXPECT_EQ(out->size(), c.plain.size() + 37) << c.name;
      // For the marker-prefixed case the 10-byte plaintext gives 47 stored bytes, and decrypting
      // must return all 10.
      EXPECT_EQ(*EncryptedString::FromStored(*out).Bytes(on), c.plain) << c.name;
    } else {
      EXPECT_EQ(*out, c.plain) << c.name;
    }
  }
  // A stored value that is encrypted already is written back unchanged.
  auto kept = EncryptedString::FromStored(encrypted).Value(on);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, encrypted);
}

TEST(EncryptedStringTest, DecryptFailures) {
  EncryptionSettings s = NewSettings();
  EncryptionSettings other = NewSettings();
  Bytes good = *EncryptedString::FromPlaintext("value").Value(s);
  Bytes encoder1 = good;
  encoder1[8] = 1;
  Bytes damaged = good;
  // Flipping a bit of the last byte alters the tag, so authentication fails.
  damaged.back() ^= 1;
  Bytes marker_only(kMagicNumber.begin(), kMagicNumber.end());
  // The marker, encoder 0 and 27 zero bytes leave one byte less than nonce and tag need together.
  Bytes short_ct = marker_only;
  short_ct.push_back(0);
  short_ct.resize(short_ct.size() + 27, 0);

  struct Case {
    const char* name;
    Bytes stored;
    const EncryptionSettings* s;
    std::string want_prefix;
  };
  EncryptionSettings none;
  std::vector<Case> cases = {
      {"encoder 1", encoder1, &s, "unsupported encoder id 1"},
      {"wrong key", good, &other, "unable to decrypt data: "},
      {"damaged", damaged, &s, "unable to decrypt data: "},
      {"fewer than 28 bytes", short_ct, &s, "unable to decrypt data: "},
      {"marker alone", marker_only, &s, "unable to decrypt data: "},
      {"no primitive", good, &none, "encryption primitive not set"},
  };
  for (const Case& c : cases) {
    auto r = EncryptedString::FromStored(c.stored).String(*c.s);
    ASSERT_FALSE(r) << c.name;
    // rfind at position 0 tests that the message starts with the prefix; the wrapped primitive
    // error after it is not compared.
    EXPECT_EQ(r.error().Message().rfind(c.want_prefix, 0), 0u)
        << c.name << ": " << r.error().Message();
  }
  // Plaintext from before the key, and values shorter than the marker, read unchanged.
  EXPECT_EQ(*EncryptedString::FromStored(B("plain")).String(s), "plain");
  // Two bytes matching the start of the marker are too short to hold it, so they read back
  // unchanged.
  EXPECT_EQ(*EncryptedString::FromStored(Bytes{0x87, 0x51}).Bytes(s), (Bytes{0x87, 0x51}));
  auto no_prim = EncryptedString::FromPlaintext("x").Value(none);
  ASSERT_TRUE(no_prim);  // no Encrypt on the handle: written as is
  EncryptionSettings enc_no_prim{nullptr, true};
  // With encrypt set, a program value goes to Seal, which fails on the null primitive.
  auto fail = EncryptedString::FromPlaintext("x").Value(enc_no_prim);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Message(), "encryption primitive not set");
}

TEST(DpapiTest, AnotherMasterKeyGivesTheCannotDecryptText) {
  // mkdtemp rewrites the XXXXXX in place, which is why it gets a writable copy.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavet-dpapi-XXXXXX").string();
  std::filesystem::path dir = ::mkdtemp(tmpl.data());
  // a and b use separate key files; the test expects b to reject a's blob as coming from another
  // master key.
  platform::FileKeyDataProtection a(dir / "a.key"), b(dir / "b.key");
  Bytes entropy = dpapi::DefaultEntropy();
  EXPECT_EQ(entropy.size(), 17u);
  auto blob = dpapi::Encrypt(a, B("keyset"), entropy);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(dpapi::Encrypt(b, B("x"), entropy));
  auto r = dpapi::Decrypt(b, *blob, entropy);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is<dpapi::CannotDecryptError>(r.error()));
  EXPECT_EQ(r.error().Message(),
            "cannot decrypt the key stored in the DB - ensure that the same user is opening the DB "
            "as originally created it");
  // Another entropy is another failure, not that one.
  auto e = dpapi::Decrypt(a, *blob, B("other"));
  ASSERT_FALSE(e);
  EXPECT_FALSE(Is<dpapi::CannotDecryptError>(e.error()));
  // The right instance and entropy still read the blob back after both failures.
  EXPECT_EQ(*dpapi::Decrypt(a, *blob, entropy), B("keyset"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kavet::model
