/*
 * Routes REST requests and writes gateway answers. ServeMux keeps marshalers by media type and
 * routes by HTTP method; registration changes these maps and serving only reads them. ServeHTTP
 * splits the path into segments, strips a ":verb" from the last one, and tries routes until one
 * yields Params for its handler. Routing and form failures go through HTTPError, as do the
 * handlers' errors. ForwardResponseMessage writes successes. Both writers copy ServerMetadata from
 * the context into "Grpc-Metadata-" headers. ConvertError and HTTPStatusFromCode turn an error
 * into a code and an HTTP status.
 */
#include "service/webserver/gateway/mux.h"

#include <algorithm>

#include <google/protobuf/message.h>

#include "base/format.h"
#include "base/url.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/gateway/context.h"
#include "service/webserver/gateway/status.pb.h"

namespace kavet::gateway {

ServeMuxOption WithMarshalerOption(std::string mime, std::shared_ptr<const Marshaler> m) {
  // The media type and marshaler are captured by value and applied only when the ServeMux
  // constructor runs the option.
  return [mime = std::move(mime), m = std::move(m)](ServeMux& mux) { mux.SetMarshaler(mime, m); };
}

ServeMux::ServeMux(std::vector<ServeMuxOption> opts) {
  for (ServeMuxOption& opt : opts) {
    // Empty options are skipped. A later option for the same media type replaces an earlier one.
    if (opt) opt(*this);
  }
}

void ServeMux::SetMarshaler(std::string mime, std::shared_ptr<const Marshaler> m) {
  marshalers_.insert_or_assign(std::move(mime), std::move(m));
}

void ServeMux::Handle(std::string method, Pattern pattern, HandlerFunc handler) {
  auto& list = handlers_[method];
  // Routes are prepended, so the newest route for a method is tried first and shadows an older one
  // with the same template. The method is moved into the Route only after handlers_[method] has
  // used it as the key.
  list.insert(list.begin(), Route{std::move(method), std::move(pattern), std::move(handler)});
}

const std::vector<ServeMux::Route>& ServeMux::RoutesOf(std::string_view method) const {
  // A static empty list keeps the returned reference valid for unknown methods.
  static const std::vector<Route> kNone;
  auto it = handlers_.find(method);
  return it == handlers_.end() ? kNone : it->second;
}

size_t ServeMux::RouteCount() const {
  size_t n = 0;
  for (const auto& [m, list] : handlers_) n += list.size();
  return n;
}

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The media type of a Content-Type value without its parameters, in lower case; none when
// there is none.
std::optional<std::string> mediaType(std::string_view v) {
  // "application/JSON ; charset=utf-8" gives "application/json". A value that is empty or only
  // whitespace gives none.
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return lowerASCII(v);
}

bool requestAcceptsTrailers(const http::Request& r) {
  // Case-insensitive substring test, so "TE: Trailers, deflate" qualifies.
  return lowerASCII(r.Header.Get("TE")).find("trailers") != std::string::npos;
}

bool isPathLengthFallback(const http::Request& r) {
  // Exact equality: a Content-Type with a charset parameter is not treated as this fallback.
  return r.Method == "POST" && r.Header.Get("Content-Type") == "application/x-www-form-urlencoded";
}

void handleForwardResponseServerMetadata(http::ResponseWriter& w, const ServerMetadata* md) {
  if (md == nullptr) return;
  // Every header pair becomes one "Grpc-Metadata-<key>" header. Add keeps repeated keys.
  for (const auto& [k, v] : md->HeaderMD.Items()) w.Header().Add("Grpc-Metadata-" + k, v);
}

void handleForwardResponseTrailerHeader(http::ResponseWriter& w, const ServerMetadata* md) {
  if (md == nullptr) return;
  // Only the trailer names are announced here, one "Trailer" header per pair.
  for (const auto& [k, v] : md->TrailerMD.Items()) w.Header().Add("Trailer", "Grpc-Trailer-" + k);
}

// Go's url.ParseQuery checks: the first bad pair's error.
Status checkQuery(std::string_view q) {
  // The text is split on '&'. A ';' anywhere in a pair fails at once. Empty pairs, as in
  // "a=1&&b=2", are skipped. Both the key and the value must unescape.
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return NewError("invalid semicolon separator in query");
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (Result<std::string> k = url::QueryUnescape(pair.substr(0, eq)); !k) return k.error();
    if (eq != std::string_view::npos) {
      if (Result<std::string> v = url::QueryUnescape(pair.substr(eq + 1)); !v) return v.error();
    }
  }
  return Ok();
}

