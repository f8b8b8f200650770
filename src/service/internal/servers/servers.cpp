/*
 * The error helpers treat a non-empty LastCollectionJobIDIfError as a failure, and the full
 * collection takes precedence over the performance collection.
 */
#include "service/internal/servers/servers.h"

namespace kavet::servers {

bool Server::AuthenticationError() const {
  // If the full collection failed, its type alone decides. A performance failure of type
  // AuthenticationError is then not considered.
  if (!FullCollection.LastCollectionJobIDIfError.empty()) {
    return FullCollection.ErrorType == collectionjobs::kAuthenticationError;
  }
  if (!PerformanceCollection.LastCollectionJobIDIfError.empty()) {
    return PerformanceCollection.ErrorType == collectionjobs::kAuthenticationError;
  }
  return false;
}

bool Server::HasError() const {
  return !FullCollection.LastCollectionJobIDIfError.empty() ||
         !PerformanceCollection.LastCollectionJobIDIfError.empty();
}

std::string Server::ErrorJobID() const {
  if (!FullCollection.LastCollectionJobIDIfError.empty()) {
    return FullCollection.LastCollectionJobIDIfError;
  }
  return PerformanceCollection.LastCollectionJobIDIfError;
}

}  // namespace kavet::servers
