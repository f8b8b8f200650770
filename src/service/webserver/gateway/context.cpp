/*
 * Builds the per-request call context around an API method. AnnotateIncomingContext turns the HTTP
 * headers into lower-cased Metadata and parses "Grpc-Timeout" into a deadline. It layers the
 * results onto the parent Context with WithValue, using one private key type per value. The
 * accessors read those values back and give empty results when a key was never set. The transport
 * stream and the ServerMetadata entry are stored the same way: the method appends metadata to the
 * stream under its mutex, and the response writers read ServerMetadata from the context.
 */
#include "service/webserver/gateway/context.h"

#include <algorithm>
#include <charconv>

#include "base/base64.h"
#include "base/format.h"
#include "base/status.h"

namespace kavet::gateway {

void Metadata::Append(std::string key, std::string value) {
  items_.emplace_back(std::move(key), std::move(value));
}

// Linear scan with an exact, case-sensitive comparison. It returns every value of the key in
// arrival order, or an empty vector when there is none.
std::vector<std::string> Metadata::Get(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// Copies a, then appends b. Duplicate keys are kept, so Get returns the values of both.
Metadata Metadata::Join(const Metadata& a, const Metadata& b) {
  Metadata out = a;
  out.items_.insert(out.items_.end(), b.items_.begin(), b.items_.end());
  return out;
}

void ServerTransportStream::SetHeader(const Metadata& md) {
  std::lock_guard lock(mu_);
  // Repeated calls accumulate rather than replace: two SetHeader calls with the same key leave
  // both pairs.
  header_ = Metadata::Join(header_, md);
}

void ServerTransportStream::SetTrailer(const Metadata& md) {
  std::lock_guard lock(mu_);
  trailer_ = Metadata::Join(trailer_, md);
}

Metadata ServerTransportStream::Header() const {
  std::lock_guard lock(mu_);
  return header_;
}

Metadata ServerTransportStream::Trailer() const {
  std::lock_guard lock(mu_);
  return trailer_;
}

namespace {

// Each struct is used only as the template argument of WithValue and Value; its Type names the
// value kept under it. RPCMethodKey and PathPatternKey both hold strings but are separate keys.
struct StreamKey {
  using Type = std::shared_ptr<ServerTransportStream>;
};
struct RPCMethodKey {
  using Type = std::string;
};
struct PathPatternKey {
  using Type = std::string;
};
struct IncomingKey {
  using Type = Metadata;
};
struct ServerMetadataKey {
  using Type = ServerMetadata;
};

// ASCII-only mapping that does not depend on the locale; every byte outside the letter ranges is
// returned unchanged.
char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The host of "host:port" or "[v6]:port"; the text itself when it has no port.
std::string HostOf(const std::string& addr) {
  // A bracketed address such as "[::1]:8080" gives "::1". Without a closing bracket the whole text
  // is returned.
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  const size_t colon = addr.find(':');
  if (colon != std::string::npos && addr.find(':', colon + 1) == std::string::npos) {
    return addr.substr(0, colon);
  }
  return addr;
}

constexpr std::string_view kMetadataHeaderPrefix = "Grpc-Metadata-";
constexpr std::string_view kMetadataPrefix = "grpcgateway-";

// Go's textproto.CanonicalMIMEHeaderKey for the usual header names.
std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    // A space or any byte of 0x80 and above leaves the key exactly as it came.
    if (c == ' ' || static_cast<unsigned char>(c) >= 0x80) return std::string(key);
    c = upper ? ToUpperASCII(c) : ToLowerASCII(c);
    // The first letter and each letter after '-' become upper case and the rest lower case, so
    // "x-forwarded-FOR" becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

// Standard HTTP headers that reach the method as "grpcgateway-" metadata.
bool isPermanentHTTPHeader(std::string_view key) {
  static constexpr std::string_view kPermanent[] = {
      "Accept", "Accept-Charset", "Accept-Language", "Accept-Ranges", "Authorization",
      "Cache-Control", "Content-Type", "Cookie", "Date", "Expect", "From", "Host", "If-Match",
      "If-Modified-Since", "If-None-Match", "If-Schedule-Tag-Match", "If-Unmodified-Since",
      "Max-Forwards", "Origin", "Pragma", "Referer", "User-Agent", "Via", "Warning"};
  // Exact, case-sensitive match, so the key must already be in canonical form.
  return std::find(std::begin(kPermanent), std::end(kPermanent), key) != std::end(kPermanent);
}

// The gateway's default incoming header matcher.
std::optional<std::string> incomingHeaderKey(const std::string& key) {
  // "Accept" becomes "grpcgateway-Accept" and "Grpc-Metadata-Tenant" becomes "Tenant". Every other
  // header is dropped. The caller lower-cases the result.
  if (isPermanentHTTPHeader(key)) return std::string(kMetadataPrefix) + key;
  if (key.starts_with(kMetadataHeaderPrefix)) return key.substr(kMetadataHeaderPrefix.size());
  return std::nullopt;
}

Result<std::string> decodeBinHeader(std::string_view v) {
  // A length that is a multiple of 4 is decoded with the padded standard alphabet, anything else
  // with the unpadded one. A 4-character value takes the first path and a 3-character value the
  // second.
  Result<Bytes> b = Base64Decode(v, v.size() % 4 == 0 ? kStdEncoding : kRawStdEncoding);
  if (!b) return b.error();
  // The decoded bytes go into a std::string unchanged, and they may include NUL bytes.
  return std::string(b->begin(), b->end());
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

}  // namespace

Context NewContextWithServerTransportStream(const Context& parent,
                                            std::shared_ptr<ServerTransportStream> stream) {
  return WithValue<StreamKey>(parent, std::move(stream));
}

ServerTransportStream* ServerTransportStreamFromContext(const Context& ctx) {
  const auto* s = ctx.Value<StreamKey>();
  // Null when no stream was attached to this context or to any parent.
  return s == nullptr ? nullptr : s->get();
}

Result<Duration> DecodeTimeout(std::string_view s) {
  // At least one digit plus a unit is needed, so "S" alone fails here.
  if (s.size() < 2) return Errorf("timeout string is too short: %q", s);
  Duration unit{};
  // Units are case-sensitive: 'M' is minutes and 'm' is milliseconds, and "5s" is rejected.
  switch (s.back()) {
    case 'H': unit = std::chrono::hours(1); break;
    case 'M': unit = std::chrono::minutes(1); break;
    case 'S': unit = std::chrono::seconds(1); break;
    case 'm': unit = std::chrono::milliseconds(1); break;
    case 'u': unit = std::chrono::microseconds(1); break;
    case 'n': unit = std::chrono::nanoseconds(1); break;
    default: return Errorf("timeout unit is not recognized: %q", s);
  }
  std::string_view digits = s.substr(0, s.size() - 1);
  int64_t n = 0;
  const char* begin = digits.data();
  // A leading '+' is skipped by hand because from_chars does not accept it.
  if (!digits.empty() && digits.front() == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, digits.data() + digits.size(), n);
  // All the digits must be consumed: "5.5S" fails on the end check, and "+S" fails because begin
  // == end once the '+' is skipped.
  if (ec != std::errc() || end != digits.data() + digits.size() || begin == end) {
    return Errorf("strconv.ParseInt: parsing %q: invalid syntax", digits);
  }
  // "100m" gives 100 × 1 ms.
  return unit * n;
}

Result<std::pair<Context, CancelFunc>> AnnotateIncomingContext(const Context& ctx,
                                                               const ServeMux&,
                                                               const http::Request& req,
                                                               std::string_view rpcMethodName,
                                                               std::string_view httpPathPattern) {
  Metadata md;
  std::optional<Duration> timeout;
  // An empty header sets no deadline. A malformed one fails the whole annotation with an
  // invalid-argument status, and then no Context is built.
  if (std::string tm = req.Header.Get("Grpc-Timeout"); !tm.empty()) {
    Result<Duration> d = DecodeTimeout(tm);
    if (!d) return Statusf(StatusCode::kInvalidArgument, "invalid grpc-timeout: %s", tm);
    timeout = *d;
  }
  for (const auto& [name, value] : req.Header.Fields()) {
    const std::string key = CanonicalKey(name);
    // Authorization is also a permanent header, so it is stored twice: as "authorization" here and
    // as "grpcgateway-authorization" below.
    if (key == "Authorization") md.Append("authorization", value);
    std::optional<std::string> h = incomingHeaderKey(key);
    if (!h) continue;
    std::string v = value;
    // The test is on the canonical key, so "grpc-metadata-trace-bin" qualifies. Its value is
    // base64-decoded and its key stays "trace-bin".
    if (key.ends_with("-Bin")) {
      Result<std::string> b = decodeBinHeader(value);
      if (!b) {
        return Statusf(StatusCode::kInvalidArgument, "invalid binary header %s: %s", key,
                       b.error().Message());
      }
      v = std::move(*b);
    }
    // "grpcgateway-User-Agent" is stored as "grpcgateway-user-agent".
    md.Append(lower(*h), std::move(v));
  }
  // X-Forwarded-Host takes precedence over Host, and only one of the two is recorded.
  if (std::string host = req.Header.Get("X-Forwarded-Host"); !host.empty()) {
    md.Append("x-forwarded-host", host);
  } else if (std::string h = req.Header.Get("Host"); !h.empty()) {
    md.Append("x-forwarded-host", h);
  }
  if (!req.RemoteAddr.empty()) {
    const std::string addr = HostOf(req.RemoteAddr);
    std::string fwd = req.Header.Get("X-Forwarded-For");
    md.Append("x-forwarded-for", fwd.empty() ? addr : fwd + ", " + addr);
  }

  Context out = WithValue<RPCMethodKey>(ctx, std::string(rpcMethodName));
  out = WithValue<PathPatternKey>(out, std::string(httpPathPattern));
  // A no-op, so callers can always call cancel whether or not a deadline was set.
  CancelFunc cancel = [] {};
  if (timeout) std::tie(out, cancel) = WithTimeout(out, *timeout);
  // Metadata is attached only when non-empty, so IncomingMetadata returns null for a request that
  // yields none.
  if (!md.empty()) out = WithValue<IncomingKey>(out, std::move(md));
  return std::make_pair(std::move(out), std::move(cancel));
}

std::optional<std::string> RPCMethod(const Context& ctx) {
  const std::string* v = ctx.Value<RPCMethodKey>();
  return v == nullptr ? std::nullopt : std::optional<std::string>(*v);
}

std::optional<std::string> HTTPPathPattern(const Context& ctx) {
  const std::string* v = ctx.Value<PathPatternKey>();
  return v == nullptr ? std::nullopt : std::optional<std::string>(*v);
}

// Points into the value held by the context, so it is valid only while that context lives.
const Metadata* IncomingMetadata(const Context& ctx) { return ctx.Value<IncomingKey>(); }

Context NewServerMetadataContext(const Context& ctx, ServerMetadata md) {
  return WithValue<ServerMetadataKey>(ctx, std::move(md));
}

const ServerMetadata* ServerMetadataFromContext(const Context& ctx) {
  return ctx.Value<ServerMetadataKey>();
}

}  // namespace kavet::gateway