// A form body as large as Go's form parser takes (10 MB).
constexpr size_t kMaxFormBytes = 10 << 20;

}  // namespace

Status ParseForm(const http::Request& r) {
  // Only these methods have their body read, and only for a form media type.
  if (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH") {
    if (mediaType(r.Header.Get("Content-Type")) == "application/x-www-form-urlencoded") {
      // The whole body is read before the size check.
      Result<std::string> body = r.Body().ReadAll();
      if (!body) return body.error();
      if (body->size() > kMaxFormBytes) return NewError("http: POST too large");
      if (Status st = checkQuery(*body); !st) return st;
    }
  }
  // A body error is returned before the query string is looked at.
  return checkQuery(r.RawQuery);
}

std::pair<const Marshaler*, const Marshaler*> ServeMux::MarshalerForRequest(
    const http::Request& r) const {
  const Marshaler* in = nullptr;
  const Marshaler* out = nullptr;
  // Each Accept value is looked up whole, without the mediaType trimming, and the first registered
  // one wins.
  for (const std::string& v : r.Header.Values("Accept")) {
    if (auto it = marshalers_.find(v); it != marshalers_.end()) {
      out = it->second.get();
      break;
    }
  }
  for (const std::string& v : r.Header.Values("Content-Type")) {
    std::optional<std::string> mt = mediaType(v);
    if (!mt) continue;
    if (auto it = marshalers_.find(*mt); it != marshalers_.end()) {
      in = it->second.get();
      break;
    }
  }
  // The wildcard is only the input's fallback. The output falls back to the input, so out is null
  // only when neither header matched and no wildcard exists; callers then write a plain 500.
  if (in == nullptr) {
    if (auto it = marshalers_.find(kMIMEWildcard); it != marshalers_.end()) in = it->second.get();
  }
  if (out == nullptr) out = in;
  return {in, out};
}

void ServeMux::routingError(http::ResponseWriter& w, const http::Request& r, int httpStatus) const {
  Error err;
  // Routing failures become status errors, and HTTPError maps their codes back to an HTTP status.
  switch (httpStatus) {
    case 400: err = NewStatusError(StatusCode::kInvalidArgument, "Bad Request"); break;
    case 404: err = NewStatusError(StatusCode::kNotFound, "Not Found"); break;
    case 405: err = NewStatusError(StatusCode::kUnimplemented, "Method Not Allowed"); break;
    default: err = NewStatusError(StatusCode::kInternal, "Unexpected routing error"); break;
  }
  const Marshaler* out = MarshalerForRequest(r).second;
  if (out == nullptr) {
    http::WriteError(w, "no marshaler for the request", 500);
    return;
  }
  HTTPError(r.ctx(), *this, *out, w, r, err);
}

void ServeMux::handleHandler(const Route& route, http::ResponseWriter& w, const http::Request& r,
                             const Params& params, bool parseForm) const {
  // ServeHTTP asks for form parsing only on the GET fallback when the override path has not
  // already parsed the form.
  if (parseForm) {
    if (Status st = ParseForm(r); !st) {
      const Marshaler* out = MarshalerForRequest(r).second;
      if (out == nullptr) {
        http::WriteError(w, "no marshaler for the request", 500);
        return;
      }
      HTTPError(r.ctx(), *this, *out, w, r,
                NewStatusError(StatusCode::kInvalidArgument, st.error().Message()));
      return;
    }
  }
  route.handler(w, r, params);
}

