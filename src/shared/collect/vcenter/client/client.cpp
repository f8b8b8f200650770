/*
 * Talks to a vCenter endpoint over SOAP. New fetches the service content, logs in when the URL
 * carries a user, and resolves an optional datacenter and inventory path. The other methods read
 * inventory through retrieve, which pages the property collector's answers into ObjectContent
 * trees read by dotted property paths. A VM is found either from a parsed reference or by its
 * inventory path under the single datacenter that datacenter() caches in dc_ under dc_mu_. After a
 * successful login the caller must call Teardown to log out; a failure inside New logs out by
 * itself.
 */
#include "shared/collect/vcenter/client/client.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/format.h"
#include "reporter/reporter.h"
#include "shared/analytics/context/context.h"
#include "shared/collect/vcenter/client/guest.h"
#include "shared/collect/vcenter/client/internal/soap.h"
#include "util/internalerrors/internalerrors.h"
#include "util/semver/version.h"

namespace kavet::vsphere {

using internal::Child;
using internal::Children;
using internal::LocalName;
using internal::RefXML;
using internal::TextXML;
using sorvicontracts::XMLElement;


namespace {

// Drops a namespace prefix: "vim25:name" gives "name"; a name without a colon is returned
// unchanged.
std::string_view Local(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first matching child, or nullptr; later children with the same local name are never
// seen.
const XMLElement* ChildByLocal(const XMLElement& e, std::string_view local) {
  for (const XMLElement& c : e.Children) {
    if (Local(c.Name) == local) return &c;
  }
  return nullptr;
}

// A missing child and an empty one both give "", so callers cannot tell them apart.
std::string ChildText(const XMLElement& e, std::string_view local) {
  const XMLElement* c = ChildByLocal(e, local);
  return c != nullptr ? c->Text : "";
}

// An empty pugi node yields empty type and value, which callers then treat as "not found" by
// comparing Type.
ManagedObjectReference RefOf(const pugi::xml_node& n) {
  return {n.attribute("type").value(), n.text().get()};
}

ManagedObjectReference RefOf(const XMLElement& e) {
  const std::string* t = e.Attr("type");
  return {t != nullptr ? *t : "", e.Text};
}

std::string Ref(std::string_view name, const ManagedObjectReference& r) {
  return RefXML(name, r.Type, r.Value);
}

// The host of an address without its port and IPv6 brackets.
std::string Hostname(const url::URL& u) {
  std::string h = u.Host;
  // A bracketed IPv6 host "[::1]:443" gives "::1"; without a closing bracket everything after "["
  // is returned.
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    return end == std::string::npos ? h.substr(1) : h.substr(1, end - 1);
  }
  size_t colon = h.rfind(':');
  // The port is cut only when the host has exactly one colon, so "vc:443" gives "vc" while a bare
  // IPv6 "fe80::1" stays whole.
  if (colon != std::string::npos && h.find(':') == colon) h.resize(colon);
  return h;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ContainsFold(const std::string& text, std::string_view part) {
  // Case-insensitive substring test; an empty part always matches.
  return Lower(text).find(Lower(std::string(part))) != std::string::npos;
}

// Sends the user messages of a failed session creation (first match only).
void ReportConnectionFailure(const Context& ctx, const Error& err) {
  const std::string text = err.Message();
  // Unlike authenticationError this match is case-sensitive, and only the first matching message
  // is sent.
  if (text.find(kCertificateUnknownAuthorityError) != std::string::npos) {
    reporter::FromContextOrDiscard(ctx)->Warning(kCertificateWarning);
  } else if (text.find(kUnsupportedTLSError) != std::string::npos) {
    analyticsctx::FromContextOrDiscard(ctx)->CollectError(ctx, kUnsupportedTLSAnalytics);
    reporter::FromContextOrDiscard(ctx)->Warning(kUnsupportedTLSWarning);
  }
}

Result<features::VersionRef> ParseVersion(const std::string& text) {
  auto v = semver::NewVersion(text);
  if (!v) return v.error();
  return features::VersionRef(std::move(*v));
}

}  // namespace

// Walks a dotted path one child per segment: "summary.hardware" finds child "summary", then its
// child "hardware". An empty path returns Properties itself, and any missing segment gives
// nullptr.
const XMLElement* ObjectContent::Property(std::string_view path) const {
  const XMLElement* e = &Properties;
  while (e != nullptr && !path.empty()) {
    size_t dot = path.find('.');
    e = ChildByLocal(*e, path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return e;
}

std::string ObjectContent::Text(std::string_view path) const {
  const XMLElement* e = Property(path);
  return e != nullptr ? e->Text : "";
}

std::string TurnedOffVMErr::Message() const {
  return Sprintf("vm %s is offline with power state: %s", vmID, powerState);
}

// Each option copies its value into clientParams when New applies the list in order, so a later
// option of the same kind overrides an earlier one.
Option SetDC(std::string dc) {
  return [dc = std::move(dc)](clientParams& p) { p.dc = dc; };
}
Option SetPath(std::string path) {
  return [path = std::move(path)](clientParams& p) { p.path = path; };
}
Option SetProxy(std::string proxy) {
  return [proxy = std::move(proxy)](clientParams& p) { p.proxy = proxy; };
}

// Escapes "/", "\" and "%" with lowercase hex: "a/b%" gives "a%2fb%25". Escaping "%" itself keeps
// decodeVMName(EncodeVMName(x)) equal to x.
std::string EncodeVMName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '/': out += "%2f"; break;
      case '\\': out += "%5c"; break;
      case '%': out += "%25"; break;
      default: out += c;
    }
  }
  return out;
}

// Matches only the three lowercase escapes, so "%2F" stays as written; a literal "%2f" that was
// encoded as "%252f" decodes back to "%2f".
std::string decodeVMName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    std::string_view rest = name.substr(i);
    if (rest.starts_with("%2f")) {
      out += '/';
      // Plus the loop's own increment, this skips the whole three-character escape.
      i += 2;
    } else if (rest.starts_with("%5c")) {
      out += '\\';
      i += 2;
    } else if (rest.starts_with("%25")) {
      out += '%';
      i += 2;
    } else {
      out += name[i];
    }
  }
  return out;
}

