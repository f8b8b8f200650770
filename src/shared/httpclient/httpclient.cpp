/*
 * Implements the httpclient interface on libcurl: each Do builds a fresh easy handle, sets method,
 * body, headers, proxy, TLS and cookie options, runs the transfer synchronously and turns failures
 * into Go-style error texts. The body and header callbacks fill a Response through a per-request
 * Transfer record, which also carries the body cap and the context that the progress callback
 * polls to abort. Process-wide state is the proxy settings under one mutex plus a one-time
 * curl_global_init; a client made with cookies shares one libcurl cookie store across all its
 * transfers.
 */
#include "shared/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/format.h"

namespace kavet::httpclient {
namespace {

// Function-local statics are built on first use, so the mutex and settings exist whenever any
// caller first reaches them.
std::mutex& ProxyMutex() {
  static std::mutex mu;
  return mu;
}

ProxySettings& ProxyState() {
  static ProxySettings state;
  return state;
}

// call_once makes concurrent first callers wait for a single curl_global_init; every path that
// creates a libcurl handle calls this first.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Go's request errors read "Get \"url\": cause".
std::string OpName(const std::string& method) {
  // First character upper-cased, the rest lower-cased: "GET" gives "Get", "delete" gives "Delete";
  // an empty method gives an empty name.
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                   : std::tolower(static_cast<unsigned char>(c)));
  }
  return op;
}

// Per-request state handed as user data to the body, header and progress callbacks; it lives on
// Do's stack, so it is valid for the whole perform.
struct Transfer {
  const Context* ctx;
  Response* resp;
  size_t max_body = 0;  // 0: no limit
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The room left is max_body minus what is stored, with std::min keeping the unsigned subtraction
  // from wrapping; with a cap of 100, 90 bytes stored and a 20-byte chunk, 20 > 10, so the
  // transfer fails and the flag lets Do report the cap.
  if (t->max_body != 0 && size * n > t->max_body - std::min(t->max_body, t->resp->body.size())) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->resp->body.append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl calls this once per header line, status lines included.
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new response after a redirect or a 100 Continue
    return size * n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line ending a header block, are skipped; names and
  // values lose leading spaces and tabs and trailing CR, LF and spaces.
  if (colon != std::string_view::npos) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) {
        s.remove_suffix(1);
      }
      return std::string(s);
    };
    t->resp->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero return makes libcurl abort, so a cancelled or expired context stops the transfer at
  // the next progress call.
  return t->ctx->IsDone() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool IsHTTPS(const std::string& url) {
  return url.size() >= 8 && std::equal(url.begin(), url.begin() + 8, "https://",
                                       [](char a, char b) { return std::tolower(a) == b; });
}

// OpenSSL's verification results that Go reports as an unknown authority.
bool UnknownAuthority(long verify_result) {
  switch (verify_result) {
    case 2:   // unable to get issuer certificate
    case 18:  // self-signed certificate
    case 19:  // self-signed certificate in chain
    case 20:  // unable to get local issuer certificate
    case 21:  // unable to verify the first certificate
      return true;
    default:
      return false;
  }
}

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// The failure text of a TLS error in the words of Go's TLS stack, which callers search;
// anything else keeps libcurl's text.
std::string FailureText(CURL* c, CURLcode rc, const std::string& detail) {
  // Peer verification failures with an unknown-authority result get one fixed text; other
  // verification results keep libcurl's detail after the tls prefix.
  if (rc == CURLE_PEER_FAILED_VERIFICATION) {
    long verify = 0;
    curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify);
    if (UnknownAuthority(verify)) {
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
    }
    return "tls: failed to verify certificate: " + detail;
  }
  // A connect error is only renamed when the detail mentions one of these protocol-version
  // phrases.
  if (rc == CURLE_SSL_CONNECT_ERROR &&
      (Contains(detail, "unsupported protocol") || Contains(detail, "protocol version") ||
       Contains(detail, "no protocols available"))) {
    return "tls: server selected unsupported protocol version";
  }
  return detail;
}

// The cookie store of one client, shared by its transfers under a lock per data kind.
class CookieShare {
 public:
  // Registers the lock callbacks with this object as user data and shares only cookie data;
  // copying is deleted because libcurl keeps the pointer.
  CookieShare() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~CookieShare() { curl_share_cleanup(share_); }
  CookieShare(const CookieShare&) = delete;
  CookieShare& operator=(const CookieShare&) = delete;
  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CookieShare*>(user)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CookieShare*>(user)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    // Any lock-data value outside the array falls back to mutex 0.
    return static_cast<size_t>(data) < kLocks ? static_cast<size_t>(data) : 0;
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;

  CURLSH* share_;
  // One mutex per curl_lock_data kind, indexed by Index.
  std::mutex mu_[kLocks];
};

class CurlClient : public Client {
 public:
  CurlClient() = default;
  explicit CurlClient(ClientOptions options) : options_(std::move(options)) {
    // The cookie share exists only when cookies were asked for; GlobalInit runs before
    // curl_share_init.
    if (options_.cookies) {
      GlobalInit();
      cookies_ = std::make_unique<CookieShare>();
    }
  }

