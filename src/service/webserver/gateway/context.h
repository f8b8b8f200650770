// The call context of one gateway request: what the route handler adds to the request's context
// before it calls an API method (the full method name, the route template, the request headers
// as incoming metadata, a deadline from "Grpc-Timeout", the transport stream on which a method
// may set response metadata) and the response metadata the writers turn into headers.
// Everything here belongs to one request; nothing is shared between requests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"

namespace kavet::gateway {

// Call metadata: lower-case keys with their values, in arrival order.
class Metadata {
 public:
  void Append(std::string key, std::string value);
  std::vector<std::string> Get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
  bool empty() const { return items_.empty(); }
  // This metadata followed by `other`'s.
  static Metadata Join(const Metadata& a, const Metadata& b);

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Header and trailer metadata of a call's answer.
struct ServerMetadata {
  Metadata HeaderMD;
  Metadata TrailerMD;
};

// Where an in-process method sets response metadata; guarded, since a method may hand its
// context to tasks of its own.
class ServerTransportStream {
 public:
  void SetHeader(const Metadata& md);
  void SetTrailer(const Metadata& md);
  Metadata Header() const;
  Metadata Trailer() const;

 private:
  mutable std::mutex mu_;
  Metadata header_;
  Metadata trailer_;
};

Context NewContextWithServerTransportStream(const Context& parent,
                                            std::shared_ptr<ServerTransportStream> stream);
ServerTransportStream* ServerTransportStreamFromContext(const Context& ctx);

class ServeMux;

// Annotates ctx for the method: full method name, route template, the request headers as
// incoming metadata, and the "Grpc-Timeout" deadline. The CancelFunc (of the deadline, or a
// no-op) must be called when the call ends. Errors (code 3): "invalid grpc-timeout: %s",
// "invalid binary header %s: %s".
Result<std::pair<Context, CancelFunc>> AnnotateIncomingContext(const Context& ctx,
                                                               const ServeMux& mux,
                                                               const http::Request& req,
                                                               std::string_view rpcMethodName,
                                                               std::string_view httpPathPattern);

// The annotations, where present.
std::optional<std::string> RPCMethod(const Context& ctx);
std::optional<std::string> HTTPPathPattern(const Context& ctx);
const Metadata* IncomingMetadata(const Context& ctx);

Context NewServerMetadataContext(const Context& ctx, ServerMetadata md);
const ServerMetadata* ServerMetadataFromContext(const Context& ctx);

// A "Grpc-Timeout" value: decimal digits and one unit of H, M, S, m, u, n.
Result<Duration> DecodeTimeout(std::string_view s);

}  // namespace kavet::gateway
