// Creating a service account for the discovery client in the user's project: the account, its
// roles on the project (a read-modify-write of the project's IAM policy) and a key, the last
// two retried under one backoff policy. Nothing made is removed when a later step fails. Runs on
// the caller's thread under its context; the waits between attempts end with the context.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "trv/client/hldnclient/hldnclient.h"
#include "trv/client/iamclient/iamclient.h"
#include "util/retry/retry.h"

namespace kavet::serviceaccount {

// The retry of the roles and the key: 1 s growing to 5 s, 10 attempts, every error.
inline constexpr retry::BackoffPolicy kRetryPolicy{std::chrono::seconds(1), std::chrono::seconds(5),
                                                   10};

struct Created {
  std::string Email;
  Bytes Key;  // the key file in JSON; secret
};

// Creates the account ("kavet-" and the client name), grants it `roles` and creates its key.
Result<Created> CreateWithRoles(const Context& ctx, iamclient::Client& iam,
                                hldnclient::Client& hldn, const request::ClientOptions* opts,
                                const std::string& projectID, const std::string& displayName,
                                const std::vector<std::string>& roles);

// The steps of CreateWithRoles, each tried once.
Result<std::string> createServiceAccount(const Context& ctx, iamclient::Client& iam,
                                         const request::ClientOptions* opts,
                                         const std::string& projectID,
                                         const std::string& displayName);
Status AddSARoles(const Context& ctx, hldnclient::Client& hldn,
                  const request::ClientOptions* opts, const std::string& projectID,
                  const std::string& email, const std::vector<std::string>& roles);
Result<Bytes> createSAKey(const Context& ctx, iamclient::Client& iam,
                          const request::ClientOptions* opts, const std::string& email);

}  // namespace kavet::serviceaccount
