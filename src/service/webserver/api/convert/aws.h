// Conversion between the API's AWS entity message and the stored AWS entity. Pure functions.
// Heavy (the API messages): include it only in the web server's own units.
#pragma once

#include "service/internal/aws/aws.h"
#include "service/webserver/api/messages.h"

namespace kavet::convert {

// The entity a message describes; descriptor names are ignored, lists copied as sent.
aws::Entity ToDomainAWSEntity(const api::AWSEntity& m);
// The stored entity with its collection outcome. Status: IN_PROGRESS or NOT_STARTED, then
// MISSING_CREDENTIALS, WARNING and ERROR, the last rule that holds winning.
api::AWSEntity ToAPIAWSEntity(const aws::Out& out);

}  // namespace kavet::convert
