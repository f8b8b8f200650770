// URLs read and written with Go's net/url rules (Parse, String, Redacted), for texts whose
// first reader and writer followed them: a stored proxy URL is parsed, given user information
// and written back exactly as the reference does. Parse checks percent-escapes per component
// (the host may escape only non-ASCII bytes, "%25" aside) and never adds a path. Plain values;
// the functions are reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavet::url {

// User name and optional password of a URL's authority, held unescaped.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // "user" or "user:password", each escaped as user information requires.
  std::string String() const;
};

inline Userinfo User(std::string username) { return Userinfo{std::move(username), "", false}; }
inline Userinfo UserPassword(std::string username, std::string password) {
  return Userinfo{std::move(username), std::move(password), true};
}

// scheme:opaque?query#fragment or scheme://userinfo@host/path?query#fragment. Path and
// Fragment are unescaped; RawPath and RawFragment keep the original spelling where it differs
// from the default escaping. Scheme is lower case.
struct URL {
  std::string Scheme;
  std::string Opaque;
  std::optional<Userinfo> User;
  std::string Host;  // host or host:port, unescaped
  std::string Path;
  std::string RawPath;
  bool OmitHost = false;    // "scheme:/path": no authority at all
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;

  // The URL's text, reassembled from the parts (Go's URL.String).
  std::string String() const;
  // String with the password, when there is one, shown as "xxxxx".
  std::string Redacted() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
};

// A parse failure: Message() is `<op> "<url>": <cause>` (Go's *url.Error); the cause's text is
// also kept apart, so callers can show the URL in a form of their own.
class URLError : public ErrorNode {
 public:
  URLError(std::string op, std::string url, std::string cause)
      : Op(std::move(op)), URL(std::move(url)), Cause(std::move(cause)) {}
  std::string Message() const override;

  const std::string Op;
  const std::string URL;
  const std::string Cause;  // "invalid URL escape \"%zz\"", "missing ']' in host", ...
};

// Go's url.Parse: an absolute or relative URL, with an optional fragment.
Result<URL> Parse(std::string_view raw);

// Go's url.QueryEscape and url.QueryUnescape (a query component; "+" stands for a space).
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace kavet::url
