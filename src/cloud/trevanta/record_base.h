// What every Trevanta wire record shares: the two lists that steer its encoding, the codec
// functions each record gets, and the HTTP facts a response record carries beside its JSON.
// The records are plain values (safe to share once built); their codecs live in the package's
// .cpp files, so including a record header instantiates no JSON template.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavet {
class JsonWriter;
class JsonReader;
}  // namespace kavet

namespace kavet::trevanta {

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// Encoding, common to all records: members in their order, empty ones left out, a present
// empty record written as {}. ForceSendFields names members (key with an upper-case first
// letter: "CoreCount") written even when empty; NullFields names members written as null
// ("Labels.k" writes one key of an object-of-texts member as null) and fails the encoding with
// "field %q in NullFields has non-empty value" when the member is not empty. A non-finite
// number fails the whole encoding. Decoding ignores unknown keys, matches keys exactly first,
// else without regard to ASCII case, and fails on a value of the wrong JSON kind.
//
// Per record T: EncodeJSON (the JsonWriter hook: w.Value(record) works anywhere),
// MarshalJSON (the record's JSON text) and UnmarshalJSON (fills T from a JSON text; a record
// whose decoding failed is partly filled and meant to be dropped).
#define KAVET_TRV_DECLARE_CODEC(T)                                   \
  void EncodeJSON(::kavet::JsonWriter& w, const T& v);               \
  ::kavet::Result<std::string> MarshalJSON(const T& v);              \
  ::kavet::Status UnmarshalJSON(std::string_view data, T& v);

// A record: its members (in wire order), then the two steering lists, and member-wise equality.
#define KAVET_TRV_RECORD(Name, ...)                              \
  struct Name {                                                  \
    __VA_ARGS__                                                  \
    StringList ForceSendFields;                                  \
    StringList NullFields;                                       \
    friend bool operator==(const Name&, const Name&) = default;  \
  };

// A response record: a record that also carries the HTTP facts of its reply.
#define KAVET_TRV_RESPONSE(Name, ...)                            \
  struct Name : ServerResponse {                                 \
    __VA_ARGS__                                                  \
    StringList ForceSendFields;                                  \
    StringList NullFields;                                       \
    friend bool operator==(const Name&, const Name&) = default;  \
  };

// The HTTP status and headers of the reply a response record was read from (never JSON).
struct ServerResponse {
  int HTTPStatusCode = 0;
  std::vector<std::pair<std::string, std::string>> Header;
  friend bool operator==(const ServerResponse&, const ServerResponse&) = default;
};

}  // namespace kavet::trevanta
