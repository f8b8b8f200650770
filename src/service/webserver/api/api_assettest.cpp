// The credential test of one machine: over WMI for Windows, over SSH for Linux, or through
// VMware Tools of its vCenter. A failed connection or login is an answer, not an error; every
// connection the test opened is closed when it ends, success or not. A Linux login without root
// rights and without password-less sudo passes with the collection script's partial-data warning.
#include <memory>
#include <string>

#include "base/status.h"
#include "scripts/scripts.h"
#include "service/internal/vcenter/vcurl.h"
#include "service/webserver/api/server.h"
#include "service/webserver/api/validate/validate.h"
#include "service/webserver/server/ssh/ssh.h"
#include "shared/assets/url/asseturl.h"
#include "shared/collect/auth/auth.h"
#include "shared/collect/vcenter/guest/collector.h"
#include "shared/collect/vcenter/url.h"
#include "shared/collect/wmi/client/pool.h"
#include "shared/collect/wmi/collector.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::api {
namespace {

Error statusOf(StatusCode code, const Error& err) { return NewStatusError(code, err.Message()); }

Error notFoundOr(const Error& err) {
  return statusOf(Is<domainerrors::NotFound>(err) ? StatusCode::kNotFound : StatusCode::kInternal,
                  err);
}

TestAssetCredentialsResponse answer(const Status& st) {
  TestAssetCredentialsResponse resp;
  resp.set_successful(bool(st));
  if (!st) resp.set_error_message(st.error().Message());
  return resp;
}

const auth::Password* passwordOf(const credentials::Credentials& c) {
  return dynamic_cast<const auth::Password*>(c.Auth.get());
}

}  // namespace

Result<TestAssetCredentialsResponse> Server::TestAssetCredentials(
    const Context& ctx, const TestAssetCredentialsRequest& req) {
  const Asset& asset = req.asset();
  const bool tools = asset.has_use_vmwaretools() && asset.use_vmwaretools();
  if (!tools) {
    if (asset.ip().empty()) {
      return NewStatusError(StatusCode::kInvalidArgument, "'IP' is a required field");
    }
    if (!validate::ValidIPV4(asset.ip())) {
      return Statusf(StatusCode::kInvalidArgument, "invalid IPv4 format: %v", asset.ip());
    }
  }
  if (!asset.has_credentials() || asset.credentials().id().empty()) {
    return NewStatusError(StatusCode::kInvalidArgument, "'Credentials ID' is a required field");
  }
  auto creds = db_->GetCredentials(ctx, asset.credentials().id());
  if (!creds) return notFoundOr(creds.error());
  if (tools) return testVMwareToolsCredentials(ctx, asset, *creds);
  if (asset.has_type() && asset.type() == Asset::WINDOWS) {
    return testWMICredentials(ctx, asset.ip(), *creds);
  }
  if (asset.has_type() && asset.type() == Asset::LINUX) {
    return testLinuxCredentials(ctx, asset.ip(), *creds);
  }
  return NewStatusError(StatusCode::kInvalidArgument, "Asset Type must be specified");
}

Result<TestAssetCredentialsResponse> Server::testWMICredentials(
    const Context& ctx, const std::string& ip, const credentials::Credentials& creds) {
  const auth::Password* pw = passwordOf(creds);
  if (!pw) {
    return NewStatusError(StatusCode::kInvalidArgument,
                          "only User-Password credentials are supported for Windows Assets.");
  }
  // The pool opens the connection, runs the check and closes the connection on its worker.
  Status st = wmiThreadPool_->WaitAndRunWithClient(
      ctx, ip, creds.User, pw->Secret(),
      [&](contract::Client& client) { return wmi::Preflight(ctx, client); });
  return answer(st);
}

Result<TestAssetCredentialsResponse> Server::testLinuxCredentials(
    const Context& ctx, const std::string& ip, const credentials::Credentials& creds) {
  std::unique_ptr<client::SSHClient> client;
  if (const auth::Password* pw = passwordOf(creds)) {
    client = sshFactory_->SSHUserPassword(ip, sshPort_, creds.User, pw->Secret());
  } else {
    const auto* key = dynamic_cast<const auth::PrivateKey*>(creds.Auth.get());
    client = sshFactory_->SSHCertificates(ip, sshPort_, creds.User, key ? key->Passphrase : "",
                                          key ? Bytes(key->Key) : Bytes());
  }
  Status st = client->Connect(ctx);
  TestAssetCredentialsResponse resp = answer(st);
  // A login that is neither root nor may use sudo without a password works, but collects only
  // what the user may read: the answer says so.
  if (st) {
    client::RunResult r = client->RunCommand(ctx, "[ \"$(id -u)\" = 0 ] || sudo -n true");
    if (r.Err) resp.set_error_message(scripts::kNonRootWarning);
  }
  // The session ends with the test, whatever its outcome.
  (void)client->Close();
  return resp;
}

Result<TestAssetCredentialsResponse> Server::testVMwareToolsCredentials(
    const Context& ctx, const Asset& asset, const credentials::Credentials& creds) {
  const auth::Password* pw = passwordOf(creds);
  if (!pw) {
    return Errorf("unsupported auth method: %v",
                  creds.Auth ? creds.Auth->AuthMethod() : std::string("<nil>"));
  }
  auto server = db_->GetServer(ctx, asset.id());
  if (!server) return notFoundOr(server.error());
  auto vc = db_->GetVCenter(ctx, server->VCenterID);
  if (!vc || !vc->VCenter) {
    if (vc && !vc->VCenter) {
      return Statusf(StatusCode::kNotFound, "vCenter with the given ID %q does not exist: %v",
                     server->VCenterID, "record not found");
    }
    if (!Is<domainerrors::NotFound>(vc.error())) return statusOf(StatusCode::kInternal, vc.error());
    return Statusf(StatusCode::kNotFound, "vCenter with the given ID %q does not exist: %v",
                   server->VCenterID, vc.error());
  }
  auto vcCreds = db_->GetCredentials(ctx, vc->VCenter->CredentialsID);
  if (!vcCreds) return notFoundOr(vcCreds.error());
  auto vcURL = vcurl::URL(*vc->VCenter, *vcCreds, 1);
  if (!vcURL) return vcURL.error();
  auto vm = std::make_shared<vcenter::VMURL>();
  vm->MORefOrName = server->VCenterVMID;
  vm->User = creds.User;
  vm->Password = pw->Secret();
  dataitem::URLPtr url =
      asseturl::NewMultiPartURL(std::make_shared<vcenter::URL>(std::move(*vcURL)), vm);
  auto collector = vmguestcollector::NewVMGuestCollector(url);
  if (!collector) return collector.error();
  Status st = (*collector)->Connect(ctx);
  // vCenters limit the sessions of a user: the test gives its own back at once, also when the
  // request has ended.
  (*collector)->Logout(ctx, vsphere::kLogoutTimeout);
  return answer(st);
}

}  // namespace kavet::api
