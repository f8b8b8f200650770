// kavet-dev test-key --out FILE --pub FILE [--email E] [--key-id K]: a fresh RSA 2048
//   service-account key file (mode 0600) and its public key (PEM); prints {"type":"key",...}.
// kavet-dev trv get-dc NAME | get-source NAME | get-op NAME | heartbeat NAME [--version V] |
//   report --parent P --source S [FILE|-] | create-dc --project P --location L --id ID --name N
//   --sa EMAIL | patch-dc NAME --sa EMAIL | check [--default-endpoint E] | wait-op NAME
//   [--op-timeout DUR]
// kavet-dev hldn location P | get-project P | get-policy P | set-policy P --role R --member M |
//   test-permissions P PERM... | check
// kavet-dev iam create-sa --project P --id ID --display-name N | create-key EMAIL --out FILE |
//   check
// Authentication: --key FILE (a service-account key), --token-env VAR (an access token), or
// none; --endpoint URL sets the call's endpoint (https, or http to a loopback host). Each call
// prints {"type":"reply",...the record...}; a failed reply's result carries "status".
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "base/base64.h"
#include "base/json.h"
#include "base/time.h"
#include "cloud/trevanta/service.h"
#include "shared/restclient/restclient.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"
#include "trv/client/hldnclient/hldnclient.h"
#include "trv/client/iamclient/iamclient.h"
#include "trv/client/trvclient/trvclient.h"
#include "trv/common/source/source.h"

namespace kavet::dev {
namespace {


// Returns the positional argument at index i, or throws a usage error naming what was expected.
std::string Pos(const Args& a, size_t i, std::string_view what) {
  if (a.positional.size() <= i) throw UsageError(Sprintf("missing %s", what));
  return a.positional[i];
}

// Writes data to path with owner-only permissions and reports failure unless every byte was
// written.
Status WriteSecretFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return Errorf("cannot write %s", path);
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // Any error or zero-byte write stops the loop, and the size check below turns that into a
    // failure.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (off != data.size()) return Errorf("cannot write %s", path);
  return Ok();
}

// Chooses auth in this order: --key first, then --token-env, then none. The key file's text is
// copied into the credential and then wiped.
request::ClientOptions Options(Driver& d, const Args& a) {
  request::ClientOptions o;
  if (auto key = a.Get("key")) {
    std::ifstream in(*key, std::ios::binary);
    if (!in) throw UsageError(Sprintf("--key: cannot read %s", *key));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    o.Auth = std::make_shared<auth::JSONKey>(Bytes(text.begin(), text.end()));
    OPENSSL_cleanse(text.data(), text.size());
  } else if (auto token = d.SecretFromEnv(a, "token-env")) {
    o.Auth = std::make_shared<auth::AccessToken>(*token);
  } else {
    o.Auth = std::make_shared<auth::None>();
  }
  if (auto e = a.Get("endpoint")) {
    // The base-URL check runs only when the value contains "://". A value without a scheme is
    // passed on without that check.
    if (e->find("://") != std::string::npos && !restclient::CheckBaseURL(*e)) {
      throw UsageError("--endpoint: only https, or http to a loopback host");
    }
    o.Endpoint = *e;
  }
  return o;
}

// A failed read or a non-object body yields just {"type":"reply"}. Otherwise the object's members
// are added after "type".
JsonValue Reply(Result<std::string> json) {
  JsonValue out = JsonValue::Object({{"type", JsonValue::String("reply")}});
  if (!json) return out;
  auto v = ParseJSON(*json);
  if (v && v->Kind() == JsonKind::kObject) {
    for (auto& m : v->Members()) out.Add(m.key, m.value);
  }
  return out;
}

// An API error adds its HTTP code as "status". Any other error finishes with an empty extra.
int Fail(Driver& d, const Error& err) {
  JsonValue extra;
  if (const auto* api = As<restclient::APIError>(err)) {
    extra = JsonValue::Object({{"status", JsonValue::Int(api->Code)}});
  }
  return d.Finish(err, extra);
}

// Prints the record as one reply line after enc turns it into JSON text. An error goes to Fail
// instead, and nothing is printed.
template <class R, class Enc>
int Print(Driver& d, const Result<R>& r, Enc enc) {
  if (!r) return Fail(d, r.error());
  d.Emit(Reply(enc(*r)));
  return d.Finish(Ok());
}

// trv records use the trevanta marshaller, while hldn and iam records use the generic ToJSON.
auto TrvJSON = [](const auto& rec) { return trevanta::MarshalJSON(rec); };
auto PlainJSON = [](const auto& rec) { return ToJSON(rec); };

// --default-endpoint wins. Otherwise the base URL comes from KAVET_TRV_BASE_URL. This is separate
// from --endpoint, which travels in the per-call options.
std::string TrvDefaultEndpoint(const Args& a) {
  if (auto e = a.Get("default-endpoint")) return *e;
  return restclient::BaseURLFromEnv("KAVET_TRV_BASE_URL");
}

}  // namespace

