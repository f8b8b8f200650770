/*
 * Tests the server.xml decoder and both version parsers through their public functions only. Each
 * test builds its input inline, mostly as a case table looped over with the input echoed on
 * failure. It checks either fields of the decoded record or the exact error text. Together the
 * cases pin down the decoder's rules: only the first element is read, names match exactly,
 * repeated single elements are refilled, integer attributes are strict, entities are not expanded,
 * realm depth is capped, and JSON keys follow the field names.
 */
#include "fitassessment/features/tomcat/server_xml.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/json.h"

namespace kavet::tomcat {
namespace {

// A server.xml as shipped, trimmed, with a connector outside any service, a repeated engine,
// and text after the root element that is not read.
constexpr const char* kServerXML = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- Licensed to the Apache Software Foundation -->
<Server port="8005" shutdown="SHUTDOWN">
  <Listener className="org.apache.catalina.startup.VersionLoggerListener" />
  <GlobalNamingResources>
    <Resource name="UserDatabase" auth="Container"
              type="org.apache.catalina.UserDatabase" />
  </GlobalNamingResources>
  <Connector port="9999" protocol="AJP/1.3" />
  <Service name="Catalina">
    <Connector port="8080" protocol="HTTP/1.1" connectionTimeout="20000" redirectPort="8443" />
    <Connector port="8443" protocol="org.apache.coyote.http11.Http11NioProtocol"
               maxThreads="150" SSLEnabled="true" secure="True" scheme="https">
      <SSLHostConfig truststoreFile="conf/trust.jks">
        <Certificate certificateKeystoreFile="conf/localhost-rsa.jks" type="RSA" />
      </SSLHostConfig>
    </Connector>
    <Engine name="Catalina" defaultHost="localhost">
      <Realm className="org.apache.catalina.realm.LockOutRealm">
        <Realm className="org.apache.catalina.realm.UserDatabaseRealm"
               resourceName="UserDatabase"/>
      </Realm>
      <Host name="localhost" appBase="webapps" unpackWARs="true">
        <Valve className="org.apache.catalina.valves.AccessLogValve" directory="logs" />
        <Connector port="1" />
      </Host>
    </Engine>
    <Engine jvmRoute="node1">
      <Host name="second" appBase="apps2"/>
    </Engine>
  </Service>
</Server>
trailing <text that is not & well-formed)";

// The Connector with port 9999 directly under Server and the one with port 1 inside the Host are
// both skipped, and the malformed trailing line is cut off before parsing.
TEST(ServerXMLExtractionTest, DecodesTheModel) {
  Result<Server> got = ServerXMLExtraction(std::string_view(kServerXML));
  ASSERT_TRUE(got) << got.error().Message();
  const Server& s = *got;
  // 8005 comes from the root's port attribute; the shutdown attribute has no field.
  EXPECT_EQ(s.Port, 8005);
  ASSERT_EQ(s.GlobalNamingResources.Resources.size(), 1u);
  EXPECT_EQ(s.GlobalNamingResources.Resources[0].Name, "UserDatabase");
  EXPECT_EQ(s.GlobalNamingResources.Resources[0].Type, "org.apache.catalina.UserDatabase");

  // The connector directly in Server is not read.
  ASSERT_EQ(s.Services.size(), 1u);
  const Service& svc = s.Services[0];
  ASSERT_EQ(svc.Connectors.size(), 2u);
  EXPECT_EQ(svc.Connectors[0].Port, 8080);
  EXPECT_EQ(svc.Connectors[0].ConnectionTimeOut, 20000);
  EXPECT_EQ(svc.Connectors[0].RedirectPort, 8443);
  // The first connector has no SSLEnabled attribute, so the field stays "".
  EXPECT_EQ(svc.Connectors[0].SSLEnabled, "");
  const Connector& tls = svc.Connectors[1];
  EXPECT_EQ(tls.Port, 8443);
  EXPECT_EQ(tls.SSLEnabled, "true");
  EXPECT_EQ(tls.Secure, "True");  // kept as written
  EXPECT_EQ(tls.Scheme, "https");
  EXPECT_EQ(tls.SSLHostConfig.TruststoreFile, "conf/trust.jks");
  EXPECT_EQ(tls.SSLHostConfig.Certificate.CertificateKeystoreFile, "conf/localhost-rsa.jks");

  // The second Engine refills the first: its attributes added, its hosts appended.
  const Engine& e = svc.Engine;
  // JVMRoute can only have come from the second Engine, because the first has no jvmRoute
  // attribute.
  EXPECT_EQ(e.JVMRoute, "node1");
  ASSERT_EQ(e.Hosts.size(), 2u);
  EXPECT_EQ(e.Hosts[0].Name, "localhost");
  EXPECT_EQ(e.Hosts[0].AppBase, "webapps");
  ASSERT_EQ(e.Hosts[0].Valves.size(), 1u);
  EXPECT_EQ(e.Hosts[0].Valves[0].Directory, "logs");
  EXPECT_EQ(e.Hosts[1].Name, "second");
  ASSERT_EQ(e.Realms.size(), 1u);
  EXPECT_EQ(e.Realms[0].ClassName, "org.apache.catalina.realm.LockOutRealm");
  ASSERT_EQ(e.Realms[0].Realms.size(), 1u);
  EXPECT_EQ(e.Realms[0].Realms[0].ResourceName, "UserDatabase");
}

TEST(ServerXMLExtractionTest, RepeatedSingleElementReplacesOnlyPresentAttributes) {
  // The root is named Srv, which shows that the root's name is not checked.
  Result<Server> got = ServerXMLExtraction(std::string_view(R"(<Srv><Service>
      <Connector port="1"><SSLHostConfig caCertificateFile="a" truststoreFile="t"/>
        <SSLHostConfig caCertificateFile="b"/></Connector>
      <Engine><Cluster className="c1"><Channel className="ch"/></Cluster>
        <Cluster className="c2"/></Engine></Service></Srv>)"));
  ASSERT_TRUE(got) << got.error().Message();
  const Connector& c = got->Services.at(0).Connectors.at(0);
  EXPECT_EQ(c.SSLHostConfig.CaCertificateFile, "b");
  EXPECT_EQ(c.SSLHostConfig.TruststoreFile, "t");
  // The second Cluster replaces className "c1" with "c2", but having no Channel child it leaves
  // the Channel's "ch" in place.
  EXPECT_EQ(got->Services[0].Engine.Cluster.ClassName, "c2");
  EXPECT_EQ(got->Services[0].Engine.Cluster.Channel.ClassName, "ch");
}

TEST(ServerXMLExtractionTest, IntegerAttributes) {
  struct Case {
    const char* attr;  // the port attribute, nullptr for none
    int32_t port;
    const char* err;   // expected error, nullptr for success
  } cases[] = {
      {nullptr, 0, nullptr},
      {"", 0, nullptr},
      {" 8080 ", 8080, nullptr},
      {"+5", 5, nullptr},
      {"-2147483648", -2147483648, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"${connector.port}", 0, R"(strconv.ParseInt: parsing "${connector.port}": invalid syntax)"},
      {" ", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"2147483648", 0, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
  };
  // Each case builds a Connector that has a protocol and, only when attr is non-null, a port. The
  // results show that null and "" both give 0, " " trims to empty and fails, and the int32 limits
  // pass exactly.
  for (const Case& c : cases) {
    std::string xml = "<Server><Service><Connector protocol=\"HTTP/1.1\"";
    if (c.attr) xml += std::string(" port=\"") + c.attr + "\"";
    xml += "/></Service></Server>";
    Result<Server> got = ServerXMLExtraction(std::string_view(xml));
    if (c.err) {
      ASSERT_FALSE(got) << xml;
      EXPECT_EQ(got.error().Message(), c.err) << xml;
    } else {
      ASSERT_TRUE(got) << xml << ": " << got.error().Message();
      EXPECT_EQ(got->Services.at(0).Connectors.at(0).Port, c.port) << xml;
    }
  }
}

TEST(ServerXMLExtractionTest, Failures) {
  struct Case {
    std::string xml;
    const char* err;  // expected text, or nullptr for any error
  } cases[] = {
      {"", "EOF"},
      {"  \n<!-- only a comment -->\n", "EOF"},
      {"<Server><Service></Server>", nullptr},
      {"<Server port=\"8005\"", nullptr},
      // A bad number anywhere fails the whole document.
      {"<Server><Service><Engine><Host/></Engine><Connector redirectPort=\"x\"/></Service>"
       "</Server>",
       R"(strconv.ParseInt: parsing "x": invalid syntax)"},
      {std::string(kMaxServerXMLBytes + 1, ' '), nullptr},
  };
  // The two "EOF" cases have no root element, and a nullptr case accepts any error text. The last
  // case is all spaces and one byte over the cap, so it is refused before any parsing.
  for (const Case& c : cases) {
    Result<Server> got = ServerXMLExtraction(std::string_view(c.xml));
    // substr keeps the failure message short for the 16 MiB input.
    ASSERT_FALSE(got) << c.xml.substr(0, 80);
    if (c.err) {
      EXPECT_EQ(got.error().Message(), c.err) << c.xml;
    }
  }
}

// Entity references stay literal except the predefined &amp;, which becomes "&". The '>'
// characters inside the internal subset also test FirstElementEnd's bracket counting, since
// without it the text would be cut inside the DOCTYPE.
TEST(ServerXMLExtractionTest, NoEntityExpansion) {
  // Internal and external entities are declared; neither is expanded or fetched.
  const char* xml = R"(<?xml version="1.0"?>
<!DOCTYPE Server [
  <!ENTITY lol "lollollollollollollollollollol">
  <!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
  <!ENTITY xxe SYSTEM "file:///etc/passwd">
]>
<Server><GlobalNamingResources><Resource name="&lol2;" type="&xxe;&amp;"/>
</GlobalNamingResources></Server>)";
  Result<Server> got = ServerXMLExtraction(std::string_view(xml));
  ASSERT_TRUE(got) << got.error().Message();
  const Resource& r = got->GlobalNamingResources.Resources.at(0);
  EXPECT_EQ(r.Name, "&lol2;");
  EXPECT_EQ(r.Type, "&xxe;&");
}

TEST(ServerXMLExtractionTest, RealmDepthIsCapped) {
  // Builds depth nested Realm elements under one Engine; because FillRealm starts at depth 1, 256
  // levels pass and 257 fail.
  auto nested = [](int depth) {
    std::string xml = "<Server><Service><Engine>";
    for (int i = 0; i < depth; ++i) xml += "<Realm className=\"r\">";
    for (int i = 0; i < depth; ++i) xml += "</Realm>";
    return xml + "</Engine></Service></Server>";
  };
  Result<Server> ok = ServerXMLExtraction(std::string_view(nested(kMaxRealmDepth)));
  ASSERT_TRUE(ok) << ok.error().Message();
  Result<Server> deep = ServerXMLExtraction(std::string_view(nested(kMaxRealmDepth + 1)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "realms nested deeper than 256 levels");
}

TEST(ServerXMLExtractionTest, ReadsAStreamAndStoresFieldNames) {
  std::istringstream in(R"(<Server port="1"><Service><Connector port="2"
      connectionTimeout="3"/></Service></Server>)");
  Result<Server> got = ServerXMLExtraction(in);
  ASSERT_TRUE(got) << got.error().Message();
  // Keys follow the order given to KAVET_JSON_FIELDS and keep the field spelling, so
  // "ConnectionTimeOut" appears with a capital O.
  Result<std::string> json = ToJSON(got->Services.at(0).Connectors.at(0));
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with(R"({"Port":2,"Protocol":"","ProxyName":"","ProxyPort":0,)"
                                R"("ConnectionTimeOut":3,)"))
      << *json;
}

TEST(ParseVersionFromReleaseNotesTest, Cases) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: no version
  } cases[] = {
      {"                     Apache Tomcat Version 10.1.7\n                            Release Notes",
       "10.1.7"},
      {"Apache Tomcat Version 9.0.65.\n", "9.0.65"},
      {"Apache Tomcat Version 8\n", "8"},
      {"Apache Tomcat Version 9.0.1\nApache Tomcat Version 10.0.0\n", "9.0.1"},
      {"Apache Tomcat Version x\nApache Tomcat Version 7.0.2\n", "7.0.2"},
      {"Apache Tomcat/9.0.1\n", nullptr},
      {"", nullptr},
  };
  // The first match wins. "Version x" fails the digit group, so the next line's version is taken,
  // and "Apache Tomcat/9.0.1" fails because it lacks "Version".
  for (const Case& c : cases) {
    Result<std::string> got = ParseVersionFromReleaseNotes(std::string_view(c.text));
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), "could not find version in the release notes");
    }
  }
  // Goes through the stream overload, which reads the whole stream and then parses the text.
  std::istringstream in("RELEASE NOTES\nApache Tomcat Version 9.0.89\n");
  Result<std::string> got = ParseVersionFromReleaseNotes(in);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "9.0.89");
}

// catalina.jar's version file as distributions build it.
TEST(ParseVersionFromServerInfoTest, Cases) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: no version
  } cases[] = {
      {"server.info=Apache Tomcat/10.1.7\nserver.number=10.1.7.0\n", "10.1.7"},
      {"# comment\nserver.info=Apache Tomcat/10.1.40 (Debian)\nserver.built=x\n", "10.1.40"},
      {"server.number=9.0.70.0\n  server.info = Apache Tomcat/9.0.70\r\n", "9.0.70"},
      {"server.info=Apache Tomcat/8\n", "8"},
      {"#server.info=Apache Tomcat/9.0.1\n", nullptr},
      {"server.info=Velmora Server/1.0\n", nullptr},
      {"", nullptr},
  };
  // Spaces before the key and around '=' are accepted, and a trailing "\r" is ignored because the
  // group stops at the last digit. A commented line and a different product name both give the
  // not-found error.
  for (const Case& c : cases) {
    Result<std::string> got = ParseVersionFromServerInfo(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), "could not find version in ServerInfo.properties");
    }
  }
}

}  // namespace
}  // namespace kavet::tomcat
