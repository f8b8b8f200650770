// The gateway marshaler for the JSON-array encoding: every body the gateway reads or writes goes
// through the one Encoder it holds, whatever the request's media types say. Stateless after
// construction; safe for any number of requests at once.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "jsonarray/lattix/lattix.h"
#include "service/webserver/gateway/marshaler.h"

namespace kavet::lattixmarshaler {

inline constexpr std::string_view kContentType = "application/json+protobuf";

class LattixMarshaler : public gateway::Marshaler {
 public:
  explicit LattixMarshaler(lattix::Encoder encoder) : encoder_(std::move(encoder)) {}

  std::string ContentType(const std::any& v) const override;
  // A message's JSON-array text; "unable to marshal non proto field" for any other value.
  Result<std::string> Marshal(const std::any& v) const override;
  // Fills the message v points to; "unable to unmarshal non proto field" for any other value.
  Status Unmarshal(std::string_view data, const std::any& v) const override;
  // Decode reads the reader to its end, then unmarshals all of it (an empty body fails there).
  std::unique_ptr<gateway::Decoder> NewDecoder(gateway::Reader& r) const override;
  // Encode marshals and, on success, writes the text with one write.
  std::unique_ptr<gateway::Encoder> NewEncoder(gateway::Writer& w) const override;

 private:
  const lattix::Encoder encoder_;
};

std::unique_ptr<LattixMarshaler> NewLattixMarshaler(lattix::Encoder encoder);

}  // namespace kavet::lattixmarshaler