// Generates an RSA 2048 key. The private PEM goes into a service-account JSON file written through
// WriteSecretFile, and the public PEM into a plain file.
int RunTestKey(Driver& d, const Args& a) {
  std::string out = Need(a, "out"), pub = Need(a, "pub");
  std::string email = a.Get("email").value_or("sa@p1.iam.velmora.internal");
  std::string kid = a.Get("key-id").value_or("k1");
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  // Fails before either file is written.
  if (pkey == nullptr) return d.Finish(NewError("RSA key generation failed"));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string pem(p, static_cast<size_t>(n));
  // The private PEM in the memory BIO is wiped before the BIO is freed. The copies in pem and text
  // are wiped after the file write.
  OPENSSL_cleanse(p, static_cast<size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, pkey);
  n = BIO_get_mem_data(b, &p);
  std::string pubPem(p, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(pkey);
  JsonWriter w;
  w.BeginObject();
  w.Key("type");
  w.String("service_account");
  w.Key("client_email");
  w.String(email);
  w.Key("private_key_id");
  w.String(kid);
  w.Key("private_key");
  w.String(pem);
  w.EndObject();
  std::string text = w.Take();
  Status st = WriteSecretFile(out, text);
  OPENSSL_cleanse(text.data(), text.size());
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!st) return d.Finish(st);
  // The public key is written with the process's default permissions.
  std::ofstream(pub) << pubPem;
  d.Emit(JsonValue::Object({{"type", JsonValue::String("key")},
                            {"client_email", JsonValue::String(email)},
                            {"private_key_id", JsonValue::String(kid)}}));
  return d.Finish(Ok());
}

