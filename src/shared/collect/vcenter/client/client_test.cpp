// The vSphere client's pure parts (name encoding, VM IDs, guest families, product records,
// error conversion, guest command lines) and its SOAP transport against a loopback server.
#include "shared/collect/vcenter/client/client.h"

#include <gtest/gtest.h>

#include "shared/collect/vcenter/client/guest.h"
#include "shared/collect/vcenter/client/internal/soap.h"
#include "shared/httpclient/test_server.h"
#include "util/internalerrors/internalerrors.h"

namespace kavet::vsphere {
namespace {

using sorvicontracts::XMLElement;

// EncodeVMName turns '/', '\\' and '%' into the lowercase escapes %2f, %5c and %25, and
// decodeVMName reverses only those lowercase forms.
TEST(VSphereNamesTest, EncodeAndDecode) {
  EXPECT_EQ(EncodeVMName("a/b\\c%d"), "a%2fb%5cc%25d");
  struct Case {
    const char* in;
    const char* want;
  };
  // The decoding rows cover a plain name, an uppercase escape that is left alone, and a truncated
  // "%2" that passes through unchanged, which shows that decoding never reads past the end of the
  // string.
  const Case cases[] = {
      {"a%2fb%5cc%25d", "a/b\\c%d"},
      {"%252f", "%2f"},  // one pass: a replacement is never looked at again
      {"Web%2F01", "Web%2F01"},  // upper case is not an escape here
      {"plain", "plain"},
      {"%2", "%2"},
  };
  // Streaming the input after each expectation names the row that failed.
  for (const Case& c : cases) EXPECT_EQ(decodeVMName(c.in), c.want) << c.in;
  // Round trip: each name must come back unchanged, including the empty one. For example, "%2f/"
  // encodes to "%252f%2f" and decodes back to "%2f/" only because decoding is a single pass.
  for (const char* name : {"a/b", "x\\y", "100%", "%2f/", ""}) {
    EXPECT_EQ(decodeVMName(EncodeVMName(name)), name);
  }
}

// parseVMRef accepts a bare "vm-N" id, or the same id prefixed with "VirtualMachine:". Anything
// else yields no reference, which the test name calls the by-name case.
TEST(VSphereNamesTest, VMIDsByReferenceOrByName) {
  struct Case {
    const char* id;
    bool by_ref;
    const char* type;
    const char* value;
  };
  // The rows pin down the edges: "vm42" without the dash, "VirtualMachine" alone,
  // "VirtualMachineX" and an encoded name are all rejected, and every accepted row has type
  // VirtualMachine.
  const Case cases[] = {
      {"vm-42", true, "VirtualMachine", "vm-42"},
      {"VirtualMachine:vm-42", true, "VirtualMachine", "vm-42"},
      {"vm42", false, "", ""},
      {"VirtualMachineX", false, "", ""},
      {"VirtualMachine", false, "", ""},
      {"Web%2f01", false, "", ""},
  };
  for (const Case& c : cases) {
    auto ref = parseVMRef(c.id);
    // An ASSERT failure here ends the whole test, so the dereferences below run only when the
    // presence of a reference matched the row.
    ASSERT_EQ(ref.has_value(), c.by_ref) << c.id;
    if (ref) {
      EXPECT_EQ(ref->Type, c.type);
      EXPECT_EQ(ref->Value, c.value);
    }
  }
}

// El builds an XMLElement with no attributes (the empty braces) plus the given text and children,
// so that property trees can be written inline.
XMLElement El(std::string name, std::string text = "", std::vector<XMLElement> children = {}) {
  return XMLElement{std::move(name), {}, std::move(text), std::move(children)};
}

// VM builds a record for vm-9 with an optional guest.guestFamily and an optional config holding
// guestId and guestFullName. std::nullopt leaves out the whole element, while an empty string
// keeps the element with empty text. The two error rows below depend on that difference.
VMRecord VM(std::optional<std::string> family, std::optional<std::pair<std::string, std::string>> config) {
  VMRecord vm;
  vm.Obj = {"VirtualMachine", "vm-9"};
  if (family) vm.Properties.Children.push_back(El("guest", "", {El("guestFamily", *family)}));
  if (config) {
    vm.Properties.Children.push_back(
        El("config", "", {El("guestId", config->first), El("guestFullName", config->second)}));
  }
  return vm;
}

// The rows expect the following: a non-empty guestFamily is returned as it is. Otherwise guestId
// decides, so windows9_64Guest gives windowsGuest and vmkernel7Guest gives otherGuestFamily. With
// an id of "otherGuest", the full name is checked without regard to case. A missing guest or
// config element is an error that names the VM value.
TEST(VSphereGuestFamilyTest, Rules) {
  struct Case {
    VMRecord vm;
    const char* want;  // nullptr: the error below
    const char* error;
  };
  const Case cases[] = {
      {VM("linuxGuest", std::nullopt), "linuxGuest", nullptr},
      {VM("", std::pair{"windows9_64Guest", ""}), "windowsGuest", nullptr},
      {VM("", std::pair{"vmkernel7Guest", ""}), "otherGuestFamily", nullptr},
      {VM("", std::pair{"otherGuest", "Microsoft WINDOWS Server"}), "windowsGuest", nullptr},
      {VM("", std::pair{"ubuntu64Guest", "Ubuntu Linux"}), "linuxGuest", nullptr},
      {VM(std::nullopt, std::pair{"ubuntu64Guest", ""}), nullptr,
       "DetectGuestOSFamily for \"vm-9\": guest details is nil"},
      {VM("", std::nullopt), nullptr, "DetectGuestOSFamily for \"vm-9\": vm config is nil"},
  };
  for (const Case& c : cases) {
    auto got = DetectGuestOSFamily(c.vm);
    if (c.want != nullptr) {
      // On an unexpected error, its message is printed to show why detection failed.
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The expectations show that versions print with three parts ("5.5" reads back as "5.5.0"), that
// productLineId becomes Type and that instanceUuid becomes UUID.
TEST(VSphereProductTest, AboutInfoVersions) {
  auto about = [](std::string version, std::string api) {
    return El("about", "", {El("name", "VMware vCenter Server"), El("version", std::move(version)),
                            El("productLineId", "vpx"), El("apiVersion", std::move(api)),
                            El("instanceUuid", "u-1")});
  };
  auto h = aboutInfoToHostInfo(about("5.5", "6.5"));
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->Version->String(), "5.5.0");
  EXPECT_EQ(h->APIVersion->String(), "6.5.0");
  EXPECT_EQ(h->Type, "vpx");
  EXPECT_EQ(h->UUID, "u-1");
  // A version that does not parse fails the whole conversion, and the message is prefixed with the
  // field at fault: "version: " or "API version: ".
  auto bad = aboutInfoToHostInfo(about("six", "6.5"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("version: ")) << bad.error().Message();
  auto bad_api = aboutInfoToHostInfo(about("6.5.0", "x.y"));
  ASSERT_FALSE(bad_api.has_value());
  EXPECT_TRUE(bad_api.error().Message().starts_with("API version: "));
}

// The rows expect login failures and an untrusted certificate to count as authentication errors,
// but not a TLS protocol mismatch or a refused connection.
TEST(VSphereErrorsTest, AuthenticationTexts) {
  struct Case {
    const char* text;
    bool auth;
  };
  const Case cases[] = {
      {"ServerFaultCode: Login failure", true},
      {"ServerFaultCode: cannot complete login due to an incorrect user name or password", true},
      {"Post \"u\": tls: failed to verify certificate: x509: certificate signed by unknown authority",
       true},
      {"Post \"u\": tls: server selected unsupported protocol version", false},
      {"connection refused", false},
  };
  for (const Case& c : cases) EXPECT_EQ(authenticationError(NewError(c.text)), c.auth) << c.text;
}

// Fault puts an internal::SoapFault with the given type and text into an Error, which is the shape
// convertError looks for.
Error Fault(std::string type, std::string text = "fault text") {
  return Error(std::make_shared<internal::SoapFault>(std::move(text), std::move(type)));
}

// A known code gets the table description, an unknown code such as 99999 or 20 gets the shorter
// format, and a marker with no digits after it, or no marker at all, leaves the error as it was
// (code -1).
TEST(VSphereErrorsTest, VixConversion) {
  struct Case {
    const char* text;
    int64_t code;  // -1: unchanged
    const char* want;
  };
  const Case cases[] = {
      {"A general system error occurred: vix error codes = (3016, 0).", 3016,
       "vix server error occurred: vix error code = 3016; description = \"Guest tools is not "
       "running.\""},
      {"vix error codes = (17005, 2)", 17005,
       "vix server error occurred: vix error code = 17005; description = \"Security library "
       "error.\""},
      {"vix error codes = (99999, 0)", 99999, "vix server error: vix error code: 99999"},
      {"vix error codes = (20, 0)", 20, "vix server error: vix error code: 20"},
      {"vix error codes = (", -1, nullptr},
      {"vix error codes = (abc)", -1, nullptr},
      {"no code here", -1, nullptr},
  };
  for (const Case& c : cases) {
    Error in = NewError(c.text);
    Error out = convertVixError(in);
    if (c.code < 0) {
      // An unconverted error must compare equal to its input, so it is returned rather than
      // wrapped again.
      EXPECT_EQ(out, in) << c.text;
      continue;
    }
    const auto* vix = As<VixError>(out);
    ASSERT_NE(vix, nullptr) << c.text;
    EXPECT_EQ(vix->Code(), c.code);
    EXPECT_EQ(out.Message(), c.want);
  }
  // The range 17000 to 17012 is inclusive, which makes 13 codes, so 16 + 13 gives 29 entries.
  EXPECT_EQ(vixErrorMessages().size(), 29u);  // 16 single rows and 17000 to 17012
}

// The fault type becomes "types.InvalidGuestLogin" and picks the display text "Invalid guest
// credentials."; the message then adds " error type: " and the fault's own "ServerFaultCode: Login
// failed".
TEST(VSphereErrorsTest, FaultConversion) {
  Error guest = convertError(Fault("InvalidGuestLogin", "Login failed"));
  const auto* vim = As<VIMError>(guest);
  ASSERT_NE(vim, nullptr);
  EXPECT_EQ(vim->Type(), "types.InvalidGuestLogin");
  EXPECT_EQ(guest.Message(), "Invalid guest credentials. error type: ServerFaultCode: Login failed");
  EXPECT_FALSE(vim->IsRetryable());
  // The SoapFault is kept as the VIMError's cause, so As still finds it through the wrapper.
  EXPECT_TRUE(As<internal::SoapFault>(guest) != nullptr);  // the fault stays reachable

  Error busy = convertError(Fault("InvalidState"));
  EXPECT_TRUE(As<VIMError>(busy)->IsRetryable());
  // VIMErrors match on type and display text only, so two InvalidState faults with different texts
  // match, even through a %w wrap, while InvalidState and NoPermission do not.
  EXPECT_TRUE(IsErr(Errorf("wrapped: %w", busy), convertError(Fault("InvalidState", "other"))));
  EXPECT_FALSE(IsErr(busy, convertError(Fault("NoPermission"))));

  // A fault type with no table entry gets an empty display text, so the message begins with a
  // space. The VIX marker inside a fault is not converted, because faults take the VIM branch.
  Error unknown = convertError(Fault("SystemError", "vix error codes = (3016, 0)"));
  EXPECT_EQ(As<VIMError>(unknown)->displayError, "");
  EXPECT_EQ(unknown.Message(), " error type: ServerFaultCode: vix error codes = (3016, 0)");
  // Not a fault: the VIX conversion.
  EXPECT_NE(As<VixError>(convertError(NewError("vix error codes = (3016, 0)"))), nullptr);
  // A null Error passes through as null.
  EXPECT_FALSE(convertError(Error()));
}

// On Windows the command runs through cmd.exe /c with the arguments joined by spaces. On other
// families, a program without a slash runs under bash -c with the whole line in single quotes,
// while a program with a slash runs directly with its arguments joined unquoted.
TEST(VSphereGuestCommandTest, ProgramLines) {
  struct Case {
    const char* family;
    const char* program;
    std::vector<std::string> args;
    const char* want_program;
    const char* want_args;
  };
  const Case cases[] = {
      {"windowsGuest", "run.cmd", {"a", "b", "1>", "C:\\T\\kavet-1", "2>", "C:\\T\\kavet-2"},
       "c:\\Windows\\System32\\cmd.exe", "/c run.cmd a b 1> C:\\T\\kavet-1 2> C:\\T\\kavet-2"},
      {"linuxGuest", "echo", {"hi"}, "/bin/bash", "-c 'echo hi'"},
      {"linuxGuest", "echo", {"it's"}, "/bin/bash", "-c 'echo it'\"'\"'s'"},
      {"otherGuestFamily", "/usr/bin/env", {"a", "b"}, "/usr/bin/env", "a b"},
  };
  for (const Case& c : cases) {
    auto [program, args] = OperationsManagerClient::programLine(c.family, c.program, c.args);
    EXPECT_EQ(program, c.want_program);
    EXPECT_EQ(args, c.want_args);
  }
  // Both helpers use single quotes. The POSIX form closes the quote around a double-quoted
  // apostrophe, while the PowerShell form doubles the apostrophe. The semicolons stay inside the
  // quotes.
  EXPECT_EQ(QuotePOSIX("/tmp/a'b;c"), "'/tmp/a'\"'\"'b;c'");
  EXPECT_EQ(QuotePowerShellPath("C:\\it's;x"), "'C:\\it''s;x'");
}

// Four handlers each make Soap::Call fail in a different way: a SOAP fault with a typed detail, a
// document type declaration, a body over the size cap, and a 503 whose body is not XML.
TEST(VSphereSoapTest, FaultsSizeCapAndDoctype) {
  httpclient::TestServer srv;
  srv.Handle("/fault", [](const httpclient::TestServer::Request&) {
    return httpclient::TestServer::Response{
        500,
        {},
        "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/"
        "soap/envelope/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>"
        "<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>Login failure"
        "</faultstring><detail><InvalidLoginFault xmlns=\"urn:vim25\" xsi:type=\"InvalidLogin\">"
        "</InvalidLoginFault></detail></soapenv:Fault></soapenv:Body></soapenv:Envelope>"};
  });
  srv.Handle("/dtd", [](const httpclient::TestServer::Request&) {
    return httpclient::TestServer::Response{
        200, {}, "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaa\">]><Envelope><Body>"
                 "<R>&a;</R></Body></Envelope>"};
  });
  srv.Handle("/big", [](const httpclient::TestServer::Request&) {
    return httpclient::TestServer::Response{200, {}, std::string(4096, ' ')};
  });
  srv.Handle("/html", [](const httpclient::TestServer::Request&) {
    return httpclient::TestServer::Response{503, {}, "Service Unavailable"};
  });

  internal::Soap fault(srv.URL("/fault"), {});
  // The password in the request must reach the server inside the Login element, but the error
  // message must hold only the faultcode and faultstring.
  auto r = fault.Call(Background(), "Login", "<password>secret-never-sent-back</password>");
  ASSERT_FALSE(r.has_value());
  const auto* f = As<internal::SoapFault>(r.error());
  ASSERT_NE(f, nullptr);
  // FaultType comes from the detail element's xsi:type, "InvalidLogin", not from its element name
  // InvalidLoginFault.
  EXPECT_EQ(f->FaultType, "InvalidLogin");
  EXPECT_EQ(r.error().Message(), "ServerFaultCode: Login failure");
  // The message "ServerFaultCode: Login failure" is enough for authenticationError to flag it.
  EXPECT_TRUE(authenticationError(r.error()));
  // The request is escaped XML in an envelope.
  auto sent = srv.Captured().back().body;
  // back() is the last request captured, which is the Login just sent; the operation element
  // carries the urn:vim25 namespace.
  EXPECT_NE(sent.find("<Login xmlns=\"urn:vim25\"><password>"), std::string::npos) << sent;

  internal::Soap dtd(srv.URL("/dtd"), {});
  auto d = dtd.Call(Background(), "X", "");
  ASSERT_FALSE(d.has_value());
  // The body declares an entity that R would expand. Any DOCTYPE is refused instead, and the
  // message begins with the operation name.
  EXPECT_EQ(d.error().Message(), "X: SOAP answer with a document type declaration");

  httpclient::ClientOptions capped;
  capped.max_body_bytes = 1024;
  // With a 1024-byte cap, the 4096-byte body fails on its size.
  internal::Soap big(srv.URL("/big"), capped);
  auto b = big.Call(Background(), "RetrievePropertiesEx", "");
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().Message().find("response body larger than 1024 bytes"), std::string::npos)
      << b.error().Message();

  internal::Soap html(srv.URL("/html"), {});
  auto h = html.Call(Background(), "X", "");
  ASSERT_FALSE(h.has_value());
  // A status with a body that is not XML yields "operation: code text" rather than a parse error.
  EXPECT_EQ(h.error().Message(), "X: 503 Service Unavailable");

  // All five XML special characters are replaced, both quote kinds included, so the text can sit
  // in an element or an attribute.
  EXPECT_EQ(internal::XMLEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;");
}

// A null address fails at construction instead of producing a client.
TEST(VSphereClientTest, NilAddress) {
  auto c = New(Background(), nullptr, true, {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "nil vCenter URL");
}

}  // namespace
}  // namespace kavet::vsphere
