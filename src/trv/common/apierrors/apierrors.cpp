/*
 * Classifies errors for retry: only an API error found in the chain, with a retriable HTTP status,
 * qualifies.
 */
#include "trv/common/apierrors/apierrors.h"

#include "shared/restclient/restclient.h"

namespace kavet::apierrors {

bool IsRetriable(const Error& err) {
  const auto* api = As<restclient::APIError>(err);
  if (api == nullptr) return false;
  switch (api->Code) {
    case 408: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

}  // namespace kavet::apierrors
