#include "service/webserver/api/convert/aws.h"

namespace kavet::convert {

aws::Entity ToDomainAWSEntity(const api::AWSEntity& m) {
  aws::Entity e;
  e.ID = m.id();
  if (m.has_credentials()) e.CredentialsID = m.credentials().id();
  if (m.has_use_host_config()) e.UseHostConfig = m.use_host_config();
  if (m.has_default_linux_credentials()) e.LinuxCredsID = m.default_linux_credentials().id();
  if (m.has_default_windows_credentials()) e.WindowsCredsID = m.default_windows_credentials().id();
  e.Regions.assign(m.regions().begin(), m.regions().end());
  e.Tags.assign(m.tags().begin(), m.tags().end());
  return e;
}

api::AWSEntity ToAPIAWSEntity(const aws::Out& out) {
  // An absent entity reads as this default one, so a message is still built, with an empty id and
  // empty lists.
  static const aws::Entity kNone;
  const aws::Entity& e = out.AWSEntity ? *out.AWSEntity : kNone;
  api::AWSEntity m;
  m.set_id(e.ID);
  api::AWSEntity::Status status = out.InProgress ? api::AWSEntity::IN_PROGRESS
                                                 : api::AWSEntity::NOT_STARTED;
  // Each later check overrides the earlier ones. For example, an in-progress run with no
  // credentials, no host config and a warning ends as WARNING, and an error beats everything.
  if (e.CredentialsID.empty() && !e.UseHostConfig) status = api::AWSEntity::MISSING_CREDENTIALS;
  if (out.CollectionWarning) status = api::AWSEntity::WARNING;
  if (out.CollectionError) status = api::AWSEntity::ERROR;
  m.set_status(status);
  if (out.CollectionError) m.mutable_error()->set_message(out.CollectionError.Message());
  if (out.CollectionWarning) m.mutable_warning()->set_message(out.CollectionWarning.Message());
  if (out.LastCollection) {
    m.mutable_collection_time()->set_seconds(out.LastCollection->Unix());
    m.mutable_collection_time()->set_nanos(out.LastCollection->Nanosecond());
  }
  m.set_total_vm_scanned(out.TotalVMs);
  // Host config wins over a credentials id. With neither, use_host_config is set explicitly to
  // false rather than left absent.
  if (e.UseHostConfig) {
    m.set_use_host_config(true);
  } else if (!e.CredentialsID.empty()) {
    m.mutable_credentials()->set_id(e.CredentialsID);
    m.mutable_credentials()->set_name(e.CredentialsName);
  } else {
    m.set_use_host_config(false);
  }
  for (const std::string& r : e.Regions) m.add_regions(r);
  for (const std::string& t : e.Tags) m.add_tags(t);
  if (!e.LinuxCredsID.empty()) m.mutable_default_linux_credentials()->set_id(e.LinuxCredsID);
  if (!e.WindowsCredsID.empty()) m.mutable_default_windows_credentials()->set_id(e.WindowsCredsID);
  return m;
}

}  // namespace kavet::convert