// "vm-42" becomes {"VirtualMachine", "vm-42"}; "VirtualMachine:vm-42" is split at its first colon.
// Anything else, including "VirtualMachine" with no colon, gives nullopt and is then treated as a
// name by lookupVM.
std::optional<ManagedObjectReference> parseVMRef(std::string_view vm_id) {
  if (vm_id.starts_with("vm-")) return ManagedObjectReference{"VirtualMachine", std::string(vm_id)};
  if (vm_id.size() >= 14 && vm_id.starts_with("VirtualMachine")) {
    size_t colon = vm_id.find(':');
    if (colon != std::string_view::npos) {
      return ManagedObjectReference{std::string(vm_id.substr(0, colon)),
                                    std::string(vm_id.substr(colon + 1))};
    }
  }
  return std::nullopt;
}

bool authenticationError(const Error& err) {
  const std::string text = err.Message();
  // Case-insensitive, so any spelling of the three texts makes New return an authentication error.
  return ContainsFold(text, kInvalidLoginError) ||
         ContainsFold(text, kCertificateUnknownAuthorityError) ||
         ContainsFold(text, kLoginFailureError);
}

// Missing fields become empty strings, but a missing or unparsable version or apiVersion fails the
// whole conversion, because an empty string is passed to semver.
Result<sorvicontracts::HostInfo> aboutInfoToHostInfo(const XMLElement& about) {
  sorvicontracts::HostInfo h;
  h.Name = ChildText(about, "name");
  auto version = ParseVersion(ChildText(about, "version"));
  if (!version) return Errorf("version: %v", version.error());
  h.Version = std::move(*version);
  h.Type = ChildText(about, "productLineId");
  h.OSType = ChildText(about, "osType");
  h.APIType = ChildText(about, "apiType");
  auto api = ParseVersion(ChildText(about, "apiVersion"));
  if (!api) return Errorf("API version: %v", api.error());
  h.APIVersion = std::move(*api);
  h.UUID = ChildText(about, "instanceUuid");
  return h;
}