// The steps of matching: the method override of a form-encoded POST; the routes of the
// request's method, newest first; then those of the other methods (a GET route serves a
// form-encoded POST, any other match is "Method Not Allowed"); else "Not Found".
void ServeMux::ServeHTTP(http::ResponseWriter& w, const http::Request& in) const {
  const http::Request* req = &in;
  http::Request overridden;
  bool formParsed = false;
  // Applies only to a form-encoded POST. The header is upper-cased, so "get" becomes "GET", and
  // the form is checked on the copy. formParsed keeps it from being parsed twice.
  if (std::string ov = in.Header.Get("X-HTTP-Method-Override"); !ov.empty() && isPathLengthFallback(in)) {
    overridden = in;
    std::string m = ov;
    for (char& c : m) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    overridden.Method = std::move(m);
    if (Status st = ParseForm(overridden); !st) {
      // The error is answered from the original request, not the overridden one.
      const Marshaler* out = MarshalerForRequest(in).second;
      if (out == nullptr) return http::WriteError(w, "no marshaler for the request", 500);
      return HTTPError(in.ctx(), *this, *out, w, in,
                       NewStatusError(StatusCode::kInvalidArgument, st.error().Message()));
    }
    formParsed = true;
    req = &overridden;
  }
  const http::Request& r = *req;
  if (r.Path.empty() || r.Path.front() != '/') return routingError(w, r, 400);

  std::vector<std::string> components;
  {
    // "/assets/x:list" gives {"assets", "x:list"} and "/" gives {""}. A trailing slash adds an
    // empty last segment. There is always at least one element, which keeps back() valid.
    std::string_view p = std::string_view(r.Path).substr(1);
    size_t i = 0;
    while (true) {
      const size_t j = p.find('/', i);
      components.emplace_back(p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  const std::string& last = components.back();

  // One try of a route: its parameters, none when it does not match; `notFound` when the last
  // segment is the route's verb alone.
  auto tryRoute = [&](const Route& route, bool& notFound) -> std::optional<Params> {
    const std::string& verb = route.pattern.Verb();
    size_t idx = std::string::npos;
    // For last segment "x:list" and verb "list": the size is 6 > 4, the segment ends with "list",
    // and position 1 holds ':', so idx is 1. Match then gets "x" as the last segment and "list" as
    // the verb.
    if (!verb.empty() && last.size() > verb.size() && last.ends_with(verb) &&
        last[last.size() - verb.size() - 1] == ':') {
      idx = last.size() - verb.size() - 1;
    }
    // A segment that is only ":list" ends the search at once with 404, without trying further
    // routes.
    if (idx == 0) {
      notFound = true;
      return std::nullopt;
    }
    if (idx == std::string::npos) return route.pattern.Match(components, "");
    return route.pattern.Match(components, std::string_view(last).substr(0, idx),
                               std::string_view(last).substr(idx + 1));
  };

  // The first matching route of the request's method wins, and its handler runs without form
  // parsing.
  for (const Route& route : RoutesOf(r.Method)) {
    bool notFound = false;
    std::optional<Params> params = tryRoute(route, notFound);
    if (notFound) return routingError(w, r, 404);
    if (!params) continue;
    return handleHandler(route, w, r, *params, false);
  }
  for (const auto& [method, routes] : handlers_) {
    if (method == r.Method) continue;
    for (const Route& route : routes) {
      bool notFound = false;
      std::optional<Params> params = tryRoute(route, notFound);
      if (notFound) return routingError(w, r, 404);
      if (!params) continue;
      // Of the other methods' routes, only a GET route serves a form-encoded POST. Any other match
      // gives 405 at once.
      if (isPathLengthFallback(r) && method == "GET") {
        return handleHandler(route, w, r, *params, !formParsed);
      }
      return routingError(w, r, 405);
    }
  }
  // Reached when no route of any method matched the segments.
  routingError(w, r, 404);
}

int HTTPStatusFromCode(int code) {
  switch (code) {
    case 0: return 200;
    case 1: return 499;
    case 2: return 500;
    case 3: return 400;
    case 4: return 504;
    case 5: return 404;
    case 6: return 409;
    case 7: return 403;
    case 8: return 429;
    case 9: return 400;
    case 10: return 409;
    case 11: return 400;
    case 12: return 501;
    case 13: return 500;
    case 14: return 503;
    case 15: return 500;
    case 16: return 401;
    default: return 500;
  }
}

std::pair<int, std::string> ConvertError(const Error& err) {
  // A null error maps to code 0 with an empty message.
  if (!err) return {0, ""};
  // When the top node is itself a status, its own message is used. For a wrapped status the code
  // is the inner one and the message is the whole chain: "a: b: record not found" keeps code 5.
  if (const auto* own = dynamic_cast<const StatusError*>(err.Node())) {
    return {static_cast<int>(own->code()), own->Message()};
  }
  if (const auto* inner = As<StatusError>(err)) {
    return {static_cast<int>(inner->code()), err.Message()};
  }
  return {static_cast<int>(StatusCode::kUnknown), err.Message()};
}

void HTTPError(const Context& ctx, const ServeMux&, const Marshaler& m, http::ResponseWriter& w,
               const http::Request& r, const Error& err) {
  static constexpr std::string_view kFallback =
      R"({"code": 13, "message": "failed to marshal error message"})";
  auto [code, message] = ConvertError(err);
  rpc::Status rec_;
  rec_.set_code(code);
  rec_.set_message(message);
  // These are removed so that headers already set by a writer that failed do not go out with this
  // body.
  w.Header().Del("Trailer");
  w.Header().Del("Transfer-Encoding");
  const google::protobuf::Message* rec = &rec_;
  w.Header().Set("Content-Type", m.ContentType(rec));
  if (code == static_cast<int>(StatusCode::kUnauthenticated)) {
    // The unauthenticated code also sends its message as WWW-Authenticate.
    w.Header().Set("WWW-Authenticate", message);
  }
  Result<std::string> buf = m.Marshal(rec);
  // When the record cannot be encoded, status 500 and the fixed body are written, with no metadata
  // headers.
  if (!buf) {
    applogger::FromContextOrDiscard(ctx).Error(
        buf.error(), Sprintf("Failed to marshal error message %q: %v", message, buf.error()));
    w.WriteHeader(500);
    (void)w.Write(kFallback);
    return;
  }
  const ServerMetadata* md = ServerMetadataFromContext(ctx);
  handleForwardResponseServerMetadata(w, md);
  const bool doForwardTrailers = requestAcceptsTrailers(r);
  // Here chunked is set whenever TE asks for trailers, even when there is no ServerMetadata.
  if (doForwardTrailers) {
    handleForwardResponseTrailerHeader(w, md);
    w.Header().Set("Transfer-Encoding", "chunked");
  }
  // A NotFound record, for example, is written with 404.
  w.WriteHeader(HTTPStatusFromCode(code));
  // A failed write is only logged, since the status has already been sent.
  if (Status ws = w.Write(*buf); !ws) {
    applogger::FromContextOrDiscard(ctx).Error(ws.error(), "Failed to write response");
  }
}

void ForwardResponseMessage(const Context& ctx, const ServeMux& mux, const Marshaler& m,
                            http::ResponseWriter& w, const http::Request& r,
                            const google::protobuf::Message& resp) {
  const ServerMetadata* md = ServerMetadataFromContext(ctx);
  handleForwardResponseServerMetadata(w, md);
  const bool doForwardTrailers = requestAcceptsTrailers(r);
  // Trailers are announced only when the context has ServerMetadata and TE asks for them.
  if (md != nullptr && doForwardTrailers) {
    handleForwardResponseTrailerHeader(w, md);
    w.Header().Set("Transfer-Encoding", "chunked");
  }
  const google::protobuf::Message* msg = &resp;
  w.Header().Set("Content-Type", m.ContentType(msg));
  Result<std::string> buf = m.Marshal(msg);
  if (!buf) {
    applogger::FromContextOrDiscard(ctx).Error(buf.error(),
                                               Sprintf("Marshal error: %v", buf.error()));
    // A marshal error carries no status, so ConvertError gives code 2 and HTTPError writes 500.
    HTTPError(ctx, mux, m, w, r, buf.error());
    return;
  }
  // Only this path writes 200, after the body has been encoded.
  w.WriteHeader(200);
  if (Status ws = w.Write(*buf); !ws) {
    applogger::FromContextOrDiscard(ctx).Error(ws.error(), "Failed to write response");
  }
}

}  // namespace kavet::gateway
