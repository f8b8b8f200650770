// The JSON-array encoding of protocol-buffer messages (content type "application/json+protobuf"):
// a message is a JSON array in which field N sits at index N-1, fields numbered 500 and above in
// one trailing object keyed by their numbers. Marshal writes it, Unmarshal reads it back (and the
// looser forms browsers send: objects keyed by field number, numbers as strings). Works on any
// message through reflection. An Encoder is immutable once made by NewLattixEncoder; one instance
// serves any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kavet::lattix {

class Encoder {
 public:
  // What NewLattixEncoder fixes; nothing changes them afterwards.
  struct Settings {
    bool tag1AtIndex0 = true;          // field N at index N-1 (else at N, map entries [null,k,v])
    bool skipLeadingUnusedTags = false;  // the array starts at the lowest declared field
    bool allowNaNInfinity = false;       // bare NaN, Infinity, -Infinity tokens
    bool int64AsString = false;          // every 64-bit integer as a decimal string
    bool objectEncoded = false;          // messages as objects keyed by field number
    bool naNInfinityAsString = true;     // "NaN", "Infinity", "-Infinity" strings
    bool noSparseObject = false;         // no trailing object; extensions above 100000 dropped
    bool enableWriteUnsafeInt64sAsStrings = false;  // 64-bit values beyond 2^53-1 as strings
    bool enableLattixMessageID = true;   // a message_id option leads the array
  };

  // The message as JSON-array text. Never changes msg; an error of the JSON text layer (such
  // as NaN without the string form) comes back unchanged, with no text.
  Result<std::string> Marshal(const google::protobuf::Message& msg) const;

  // Reads data into msg, merging: fields the text does not mention keep their values, lists and
  // maps it mentions are replaced. On an error msg keeps what was decoded before it.
  Status Unmarshal(std::string_view data, google::protobuf::Message* msg) const;

  const Settings& settings() const { return settings_; }

 private:
  friend Encoder NewLattixEncoder();
  friend struct EncoderTestPeer;
  Encoder() = default;

  Settings settings_;
};

// The service's encoder. 64-bit values beyond plus or minus 2^53-1 are written as strings when
// the switch lattix_serialize_unsafe_64bit_ints_as_strings is on or, else, when TEST_TMPDIR was
// non-empty at the process's first look.
Encoder NewLattixEncoder();

}  // namespace kavet::lattix
