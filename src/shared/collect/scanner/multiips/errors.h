// The errors of the per-address credential probe. Each holds the underlying error in Err and
// unwraps to it; a kind test (Is<K>) succeeds for any value of the kind, whatever it holds.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavet::multiips {

// Neither the RPC port nor the SSH port of the address answers. Its text is Err's.
class PortNotOpenError : public ErrorNode {
 public:
  explicit PortNotOpenError(Error err) : Err(std::move(err)), causes_{Err} {}
  std::string Message() const override { return Err.Message(); }
  const std::vector<Error>& Unwrap() const override { return causes_; }
  Error Err;

 private:
  std::vector<Error> causes_;
};

// A collection that failed for another reason than the login or the connection: "collection
// failure: %v".
class CollectionError : public ErrorNode {
 public:
  explicit CollectionError(Error err) : Err(std::move(err)), causes_{Err} {}
  std::string Message() const override { return "collection failure: " + Err.Message(); }
  const std::vector<Error>& Unwrap() const override { return causes_; }
  Error Err;

 private:
  std::vector<Error> causes_;
};

// No credential opened the address. Its text is Err's.
class VerificationError : public ErrorNode {
 public:
  explicit VerificationError(Error err) : Err(std::move(err)), causes_{Err} {}
  std::string Message() const override { return Err.Message(); }
  const std::vector<Error>& Unwrap() const override { return causes_; }
  Error Err;

 private:
  std::vector<Error> causes_;
};

}  // namespace kavet::multiips
