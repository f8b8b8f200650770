/*
 * Builds the messages of the guest-job errors. The constructors fill causes_ for the types that
 * unwrap: CredentialsNotFoundError unwraps to its Err, and the two Unsupported types unwrap to a
 * new plain error with their own message.
 */
#include "service/periodiccollector/errors/periodicerrors.h"

#include "base/format.h"

namespace kavet::periodicerrors {

CredentialsNotFoundError::CredentialsNotFoundError(Error err, std::string id)
    : Err(std::move(err)), ID(std::move(id)), causes_{Err} {}

std::string CredentialsNotFoundError::Message() const {
  // %q quotes and escapes the ID, and %v prints Err, which becomes "<nil>" when it is empty.
  return Sprintf("get credentials id %q: %v", ID, Err);
}

std::string VCenterNotFoundError::Message() const {
  return Sprintf("get vcenter id %q: %v", ID, Err);
}

UnsupportedAssetOS::UnsupportedAssetOS(std::string os)
    : OS(std::move(os)), causes_{NewError(Sprintf("unsupported asset OS: %q", OS))} {}

std::string UnsupportedAssetOS::Message() const { return Sprintf("unsupported asset OS: %q", OS); }

UnsupportedGuestCollectionMethod::UnsupportedGuestCollectionMethod(std::string method)
    : GuestCollectionMethod(std::move(method)),
      causes_{NewError(Sprintf("unsupported guest collection method: %q", GuestCollectionMethod))} {}

std::string UnsupportedGuestCollectionMethod::Message() const {
  return Sprintf("unsupported guest collection method: %q", GuestCollectionMethod);
}

std::string UnsupportedCredentialType::Message() const {
  // OS is stored but left out of the text.
  return Sprintf("unsupported authentication method: %q for %q", CredentialType, Type);
}

}  // namespace kavet::periodicerrors
