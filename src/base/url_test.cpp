#include "base/url.h"

#include <gtest/gtest.h>

namespace kavet::url {
namespace {

// Parse and String, one row per rule; the texts are the ones Go's net/url gives.
TEST(URLTest, ParseAndString) {
  struct Case {
    const char* in;
    const char* err;   // nullptr: parses
    const char* host;  // unescaped
    const char* path;
    const char* str;
    const char* redacted;
  };
  const Case cases[] = {
      {"http://proxy:3128", nullptr, "proxy:3128", "", "http://proxy:3128", "http://proxy:3128"},
      {"http://proxy:3128/", nullptr, "proxy:3128", "/", "http://proxy:3128/",
       "http://proxy:3128/"},
      {"HTTP://Proxy:1/a%2Fb?x=1#f%20g", nullptr, "Proxy:1", "/a/b",
       "http://Proxy:1/a%2Fb?x=1#f%20g", "http://Proxy:1/a%2Fb?x=1#f%20g"},
      {"http://bob:hunter2@proxy:3128", nullptr, "proxy:3128", "",
       "http://bob:hunter2@proxy:3128", "http://bob:xxxxx@proxy:3128"},
      {"http://a%20b@proxy", nullptr, "proxy", "", "http://a%20b@proxy", "http://a%20b@proxy"},
      {"http://a@b@c", nullptr, "c", "", "http://a%40b@c", "http://a%40b@c"},
      {"http://@proxy", nullptr, "proxy", "", "http://@proxy", "http://@proxy"},
      {"http://%C3%A9:3128", nullptr, "\xC3\xA9:3128", "", "http://%C3%A9:3128",
       "http://%C3%A9:3128"},
      {"http://%25:3128", nullptr, "%:3128", "", "http://%25:3128", "http://%25:3128"},
      {"http://[::1]:3128", nullptr, "[::1]:3128", "", "http://[::1]:3128", "http://[::1]:3128"},
      {"http://[fe80::1%25en0]:8080/", nullptr, "[fe80::1%en0]:8080", "/",
       "http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/"},
      {"http://[fe80::1%25%65n0]", nullptr, "[fe80::1%en0]", "", "http://[fe80::1%25en0]",
       "http://[fe80::1%25en0]"},
      {"socks5://p:1080", nullptr, "p:1080", "", "socks5://p:1080", "socks5://p:1080"},
      {"http://proxy:3128?", nullptr, "proxy:3128", "", "http://proxy:3128?",
       "http://proxy:3128?"},
      {"http://proxy#", nullptr, "proxy", "", "http://proxy", "http://proxy"},
      {"http:/path", nullptr, "", "/path", "http:/path", "http:/path"},
      {"http://x/a b", nullptr, "x", "/a b", "http://x/a%20b", "http://x/a%20b"},
      {"http://x/%7e", nullptr, "x", "/~", "http://x/%7e", "http://x/%7e"},
      {"proxy.example:8080", nullptr, "", "", "proxy.example:8080", "proxy.example:8080"},
      // Escapes: every "%" needs two hex digits; a host may escape only non-ASCII bytes.
      {"http://%zz:3128", R"(parse "http://%zz:3128": invalid URL escape "%zz")", nullptr, nullptr, nullptr, nullptr},
      {"http://%41:3128", R"(parse "http://%41:3128": invalid URL escape "%41")", nullptr, nullptr, nullptr, nullptr},
      {"http://u%zz@proxy:3128", R"(parse "http://u%zz@proxy:3128": invalid URL escape "%zz")", nullptr, nullptr, nullptr, nullptr},
      {"http://u:p%zz@proxy:3128",
       R"(parse "http://u:p%zz@proxy:3128": invalid URL escape "%zz")", nullptr, nullptr, nullptr, nullptr},
      {"http://u:p%2@proxy", R"(parse "http://u:p%2@proxy": invalid URL escape "%2")", nullptr, nullptr, nullptr, nullptr},
      {"http://[fe80::1%25%zz]", R"(parse "http://[fe80::1%25%zz]": invalid URL escape "%zz")", nullptr, nullptr, nullptr, nullptr},
      {"http://pro xy:1", R"(parse "http://pro xy:1": invalid character " " in host name)", nullptr, nullptr, nullptr, nullptr},
      {"http://us\xC3\xA9r@proxy", "parse \"http://us\xC3\xA9r@proxy\": net/url: invalid userinfo", nullptr, nullptr, nullptr, nullptr},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)", nullptr, nullptr, nullptr, nullptr},
      {"http://proxy:31a", R"(parse "http://proxy:31a": invalid port ":31a" after host)", nullptr, nullptr, nullptr, nullptr},
      {"10.0.0.1:3128",
       R"(parse "10.0.0.1:3128": first path segment in URL cannot contain colon)", nullptr, nullptr, nullptr, nullptr},
      {"http://x\x7f", R"(parse "http://x\x7f": net/url: invalid control character in URL)", nullptr, nullptr, nullptr, nullptr},
      {"://x", R"(parse "://x": missing protocol scheme)", nullptr, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    if (c.err) {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().Message(), c.err);
      EXPECT_TRUE(Is<URLError>(u.error()));
      continue;
    }
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->String(), c.str);
    EXPECT_EQ(u->Redacted(), c.redacted);
  }
}

TEST(URLTest, UserInformationIsEscaped) {
  URL u = Parse("http://proxy:3128").value();
  u.User = UserPassword("dom\\bob", "p@ss:w/rd! ");
  EXPECT_EQ(u.String(), "http://dom%5Cbob:p%40ss%3Aw%2Frd%21%20@proxy:3128");
  EXPECT_EQ(u.Redacted(), "http://dom%5Cbob:xxxxx@proxy:3128");
  u.User = UserPassword("bob", "");
  EXPECT_EQ(u.String(), "http://bob:@proxy:3128");
  u.User = User("bob");
  EXPECT_EQ(u.String(), "http://bob@proxy:3128");
  EXPECT_EQ(u.Redacted(), "http://bob@proxy:3128");

  const URL parsed = Parse("http://a%3Ab:c%40d@h").value();
  ASSERT_TRUE(parsed.User);
  EXPECT_EQ(parsed.User->username, "a:b");
  EXPECT_EQ(parsed.User->password, "c@d");
  EXPECT_TRUE(parsed.User->password_set);
  EXPECT_EQ(parsed.String(), "http://a%3Ab:c%40d@h");
}

}  // namespace
}  // namespace kavet::url
