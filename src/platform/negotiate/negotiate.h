// Integrated login over HTTP Negotiate (SPNEGO, RFC 4559). Negotiator is the HTTP layer: it
// checks the "Authorization" header, runs the security context exchange of a SecurityProvider
// (one or more legs, partial contexts kept between them under a signed cookie of its own), and
// on success puts the user's name and local groups into the request's context for the next
// handler. The Linux provider is MIT GSSAPI over the host's keytab; the groups come from NSS.
// A Windows provider (SSPI) would sit beside it behind the same SecurityProvider interface.
// Thread safety: a Negotiator and its handlers may be used from any number of threads; the
// store of partial contexts guards itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"

namespace kavet::platform::negotiate {

// The name of the layer's own cookie that carries a partial context's signed ID.
inline constexpr std::string_view kContextCookie = "kavet-negotiate";

// Who the client is, after a completed exchange.
struct Identity {
  std::string UserName;      // the initiator's display name, "alice@KAVET.TEST"
  std::string LocalAccount;  // the local account it maps to; "" when it maps to none
};

// One accept-side security context between the legs of a handshake.
class PartialContext {
 public:
  virtual ~PartialContext() = default;
};

struct Step {
  bool Complete = false;
  std::string OutputToken;  // raw bytes; empty when the exchange produced none
  Identity Who;             // when Complete
};

// The exchange failed: GSSAPI's (or the platform's) major and minor status texts.
class ExchangeError : public MessageError {
 public:
  ExchangeError(std::string major, std::string minor);
  const std::string& Major() const { return major_; }
  const std::string& Minor() const { return minor_; }

 private:
  std::string major_, minor_;
};

// The platform's security calls. Accept continues ctx (null: a new exchange) with the client's
// token; after a step that is not complete ctx holds the partial context. Safe to call from
// many threads with distinct contexts.
class SecurityProvider {
 public:
  virtual ~SecurityProvider() = default;
  virtual Result<Step> Accept(std::unique_ptr<PartialContext>& ctx, std::string_view token) = 0;
};

// MIT GSSAPI, accepting SPNEGO with the default acceptor keytab (KRB5_KTNAME, else
// /etc/krb5.keytab; krb5.conf from KRB5_CONFIG, else /etc/krb5.conf). Acquires the accept
// credentials once; their failure is the error ("... Keytab FILE:/x is nonexistent or empty").
Result<std::shared_ptr<SecurityProvider>> NewGSSAPIProvider();

// The names of the local account's groups through NSS (passwd, then every group id of the
// account, primary included): a group id without a name is skipped; an account that does not
// exist has no groups. A lookup that fails for another reason is an error. Nothing is cached.
Result<std::vector<std::string>> LocalGroups(const std::string& account);

// What a completed login leaves in the request's context.
struct UserInfo {
  std::string Name;
  std::vector<std::string> Groups;
  std::string LocalAccount;  // the account the groups are of; "" when none
};
Context WithUser(const Context& ctx, UserInfo user);
// The user of a completed login; nullptr without one.
const UserInfo* UserFromContext(const Context& ctx);

enum class LogLevel { kDebug, kWarning };
// A log line of the layer: GSSAPI's texts on a failed exchange (never the token), NSS failures.
using LogFunc = std::function<void(LogLevel level, std::string_view msg, const Error& err)>;

struct Options {
  std::shared_ptr<SecurityProvider> Provider;
  std::function<Result<std::vector<std::string>>(const std::string& account)> Groups = LocalGroups;
  LogFunc Log;
  size_t MaxPartialContexts = 1024;
  Duration PartialContextTTL = std::chrono::seconds(60);
  Clock* clock = nullptr;  // none: the real clock
};

class Negotiator {
 public:
  // Makes the cookie's random 32-byte signing key.
  explicit Negotiator(Options opts);
  ~Negotiator();
  Negotiator(const Negotiator&) = delete;
  Negotiator& operator=(const Negotiator&) = delete;

  // The handler that authenticates a request, then calls next with the user in its context.
  // Any failure answers 401 "Error!" with "WWW-Authenticate: Negotiate"; an exchange that needs
  // another leg answers 401 with "Negotiate <token>" and the handshake cookie.
  http::Handler WithNegotiate(http::Handler next) const;

  // The groups of a local account now, through the layer's group lookup.
  Result<std::vector<std::string>> Groups(const std::string& account) const;

  // Partial contexts held now (for tests).
  size_t PartialContexts() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The layer over GSSAPI and NSS; fails as NewGSSAPIProvider does.
Result<std::shared_ptr<Negotiator>> New(LogFunc log);

}  // namespace kavet::platform::negotiate