// Prefers the family reported in guest; otherwise guesses from config: a guestId starting with
// "win" or a full name containing "windows" in any case gives windowsGuest, "vmkernel" gives
// otherGuestFamily, and every other id, unknown ones included, gives linuxGuest.
Result<std::string> DetectGuestOSFamily(const VMRecord& vm) {
  const XMLElement* guest = vm.Property("guest");
  if (guest == nullptr) {
    return Errorf("DetectGuestOSFamily for %q: guest details is nil", vm.Obj.Value);
  }
  std::string family = ChildText(*guest, "guestFamily");
  if (!family.empty()) return family;
  const XMLElement* config = vm.Property("config");
  if (config == nullptr) return Errorf("DetectGuestOSFamily for %q: vm config is nil", vm.Obj.Value);
  const std::string id = ChildText(*config, "guestId");
  if (id.starts_with("win") || Lower(ChildText(*config, "guestFullName")).find("windows") !=
                                   std::string::npos) {
    return std::string("windowsGuest");
  }
  if (id.starts_with("vmkernel")) return std::string("otherGuestFamily");
  return std::string("linuxGuest");
}

Client::Client(url::URL u, std::unique_ptr<internal::Soap> soap, std::unique_ptr<ServiceContent> sc)
    : url_(std::move(u)), soap_(std::move(soap)), sc_(std::move(sc)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> New(const Context& ctx, const url::URL* u, bool verify_certificates,
                                    const std::vector<Option>& options) {
  // Options are applied before any network call, so the proxy choice also covers
  // RetrieveServiceContent.
  if (u == nullptr) return NewError("nil vCenter URL");
  clientParams params;
  for (const Option& o : options) o(params);

  httpclient::ClientOptions http;
  // The setting replaces the environment's proxies, also when empty (direct connections).
  http.proxy = params.proxy;
  http.insecure = !verify_certificates;
  http.max_body_bytes = internal::kMaxResponseBytes;
  http.cookies = true;
  url::URL endpoint = *u;
  // The endpoint string is built without user info; the credentials travel only in the Login call
  // below.
  endpoint.User.reset();
  auto soap = std::make_unique<internal::Soap>(endpoint.String(), std::move(http));

  // Errors whose text looks like a login or certificate failure are wrapped as authentication
  // errors; others pass through unchanged.
  auto fail = [](Error err) -> Error {
    if (authenticationError(err)) return internalerrors::NewAuthenticationError(std::move(err));
    return err;
  };
  // The first call needs no session; it yields the references every later call addresses.
  auto content = soap->Call(ctx, "RetrieveServiceContent",
                            RefXML("_this", "ServiceInstance", "ServiceInstance"));
  if (!content) {
    ReportConnectionFailure(ctx, content.error());
    return fail(content.error());
  }
  auto sc = std::make_unique<Client::ServiceContent>();
  // Any missing child gives a reference with empty type and value rather than an error.
  pugi::xml_node rv = content->Returnval();
  sc->rootFolder = RefOf(Child(rv, "rootFolder"));
  sc->propertyCollector = RefOf(Child(rv, "propertyCollector"));
  sc->viewManager = RefOf(Child(rv, "viewManager"));
  sc->setting = RefOf(Child(rv, "setting"));
  sc->sessionManager = RefOf(Child(rv, "sessionManager"));
  sc->perfManager = RefOf(Child(rv, "perfManager"));
  sc->searchIndex = RefOf(Child(rv, "searchIndex"));
  sc->guestOperationsManager = RefOf(Child(rv, "guestOperationsManager"));
  sc->about = internal::ToElement(Child(rv, "about"));

  // The Client exists before Login so that later failures can log out through it.
  std::unique_ptr<Client> c(new Client(*u, std::move(soap), std::move(sc)));
  // Without a user there is no Login, logged_in_ stays false and Teardown does nothing.
  if (u->User) {
    auto login = c->soap_->Call(ctx, "Login",
                                Ref("_this", c->sc_->sessionManager) +
                                    TextXML("userName", u->User->username) +
                                    TextXML("password", u->User->password));
    // A failed Login leaves no session, so nothing is logged out here.
    if (!login) return fail(login.error());
    c->logged_in_ = true;
  }
  // From here on a failure gives the session back, also when ctx has ended.
  auto loggedOut = [&](Error err) -> Error {
    c->TeardownDetached(ctx);
    return err;
  };

  if (!params.dc.empty()) {
    std::string path = params.dc;
    while (path.starts_with("/")) path.erase(0, 1);
    auto found = c->soap_->Call(ctx, "FindByInventoryPath",
                                Ref("_this", c->sc_->searchIndex) + TextXML("inventoryPath", path));
    if (!found) return loggedOut(found.error());
    ManagedObjectReference ref = RefOf(found->Returnval());
    // An empty answer gives an empty Type, so "not found" and a non-datacenter object give the
    // same error.
    if (ref.Type != "Datacenter") return loggedOut(Errorf("datacenter '%s' not found", params.dc));
    c->dc_ = ref;
  }
  if (!params.path.empty()) {
    auto found = c->soap_->Call(
        ctx, "FindByInventoryPath",
        Ref("_this", c->sc_->searchIndex) + TextXML("inventoryPath", params.path));
    if (!found) return loggedOut(found.error());
    // Unlike the datacenter, any object type is accepted here; only an absent result fails.
    if (!found->Returnval()) return loggedOut(Errorf("inventory path not found: %q", params.path));
    c->path_ = RefOf(found->Returnval());
  }
  return c;
}

// The Logout result is ignored and logged_in_ is cleared either way, so a second Teardown does
// nothing.
void Client::Teardown(const Context& ctx) {
  if (!logged_in_) return;
  (void)soap_->Call(ctx, "Logout", Ref("_this", sc_->sessionManager));
  logged_in_ = false;
}

void Client::TeardownDetached(const Context& ctx, Duration within) {
  if (!logged_in_) return;
  // WithoutCancel lets Logout run after ctx was cancelled, while the timeout still bounds it by
  // within.
  auto [lctx, cancel] = WithTimeout(WithoutCancel(ctx), within);
  Teardown(lctx);
  cancel();
}

// Builds one property spec for type and one object spec per reference; empty paths ask for all
// properties. Empty objs returns an empty list without a call.
Result<std::vector<ObjectContent>> Client::retrieve(const Context& ctx, const std::string& type,
                                                    const std::vector<ManagedObjectReference>& objs,
                                                    const std::vector<std::string>& paths) {
  std::vector<ObjectContent> out;
  if (objs.empty()) return out;
  std::string spec = "<specSet><propSet>" + TextXML("type", type);
  if (paths.empty()) {
    spec += "<all>true</all>";
  } else {
    spec += "<all>false</all>";
    for (const std::string& p : paths) spec += TextXML("pathSet", p);
  }
  spec += "</propSet>";
  for (const ManagedObjectReference& o : objs) {
    spec += "<objectSet>" + Ref("obj", o) + "<skip>false</skip></objectSet>";
  }
  spec += "</specSet>";
  auto answer = soap_->Call(ctx, "RetrievePropertiesEx",
                            Ref("_this", sc_->propertyCollector) + spec + "<options/>");
  for (;;) {
    // Checked inside the loop, so a failed continuation call fails the whole retrieve and drops
    // the objects already gathered.
    if (!answer) return answer.error();
    pugi::xml_node rv = answer->Returnval();
    for (pugi::xml_node obj : Children(rv, "objects")) {
      // A session that ended shows as faults per property in an otherwise good answer.
      for (pugi::xml_node missing : Children(obj, "missingSet")) {
        // The fault sits in a nested fault element; XsiType reads its declared type.
        pugi::xml_node fault = Child(Child(missing, "fault"), "fault");
        if (internal::XsiType(fault) == "NotAuthenticated") {
          std::string msg = Child(Child(missing, "fault"), "localizedMessage").text().get();
          if (msg.empty()) msg = "The session is not authenticated.";
          return Error(std::make_shared<internal::SoapFault>(msg, "NotAuthenticated"));
        }
      }
      ObjectContent oc;
      oc.Obj = RefOf(Child(obj, "obj"));
      // Each property value becomes a child named after its property, so Property("config") finds
      // it by name.
      oc.Properties.Name = oc.Obj.Type;
      for (pugi::xml_node prop : Children(obj, "propSet")) {
        XMLElement e = internal::ToElement(Child(prop, "val"));
        e.Name = Child(prop, "name").text().get();
        oc.Properties.Children.push_back(std::move(e));
      }
      out.push_back(std::move(oc));
    }
    // A non-empty token means more pages; each is fetched with ContinueRetrievePropertiesEx until
    // the token is empty.
    std::string token = Child(rv, "token").text().get();
    if (token.empty()) break;
    answer = soap_->Call(ctx, "ContinueRetrievePropertiesEx",
                         Ref("_this", sc_->propertyCollector) + TextXML("token", token));
  }
  return out;
}

Result<sorvicontracts::HostInfo> Client::VCInfo() const {
  // Uses the about data fetched in New, so no server call is made here.
  auto h = aboutInfoToHostInfo(sc_->about);
  if (!h) return Errorf("VCInfo: %v", h.error());
  h->Hostname = Hostname(url_);
  return h;
}

Result<sorvicontracts::HostInfo> Client::FetchHostInfo(const Context& ctx, const std::string& id) {
  // Asks for all properties, so config and summary are present as nested trees for Property to
  // walk.
  auto hosts = retrieve(ctx, "HostSystem", {{"HostSystem", id}}, {});
  if (!hosts) return Errorf("FetchHostInfo for %q: %v", id, hosts.error());
  const XMLElement* config = hosts->empty() ? nullptr : (*hosts)[0].Property("config");
  if (config == nullptr) return Errorf("FetchHostInfo for %q: host config is nil", id);
  const XMLElement* product = ChildByLocal(*config, "product");
  // A missing product is passed as an empty element, which fails on its empty version.
  auto h = aboutInfoToHostInfo(product != nullptr ? *product : XMLElement{});
  if (!h) return Errorf("FetchHostInfo for %q: %v", id, h.error());
  h->Hostname = Hostname(url_);
  // HyperThread is set only when the host reports it; otherwise it keeps its default.
  if (const XMLElement* ht = ChildByLocal(*config, "hyperThread")) {
    h->HyperThread = sorvicontracts::HostHyperThreadScheduleInfo{ChildText(*ht, "active") == "true"};
  }
  // Index 0 exists here because the config check above already needed it.
  if (const XMLElement* hw = (*hosts)[0].Property("summary.hardware")) {
    h->CPUModel = ChildText(*hw, "cpuModel");
  }
  return h;
}

Result<ManagedObjectReference> Client::CreateContainerView(const Context& ctx) {
  ManagedObjectReference root = sc_->rootFolder;
  // The container is the inventory path if given, else the datacenter if known, else the root
  // folder.
  if (path_) {
    root = *path_;
  } else {
    // dc_ is read under dc_mu_ because datacenter() may set it from another call.
    std::lock_guard lock(dc_mu_);
    if (dc_) root = *dc_;
  }
  auto view = soap_->Call(ctx, "CreateContainerView",
                          Ref("_this", sc_->viewManager) + Ref("container", root) +
                              TextXML("type", "VirtualMachine") + "<recursive>true</recursive>");
  if (!view) return view.error();
  return RefOf(view->Returnval());
}

Result<std::vector<ManagedObjectReference>> Client::ListVMRefs(const Context& ctx) {
  auto view = CreateContainerView(ctx);
  if (!view) return Errorf("ListVMIDs: %v", view.error());
  auto objs = retrieve(ctx, "ContainerView", {*view}, {"view"});
  if (!objs) return Errorf("ListVMIDs: %v", objs.error());
  std::vector<ManagedObjectReference> refs;
  for (const ObjectContent& o : *objs) {
    const XMLElement* list = o.Property("view");
    if (list == nullptr) continue;
    for (const XMLElement& r : list->Children) {
      ManagedObjectReference ref = RefOf(r);
      // Only VirtualMachine entries are kept, whatever else the view lists.
      if (ref.Type == "VirtualMachine") refs.push_back(std::move(ref));
    }
  }
  return refs;
}

Result<std::vector<std::string>> Client::ListVMIDs(const Context& ctx) {
  auto refs = ListVMRefs(ctx);
  if (!refs) return Errorf("ListVMRefs: %v", refs.error());
  std::vector<std::string> ids;
  for (auto& r : *refs) ids.push_back(std::move(r.Value));
  return ids;
}

namespace {
void DecodeName(VMRecord& vm) {
  for (XMLElement& c : vm.Properties.Children) {
    // Only the top-level name property is decoded; names inside other properties keep their
    // escapes.
    if (c.Name == "name") c.Text = decodeVMName(c.Text);
  }
}
}  // namespace

Result<std::vector<VMRecord>> Client::FetchMultipleVMs(
    const Context& ctx, const std::vector<ManagedObjectReference>& refs) {
  // One retrieve, paged if needed, for all refs; objects the server does not return are simply
  // absent, and the order follows the answer.
  auto vms = retrieve(ctx, "VirtualMachine", refs, {});
  if (!vms) return Errorf("FetchMultipleVMs: %v", vms.error());
  for (VMRecord& vm : *vms) DecodeName(vm);
  return vms;
}

Result<VMRecord> Client::FetchVMInfoFromRef(const Context& ctx, const ManagedObjectReference& ref) {
  auto vms = retrieve(ctx, "VirtualMachine", {ref}, {});
  // Merges both failures, a failed call and an empty answer, into one error for the hint check
  // below.
  Error err = vms ? Error() : vms.error();
  if (!err && vms->empty()) err = Errorf("vm '%s' not found", ref.Value);
  if (err) {
    // This is the text datacenter() returns when several datacenters exist; the user then also
    // gets a hint about --dc.
    if (err.Message().find("default datacenter resolves to multiple instances, please specify") !=
        std::string::npos) {
      reporter::FromContextOrDiscard(ctx)->Info(
          "Specify the datacenter associated with this instance using the --dc flag");
    }
    return Errorf("FetchVMInfo for %q: %v", ref.Value, err);
  }
  DecodeName((*vms)[0]);
  return std::move((*vms)[0]);
}

Result<VMRecord> Client::FetchVMInfo(const Context& ctx, const std::string& vm_id) {
  // For a parsed id lookupVM already read the name, so this costs a second retrieve.
  auto ref = lookupVM(ctx, vm_id);
  if (!ref) return Errorf("FetchVMInfo for %q: %v", vm_id, ref.error());
  auto vms = retrieve(ctx, "VirtualMachine", {*ref}, {});
  if (!vms) return Errorf("FetchVMInfo for %q: %v", vm_id, vms.error());
  if (vms->empty()) return Errorf("FetchVMInfo for %q: vm '%s' not found", vm_id, ref->Value);
  DecodeName((*vms)[0]);
  return std::move((*vms)[0]);
}

Result<std::string> Client::FetchInventoryPath(const Context& ctx,
                                               const ManagedObjectReference& ref) {
  std::vector<std::string> names;
  ManagedObjectReference at = ref;
  // Bounded: an inventory is never this deep, and a cycle must not loop for ever.
  for (int depth = 0; depth < 256 && !(at == sc_->rootFolder); ++depth) {
    auto objs = retrieve(ctx, at.Type, {at}, {"name", "parent"});
    if (!objs) return objs.error();
    if (objs->empty()) return Errorf("object %s:%s not found", at.Type, at.Value);
    names.push_back((*objs)[0].Text("name"));
    const XMLElement* parent = (*objs)[0].Property("parent");
    // An object without a parent ends the walk where it stands.
    if (parent == nullptr) break;
    at = RefOf(*parent);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
  return path;
}

Result<ManagedObjectReference> Client::datacenter(const Context& ctx) {
  // The lock is held across the server calls, so concurrent callers wait for a single lookup; only
  // a success is cached in dc_, and failures are retried on the next call.
  std::lock_guard lock(dc_mu_);
  if (dc_) return *dc_;
  auto view = soap_->Call(ctx, "CreateContainerView",
                          Ref("_this", sc_->viewManager) + Ref("container", sc_->rootFolder) +
                              TextXML("type", "Datacenter") + "<recursive>true</recursive>");
  if (!view) return view.error();
  auto objs = retrieve(ctx, "ContainerView", {RefOf(view->Returnval())}, {"view"});
  if (!objs) return objs.error();
  std::vector<ManagedObjectReference> dcs;
  for (const ObjectContent& o : *objs) {
    if (const XMLElement* list = o.Property("view")) {
      for (const XMLElement& r : list->Children) dcs.push_back(RefOf(r));
    }
  }
  if (dcs.empty()) return NewError("no default datacenter found");
  // Zero or several datacenters both fail; several must be resolved by the dc option, which sets
  // dc_ in New.
  if (dcs.size() > 1) {
    return NewError("default datacenter resolves to multiple instances, please specify");
  }
  dc_ = dcs[0];
  return *dc_;
}

Result<ManagedObjectReference> Client::lookupVMByName(const Context& ctx, const std::string& name) {
  // The datacenter is resolved even for an absolute name, so an ambiguous inventory fails before
  // the path is searched.
  auto dc = datacenter(ctx);
  if (!dc) return dc.error();
  std::string path = name;
  if (!name.starts_with("/")) {
    auto dc_path = FetchInventoryPath(ctx, *dc);
    if (!dc_path) return dc_path.error();
    // A relative name is looked up in the datacenter's vm folder: "web01" under "/DC1" becomes
    // "/DC1/vm/web01".
    path = *dc_path + "/vm/" + name;
  }
  auto found = soap_->Call(ctx, "FindByInventoryPath",
                           Ref("_this", sc_->searchIndex) + TextXML("inventoryPath", path));
  if (!found) return found.error();
  ManagedObjectReference ref = RefOf(found->Returnval());
  // A result of any other type, or none, counts as not found.
  if (ref.Type != "VirtualMachine") return Errorf("vm '%s' not found", name);
  return ref;
}

Result<ManagedObjectReference> Client::lookupVM(const Context& ctx, const std::string& vm_id) {
  // Parsable ids skip the name search; reading the name is what proves that the VM exists.
  if (auto ref = parseVMRef(vm_id)) {
    // The name is read to prove that the VM exists.
    auto objs = retrieve(ctx, ref->Type, {*ref}, {"name"});
    if (!objs) return objs.error();
    if (objs->empty()) return Errorf("vm '%s' not found", vm_id);
    return *ref;
  }
  return lookupVMByName(ctx, vm_id);
}

Result<std::unique_ptr<OperationsManagerClient>> Client::GetOperationsManagerClient(
    const Context& ctx, const std::string& vm_id, const NamePasswordAuthentication& auth) {
  auto ref = lookupVM(ctx, vm_id);
  if (!ref) return Errorf("lookupVM(%v): %w", vm_id, ref.error());
  // Both guest managers must be present before the VM is read.
  auto gom = retrieve(ctx, "GuestOperationsManager", {sc_->guestOperationsManager},
                      {"processManager", "fileManager"});
  if (!gom) return Errorf("ProcessManager(): %w", gom.error());
  const XMLElement* pm = gom->empty() ? nullptr : (*gom)[0].Property("processManager");
  if (pm == nullptr) return Errorf("ProcessManager(): %w", NewError("no guest process manager"));
  const XMLElement* fm = (*gom)[0].Property("fileManager");
  if (fm == nullptr) return Errorf("FileManager(): %w", NewError("no guest file manager"));
  // Reads the VM again with all properties, for its power state and guest details.
  auto vm = FetchVMInfo(ctx, vm_id);
  if (!vm) return Errorf("FetchVMInfo(%v): %w", vm_id, vm.error());
  std::string state = vm->Text("runtime.powerState");
  // Only poweredOff and suspended are refused; any other state, an empty one included, goes on.
  if (state == "poweredOff" || state == "suspended") {
    return Error(std::make_shared<TurnedOffVMErr>(vm_id, state));
  }
  auto family = DetectGuestOSFamily(*vm);
  if (!family) return Errorf("DetectGuestOSFamily(%v): %w", vm_id, family.error());
  return std::unique_ptr<OperationsManagerClient>(
      new OperationsManagerClient(this, *ref, RefOf(*pm), RefOf(*fm), auth, std::move(*family)));
}

}  // namespace kavet::vsphere
