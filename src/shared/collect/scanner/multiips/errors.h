// The error of the per-address credential probe when neither the RPC port nor the SSH port of an
// address answers. Its text and chain are those of Err; a kind test succeeds for any value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavet::multiips {

class PortNotOpenError : public ErrorNode {
 public:
  explicit PortNotOpenError(Error err) : Err(std::move(err)), causes_{Err} {}
  std::string Message() const override { return Err.Message(); }
  const std::vector<Error>& Unwrap() const override { return causes_; }
  Error Err;

 private:
  std::vector<Error> causes_;
};

}  // namespace kavet::multiips
