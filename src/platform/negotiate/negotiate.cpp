/*
 * Serves HTTP Negotiate authentication as a handler wrapper. Each request's Authorization token
 * goes to the security provider. When the handshake needs another round trip, the provider's
 * partial context is kept in an in-memory store under a random ID. The client receives that ID in
 * a cookie, signed with an HMAC key drawn per Negotiator. On the next request, Take verifies the
 * cookie and removes the context. Store evicts expired and oldest entries, with both sharing one
 * mutex. On completion, the user's name, local account and groups go into the request context for
 * the next handler; each refusal answers 401 with a Negotiate challenge.
 */
#include "platform/negotiate/negotiate.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "util/hash/hash.h"

namespace kavet::platform::negotiate {

// The message joins both parts: major "A" and minor "B" give "A: B", and an empty minor leaves the
// major text alone.
ExchangeError::ExchangeError(std::string major, std::string minor)
    : MessageError(minor.empty() ? major : major + ": " + minor),
      major_(std::move(major)),
      minor_(std::move(minor)) {}

namespace {

// Key type for the request context; Type names the value stored under it.
struct UserKey {
  using Type = UserInfo;
};

constexpr std::string_view kScheme = "Negotiate";
constexpr size_t kIDBytes = 16;

// A failing random source would make the IDs guessable and the key forgeable.
void RandomBytes(uint8_t* out, size_t n) {
  // RAND_bytes returns 1 only on success. Any other result aborts the process, so IDs and keys
  // never come from a failed draw.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    std::fputs("negotiate: the random source failed\n", stderr);
    std::abort();
  }
}

// A 401 whose WWW-Authenticate header carries the given challenge; the body is a fixed text.
void Unauthorized(http::ResponseWriter& w, std::string_view challenge) {
  w.Header().Set("WWW-Authenticate", challenge);
  http::WriteError(w, "Error!", 401);
}

// The token of the one "Authorization: Negotiate <base64>" header, or why there is none.
Result<std::string> ClientToken(const http::Request& r) {
  const std::vector<std::string> values = r.Header.Values("Authorization");
  if (values.empty()) return NewError("no Authorization header");
  if (values.size() != 1) return NewError("more than one Authorization header");
  std::string_view v = values[0];
  // The scheme is compared ignoring ASCII case, so "negotiate abc" is accepted.
  if (v.size() < kScheme.size() || !EqualFoldASCII(v.substr(0, kScheme.size()), kScheme)) {
    return NewError("the Authorization header is not Negotiate");
  }
  std::string_view rest = v.substr(kScheme.size());
  // The scheme must end at whitespace or at the value's end, so "NegotiateX" is refused rather
  // than read as token "X".
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') {
    return NewError("the Authorization header is not Negotiate");
  }
  std::string_view text = TrimSpace(rest);
  if (text.empty()) return NewError("the Negotiate header holds no token");
  auto raw = Base64Decode(text);
  if (!raw) return Errorf("the Negotiate token is not base64: %v", raw.error());
  // Empty decoded bytes are refused, so the token handed on always has at least one byte.
  if (raw->empty()) return NewError("the Negotiate header holds no token");
  return std::string(raw->begin(), raw->end());
}

}  // namespace

Context WithUser(const Context& ctx, UserInfo user) { return WithValue<UserKey>(ctx, std::move(user)); }

const UserInfo* UserFromContext(const Context& ctx) { return ctx.Value<UserKey>(); }

struct Negotiator::Impl {
  struct Entry {
    std::unique_ptr<PartialContext> ctx;
    std::chrono::steady_clock::time_point stored;
    std::list<std::string>::iterator order;
  };

  Options opts;
  // Because the key is random per Negotiator, cookies signed by another Negotiator or process fail
  // verification.
  std::array<uint8_t, 32> key{};

  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  // IDs in storage order. Entries are never refreshed, so Expire can stop at the first one still
  // within the TTL.
  std::list<std::string> order;  // oldest first

  std::chrono::steady_clock::time_point Now() const {
    return opts.clock != nullptr ? opts.clock->SteadyNow() : std::chrono::steady_clock::now();
  }

  void Log(LogLevel level, std::string_view msg, const Error& err) const {
    if (opts.Log) opts.Log(level, msg, err);
  }

