/*
 * Tests the vSphere asset URL kinds: their exact display text, that a marker password never
 * reaches the display text or the stored JSON, which fields survive WithoutCredentials, how WebURL
 * builds the address, and that after Register every scheme, including the "vcenters" alias, reads
 * back from stored JSON. Each test builds values directly and compares exact strings, so a change
 * to any format string fails here.
 */
#include "shared/collect/vcenter/url.h"

#include <gtest/gtest.h>

#include "shared/assets/url/asseturl.h"

namespace kavet::vcenter {
namespace {

TEST(VCenterURLTest, Texts) {
  // Builds a vCenter URL with a marker password; the user varies so that both forms of the
  // user/host prefix are covered.
  auto vc = [](std::string user) {
    auto u = std::make_shared<URL>();
    u->Host = "h";
    u->User = std::move(user);
    u->Password = "p-never-shown";
    u->Insecure = true;
    return u;
  };
  auto vm = std::make_shared<VMURL>();
  vm->MORefOrName = "vm-42";
  vm->Password = "p-never-shown";
  vm->Performance = true;
  auto esx = std::make_shared<ESXURL>();
  esx->ESXID = "host-7";
  auto all = std::make_shared<AllVMsURL>();
  all->OsFamily = "Linux";
  all->Password = "p-never-shown";
  auto full = vc("u");
  full->Proxy = "http://p:3128";
  full->DC = "DC0";
  // The space in Path is expected unchanged in the text, which shows that String() escapes
  // nothing.
  full->Path = "/DC0/vm/a b";

  struct Case {
    std::shared_ptr<const asseturl::AssetURL> url;
    const char* scheme;
    const char* want;
  };
  const Case cases[] = {
      {vc("u"), "vcenter", "vcenter://u:@h?Insecure=true&Proxy=&DC=&Path="},
      {vc(""), "vcenter", "vcenter://h?Insecure=true&Proxy=&DC=&Path="},
      {full, "vcenter", "vcenter://u:@h?Insecure=true&Proxy=http://p:3128&DC=DC0&Path=/DC0/vm/a b"},
      {vm, "vspherevm", "vspherevm://vm-42?Performance=true&Network=false"},
      {esx, "esx", "esx://host-7"},
      {all, "vsphereall", "vsphereall://Linux"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.url->Scheme(), c.scheme);
    EXPECT_EQ(c.url->String(), c.want);
    // The marker password must not appear anywhere in the display text.
    EXPECT_EQ(c.url->String().find("p-never-shown"), std::string::npos) << c.want;
    // Marshalling each part inside a multi-part URL exercises the stored form, which must also
    // omit the marker.
    auto json = asseturl::NewMultiPartURL({c.url})->MarshalJSON();
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(json->find("p-never-shown"), std::string::npos) << *json;
  }
}

TEST(VCenterURLTest, WithoutCredentials) {
  URL u;
  u.Host = "h";
  u.User = "u";
  u.Password = "p";
  u.IsTLS = true;
  u.CollectPerformance = true;
  u.BatchSize = 5;
  u.VMIDs = {"vm-1", "vm-2"};
  // The cast checks that the copy keeps its concrete type; ASSERT stops the test before a null
  // result is dereferenced.
  auto s = std::dynamic_pointer_cast<const URL>(u.WithoutCredentials());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->User, "");
  EXPECT_EQ(s->Password, "");
  EXPECT_EQ(s->Host, "h");
  EXPECT_TRUE(s->IsTLS);
  EXPECT_TRUE(s->CollectPerformance);
  EXPECT_EQ(s->BatchSize, 5u);
  EXPECT_EQ(s->VMIDs, (std::vector<std::string>{"vm-1", "vm-2"}));

  VMURL vm;
  vm.MORefOrName = "vm-9";
  vm.User = "root";
  vm.Password = "p";
  vm.CollectScriptPath = "/s.sh";
  // Setting all four flags to true shows which ones the copy drops: only Performance and Network
  // survive.
  vm.Performance = vm.Network = vm.DisableCsharpCompilation = vm.RunScriptWithLowPriority = true;
  auto sv = std::dynamic_pointer_cast<const VMURL>(vm.WithoutCredentials());
  ASSERT_TRUE(sv);
  EXPECT_EQ(sv->MORefOrName, "vm-9");
  EXPECT_EQ(sv->CollectScriptPath, "/s.sh");
  EXPECT_TRUE(sv->Performance && sv->Network);
  EXPECT_FALSE(sv->DisableCsharpCompilation || sv->RunScriptWithLowPriority);
  // Concatenating both fields checks in one assertion that both are empty.
  EXPECT_EQ(sv->User + sv->Password, "");

