// One call of the Holdane and IAM clients: a new authenticated HTTP client from the call's
// options (no default endpoint of the options: the API's base address), the call sent, the
// 2xx reply decoded into the result record. Included by those two clients' .cpp files only.
#pragma once

#include <openssl/crypto.h>

#include "base/json.h"
#include "shared/restclient/restclient.h"
#include "trv/client/request/request.h"

namespace kavet::apicall {

inline Result<restclient::Dialed> Dial(const Context& ctx, const request::ClientOptions* opts,
                                       const std::string& base) {
  request::ClientOptions o;
  if (opts != nullptr) o = *opts;
  auto list = o.VelmoraAPIClientOpts(ctx);
  if (!list) return list.error();
  return restclient::NewHTTPClient(ctx, *list, base);
}

inline Result<httpclient::Response> Send(const Context& ctx, const request::ClientOptions* opts,
                                         const std::string& base, const restclient::Call& call) {
  auto dialed = Dial(ctx, opts, base);
  if (!dialed) return dialed.error();
  return restclient::Send(ctx, *dialed->client, dialed->endpoint, "", call);
}

// The reply's buffer is cleansed after decoding (replies may hold key material).
template <class T>
Result<T> Run(const Context& ctx, const request::ClientOptions* opts, const std::string& base,
              const restclient::Call& call) {
  auto resp = Send(ctx, opts, base, call);
  if (!resp) return resp.error();
  T out;
  ::kavet::Status st = FromJSON(resp->body, out);
  OPENSSL_cleanse(resp->body.data(), resp->body.size());
  if (!st) return st.error();
  return out;
}

inline ::kavet::Status Check(const Context& ctx, const request::ClientOptions* opts,
                             const std::string& base) {
  auto dialed = Dial(ctx, opts, base);
  if (!dialed) return dialed.error();
  return restclient::Probe(ctx, dialed->endpoint);
}

}  // namespace kavet::apicall