// The options are built before dispatch, so an unreadable --key fails even for an unknown
// subcommand. The client takes its base endpoint from TrvDefaultEndpoint.
int RunTrv(Driver& d, const Args& a) {
  const std::string sub = Pos(a, 0, "subcommand");
  request::ClientOptions o = Options(d, a);
  const Context& ctx = d.ctx();
  auto c = trvclient::NewWithEndpoint(TrvDefaultEndpoint(a));
  if (sub == "get-dc") return Print(d, c->GetDiscoveryClient(ctx, &o, Pos(a, 1, "NAME")), TrvJSON);
  if (sub == "get-source") return Print(d, c->GetSource(ctx, &o, Pos(a, 1, "NAME")), TrvJSON);
  if (sub == "get-op") return Print(d, c->GetOperation(ctx, &o, Pos(a, 1, "NAME")), TrvJSON);
  if (sub == "heartbeat") {
    trevanta::SendDiscoveryClientHeartbeatRequest req;
    req.Version = a.Get("version").value_or("");
    return Print(d, c->SendDiscoveryClientHeartbeat(ctx, &o, Pos(a, 1, "NAME"), req), TrvJSON);
  }
  if (sub == "report") {
    std::string parent = Need(a, "parent"), src = Need(a, "source");
    // With no FILE, or with "-", frames are read from standard input.
    std::string file = a.positional.size() > 1 ? a.positional[1] : "-";
    std::ifstream f;
    if (file != "-") {
      f.open(file);
      if (!f) throw UsageError(Sprintf("cannot read %s", file));
    }
    std::istream& in = file == "-" ? std::cin : f;
    trevanta::Frames frames;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      // A line holding only spaces, tabs or CRs is skipped.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      trevanta::AssetFrame frame;
      // The first bad line ends the run before any request is sent.
      if (Status st = trevanta::UnmarshalJSON(line, frame); !st) {
        return d.Finish(Errorf("line %d: %w", n, st.error()));
      }
      frames.FramesData.push_back(std::move(frame));
    }
    return Print(d, c->ReportAssetFrames(ctx, &o, parent, src, frames), TrvJSON);
  }
  if (sub == "create-dc") {
    Status st = source::CreateDiscoveryClient(ctx, *c, &o, Need(a, "project"),
                                              Need(a, "location"), Need(a, "id"),
                                              Need(a, "name"), Need(a, "sa"));
    if (!st) return Fail(d, st.error());
    return d.Finish(Ok());
  }
  if (sub == "patch-dc") {
    trevanta::DiscoveryClient dc;
    dc.ServiceAccount = Need(a, "sa");
    // The field mask "serviceAccount" limits the update to that field.
    return Print(d, c->UpdateDiscoveryClient(ctx, &o, Pos(a, 1, "NAME"), dc, "serviceAccount"),
                 TrvJSON);
  }
  if (sub == "check") {
    Status st = c->CheckConnectivity(ctx, &o);
    if (!st) return Fail(d, st.error());
    return d.Finish(Ok());
  }
  if (sub == "wait-op") {
    // 60 seconds unless --op-timeout is given. The parsed value is used as is.
    Duration timeout = std::chrono::seconds(60);
    if (auto t = a.Get("op-timeout")) {
      auto parsed = ParseDuration(*t);
      if (!parsed) throw UsageError(Sprintf("--op-timeout: %v", parsed.error()));
      timeout = *parsed;
    }
    trevanta::Operation op;
    op.Name = Pos(a, 1, "NAME");
    auto [last, err] = trvclient::WaitForOperation(ctx, &o, *c, op, timeout);
    // The last operation seen is printed even when waiting failed, so a timeout still shows its
    // final state.
    if (last) d.Emit(Reply(trevanta::MarshalJSON(*last)));
    if (err) return Fail(d, err);
    return d.Finish(Ok());
  }
  throw UsageError(Sprintf("trv: unknown subcommand %q", sub));
}

int RunHldn(Driver& d, const Args& a) {
  const std::string sub = Pos(a, 0, "subcommand");
  request::ClientOptions o = Options(d, a);
  const Context& ctx = d.ctx();
  auto c = hldnclient::New();
  if (sub == "location") {
    auto r = hldnclient::TRVLocation(ctx, *c, &o, Pos(a, 1, "PROJECT"));
    if (!r) return Fail(d, r.error());
    return d.Finish(Ok(), JsonValue::Object({{"region", JsonValue::String(*r)}}));
  }
  if (sub == "get-project") return Print(d, c->GetProject(ctx, &o, Pos(a, 1, "PROJECT")), PlainJSON);
  if (sub == "get-policy") {
    return Print(d, c->GetIamPolicy(ctx, &o, Pos(a, 1, "PROJECT"), {}), PlainJSON);
  }
  // Read-modify-write: it fetches the current policy, appends a new one-member binding and sends
  // the whole policy back. Adding member b to a role that already binds a yields two bindings for
  // that role, not one with both members.
  if (sub == "set-policy") {
    std::string p = Pos(a, 1, "PROJECT"), role = Need(a, "role"), member = Need(a, "member");
    auto policy = c->GetIamPolicy(ctx, &o, p, {});
    if (!policy) return Fail(d, policy.error());
    policy->Bindings.push_back({role, {member}, {}});
    hldnclient::SetIamPolicyRequest req;
    req.Policy_ = *policy;
    return Print(d, c->SetIamPolicy(ctx, &o, p, req), PlainJSON);
  }
  if (sub == "test-permissions") {
    hldnclient::TestIamPermissionsRequest req;
    // Permissions are the positional arguments from index 2 on. The min() keeps begin() + 2 in
    // range when fewer are given, and Pos then reports the missing PROJECT.
    req.Permissions.assign(a.positional.begin() + std::min<size_t>(2, a.positional.size()),
                           a.positional.end());
    return Print(d, c->TestIamPermissions(ctx, &o, Pos(a, 1, "PROJECT"), req), PlainJSON);
  }
  if (sub == "check") {
    Status st = c->CheckConnectivity(ctx, &o);
    if (!st) return Fail(d, st.error());
    return d.Finish(Ok());
  }
  throw UsageError(Sprintf("hldn: unknown subcommand %q", sub));
}

