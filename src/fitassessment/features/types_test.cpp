/*
 * Checks the stored JSON form of feature values and the IIS configuration parser. Encode and
 * Decode wrap ToJSON and FromJSON and record a test failure on error, but still return a value so
 * the later expectations run. The stored-form tests cover quoted integers, key matching without
 * regard to case, integer map keys sorted as text, normalised versions, ignored unknown keys,
 * omitempty, and a ValueOrError keeping only its error text. The parser tests cover nesting,
 * unescaped attributes, repeated sections and refused documents.
 */
#include "fitassessment/features/types.h"

#include <gtest/gtest.h>

#include "fitassessment/features/iis_config.h"
#include "fitassessment/features/linux_types.h"

namespace kavet::features {
namespace {

// One field of each kind that omitempty handles specially: a named list, an address, a text
// enumeration and a named map.
struct WithOptionals {
  ProcessesCollection P;
  net::IP IP;
  PlatformType T;
  IISPathInfos M;
};
KAVET_JSON_FIELDS(WithOptionals, (P, "p,omitempty"), (IP, "ip,omitempty"), (T, "t,omitempty"),
                  (M, "m,omitempty"))

template <class T>
std::string Encode(const T& v) {
  auto s = ToJSON(v);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  // Returns an empty text on failure, so the caller's comparison fails instead of reading the
  // error's value.
  return s ? *s : "";
}

template <class T>
T Decode(std::string_view json) {
  // Value-initialised, so a failed decode still returns a defined record; the check below records
  // the failure.
  T v{};
  Status st = FromJSON(json, v);
  EXPECT_TRUE(st.has_value()) << json << ": " << st.error().Message();
  return v;
}

TEST(StoredFormTest, Records) {
  DiskPartitionInfo p;
  p.FreeBytes = 5;
  p.MountPoint = "/";
  // CapacityBytes is zero and the empty texts are empty, so omitempty drops them; the string
  // option writes FreeBytes as quoted decimal text.
  EXPECT_EQ(Encode(p), R"({"freeBytes":"5","mountPoint":"/"})");
  // Keys match without regard to ASCII case, and the quoted "7" decodes into the int64 field.
  EXPECT_EQ(Decode<DiskPartitionInfo>(R"({"FREEBYTES":"5","capacitybytes":"7"})").CapacityBytes, 7);
  DiskPartitionInfo bad{};
  EXPECT_FALSE(FromJSON(R"({"freeBytes":5})", bad).has_value());  // a number, not its text

  EXPECT_EQ(Encode(net::HardwareAddr({0x00, 0x50, 0x56, 0x01, 0x02, 0x03})), R"("AFBWAQID")");
  // An empty hardware address is written as null, not as an empty text.
  EXPECT_EQ(Encode(net::HardwareAddr()), "null");

  InventoryPerfSample s;
  s.Timestamp = Time::FromUnix(0);
  s.Metrics[static_cast<PerformanceMetric>(2)] = 0.5;
  // Time zero is written as the Unix epoch in UTC, and metric 2 becomes the text key "2".
  EXPECT_EQ(Encode(s), R"({"Timestamp":"1970-01-01T00:00:00Z","Metrics":{"2":0.5}})");
  // The lower-case "metrics" key still matches, and the key "10" is read back as the number 10.
  auto back = Decode<InventoryPerfSample>(R"({"metrics":{"2":0.5,"10":1}})");
  EXPECT_EQ(back.Metrics.size(), 2u);
  EXPECT_EQ(back.Metrics.at(static_cast<PerformanceMetric>(10)), 1.0);
  InventoryPerfSample bad_key;
  // A key that is not a decimal integer fails the whole decode.
  EXPECT_FALSE(FromJSON(R"({"Metrics":{"x":1}})", bad_key).has_value());

  GuestOSType os;
  // "1.2" is normalised when parsed, so it is written as "1.2.0"; empty texts and false stay in
  // because these fields have no omitempty.
  os.Version = semver::NewVersion("1.2").value();
  EXPECT_EQ(Encode(os),
            R"({"Family":"","ID":"","Name":"","Is64Bit":false,"Version":"1.2.0","Architecture":""})");
  auto os_back = Decode<GuestOSType>(Encode(os));
  ASSERT_TRUE(os_back.Version);
  EXPECT_TRUE(os_back.Version->Equal(semver::NewVersion("1.2").value()));
  // A version part with a leading zero is normalised too: "22.04" comes back as "22.4.0".
  EXPECT_EQ(Encode(Decode<GuestOSType>(R"({"Version":"22.04"})").Version), R"("22.4.0")");

  IPDetails d;
  d.IP = net::ParseIP("10.1.2.3");
  // An absent subnet is written as null and an unset assignment as the empty text.
  EXPECT_EQ(Encode(d), R"({"IP":"10.1.2.3","Subnet":null,"Assignment":""})");
  // An empty address text decodes to an empty IP rather than an error.
  EXPECT_TRUE(Decode<IPDetails>(R"({"IP":""})").IP.empty());

  // Unknown keys are ignored, missing ones keep the empty value, null leaves a field empty.
  auto proc = Decode<ProcessInfo>(R"({"pid":7,"user":null,"Extra":[1,2],"uid":3})");
  EXPECT_EQ(proc.Pid, 7);
  EXPECT_EQ(proc.User, "");
  EXPECT_EQ(proc.UID, 3);

  // Host names are a set written as names mapped to true, in byte order.
  HostEntry h;
  h.IP = net::ParseIP("::1");
  h.HostNames = {{"b", true}, {"a", true}};
  EXPECT_EQ(Encode(h), R"({"IP":"::1","HostNames":{"a":true,"b":true}})");

  // NFSExports holds bytes, and its stored form is one JSON string rather than an array.
  NFSExports e(Bytes{'/', 'x'});
  EXPECT_EQ(Encode(e), R"("L3g=")");

  // omitempty leaves out empty named lists (filled or not), addresses, texts and maps.
  WithOptionals w;
  // Empty() gives a present list with no members, which would otherwise encode as [].
  w.P = ProcessesCollection::Empty();
  EXPECT_EQ(Encode(w), "{}");
  w.T = kPlatformAWS;
  w.IP = net::ParseIP("::1");
  // Members keep declaration order and their JSON names, while the list and the map, still empty,
  // stay out.
  EXPECT_EQ(Encode(w), R"({"ip":"::1","t":"AWS"})");
}

TEST(StoredFormTest, ValueOrError) {
  using PathInfo = ValueOrError<std::optional<IISPathInfo>>;
  // An absent value with an error: "t" is left out because the optional is empty.
  PathInfo denied(std::nullopt, NewError("denied"));
  EXPECT_EQ(Encode(denied), R"({"err":"denied"})");
  auto back = Decode<PathInfo>(Encode(denied));
  auto [t, err] = back.Get();
  EXPECT_FALSE(t.has_value());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "denied");

