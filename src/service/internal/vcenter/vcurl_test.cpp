/*
 * Checks the vCenter connection record builder against a table of hosts. Accepted https forms
 * cover mixed letter case, ports, IPv6 and embedded user info, and each is checked field by field.
 * For every other host the exact scheme, host or parse error text is compared. A second test
 * checks that a non-password login and a missing login are both refused with one fixed message.
 */
#include "service/internal/vcenter/vcurl.h"

#include <gtest/gtest.h>

namespace kavet::vcurl {
namespace {

// Password credentials, the only kind the builder accepts; every accepted case expects this user
// and secret back unchanged.
credentials::Credentials PasswordCreds() {
  credentials::Credentials c;
  c.User = "administrator@vsphere.local";
  c.Auth = std::make_shared<auth::Password>("s3cret");
  return c;
}

TEST(VCURLTest, Cases) {
  struct Case {
    const char* host;
    bool insecure_flag;
    const char* want_host;  // empty: want_err
    bool want_insecure;
    const char* want_err;
  };
  const Case cases[] = {
      {"https://vc.example.com", false, "vc.example.com", false, ""},
      {"HTTPS://vc.example.com:8443/sdk", false, "vc.example.com:8443", false, ""},
      {"HtTpS://10.0.0.5", true, "10.0.0.5", true, ""},
      {"https://user:pw@[fe80::1]:443/", false, "[fe80::1]:443", false, ""},
      // Plain http would send the login in the clear; a bare host is read as a path.
      {"http://vc.example.com", false, "", false, "vCenter URL scheme must be https, got \"http\""},
      {"http://vc.example.com", true, "", false, "vCenter URL scheme must be https, got \"http\""},
      {"vc.example.com", false, "", false, "vCenter URL scheme must be https, got \"\""},
      {"https:vc.example.com", false, "", false, "vCenter URL has no host"},
      {"10.0.0.5:443", false, "", false,
       "parse \"10.0.0.5:443\": first path segment in URL cannot contain colon"},
      {"https://vc.example.com:44x", false, "", false,
       "parse \"https://vc.example.com:44x\": invalid port \":44x\" after host"},
      {"https://vc example.com", false, "", false,
       "parse \"https://vc example.com\": invalid character \" \" in host name"},
      {"https://vc.example.com/%zz", false, "", false,
       "parse \"https://vc.example.com/%zz\": invalid URL escape \"%zz\""},
      {"://vc", false, "", false, "parse \"://vc\": missing protocol scheme"},
  };
  // Every case shares one inventory path, performance flag and batch size, so only the host and
  // the Insecure flag vary between cases.
  for (const Case& c : cases) {
    vcenter::VCenter vc;
    vc.Host = c.host;
    vc.InventoryPath = "/DC1/vm/prod";
    vc.Insecure = c.insecure_flag;
    vc.IncludePerformanceMetrics = true;
    auto got = URL(vc, PasswordCreds(), 50);
    // An error case stops after the message check, so want_insecure is never read for it.
    if (*c.want_err != '\0') {
      ASSERT_FALSE(got.has_value()) << c.host;
      EXPECT_EQ(got.error().Message(), c.want_err) << c.host;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().Message();
    EXPECT_EQ(got->Host, c.want_host);
    // IsTLS holds for every accepted host, since only the https scheme gets past the builder.
    EXPECT_TRUE(got->IsTLS);
    EXPECT_EQ(got->Insecure, c.want_insecure) << c.host;
    EXPECT_EQ(got->Path, "/DC1/vm/prod");
    EXPECT_EQ(got->User, "administrator@vsphere.local");
    EXPECT_EQ(got->Password, "s3cret");
    EXPECT_EQ(got->BatchSize, 50u);
    EXPECT_TRUE(got->CollectPerformance);
    // Fields the builder does not fill stay empty.
    EXPECT_TRUE(got->Proxy.empty() && got->DC.empty() && got->VMIDs.empty());
  }
}

TEST(VCURLTest, RequiresPasswordCredentials) {
  vcenter::VCenter vc;
  vc.Host = "https://vc.example.com";
  credentials::Credentials key;
  key.Auth = std::make_shared<auth::PrivateKey>(std::vector<uint8_t>{1, 2}, "");
  // A record with no Auth at all gets the same refusal as the private-key login.
  credentials::Credentials none;
  for (const auto& creds : {key, none}) {
    auto got = URL(vc, creds, 1);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "vCenter required username password credentials");
  }
}

}  // namespace
}  // namespace kavet::vcurl
