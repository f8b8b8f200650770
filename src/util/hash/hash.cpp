/*
 * Wraps OpenSSL's EVP calls. The one-shot digests, HMAC and the incremental Hasher all choose
 * their digest through Digest, and every OpenSSL failure becomes a std::runtime_error through
 * Fail. Hasher keeps its EVP context in a heap-allocated State, which frees the context when it
 * goes. Results come back as fixed-size arrays, or as vectors trimmed to the length OpenSSL
 * reports.
 */
#include "util/hash/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>

namespace kavet::hash {
namespace {

const EVP_MD* Digest(Algorithm algorithm) {
  // Any value other than kSHA1 selects SHA-256.
  return algorithm == Algorithm::kSHA1 ? EVP_sha1() : EVP_sha256();
}

// OpenSSL fails here only when out of memory or misbuilt; nothing a caller could handle.
[[noreturn]] void Fail(const char* what) { throw std::runtime_error(std::string("hash: ") + what); }

template <size_t N>
std::array<uint8_t, N> OneShot(Algorithm algorithm, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // Checking len against N ties the result to the array: SHA-1 must write 20 bytes and SHA-256 32.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, Digest(algorithm), nullptr) != 1 ||
      len != N) {
    Fail("EVP_Digest failed");
  }
  return out;
}

}  // namespace

size_t DigestSize(Algorithm algorithm) {
  return algorithm == Algorithm::kSHA1 ? kSHA1Size : kSHA256Size;
}

SHA1Digest SHA1(std::string_view data) { return OneShot<kSHA1Size>(Algorithm::kSHA1, data); }

SHA256Digest SHA256(std::string_view data) {
  return OneShot<kSHA256Size>(Algorithm::kSHA256, data);
}

std::vector<uint8_t> HMAC(Algorithm algorithm, std::string_view key, std::string_view data) {
  // The buffer is sized for the largest digest, then cut to len, so SHA-1 gives 20 bytes and
  // SHA-256 gives 32.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // A null key pointer means "no key" to OpenSSL; an empty key must still be a valid pointer.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (::HMAC(Digest(algorithm), k, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
             &len) == nullptr) {
    Fail("HMAC failed");
  }
  out.resize(len);
  return out;
}

SHA256Digest HMACSHA256(std::string_view key, std::string_view data) {
  std::vector<uint8_t> mac = HMAC(Algorithm::kSHA256, key, data);
  SHA256Digest out{};
  // HMAC with SHA-256 yields 32 bytes, the array's size, so copying out.size() bytes takes the
  // whole tag.
  std::copy_n(mac.begin(), out.size(), out.begin());
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high nibble comes first: 0x0f becomes "0f" and 0xf0 becomes "f0".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string SHA1Hex(std::string_view data) { return HexEncode(SHA1(data)); }
std::string SHA256Hex(std::string_view data) { return HexEncode(SHA256(data)); }

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

// state_ exists before the context is made, so if Fail throws here, destroying that member still
// frees a context already created.
Hasher::Hasher(Algorithm algorithm) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, Digest(algorithm), nullptr) != 1) {
    Fail("EVP_DigestInit_ex failed");
  }
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

Hasher& Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) Fail("EVP_DigestUpdate failed");
  return *this;
}

Hasher& Hasher::Update(std::span<const uint8_t> data) {
  return Update(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::vector<uint8_t> Hasher::Finish() {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1) Fail("EVP_DigestFinal_ex failed");
  out.resize(len);
  return out;
}

}  // namespace kavet::hash