int RunIam(Driver& d, const Args& a) {
  const std::string sub = Pos(a, 0, "subcommand");
  request::ClientOptions o = Options(d, a);
  const Context& ctx = d.ctx();
  auto c = iamclient::New();
  if (sub == "create-sa") {
    iamclient::CreateServiceAccountRequest req;
    req.AccountId = Need(a, "id");
    req.ServiceAccount_.DisplayName = a.Get("display-name").value_or("");
    return Print(d, c->CreateServiceAccount(ctx, &o, "projects/" + Need(a, "project"), req),
                 PlainJSON);
  }
  if (sub == "create-key") {
    std::string email = Pos(a, 1, "EMAIL"), out = Need(a, "out");
    // The key's resource name is formed from the email alone, with "-" in the project position.
    auto key = c->CreateServiceAccountKey(ctx, &o, "projects/-/serviceAccounts/" + email, {});
    if (!key) return Fail(d, key.error());
    // PrivateKeyData is base64 text. It is wiped right after decoding, and the decoded key JSON is
    // wiped after it is written out.
    auto raw = Base64Decode(key->PrivateKeyData);
    OPENSSL_cleanse(key->PrivateKeyData.data(), key->PrivateKeyData.size());
    if (!raw) return d.Finish(NewError("the key reply holds no base64 key data"));
    std::string text(raw->begin(), raw->end());
    OPENSSL_cleanse(raw->data(), raw->size());
    std::string clientEmail, keyID;
    // Only client_email and private_key_id are kept for output. The private_key text in the parsed
    // copy is overwritten in place.
    if (auto v = ParseJSON(text); v && v->Kind() == JsonKind::kObject) {
      if (const JsonValue* e = v->Find("client_email")) clientEmail = e->Text();
      if (const JsonValue* k = v->Find("private_key_id")) keyID = k->Text();
      if (const JsonValue* pk = v->Find("private_key")) {
        std::string& t = const_cast<std::string&>(pk->Text());
        OPENSSL_cleanse(t.data(), t.size());
      }
    }
    // The whole decoded key JSON is written out with owner-only permissions.
    Status st = WriteSecretFile(out, text);
    OPENSSL_cleanse(text.data(), text.size());
    if (!st) return d.Finish(st);
    d.Emit(JsonValue::Object({{"type", JsonValue::String("key")},
                              {"client_email", JsonValue::String(clientEmail)},
                              {"private_key_id", JsonValue::String(keyID)}}));
    return d.Finish(Ok());
  }
  if (sub == "check") {
    Status st = c->CheckConnectivity(ctx, &o);
    if (!st) return Fail(d, st.error());
    return d.Finish(Ok());
  }
  throw UsageError(Sprintf("iam: unknown subcommand %q", sub));
}

}  // namespace kavet::dev
