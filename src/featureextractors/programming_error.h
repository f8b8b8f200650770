// The exception raised for a fault in the program itself, never in collected data: extracting
// a raw data type that has no extractors, or asking the fingerprint table for an asset type it
// does not know. Only the guard at the top of a job (or the developer driver) catches it and
// ends the work with an internal error; code below that lets it pass.
#pragma once

#include <stdexcept>

namespace kavet::featureextractors {

class ProgrammingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace kavet::featureextractors
