// The REST gateway's router: per HTTP method a list of routes (compiled template and route
// handler), newest registration first; a marshaler registry by media type; and the default
// error and response writers with the canonical-code-to-HTTP-status mapping. Routes are
// registered before serving; afterwards ServeHTTP only reads, from any number of tasks at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/status.h"
#include "service/webserver/gateway/marshaler.h"
#include "service/webserver/gateway/pattern.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace kavet::gateway {

// A route handler: the answer to one request with the path parameters of its match.
using HandlerFunc =
    std::function<void(http::ResponseWriter& w, const http::Request& r, const Params& params)>;

// The media type that matches any request.
inline constexpr std::string_view kMIMEWildcard = "*";

class ServeMux;
using ServeMuxOption = std::function<void(ServeMux&)>;

// Registers `m` for the media type (kMIMEWildcard for every type).
ServeMuxOption WithMarshalerOption(std::string mime, std::shared_ptr<const Marshaler> m);

class ServeMux {
 public:
  struct Route {
    std::string method;
    Pattern pattern;
    HandlerFunc handler;
  };

  // The options in order; without a "*" marshaler every request is refused (500).
  explicit ServeMux(std::vector<ServeMuxOption> opts = {});

  // Puts the route in front of the method's list.
  void Handle(std::string method, Pattern pattern, HandlerFunc handler);

  // Picks the route (see the .cpp for the steps) and serves the request with it, or answers
  // [5,"Not Found"] (404) or [12,"Method Not Allowed"] (501) through the error writer.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) const;

  // The inbound marshaler by Content-Type and the outbound one by Accept, each falling back to
  // "*" (the outbound one to the inbound one). Null only when no "*" entry is registered.
  std::pair<const Marshaler*, const Marshaler*> MarshalerForRequest(const http::Request& r) const;

  // The routes of one method, newest first.
  const std::vector<Route>& RoutesOf(std::string_view method) const;
  size_t RouteCount() const;

  void SetMarshaler(std::string mime, std::shared_ptr<const Marshaler> m);

 private:
  // Calls the handler; a request whose form body does not parse is answered 400 instead.
  void handleHandler(const Route& route, http::ResponseWriter& w, const http::Request& r,
                     const Params& params, bool parseForm) const;
  void routingError(http::ResponseWriter& w, const http::Request& r, int httpStatus) const;

  std::map<std::string, std::vector<Route>, std::less<>> handlers_;
  std::map<std::string, std::shared_ptr<const Marshaler>, std::less<>> marshalers_;
};

// The published mapping of canonical codes to HTTP statuses (above 16: 500).
int HTTPStatusFromCode(int code);

// The default error answer: the status found in err's chain (code 2 and the error's text when
// there is none) as a status record through `m`, with the HTTP status of its code.
void HTTPError(const Context& ctx, const ServeMux& mux, const Marshaler& m, http::ResponseWriter& w,
               const http::Request& r, const Error& err);

// The default success answer: `resp` through `m` with 200; an encoding failure is logged
// ("Marshal error: %v") and answered by HTTPError.
void ForwardResponseMessage(const Context& ctx, const ServeMux& mux, const Marshaler& m,
                            http::ResponseWriter& w, const http::Request& r,
                            const google::protobuf::Message& resp);

// The code and message HTTPError answers err with: a status error's own; for an error that
// wraps one, its code and the whole error's text; else code 2 and the text.
std::pair<int, std::string> ConvertError(const Error& err);

// Parses the query and, for a form-encoded POST, the body, as a form parse does: the body is
// consumed; errors carry the parser's text ("invalid URL escape \"%zz\"").
Status ParseForm(const http::Request& r);

}  // namespace kavet::gateway
