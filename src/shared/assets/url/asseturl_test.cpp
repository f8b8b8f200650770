/*
 * Tests the multi-part asset URL using three test part kinds built on JSONPart, plus a factory
 * that yields no object. The checks cover the pipe-joined text form, Join leaving its receiver
 * unchanged, compact JSON without credentials, and unmarshalling of good, alias, case-folded and
 * malformed input. Each test that goes through JSON calls RegisterTestKinds first, and its static
 * initializer makes the registration run once per process. Holder checks the URL as a field of a
 * record through ToJSON and FromJSON.
 */
#include "shared/assets/url/asseturl.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kavet::asseturl {
namespace {

// Part kinds shaped like the guest, vCenter and VM parts of the collectors.
class TestSSHURL : public JSONPart<TestSSHURL> {
 public:
  // These members are listed in KAVET_JSON_FIELDS below, and the expected JSON shows them in that
  // same order.
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;

  std::string Scheme() const override { return "ssh"; }
  // With a user the text reads user:@host:port, so the password never appears; an empty user
  // leaves just host:port.
  std::string String() const override {
    return Sprintf("ssh://%s%s:%d", User.empty() ? "" : User + ":@", Host, Port);
  }
  // Copies the whole part and empties only User and Password, so the receiver keeps its values, as
  // the test later checks.
  std::shared_ptr<const AssetURL> WithoutCredentials() const override {
    auto c = std::make_shared<TestSSHURL>(*this);
    c->User.clear();
    c->Password.clear();
    return c;
  }
};
// Registers the members for JSON in this order, which is the order the expected JSON lists them.
KAVET_JSON_FIELDS(TestSSHURL, Host, Port, User, Password)

class TestVCenterURL : public JSONPart<TestVCenterURL> {
 public:
  std::string Host;
  std::string User;
  std::string Password;
  bool Insecure = false;

  std::string Scheme() const override { return "vcenter"; }
  std::string String() const override { return "vcenter://" + Host; }
  std::shared_ptr<const AssetURL> WithoutCredentials() const override {
    auto c = std::make_shared<TestVCenterURL>(*this);
    c->User.clear();
    c->Password.clear();
    return c;
  }
};
KAVET_JSON_FIELDS(TestVCenterURL, Host, User, Password, Insecure)

class TestVMURL : public JSONPart<TestVMURL> {
 public:
  std::string MORefOrName;

