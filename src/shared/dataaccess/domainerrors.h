// Typed errors of the store that the API handlers and jobs tell apart by kind (Is<K>/As<K>)
// through any wrapping: a missing row, a bad list query, a duplicate key, a conflicting state.
// NotFound, InvalidListQuery and DuplicateKeyError read exactly as the error they wrap and
// unwrap to it; the others wrap nothing. Values are immutable and safe to share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kavet::domainerrors {

// Reads as, and unwraps to, the error it carries.
class TransparentError : public ErrorNode {
 public:
  explicit TransparentError(Error err) : causes_{std::move(err)} {}
  std::string Message() const override { return causes_[0].Message(); }
  const std::vector<Error>& Unwrap() const override { return causes_; }
  const Error& Err() const { return causes_[0]; }

 private:
  std::vector<Error> causes_;
};

// A get or update found no row with the given id.
class NotFound : public TransparentError {
 public:
  using TransparentError::TransparentError;
  static constexpr const char* kGoTypeName = "domainerrors.NotFound";
};

// A paged list was asked for a sort field or filter it does not offer, or a cursor of the
// wrong kind.
class InvalidListQuery : public TransparentError {
 public:
  using TransparentError::TransparentError;
  static constexpr const char* kGoTypeName = "domainerrors.InvalidListQuery";
};

// A save violated a unique constraint.
class DuplicateKeyError : public TransparentError {
 public:
  using TransparentError::TransparentError;
  static constexpr const char* kGoTypeName = "domainerrors.DuplicateKeyError";
};

// A create found the store at its cap of records of that kind; nothing was stored.
class RecordLimitExceeded : public ErrorNode {
 public:
  explicit RecordLimitExceeded(int64_t max_count) : MaxCount(max_count) {}
  std::string Message() const override {
    return Sprintf("record limit reached: %d stored", MaxCount);
  }
  int64_t MaxCount;
};

// A server matching the one to create exists already.
class AlreadyExistError : public ErrorNode {
 public:
  explicit AlreadyExistError(std::string matched_entity_id)
      : MatchedEntityID(std::move(matched_entity_id)) {}
  std::string Message() const override {
    return Sprintf("a matching entity already exists with id=%s", MatchedEntityID);
  }
  std::string MatchedEntityID;
};

class WindowsCredsCertificateErr : public MessageError {
 public:
  WindowsCredsCertificateErr()
      : MessageError("Windows Asset don't support certificate Credentials") {}
};

class NotSupportedOp : public ErrorNode {
 public:
  explicit NotSupportedOp(std::string details) : Details(std::move(details)) {}
  std::string Message() const override { return Sprintf("Not supported operation: %q", Details); }
  std::string Details;
};

class NoIPRangesToBeUpdated : public MessageError {
 public:
  NoIPRangesToBeUpdated()
      : MessageError("None of the selected IP ranges has state valid for transition") {}
};

}  // namespace kavet::domainerrors
