// Typed errors of the collection store (package dataaccess): a missing metadata key, and a
// collection that a later one of the same asset would be overridden by. Found by kind.
#pragma once

#include <string>

#include "base/error.h"
#include "base/format.h"

namespace kavet::dataaccess {

class MetadataKeyNotFoundError : public ErrorNode {
 public:
  explicit MetadataKeyNotFoundError(std::string key) : Key(std::move(key)) {}
  std::string Message() const override { return Sprintf("metadata key %q not found", Key); }
  std::string Key;
};

class LaterCollectionExistsError : public ErrorNode {
 public:
  LaterCollectionExistsError(std::string type, std::string fingerprint)
      : Type(std::move(type)), Fingerprint(std::move(fingerprint)) {}
  std::string Message() const override {
    return Sprintf(
        "a collection with a later timestamp exists with type %q and fingerprint %q, which this "
        "collection would override",
        Type, Fingerprint);
  }
  std::string Type;  // the collection type
  std::string Fingerprint;
};

}  // namespace kavet::dataaccess
