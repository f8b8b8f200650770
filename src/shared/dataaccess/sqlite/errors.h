// Errors of the database object: a schema newer than this program knows, and a database that
// holds no program version (so no backup can be named after it).
#pragma once

#include <string>

#include "base/error.h"
#include "base/format.h"

namespace kavet::sqlite {

class SchemaNewerThanLastKnownErr : public ErrorNode {
 public:
  SchemaNewerThanLastKnownErr(std::string current, std::string last_known)
      : CurrentSchemaVrsn(std::move(current)), LastKnownVrsn(std::move(last_known)) {}
  std::string Message() const override {
    return Sprintf(
        "trying to access database encountered an unsupported schema version. current db schema "
        "version: %s, last schema version supported by running version: %s",
        CurrentSchemaVrsn, LastKnownVrsn);
  }
  std::string CurrentSchemaVrsn;
  std::string LastKnownVrsn;
};

// "current DB is in invalid state (has no version)"; compare with IsErr.
Error ErrVersionNotFound();

}  // namespace kavet::sqlite