  std::string Scheme() const override { return "vspherevm"; }
  std::string String() const override { return "vspherevm://" + MORefOrName; }
  // This kind holds no credentials, so an unchanged copy is returned.
  std::shared_ptr<const AssetURL> WithoutCredentials() const override {
    return std::make_shared<TestVMURL>(*this);
  }
};
KAVET_JSON_FIELDS(TestVMURL, MORefOrName)

void RegisterTestKinds() {
  // A function-local static initialised by a lambda, so the registrations run on the first call
  // only and repeated calls from several tests register nothing further.
  static bool done = [] {
    RegisterURL<TestSSHURL>();
    // Adds "vcenters" as another name; UnmarshalCases expects that name to decode to a part whose
    // scheme is "vcenter".
    RegisterURL<TestVCenterURL>({"vcenters"});
    RegisterURL<TestVMURL>();
    // A factory returning a null pointer under the type name "*broken.URL" with alias "broken";
    // unmarshalling it must fail with an error naming that type.
    RegisterURL([] { return std::shared_ptr<AssetURL>(); }, "*broken.URL", {"broken"});
    return true;
  }();
  (void)done;
}

// Builds a fresh part with user and password set on each call, so each test can check that the
// output drops them.
std::shared_ptr<TestVCenterURL> VC() {
  auto vc = std::make_shared<TestVCenterURL>();
  vc->Host = "vc.lab:443";
  vc->User = "administrator";
  vc->Password = "vc-pass";
  vc->Insecure = true;
  return vc;
}

std::shared_ptr<TestVMURL> VM(std::string moref) {
  auto vm = std::make_shared<TestVMURL>();
  vm->MORefOrName = std::move(moref);
  return vm;
}

// Parts are joined with '|' as they stand: the part text inner|part appears unescaped in the
// joined form, and an empty URL gives empty text.
TEST(AssetURLTest, TextFormAndJoin) {
  auto two = NewMultiPartURL(VC(), VM("vm-42"));
  EXPECT_EQ(two->String(), "vcenter://vc.lab:443|vspherevm://vm-42");
  EXPECT_EQ(NewMultiPartURL(VC())->String(), "vcenter://vc.lab:443");
  EXPECT_EQ(MultiPartURL().String(), "");

  // Join returns a new URL with three parts, while two still holds its original two.
  auto three = two->Join(VM("inner|part"));
  EXPECT_EQ(three->Parts.size(), 3u);
  EXPECT_EQ(two->Parts.size(), 2u);
  EXPECT_EQ(three->String(), "vcenter://vc.lab:443|vspherevm://vm-42|vspherevm://inner|part");
  EXPECT_EQ(three->Schemes(), (std::vector<std::string>{"vcenter", "vspherevm", "vspherevm"}));
  // Scheme() of the whole URL is the scheme of its last part.
  EXPECT_EQ(three->Scheme(), "vspherevm");
  EXPECT_EQ(three->LastPart()->String(), "vspherevm://inner|part");
}

TEST(AssetURLTest, JSONIsCompactAndWithoutCredentials) {
  RegisterTestKinds();
  auto ssh = std::make_shared<TestSSHURL>();
  ssh->Host = "10.0.0.8";
  ssh->Port = 22;
  ssh->User = "root";
  ssh->Password = "ssh-pass";

  struct Case {
    std::shared_ptr<MultiPartURL> url;
    const char* want;
  };
  const Case cases[] = {
      {NewMultiPartURL(VC(), VM("vm-42")),
       R"([{"scheme":"vcenter","object":{"Host":"vc.lab:443","User":"","Password":"",)"
       R"("Insecure":true}},{"scheme":"vspherevm","object":{"MORefOrName":"vm-42"}}])"},
      {NewMultiPartURL(ssh),
       R"([{"scheme":"ssh","object":{"Host":"10.0.0.8","Port":22,"User":"","Password":""}}])"},
      {NewMultiPartURL(VM("<a&b>")),
       R"([{"scheme":"vspherevm","object":{"MORefOrName":"\u003ca\u0026b\u003e"}}])"},
      {NewMultiPartURL(std::vector<std::shared_ptr<const AssetURL>>{}), "[]"},
  };
  for (const Case& c : cases) {
    auto json = c.url->MarshalJSON();
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.want);
    EXPECT_EQ(*ToJSON(*c.url), c.want);  // as a member of a record
  }
  // The receiver keeps its credentials.
  EXPECT_EQ(ssh->Password, "ssh-pass");

  // The fragment the store searches raw items by.
  auto json = *NewMultiPartURL(VC(), VM("vm-42"))->MarshalJSON();
  // Raw items are searched by this exact fragment, so the member name, the quoting and the absence
  // of spaces must stay as written.
  EXPECT_NE(json.find(R"("MORefOrName":"vm-42")"), std::string::npos);

  MultiPartURL back;
  // Round trip through a URL whose ssh part held credentials: the decoded part keeps host and port
  // but has no user or password, since none were written.
  ASSERT_TRUE(back.UnmarshalJSON(*NewMultiPartURL(VC(), ssh)->MarshalJSON()).has_value());
  ASSERT_EQ(back.Parts.size(), 2u);
  // The decoded part must be the registered concrete type, chosen by the scheme stored in the
  // JSON.
  auto* got_ssh = dynamic_cast<const TestSSHURL*>(back.Parts[1].get());
  ASSERT_NE(got_ssh, nullptr);
  EXPECT_EQ(got_ssh->Host, "10.0.0.8");
  EXPECT_EQ(got_ssh->Port, 22);
  EXPECT_TRUE(got_ssh->Password.empty());
  EXPECT_TRUE(got_ssh->User.empty());

  // WithoutCredentials on a whole URL strips each part; given a null pointer it returns null.
  auto clean = NewMultiPartURL(VC())->WithoutCredentials();
  EXPECT_TRUE(dynamic_cast<const TestVCenterURL*>(clean->Parts[0].get())->Password.empty());
  EXPECT_EQ(WithoutCredentials(nullptr), nullptr);
}

