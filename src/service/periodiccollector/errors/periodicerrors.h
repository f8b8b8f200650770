// The errors of guest job building: missing credentials or vCenter, and what a server asks for
// that no builder supports.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kavet::periodicerrors {

// "get credentials id %q: %v"; unwraps to Err.
class CredentialsNotFoundError : public ErrorNode {
 public:
  CredentialsNotFoundError(Error err, std::string id);
  std::string Message() const override;
  const std::vector<Error>& Unwrap() const override { return causes_; }
  const Error Err;
  const std::string ID;

 private:
  std::vector<Error> causes_;
};

// "get vcenter id %q: %v"; Err may be nil; unwraps to nothing.
class VCenterNotFoundError : public ErrorNode {
 public:
  VCenterNotFoundError(Error err, std::string id) : Err(std::move(err)), ID(std::move(id)) {}
  std::string Message() const override;
  const Error Err;
  const std::string ID;
};

// "unsupported asset OS: %q"; unwraps to a plain error of the same text.
class UnsupportedAssetOS : public ErrorNode {
 public:
  explicit UnsupportedAssetOS(std::string os);
  std::string Message() const override;
  const std::vector<Error>& Unwrap() const override { return causes_; }
  const std::string OS;

 private:
  std::vector<Error> causes_;
};

// "unsupported guest collection method: %q"; unwraps to a plain error of the same text.
class UnsupportedGuestCollectionMethod : public ErrorNode {
 public:
  explicit UnsupportedGuestCollectionMethod(std::string method);
  std::string Message() const override;
  const std::vector<Error>& Unwrap() const override { return causes_; }
  const std::string GuestCollectionMethod;

 private:
  std::vector<Error> causes_;
};

// "unsupported authentication method: %q for %q" (CredentialType, Type); OS is not shown.
class UnsupportedCredentialType : public ErrorNode {
 public:
  UnsupportedCredentialType(std::string credential_type, std::string type, std::string os)
      : CredentialType(std::move(credential_type)), Type(std::move(type)), OS(std::move(os)) {}
  std::string Message() const override;
  const std::string CredentialType;
  const std::string Type;
  const std::string OS;
};

}  // namespace kavet::periodicerrors