  ValueOrError<IISWebConfig> empty;
  EXPECT_EQ(Encode(empty), R"({"t":{"Path":"","IsAspNetCore":false}})");
  // An empty "err" text decodes to no error at all.
  EXPECT_FALSE(Decode<ValueOrError<IISWebConfig>>(R"({"t":{},"err":""})").Err());
  // An error whose text is empty writes no "err" member, so it reads back as no error.
  EXPECT_EQ(Encode(ValueOrError<IISWebConfig>({}, NewError(""))),
            R"({"t":{"Path":"","IsAspNetCore":false}})");

  IISPathInfos infos;
  // Inserted as b and then a; the encoder still writes "a" first because keys are in byte order.
  infos[PhysicalPath("b")] = PathInfo(IISPathInfo{"b", true, false}, {});
  infos[PhysicalPath("a")] = denied;
  EXPECT_EQ(Encode(infos),
            R"({"a":{"err":"denied"},"b":{"t":{"Path":"b","Exists":true,"IsUNC":false}}})");
  auto infos_back = Decode<IISPathInfos>(Encode(infos));
  // Equality compares values and error texts only, so the round trip matches even though the
  // decoded errors are new objects.
  EXPECT_EQ(infos_back, infos);
  // A default-constructed map is absent and encodes as null, not {}.
  EXPECT_EQ(Encode(IISPathInfos()), "null");
  IISPathInfos bad;
  // A wrong type deep inside one map value fails the whole decode.
  EXPECT_FALSE(FromJSON(R"({"a":{"t":{"Exists":"yes"}}})", bad).has_value());
}

TEST(IISConfigurationTest, ReadsSitesPoolsAndDefaults) {
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <system.applicationHost>
    <applicationPools>
      <add name="DefaultAppPool"><processModel identityType="SpecificUser"/></add>
      <add name="Other &amp; More"/>
      <applicationPoolDefaults name="defaults"><processModel identityType="ApplicationPoolIdentity"/></applicationPoolDefaults>
    </applicationPools>
    <sites>
      <site name="Default Web Site" id="1">
        <application path="/" applicationPool="DefaultAppPool">
          <virtualDirectory path="/" physicalPath="%SystemDrive%\inetpub\wwwroot"/>
          <virtualDirectory path="/img" physicalPath="D:\img"/>
        </application>
        <application path="/app"/>
        <bindings>
          <binding protocol="http" bindingInformation="*:80:"/>
          <binding protocol="https" bindingInformation="*:443:"/>
        </bindings>
        <virtualDirectory path="/ignored" physicalPath="C:\nope"/>
      </site>
      <site name="Second"/>
      <applicationDefaults applicationPool="DefaultAppPool"/>
      <applicationDefaults path="/later"/>
    </sites>
    <sites><site name="Third"/></sites>
  </system.applicationHost>
  <application path="/outside"/>
</configuration>)";
  auto cfg = ParseIISAppsConfiguration(xml);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  const IISApplicationHost& h = cfg->ApplicationHost;
  ASSERT_EQ(h.ApplicationPools.size(), 2u);
  EXPECT_EQ(h.ApplicationPools[0].ProcessModel.IdentityType, kSpecificUserIdentity);
  // Attribute text is unescaped, so the name reads with a plain ampersand.
  EXPECT_EQ(h.ApplicationPools[1].Name, "Other & More");
  EXPECT_EQ(h.ApplicationPoolDefaults.Name, "defaults");
  // The site from the second sites section is appended after the two from the first.
  ASSERT_EQ(h.Sites.size(), 3u);
  EXPECT_EQ(h.Sites[2].Name, "Third");
  const IISSite& s = h.Sites[0];
  // The site-level virtualDirectory is not added to any application; the first application keeps
  // only its own two.
  ASSERT_EQ(s.Applications.size(), 2u);
  ASSERT_EQ(s.Applications[0].VirtualDirectories.size(), 2u);
  // Environment variables in a physical path are kept as written, not expanded.
  EXPECT_EQ(s.Applications[0].VirtualDirectories[0].PhysicalPath, "%SystemDrive%\\inetpub\\wwwroot");
  ASSERT_EQ(s.Bindings.size(), 2u);
  EXPECT_EQ(s.Bindings[1].Protocol, Protocol("https"));
  // A repeated single element fills the same record again.
  EXPECT_EQ(h.ApplicationDefaults.ApplicationPool, "DefaultAppPool");
  EXPECT_EQ(h.ApplicationDefaults.Path, "/later");
}

TEST(IISConfigurationTest, RefusesMalformedAndHostileInput) {
  // Empty input and a document with unclosed elements are both errors.
  EXPECT_FALSE(ParseIISAppsConfiguration("").has_value());
  EXPECT_FALSE(ParseIISAppsConfiguration("<configuration><sites>").has_value());
  // A document type with entities is skipped, never expanded.
  const char* laughs = R"(<?xml version="1.0"?>
<!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;">]>
<configuration><system.applicationHost><sites><site name="&lol2;"/></sites></system.applicationHost></configuration>)";
  auto cfg = ParseIISAppsConfiguration(laughs);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  ASSERT_EQ(cfg->ApplicationHost.Sites.size(), 1u);
  // The entity reference stays as literal text in the site name.
  EXPECT_EQ(cfg->ApplicationHost.Sites[0].Name, "&lol2;");
  // The size is checked before anything is read, so a view over a short text will do.
  const char small[] = "<a/>";
  EXPECT_FALSE(
      ParseIISAppsConfiguration(std::string_view(small, kMaxIISConfigurationBytes + 1)).has_value());
}

}  // namespace
}  // namespace kavet::features
