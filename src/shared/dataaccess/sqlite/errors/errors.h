// The error of a stored credentials value that cannot be decrypted while its row is converted.
#pragma once

#include <string>

#include "base/error.h"
#include "base/format.h"

namespace kavet::errors {

class FailedDecryptError : public ErrorNode {
 public:
  FailedDecryptError(std::string column_name, Error err)
      : ColumnName(std::move(column_name)), Err(std::move(err)) {}
  std::string Message() const override {
    return Sprintf("failed to decrypt %s column: %v", ColumnName, Err);
  }
  std::string ColumnName;
  Error Err;
};

}  // namespace kavet::errors