  AllVMsURL all;
  all.OsFamily = "Windows";
  all.Verbose = true;
  all.MaxParallelism = 4;
  all.User = "a";
  all.Password = "p";
  all.CollectScriptPath = "/c";
  auto sa = std::dynamic_pointer_cast<const AllVMsURL>(all.WithoutCredentials());
  ASSERT_TRUE(sa);
  EXPECT_EQ(sa->OsFamily, "Windows");
  EXPECT_TRUE(sa->Verbose);
  EXPECT_EQ(sa->MaxParallelism, 4);
  EXPECT_EQ(sa->CollectScriptPath, "/c");
  EXPECT_EQ(sa->User + sa->Password, "");
}

TEST(VCenterURLTest, WebAddress) {
  struct Case {
    const char* host;
    bool tls;
    const char* want;  // nullptr: a parse failure
  };
  // The bracketed IPv6 host with a port must pass through unchanged, while "%zz" is not a valid
  // percent escape, so that case must fail to parse.
  const Case cases[] = {
      {"h:8080", false, "http://h:8080"},
      {"vc.velmora.example", true, "https://vc.velmora.example"},
      {"[::1]:443", true, "https://[::1]:443"},
      {"bad%zzhost", true, nullptr},
  };
  for (const Case& c : cases) {
    URL u;
    u.Host = c.host;
    u.IsTLS = c.tls;
    auto w = u.WebURL();
    if (c.want == nullptr) {
      // A failure case has no value to compare, so the loop moves on.
      EXPECT_FALSE(w.has_value()) << c.host;
      continue;
    }
    ASSERT_TRUE(w.has_value()) << c.host << ": " << w.error().Message();
    EXPECT_EQ(w->String(), c.want);
  }
}

TEST(VCenterURLTest, RegisteredKindsReadBackIncludingTheAlias) {
  // Register runs first so that the registry knows every scheme; further calls are harmless
  // because of call_once.
  Register();
  // A parse error is reported, but the possibly partial result is still returned, and the size
  // assertions that follow catch it.
  auto parsed = [](const std::string& json) {
    asseturl::MultiPartURL m;
    Status st = m.UnmarshalJSON(json);
    EXPECT_TRUE(st.has_value()) << json << ": " << st.error().Message();
    return m;
  };
  auto m = parsed(
      R"([{"scheme":"vcenters","object":{"Host":"h","IsTLS":true,"BatchSize":3}},)"
      R"({"scheme":"vspherevm","object":{"MORefOrName":"vm-42","Performance":true}}])");
  ASSERT_EQ(m.Parts.size(), 2u);
  auto vc = std::dynamic_pointer_cast<const URL>(m.Parts[0]);
  ASSERT_TRUE(vc);
  EXPECT_EQ(vc->Host, "h");
  EXPECT_EQ(vc->BatchSize, 3u);
  // The alias part prints with the scheme "vcenter", and parts are joined with "|".
  EXPECT_EQ(m.String(), "vcenter://h?Insecure=false&Proxy=&DC=&Path=|"
                        "vspherevm://vm-42?Performance=true&Network=false");
  // The collector searches stored URLs for this exact text.
  auto json = m.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("MORefOrName":"vm-42")"), std::string::npos) << *json;

  for (const char* scheme : {"esx", "vsphereall"}) {
    // Empty objects are enough, because every field has a default and only the mapping from scheme
    // to kind is checked.
    auto one = parsed(std::string(R"([{"scheme":")") + scheme + R"(","object":{}}])");
    ASSERT_EQ(one.Parts.size(), 1u);
    EXPECT_EQ(one.Parts[0]->Scheme(), scheme);
  }
}

}  // namespace
}  // namespace kavet::vcenter
