/*
 * AES-256-GCM sealing and opening over OpenSSL's EVP interface, plus random bytes from RAND_bytes.
 * A sealed message is nonce, then ciphertext, then tag: Seal writes a fresh random nonce at the
 * front of its output and Open reads it back from there. Each call builds its own cipher context,
 * freed by CtxFree, and every OpenSSL failure is turned into text by OpenSSLError.
 */
#include "platform/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>

namespace kavet::platform {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  // The rest of the error queue is cleared so a later failure does not report a stale code.
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Status RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  // RAND_bytes takes an int length, so sizes above INT_MAX are refused rather than truncated.
  if (out.size() > INT_MAX || RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Errorf("random bytes: %s", OpenSSLError());
  }
  return Ok();
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  // A failed fill returns the error and discards the buffer.
  if (auto s = RandomBytes(std::span<uint8_t>(b)); !s) return s.error();
  return b;
}

Result<AesGcm> AesGcm::New(std::span<const uint8_t> key) {
  // Only a key of exactly kAesGcmKeySize bytes is accepted; it is copied into the object.
  if (key.size() != kAesGcmKeySize) {
    return Errorf("AES-256-GCM needs a %d-byte key, got %d bytes", kAesGcmKeySize, key.size());
  }
  AesGcm g;
  std::copy(key.begin(), key.end(), g.key_.begin());
  return g;
}

Result<Bytes> AesGcm::Seal(std::span<const uint8_t> plaintext, std::span<const uint8_t> aad) const {
  // OpenSSL lengths are ints, so sizes that would not fit are refused before any cast.
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - 64 || aad.size() > INT_MAX) {
    return NewError("AES-GCM: input too large");
  }
  // Sized up front: GCM ciphertext is as long as the plaintext, so the output is nonce + plaintext
  // length + tag.
  Bytes out(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
  if (auto s = RandomBytes(std::span<uint8_t>(out.data(), kAesGcmNonceSize)); !s) {
    return s.error();
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The cipher is chosen without a key, the IV length is set, and only then are key and nonce
  // supplied, because the IV length must be known before the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), out.data()) != 1) {
    return Errorf("AES-GCM: %s", OpenSSLError());
  }
  // AAD goes in with a null output buffer, so it is authenticated but not encrypted.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Errorf("AES-GCM: %s", OpenSSLError());
  }
  uint8_t* ct = out.data() + kAesGcmNonceSize;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), ct, &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return Errorf("AES-GCM: %s", OpenSSLError());
    }
    total = len;
  }
  // Final must run before the tag can be read; the tag is written right after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                          out.data() + kAesGcmNonceSize + plaintext.size()) != 1) {
    return Errorf("AES-GCM: %s", OpenSSLError());
  }
  return out;
}

Result<Bytes> AesGcm::Open(std::span<const uint8_t> sealed, std::span<const uint8_t> aad) const {
  // The shortest valid input is a nonce and a tag around an empty ciphertext.
  if (sealed.size() < kAesGcmNonceSize + kAesGcmTagSize) {
    return NewError("ciphertext too short");
  }
  if (sealed.size() > INT_MAX || aad.size() > INT_MAX) return NewError("AES-GCM: input too large");
  const size_t ct_len = sealed.size() - kAesGcmNonceSize - kAesGcmTagSize;
  Bytes out(ct_len);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kAesGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), sealed.data()) != 1) {
    return Errorf("AES-GCM: %s", OpenSSLError());
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Errorf("AES-GCM: %s", OpenSSLError());
  }
  int total = 0;
  if (ct_len > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data() + kAesGcmNonceSize,
                          static_cast<int>(ct_len)) != 1) {
      return Errorf("AES-GCM: %s", OpenSSLError());
    }
    total = len;
  }
  // The tag is only read by OpenSSL; the cast drops const for its API.
  auto* tag = const_cast<uint8_t*>(sealed.data() + kAesGcmNonceSize + ct_len);
  // The expected tag must be set before DecryptFinal, which checks it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag) != 1) {
    return Errorf("AES-GCM: %s", OpenSSLError());
  }
  // A failure here means the tag did not match: the error queue is cleared, the decrypted bytes
  // are discarded and a fixed message is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
    ERR_clear_error();
    return NewError("message authentication failed");
  }
  return out;
}

}  // namespace kavet::platform
