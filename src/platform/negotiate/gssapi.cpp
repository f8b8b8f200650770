// The Linux security calls of the Negotiate layer: MIT GSSAPI accepting SPNEGO.
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include "base/format.h"
#include "platform/negotiate/negotiate.h"

namespace kavet::platform::negotiate {
namespace {

// 1.3.6.1.5.5.2
gss_OID_desc kSPNEGO = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// Every message of one status code, joined with "; ".
std::string StatusText(OM_uint32 code, int type) {
  std::string out;
  OM_uint32 ctx = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc buf = GSS_C_EMPTY_BUFFER;
    // ctx starts at 0, and the library leaves it nonzero while more messages remain for the same
    // code, which drives the loop. Trailing NUL bytes in a message are trimmed before joining.
    if (gss_display_status(&minor, code, type, GSS_C_NO_OID, &ctx, &buf) != GSS_S_COMPLETE) break;
    std::string_view text(static_cast<const char*>(buf.value), buf.length);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    if (!out.empty()) out += "; ";
    out += text;
    gss_release_buffer(&minor, &buf);
  } while (ctx != 0);
  return out;
}

// Builds an ExchangeError from the major text and, when minor is nonzero, the mechanism text. It
// is wrapped with %w under the failed call's name.
Error GSSError(std::string_view call, OM_uint32 major, OM_uint32 minor) {
  std::string maj = StatusText(major, GSS_C_GSS_CODE);
  std::string min = minor != 0 ? StatusText(minor, GSS_C_MECH_CODE) : std::string();
  auto e = MakeError<ExchangeError>(maj, min);
  return Errorf("%s: %w", call, e);
}

// Copies the bytes and releases the buffer, so each library-allocated output buffer is freed once,
// whether empty or not.
std::string TakeBuffer(gss_buffer_desc& buf) {
  std::string s;
  if (buf.length > 0) s.assign(static_cast<const char*>(buf.value), buf.length);
  OM_uint32 minor = 0;
  gss_release_buffer(&minor, &buf);
  return s;
}

// Owns an in-progress security context between HTTP round trips. The destructor deletes it unless
// Release has handed it on.
class ContextHandle final : public PartialContext {
 public:
  explicit ContextHandle(gss_ctx_id_t h) : h_(h) {}
  ContextHandle(const ContextHandle&) = delete;
  ContextHandle& operator=(const ContextHandle&) = delete;
  ~ContextHandle() override {
    if (h_ != GSS_C_NO_CONTEXT) {
      OM_uint32 minor = 0;
      gss_delete_sec_context(&minor, &h_, GSS_C_NO_BUFFER);
    }
  }
  gss_ctx_id_t Release() {
    gss_ctx_id_t h = h_;
    h_ = GSS_C_NO_CONTEXT;
    return h;
  }

 private:
  gss_ctx_id_t h_;
};

// Owns the source name filled by gss_accept_sec_context and releases it on every return path of
// Accept.
class NameHandle {
 public:
  NameHandle() = default;
  ~NameHandle() {
    OM_uint32 minor = 0;
    if (n != GSS_C_NO_NAME) gss_release_name(&minor, &n);
  }
  NameHandle(const NameHandle&) = delete;
  NameHandle& operator=(const NameHandle&) = delete;
  gss_name_t n = GSS_C_NO_NAME;
};

class GSSAPIProvider final : public SecurityProvider {
 public:
  explicit GSSAPIProvider(gss_cred_id_t cred) : cred_(cred) {}
  ~GSSAPIProvider() override {
    OM_uint32 minor = 0;
    gss_release_cred(&minor, &cred_);
  }

  // Runs one handshake step. It feeds the client token into the context carried in ctx (or a new
  // one) and returns the token to send back. It either stores the context in ctx to continue or,
  // once complete, fills in the client's name and local account.
  Result<Step> Accept(std::unique_ptr<PartialContext>& ctx, std::string_view token) override {
    // The handle moves out of the partial context: a failed call leaves none to continue.
    gss_ctx_id_t h = GSS_C_NO_CONTEXT;
    if (auto* prev = dynamic_cast<ContextHandle*>(ctx.get())) h = prev->Release();
    ctx.reset();

    gss_buffer_desc in{token.size(), const_cast<char*>(token.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    NameHandle src;
    gss_OID mech = GSS_C_NO_OID;
    OM_uint32 minor = 0;
    const OM_uint32 major =
        gss_accept_sec_context(&minor, &h, cred_, &in, GSS_C_NO_CHANNEL_BINDINGS, &src.n, &mech,
                               &out, nullptr, nullptr, nullptr);
    // Taking ownership right after the call means the context is deleted on every error return
    // below.
    ContextHandle owner(h);
    Step step;
    // The output token is taken before the error check so its buffer is released even when the
    // call failed.
    step.OutputToken = TakeBuffer(out);
    if (GSS_ERROR(major)) return GSSError("gss_accept_sec_context", major, minor);
    // A continuing step hands the context back through ctx. Any other non-error status falls
    // through to completion.
    if (major & GSS_S_CONTINUE_NEEDED) {
      ctx = std::make_unique<ContextHandle>(owner.Release());
      return step;
    }

    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    OM_uint32 m2 = 0;
    const OM_uint32 maj2 = gss_display_name(&m2, src.n, &name, nullptr);
    if (GSS_ERROR(maj2)) return GSSError("gss_display_name", maj2, m2);
    step.Who.UserName = TakeBuffer(name);
    // No local account (another realm, no auth_to_local rule): no groups.
    gss_buffer_desc local = GSS_C_EMPTY_BUFFER;
    // The local account is optional, so the status of gss_localname is not reported as an error.
    if (!GSS_ERROR(gss_localname(&m2, src.n, mech, &local))) {
      step.Who.LocalAccount = TakeBuffer(local);
    }
    step.Complete = true;
    return step;
  }

 private:
  gss_cred_id_t cred_;
};

// Acquires accept-side credentials for one mechanism for the default acceptor identity
// (GSS_C_NO_NAME), with no time limit.
Result<gss_cred_id_t> AcquireAccept(gss_OID mech) {
  gss_OID_set_desc mechs{1, mech};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  OM_uint32 minor = 0;
  const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                           GSS_C_ACCEPT, &cred, nullptr, nullptr);
  if (GSS_ERROR(major)) return GSSError("gss_acquire_cred", major, minor);
  return cred;
}

}  // namespace

Result<std::shared_ptr<SecurityProvider>> NewGSSAPIProvider() {
  // Kerberos first: SPNEGO's own failure only says it found no mechanism, Kerberos says why
  // ("Keytab FILE:... is nonexistent or empty").
  auto krb5 = AcquireAccept(const_cast<gss_OID>(gss_mech_krb5));
  if (!krb5) return krb5.error();
  OM_uint32 minor = 0;
  // The Kerberos credential served only as a probe for a clearer error, and is released before
  // SPNEGO's is acquired.
  gss_release_cred(&minor, &*krb5);
  auto cred = AcquireAccept(&kSPNEGO);
  if (!cred) return cred.error();
  // The provider takes the SPNEGO credential and releases it in its destructor.
  return std::shared_ptr<SecurityProvider>(std::make_shared<GSSAPIProvider>(*cred));
}

}  // namespace kavet::platform::negotiate
