/*
 * Converts vCenters between the API message and the stored records. Inbound, the writable fields
 * are copied and only the IDs of the referenced credentials are kept. Outbound, the stored record
 * is merged with the collection state in vcenter::Out into one message: credential names,
 * progress, warning or error, last collection time and counts. From these a single status is
 * derived.
 */
#include "service/webserver/api/convert/vcenters.h"

#include <cstdint>
#include <string>

namespace kavet::convert {
namespace {

void setDescriptor(api::CredentialsDescriptor* d, const std::string& id, const std::string& name) {
  d->set_id(id);
  d->set_name(name);
}

}  // namespace

vcenter::VCenter ToDomainVCenter(const api::VCenter* vc) {
  static const api::VCenter kEmpty;
  // A null pointer reads as a static empty message, so every copied field takes its default.
  const api::VCenter& m = vc ? *vc : kEmpty;
  vcenter::VCenter out;
  out.ID = m.id();
  out.Host = m.host();
  out.InventoryPath = m.inventory_path();
  // Only each credential's ID is taken; a name sent with it is ignored.
  if (m.has_credentials()) out.CredentialsID = m.credentials().id();
  if (m.has_default_linux_credentials()) out.LinuxCredsID = m.default_linux_credentials().id();
  if (m.has_default_windows_credentials()) {
    out.WindowsCredsID = m.default_windows_credentials().id();
  }
  out.IncludePerformanceMetrics = m.include_performance_metrics();
  out.Insecure = m.insecure();
  return out;
}

api::VCenter ToAPIVCenter(const vcenter::Out& out) {
  static const vcenter::VCenter kEmpty;
  // An Out without a record still yields a message, with empty ID and host and status
  // MISSING_CREDENTIALS unless a warning or error overrides it.
  const vcenter::VCenter& v = out.VCenter ? *out.VCenter : kEmpty;
  api::VCenter m;
  m.set_id(v.ID);
  m.set_host(v.Host);
  if (!v.InventoryPath.empty()) m.set_inventory_path(v.InventoryPath);
  // A descriptor is written only for a set ID, pairing it with the credential name carried by Out.
  if (!v.CredentialsID.empty()) {
    setDescriptor(m.mutable_credentials(), v.CredentialsID, out.CredentialsName);
  }
  m.set_include_performance_metrics(v.IncludePerformanceMetrics);
  m.set_insecure(v.Insecure);

  // Example: an in-progress vCenter with credentials, a warning and an error ends as ERROR with
  // the error's text, because the error step runs last and replaces the warning's message.
  api::VCenter::Status status = out.InProgress ? api::VCenter::IN_PROGRESS : api::VCenter::SCHEDULED;
  std::string message;
  if (v.CredentialsID.empty()) status = api::VCenter::MISSING_CREDENTIALS;
  if (out.CollectionWarning) {
    status = api::VCenter::WARNING;
    message = out.CollectionWarning.Message();
  }
  if (out.CollectionError) {
    status = api::VCenter::ERROR;
    message = out.CollectionError.Message();
  }
  m.set_status(status);
  // The error field is left out when the winning text is empty, so WARNING or ERROR can appear
  // with no error field.
  if (!message.empty()) m.mutable_error()->set_message(message);

  if (out.LastCollection) {
    m.mutable_collection_time()->set_seconds(out.LastCollection->Unix());
    m.mutable_collection_time()->set_nanos(out.LastCollection->Nanosecond());
  }
  m.set_total_vm_scanned(out.TotalVMs);
  if (!v.LinuxCredsID.empty()) {
    setDescriptor(m.mutable_default_linux_credentials(), v.LinuxCredsID, out.LinuxCredsName);
  }
  if (!v.WindowsCredsID.empty()) {
    setDescriptor(m.mutable_default_windows_credentials(), v.WindowsCredsID, out.WindowsCredsName);
  }
  // The job counters are narrowed to the message's 32-bit fields.
  m.set_total_assets_in_current_job(static_cast<int32_t>(out.TotalAssetsInCurrentJob));
  m.set_assets_collected_in_current_job(static_cast<int32_t>(out.AssetsCollectedInCurrentJob));
  return m;
}

}  // namespace kavet::convert
