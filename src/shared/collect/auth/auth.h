// Credential kinds a guest, vCenter or AWS login uses: a password, or a private key with an
// optional passphrase. Secrets never reach a text form: String() of every kind is a fixed mask,
// and the secret is read only through the explicit accessors. Immutable values, shareable.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavet::auth {

// "password" or "certificate".
using AuthenticationMethod = std::string;

inline constexpr char kPasswordMethod[] = "password";
inline constexpr char kCertificateMethod[] = "certificate";

// What every masked text form prints in place of a secret.
inline constexpr char kSecretMask[] = "******";

// A credential's secret. (The operation the system calls `Method` is AuthMethod() here: a C++
// member cannot share its class's name.)
class Method {
 public:
  virtual ~Method() = default;
  virtual AuthenticationMethod AuthMethod() const = 0;
  // Masked: never the secret.
  virtual std::string String() const { return kSecretMask; }
};

class Password final : public Method {
 public:
  Password() = default;
  explicit Password(std::string password) : password_(std::move(password)) {}

  AuthenticationMethod AuthMethod() const override { return kPasswordMethod; }
  // The password in the clear, for the code that logs in and the store that encrypts it.
  const std::string& Secret() const { return password_; }

 private:
  std::string password_;
};

class PrivateKey final : public Method {
 public:
  PrivateKey() = default;
  PrivateKey(std::vector<uint8_t> key, std::string passphrase)
      : Key(std::move(key)), Passphrase(std::move(passphrase)) {}

  AuthenticationMethod AuthMethod() const override { return kCertificateMethod; }

  std::vector<uint8_t> Key;  // the private key's bytes
  std::string Passphrase;    // may be empty
};

}  // namespace kavet::auth