  std::string Sign(std::string_view id) const {
    const hash::SHA256Digest mac = hash::HMACSHA256(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), id);
    // Unpadded URL-safe base64 of HMAC-SHA256(key, id): the 32 digest bytes give 43 characters
    // with no dot, so the first dot of a cookie ends the ID.
    return Base64Encode(std::span<const uint8_t>(mac.data(), mac.size()), kRawURLEncoding);
  }

  // Drops entries unused for the time to live (under mu).
  void Expire(std::chrono::steady_clock::time_point now) {
    while (!order.empty()) {
      auto it = entries.find(order.front());
      if (now - it->second.stored < opts.PartialContextTTL) break;
      entries.erase(it);
      order.pop_front();
    }
  }

  // Keeps ctx under a new random ID; gives the cookie value "<id>.<signature>".
  std::string Store(std::unique_ptr<PartialContext> ctx) {
    std::array<uint8_t, kIDBytes> raw{};
    RandomBytes(raw.data(), raw.size());
    std::string id = hash::HexEncode(raw);
    const auto now = Now();
    std::lock_guard l(mu);
    Expire(now);
    // After expiry, the oldest live entries are evicted until a slot is free. With
    // MaxPartialContexts 2 and two live entries, the older one goes.
    while (entries.size() >= opts.MaxPartialContexts && !order.empty()) {
      entries.erase(order.front());
      order.pop_front();
    }
    order.push_back(id);
    // The entry keeps its list iterator so Take can unlink it from order without a search.
    entries.emplace(id, Entry{std::move(ctx), now, std::prev(order.end())});
    return id + "." + Sign(id);
  }

  // The partial context of the request's handshake cookie, taken out of the store: none when the
  // request has no cookie or its context is gone; an error when the signature does not verify.
  Result<std::unique_ptr<PartialContext>> Take(const http::Request& r) {
    std::string value;
    bool found = false;
    for (const http::Cookie& c : r.Cookies()) {
      if (c.Name == kContextCookie) {
        value = c.Value;
        found = true;
        break;
      }
    }
    if (!found) return std::unique_ptr<PartialContext>();
    // The signature is checked before the lock and the lookup. The ID is the text before the first
    // dot, and the rest must match Sign(id) in length and bytes, compared in constant time.
    const size_t dot = value.find('.');
    const std::string id = value.substr(0, dot);
    const std::string want = Sign(id);
    if (dot == std::string::npos || value.size() - dot - 1 != want.size() ||
        CRYPTO_memcmp(value.data() + dot + 1, want.data(), want.size()) != 0) {
      return NewError("the handshake cookie's signature does not verify");
    }
    const auto now = Now();
    std::lock_guard l(mu);
    Expire(now);
    auto it = entries.find(id);
    // An expired, evicted or already taken ID is not an error: the step then runs without a
    // partial context.
    if (it == entries.end()) return std::unique_ptr<PartialContext>();
    // The context leaves the store, so a cookie serves one step only; a continuing step is stored
    // again under a new ID.
    std::unique_ptr<PartialContext> ctx = std::move(it->second.ctx);
    order.erase(it->second.order);
    entries.erase(it);
    return ctx;
  }

  std::string CookieHeader(const std::string& value) const {
    // Max-Age is the store's TTL in whole seconds, so the cookie lapses about when the stored
    // context would.
    return Sprintf("%s=%s; Path=/login; Max-Age=%d; HttpOnly; Secure; SameSite=Strict",
                   kContextCookie, value,
                   std::chrono::duration_cast<std::chrono::seconds>(opts.PartialContextTTL).count());
  }

  void Serve(http::ResponseWriter& w, const http::Request& r, const http::Handler& next) {
    auto token = ClientToken(r);
    if (!token) {
      Log(LogLevel::kDebug, "Negotiate: no usable Authorization header", token.error());
      Unauthorized(w, kScheme);
      return;
    }
    // The cookie is checked even for an initial token, but that result is then discarded, so a bad
    // signature fails only a continuation.
    auto partial = Take(r);
    // An initial token (the mechanism-independent framing of RFC 2743 3.1, tag 0x60) starts a
    // new handshake: a client that starts over keeps the cookie of its earlier one, valid or not.
    if (!token->empty() && static_cast<unsigned char>((*token)[0]) == 0x60) {
      partial = std::unique_ptr<PartialContext>();
    }
    // Reached with an error only when the cookie failed verification on a continuation token.
    if (!partial) {
      Log(LogLevel::kDebug, "Negotiate: exchange failed", partial.error());
      Unauthorized(w, kScheme);
      return;
    }
    std::unique_ptr<PartialContext> ctx = std::move(*partial);
    auto step = opts.Provider->Accept(ctx, *token);
    if (!step) {
      Log(LogLevel::kDebug, "Negotiate: exchange failed", step.error());
      Unauthorized(w, kScheme);
      return;
    }
    std::string challenge(kScheme);
    if (!step->OutputToken.empty()) challenge += ' ' + Base64Encode(step->OutputToken);
    if (!step->Complete) {
      // A context is stored only when Accept left one in ctx; the cookie header goes out with the
      // 401.
      if (ctx) w.Header().Add("Set-Cookie", CookieHeader(Store(std::move(ctx))));
      Unauthorized(w, challenge);
      return;
    }
    UserInfo user{step->Who.UserName, {}, {}};
    // Groups are looked up only for a principal mapped to a local account. A failed lookup refuses
    // the request rather than passing it on with no groups.
    if (!step->Who.LocalAccount.empty()) {
      auto groups = opts.Groups(step->Who.LocalAccount);
      if (!groups) {
        Log(LogLevel::kWarning, "Negotiate: group lookup failed", groups.error());
        Unauthorized(w, kScheme);
        return;
      }
      user.Groups = std::move(*groups);
      user.LocalAccount = step->Who.LocalAccount;
    }
    // A final server token on success is sent in the header of the response the next handler
    // writes.
    if (!step->OutputToken.empty()) w.Header().Set("WWW-Authenticate", challenge);
    next(w, r.WithContext(WithUser(r.ctx(), std::move(user))));
  }
};

// Impl is shared with each handler WithNegotiate returns, so the store and key outlive this object
// while those handlers exist.
Negotiator::Negotiator(Options opts) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(opts);
  RandomBytes(impl_->key.data(), impl_->key.size());
}

Negotiator::~Negotiator() = default;

Result<std::vector<std::string>> Negotiator::Groups(const std::string& account) const {
  return impl_->opts.Groups(account);
}

http::Handler Negotiator::WithNegotiate(http::Handler next) const {
  return [impl = impl_, next = std::move(next)](http::ResponseWriter& w, const http::Request& r) {
    impl->Serve(w, r, next);
  };
}

size_t Negotiator::PartialContexts() const {
  std::lock_guard l(impl_->mu);
  return impl_->entries.size();
}

// Only Provider and Log are set here; the other options keep the values a default Options holds.
Result<std::shared_ptr<Negotiator>> New(LogFunc log) {
  auto provider = NewGSSAPIProvider();
  if (!provider) return provider.error();
  Options o;
  o.Provider = std::move(*provider);
  o.Log = std::move(log);
  return std::make_shared<Negotiator>(std::move(o));
}

}  // namespace kavet::platform::negotiate