TEST(AssetURLTest, UnmarshalCases) {
  RegisterTestKinds();
  struct Case {
    const char* json;
    const char* err;  // empty: success
    std::vector<std::string> schemes;
  };
  // An empty err means success and "*" means any error. The cases cover null read like [], an
  // alias, case-insensitive keys with an unknown key ignored, and an unregistered scheme after a
  // good part. They also cover the broken factory, a wrong member type, a missing object, a bare
  // object and truncated text.
  const Case cases[] = {
      {"[]", "", {}},
      {"null", "", {}},
      {R"([{"scheme":"vcenters","object":{"Host":"h"}}])", "", {"vcenter"}},
      {R"([{"SCHEME":"vspherevm","Object":{"moreforname":"vm-1"},"extra":1}])", "", {"vspherevm"}},
      {R"([{"scheme":"vspherevm","object":{"MORefOrName":"vm-1"}},{"scheme":"nope","object":{}}])",
       "URL scheme not registered: nope", {"vspherevm"}},
      {R"([{"scheme":"broken","object":{}}])",
       "invalid URL type doesn't implement AssetURL: *broken.URL", {}},
      {R"([{"scheme":"vspherevm","object":{"MORefOrName":7}}])", "*", {}},
      {R"([{"scheme":"vspherevm"}])", "*", {}},
      {R"({"scheme":"vspherevm"})", "*", {}},
      {R"([{"scheme":"vspherevm","object":{}})", "*", {}},
  };
  for (const Case& c : cases) {
    MultiPartURL u;
    // Each URL starts with a stale part, so the checked schemes show whether decoding replaced the
    // old parts.
    u.Parts.push_back(VM("old"));
    Status st = u.UnmarshalJSON(c.json);
    if (*c.err == '\0') {
      ASSERT_TRUE(st.has_value()) << c.json << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.json;
      if (*c.err != '*') {
        EXPECT_EQ(st.error().Message(), c.err);
      }
    }
    // Parts are checked only on success and on the unregistered-scheme error; in that case the
    // part decoded before the unknown scheme remains and the stale part is gone.
    if (*c.err == '\0' || std::string_view(c.err).starts_with("URL")) {
      EXPECT_EQ(u.Schemes(), c.schemes) << c.json;
    }
  }
  // "null" leaves no parts, so LastPart is null and Scheme is empty.
  MultiPartURL empty;
  ASSERT_TRUE(empty.UnmarshalJSON("null").has_value());
  EXPECT_EQ(empty.LastPart(), nullptr);
  EXPECT_TRUE(empty.Schemes().empty());
  EXPECT_EQ(empty.Scheme(), "");

  // URLType looks a scheme up directly and reports the same error text as unmarshalling.
  auto got = URLType("unknown");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "URL scheme not registered: unknown");
}

// A record holding a URL, as raw and parsed data items do.
struct Holder {
  // A null pointer here marshals as JSON null.
  std::shared_ptr<MultiPartURL> URL;
  int N = 0;
};
KAVET_JSON_FIELDS(Holder, URL, N)

TEST(AssetURLTest, InsideRecords) {
  RegisterTestKinds();
  Holder h;
  EXPECT_EQ(*ToJSON(h), R"({"URL":null,"N":0})");
  h.URL = NewMultiPartURL(VC());
  auto json = *ToJSON(h);
  EXPECT_EQ(json, R"({"URL":[{"scheme":"vcenter","object":{"Host":"vc.lab:443","User":"",)"
                  R"("Password":"","Insecure":true}}],"N":0})");
  Holder back;
  ASSERT_TRUE(FromJSON(json, back).has_value());
  ASSERT_TRUE(back.URL);
  EXPECT_EQ(back.URL->String(), "vcenter://vc.lab:443");

  Holder bad;
  // An unregistered scheme inside a record makes FromJSON of the whole record fail.
  EXPECT_FALSE(FromJSON(R"({"URL":[{"scheme":"x","object":{}}]})", bad).has_value());
}

}  // namespace
}  // namespace kavet::asseturl
