/*
 * Tests the request checks, each case on a fresh store: IPv4 text forms, the asset rules and their
 * order, the credentials rules using real keys from ssh-keygen in OpenSSH, PKCS#1 and PKCS#8
 * forms, and OSCredentials against stored rows. Table cases start from a valid value and change
 * one thing, so each expected message names the single rule that fails. The key tests run
 * ssh-keygen through std::system; a failed run is recorded as a test failure and leaves that key
 * empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/status.h"
#include "shared/dataaccess/sqlite/inventory_fixture_test.h"
#include "service/webserver/api/validate/validate.h"

namespace kavet::validate {
namespace {

// A fresh store for every case (the checks that read credentials need one).
class apivalidate : public sqlite::testing::StoreTest {};

TEST_F(apivalidate, ValidIPV4) {
  // Covers leading zeros, too few fields, an out-of-range field, plain IPv6, mapped IPv6 in both
  // dotted and hex form, a zone suffix, a host name, whitespace and a trailing dot.
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},      {"0.0.0.0", true},          {"255.255.255.255", true},
      {"010.0.0.1", false},    {"10.0.0", false},          {"10.0.0.256", false},
      {"::1", false},          {"::ffff:10.0.0.1", true},  {"::ffff:a00:1", true},
      {"fe80::1%eth0", false}, {"web.velmora.example", false}, {"", false},
      {" 10.0.0.1", false},    {"10.0.0.1.", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(ValidIPV4(ip), want) << ip;
}

TEST_F(apivalidate, UpsertAssetRules) {
  struct Case {
    std::string name;
    void (*edit)(api::Asset&);
    // Compared with the whole message, or with the empty string on success.
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"no name", [](api::Asset& a) { a.clear_name(); }, "'Name' is a required field"},
      {"no type", [](api::Asset& a) { a.clear_type(); }, "Asset Type must be specified"},
      {"unspecified type", [](api::Asset& a) { a.set_type(api::Asset::UNSPECIFIED); },
       "Asset Type must be specified"},
      {"no ip", [](api::Asset& a) { a.clear_ip(); }, "'IP' is a required field"},
      {"bad ip", [](api::Asset& a) { a.set_ip("010.0.0.1"); }, "invalid IPv4 format: 010.0.0.1"},
      {"tools outside vCenter", [](api::Asset& a) { a.set_use_vmwaretools(true); },
       "VMware Tools is invalid for servers not discovered via vCenter collection"},
      {"tools from vCenter",
       [](api::Asset& a) {
         // Both settings are needed: VMware Tools with an unset source is rejected.
         a.set_use_vmwaretools(true);
         a.set_source(api::Asset::VCENTER);
       },
       ""},
      {"mapped ip", [](api::Asset& a) { a.set_ip("::ffff:10.0.0.1"); }, ""},
      {"first rule wins",
       [](api::Asset& a) {
         // With three rules broken at once, only the name is reported, which shows the check's
         // order.
         a.clear_name();
         a.clear_type();
         a.clear_ip();
       },
       "'Name' is a required field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid base asset; each case changes only what its edit sets.
    api::Asset a;
    a.set_name("web");
    a.set_type(api::Asset::LINUX);
    a.set_ip("10.0.0.1");
    c.edit(a);
    Status st = UpsertAsset(&a);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
  }
  // A null asset reads as one with every field empty.
  EXPECT_EQ(UpsertAsset(nullptr).error().Message(), "'Name' is a required field");
}

// Keys made by ssh-keygen in every form the SSH client imports.
class KeyFiles {
 public:
  // Writes six keys into a temporary directory; the encrypted ones use the passphrase "pass1".
  KeyFiles() {
    const struct {
      const char* name;
      const char* args;
    } kinds[] = {
        {"openssh", "-t ed25519"},
        {"openssh_enc", "-t ed25519 -N pass1"},
        {"pkcs1", "-t rsa -b 1024 -m PEM"},
        {"pkcs1_enc", "-t rsa -b 1024 -m PEM -N pass1"},
        {"pkcs8", "-t ecdsa -m PKCS8"},
        {"pkcs8_enc", "-t ecdsa -m PKCS8 -N pass1"},
    };
    for (const auto& k : kinds) {
      const std::string path = (dir_.path() / k.name).string();
      std::string cmd = Sprintf("ssh-keygen -q %s -f %s -C t", k.args, path);
      // Kinds without -N get an empty passphrase, and stdin comes from /dev/null, so ssh-keygen
      // never stops to prompt.
      if (std::string(k.args).find("-N") == std::string::npos) cmd += " -N ''";
      // On failure the kind is skipped, so later lookups of that name get an empty string.
      if (std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()) != 0) {
        ADD_FAILURE() << "ssh-keygen failed: " << cmd;
        continue;
      }
      std::ifstream in(path);
      std::stringstream ss;
      ss << in.rdbuf();
      keys_[k.name] = ss.str();
    }
  }
  // Not const: an unknown name inserts and returns an empty string, as std::map's operator[] does.
  const std::string& operator[](const std::string& name) { return keys_[name]; }

 private:
  sqlite::testing::TempDir dir_;
  std::map<std::string, std::string> keys_;
};

// Certificate credentials for user "root"; with no passphrase given, the field stays unset and
// reads as empty.
api::Credentials Cert(api::CredentialsTargetType target, const std::string& key,
                      std::optional<std::string> pass) {
  api::Credentials c;
  c.set_name("k");
  c.set_target_type(target);
  c.mutable_certificate()->set_user("root");
  c.mutable_certificate()->set_pem_certificate(key);
  if (pass) c.mutable_certificate()->set_passphrase(*pass);
  return c;
}

TEST_F(apivalidate, UpsertCredentialsRules) {
  KeyFiles keys;
  // Makes sure -m PEM and -m PKCS8 really produced those formats, so the loop covers the forms it
  // names.
  ASSERT_TRUE(keys["pkcs1"].find("BEGIN RSA PRIVATE KEY") != std::string::npos);
  ASSERT_TRUE(keys["pkcs8"].find("BEGIN PRIVATE KEY") != std::string::npos);
  const std::string kPrefix = "invalid private key or passphrase: ";
  // For each form, the plain key passes for an OS target and the encrypted one with "pass1" passes
  // for an AWS target.
  for (const char* name : {"openssh", "pkcs1", "pkcs8"}) {
    SCOPED_TRACE(name);
    const api::Credentials plain = Cert(api::OS_TARGET, keys[name], {});
    EXPECT_TRUE(UpsertCredentials(&plain, true));
    const std::string enc = std::string(name) + "_enc";
    const api::Credentials opened = Cert(api::AWS_TARGET, keys[enc], "pass1");
    Status ok = UpsertCredentials(&opened, true);
    EXPECT_TRUE(ok) << ok.error().Message();
    // Encrypted without a passphrase, with a wrong one, and a plain key with one.
    for (auto [key, pass] : {std::pair{keys[enc], std::string()}, std::pair{keys[enc], std::string("nope")},
                             std::pair{keys[name], std::string("pass1")}}) {
      api::Credentials c = Cert(api::OS_TARGET, key, pass);
      Status st = UpsertCredentials(&c, true);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message().rfind(kPrefix, 0), 0u) << st.error().Message();
    }
  }
  api::Credentials garbage = Cert(api::OS_TARGET, "not a key", {});
  // Text that is not encrypted and does not import falls through to the plain import failure.
  EXPECT_EQ(UpsertCredentials(&garbage, true).error().Message(), kPrefix + "ssh: no key found");

  struct Case {
    std::string name;
    api::Credentials creds;
    bool create;
    std::string want;
  };
  auto pw = [](api::CredentialsTargetType t, std::string user, std::string pass) {
    api::Credentials c;
    c.set_target_type(t);
    c.mutable_user_and_password()->set_user(user);
    c.mutable_user_and_password()->set_password(pass);
    return c;
  };
  // A target but neither variant, so only the last rule can fail.
  api::Credentials none;
  none.set_target_type(api::OS_TARGET);
  // The user/password variant is present but the target is UNSPECIFIED, which is reported before
  // the empty user.
  api::Credentials unspecified = pw(api::UNSPECIFIED, "", "");
  const Case cases[] = {
      {"target first", unspecified, true, "Credentials Target Type must be specified"},
      {"no user", pw(api::OS_TARGET, "", "x"), true, "'User' is a required field"},
      {"no password on create", pw(api::OS_TARGET, "u", ""), true,
       "'Password' is a required field"},
      {"no password on update", pw(api::OS_TARGET, "u", ""), false, ""},
      {"certificate for vCenter", Cert(api::VCENTER_TARGET, "", {}), true,
       "Certificate based credentials is not supported"},
      {"certificate without user", [] {
         // With both the key and the user empty, the user is reported first.
         api::Credentials c = Cert(api::OS_TARGET, "", {});
         c.mutable_certificate()->clear_user();
         return c;
       }(), true, "'User' is a required field"},
      {"no key on create", Cert(api::OS_TARGET, "", {}), true,
       kPrefix + "empty private key"},
      {"no key on update", Cert(api::OS_TARGET, "", "pp"), false, ""},
      {"no variant", none, true,
       "Credentials must contain either user/password or a certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = UpsertCredentials(&c.creds, c.create);
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.want);
  }
  // A null pointer fails on the target, like empty credentials.
  EXPECT_EQ(UpsertCredentials(nullptr, true).error().Message(),
            "Credentials Target Type must be specified");
}

TEST_F(apivalidate, OSCredentials) {
  // Stores a row whose ID and Name are both the given id.
  auto make = [&](std::string id, std::string target, std::shared_ptr<const auth::Method> m) {
    credentials::Credentials c;
    c.ID = c.Name = id;
    c.Target = std::move(target);
    c.User = "root";
    c.Auth = std::move(m);
    ASSERT_TRUE(db_->CreateCredentials(Background(), c));
  };
  make("vmpw", "vm", std::make_shared<const auth::Password>("x"));
  // Private-key auth on a VM target: this must fail on the auth method, not on the target.
  make("vmkey", "vm", std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1}, ""));
  // A password on a vCenter target: this must fail on the target.
  make("vc", "vcenter", std::make_shared<const auth::Password>("x"));
  struct Case {
    const char* id;  // nullptr: no descriptor
    StatusCode code;
    std::string text;
  };
  // An empty id and an unknown id both come back as not found, with the store's message.
  const Case cases[] = {
      {nullptr, StatusCode::kOk, ""},
      {"vmpw", StatusCode::kOk, ""},
      {"", StatusCode::kInvalidArgument, "DB.GetCredentials: record not found"},
      {"ghost", StatusCode::kInvalidArgument, "DB.GetCredentials: record not found"},
      {"vc", StatusCode::kInvalidArgument, "Credentials type must be VM target."},
      {"vmkey", StatusCode::kInvalidArgument, "Certificate based credentials is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id ? c.id : "none");
    api::CredentialsDescriptor d;
    if (c.id) d.set_id(c.id);
    Status st = OSCredentials(Background(), *db_, c.id ? &d : nullptr);
    // Success maps to kOk, so the same column covers passing and failing cases.
    EXPECT_EQ(st ? StatusCode::kOk : CodeOf(st.error()), c.code);
    if (!st) {
      EXPECT_EQ(st.error().Message(), c.text);
    }
  }
}

}  // namespace
}  // namespace kavet::validate