  Result<Response> Do(const Context& ctx, const Request& req) override {
    // Validation and an already-ended context fail before any handle is made; both messages follow
    // the "Get \"url\": cause" form built from op.
    if (Status st = ValidateRequest(req); !st) return st.error();
    const std::string op = OpName(req.method);
    if (Error err = ctx.Err()) return Errorf("%s %q: %w", op, req.url, err);
    GlobalInit();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Errorf("%s %q: cannot create a transfer", op, req.url);
    CURL* c = curl.get();
    Response resp;
    Transfer t{&ctx, &resp, options_.max_body_bytes};
    // Zeroed so that an empty first byte after a failure means libcurl wrote no detail.
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    // No signals, so timeouts work when Do is called from many threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Limits both the first request and every redirect to http and https.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.no_redirects ? 0L : 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    // An empty encoding list asks for every encoding libcurl supports and decodes the body itself.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // TLS 1.2 is the least any client accepts.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

    if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // The body is passed by pointer into req.body, which outlives the perform; setting the size
    // also makes an empty POST, PUT or PATCH send a zero-length body.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [k, v] : req.headers) {
      std::string line = k + ": " + v;
      // Appending gives back the same head; only the first append makes a new one.
      curl_slist* head = curl_slist_append(headers.get(), line.c_str());
      if (head == nullptr) return Errorf("%s %q: out of memory", op, req.url);
      // Ownership is taken only on the first append; the unique_ptr then frees the whole list when
      // Do returns.
      if (!headers) headers.reset(head);
    }
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    // The proxy comes from the client's or the process-wide setting only: an empty text keeps
    // libcurl from looking at the environment.
    ProxySettings proxy = CurrentProxy();
    std::string no_proxy;
    // An explicit proxy uses only the process-wide no-proxy list, so loopback is proxied unless
    // listed there.
    if (options_.proxy) {
      curl_easy_setopt(c, CURLOPT_PROXY, options_.proxy->c_str());
      no_proxy = proxy.no_proxy;
    } else {
      // The process-wide proxy is chosen by the URL's scheme; loopback is always exempt, followed
      // by any configured no-proxy hosts.
      const std::string& p = IsHTTPS(req.url) ? proxy.https_proxy : proxy.http_proxy;
      curl_easy_setopt(c, CURLOPT_PROXY, p.c_str());
      no_proxy = "localhost,127.0.0.0/8,::1";
      if (!proxy.no_proxy.empty()) no_proxy += "," + proxy.no_proxy;
    }
    // no_proxy stays alive in this scope until the transfer ends.
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    if (options_.insecure) {
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (cookies_) {
      curl_easy_setopt(c, CURLOPT_SHARE, cookies_->get());
      curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // the cookie engine, no file
    }

    if (auto deadline = ctx.Deadline()) {
      // The remaining time becomes a timeout of at least 1 ms, because 0 would mean no timeout; a
      // deadline already past gives a negative count and so 1 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::max<int64_t>(1, left.count())));
    }

    CURLcode rc = curl_easy_perform(c);
    // Causes are checked in order: the context's own error first (which also covers an abort from
    // Progress), then a libcurl timeout under a deadline, then the body cap, then libcurl's text.
    if (rc != CURLE_OK) {
      if (Error err = ctx.Err()) return Errorf("%s %q: %w", op, req.url, err);
      if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Deadline()) {
        return Errorf("%s %q: %w", op, req.url, ErrDeadlineExceeded());
      }
      if (t.too_large) {
        return Errorf("%s %q: response body larger than %d bytes", op, req.url,
                      options_.max_body_bytes);
      }
      std::string detail = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc);
      return Errorf("%s %q: %s", op, req.url, FailureText(c, rc, detail));
    }
    long code = 0;
    // Read only after success; a 4xx or 5xx reply is a normal Response, not an error.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    resp.status_code = static_cast<int>(code);
    return resp;
  }

 private:
  const ClientOptions options_;
  std::unique_ptr<CookieShare> cookies_;
};

std::string Env(const char* upper, const char* lower) {
  // The upper-case name wins; an unset or empty value falls back to the lower-case name, and
  // neither gives an empty string.
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == 0) v = std::getenv(lower);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

Status ValidateRequest(const Request& req) {
  // Methods must match one of these exactly, so a lower-case "get" is rejected.
  static const char* const kMethods[] = {"GET",    "HEAD",    "POST",  "PUT",    "PATCH",
                                         "DELETE", "OPTIONS", "TRACE", "CONNECT"};
  if (std::find_if(std::begin(kMethods), std::end(kMethods),
                   [&](const char* m) { return req.method == m; }) == std::end(kMethods)) {
    return Errorf("net/http: invalid method %q", req.method);
  }
  GlobalInit();
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
  char* scheme = nullptr;
  // The scheme is read only when the whole URL parsed; it is copied, freed and the URL handle
  // released before either check can return.
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  std::string s = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Errorf("parse %q: %s", req.url, curl_url_strerror(rc));
  if (s != "http" && s != "https") return Errorf("unsupported protocol scheme %q", s);
  return Ok();
}

Client& DefaultClient() {
  // Default options: process-wide proxy, certificate checks on, no body cap, no cookies, redirects
  // followed.
  static CurlClient client;
  return client;
}

std::unique_ptr<Client> NewClient(ClientOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

void InitProxyFromEnvironment() {
  // The environment is read outside the lock; only the swap into the shared state is guarded.
  ProxySettings s{Env("HTTPS_PROXY", "https_proxy"), Env("HTTP_PROXY", "http_proxy"),
                  Env("NO_PROXY", "no_proxy")};
  std::lock_guard lock(ProxyMutex());
  ProxyState() = std::move(s);
}

void SetHTTPSProxy(std::string url) {
  std::lock_guard lock(ProxyMutex());
  ProxyState().https_proxy = std::move(url);
}

ProxySettings CurrentProxy() {
  std::lock_guard lock(ProxyMutex());
  // Returns a copy, so a caller sees one consistent snapshot even if SetHTTPSProxy runs
  // afterwards.
  return ProxyState();
}

}  // namespace kavet::httpclient
