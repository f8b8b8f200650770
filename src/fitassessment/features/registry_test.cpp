/*
 * Checks the registry against stored JSON for every identifier, in registry order. Decoding must
 * give the registered type, and encoding must give the same bytes back. Further tests cover the
 * count of distinct identifiers, ValueType lookups including the fingerprint prefix, the guest raw
 * data types and artifact kinds, decoding edge cases and their error messages, and how lists and
 * maps keep null apart from empty through a decode and encode round trip.
 */
#include "fitassessment/features/registry.h"

#include <gtest/gtest.h>

#include <set>

#include "cloud/trevanta/asset_frame.h"
#include "fitassessment/features/tomcat/server.h"
#include "fitassessment/features/types.h"
#include "util/date/date.h"

namespace kavet::features {
namespace {

// One stored value per registered identifier, in registry order, written exactly as the store
// writes it: decoding gives the registered type and encoding gives the same bytes back.
struct StoredCase {
  // Registered identifier; its row position must equal its position in TypeMapEntries.
  std::string_view id;
  // Expected Go-style type name, compared with TypeInfo::name and AnyValue::TypeName.
  const char* go_type;
  // Exact bytes the store writes; the round trip compares against it byte for byte, so key order,
  // escapes and number forms all count.
  const char* json;
};

const StoredCase kStored[] = {
    {"LogicalCPUCount", "int32", "8"},
    {"CPUSocketCount", "int32", "-2"},
    {"CPUName", "string", R"("Intel(R) Xeon(R) \u003cGold\u003e \u0026 co \u2028")"},
    {"CPUManufacturer", "string", R"("GenuineIntel")"},
    {"HardwareVendor", "string", R"("VMware, Inc.")"},
    {"CPUArchitecture", "string", R"("x86_64")"},
    {"CPUHyperthreading", "features.CPUHyperthreadingSupport", R"("Active")"},
    {"RAMSize", "int64", "17179869184"},
    {"NICs", "features.NICsCollection",
     R"([{"Index":1,"IsHardware":true,"MACAddress":"AFBWAQID","IsUp":true,"IPs":[)"
     R"({"IP":"10.0.0.5","Subnet":{"IP":"10.0.0.0","Mask":"////AA=="},"Assignment":"DHCP"},)"
     R"({"IP":"fe80::1","Subnet":null,"Assignment":""}]},)"
     R"({"Index":2,"IsHardware":false,"MACAddress":null,"IsUp":false,"IPs":null}])"},
    {"PrimaryMACAddress", "net.HardwareAddr", R"("AFBWAQID")"},
    {"PrimaryIPAddress", "net.IP", R"("192.168.1.20")"},
    {"Disks", "features.DiskInfosCollection",
     R"([{"ID":"disk-0","Name":"Hard disk 1","Label":"","SizeBytes":107374182400,)"
     R"("InterfaceType":"SCSI","VolumeTypeLabel":"","BackingType":"VMDK","IsShared":false,)"
     R"("DiskMode":"persistent","CompatibilityMode":"","Partitions":[{"capacityBytes":)"
     R"("1073741824","fileSystem":"ext4","mountPoint":"/boot"}],"SkipExportToTRV":true},null])"},
    {"Partitions", "[]features.DiskPartitionInfo",
     R"([{"capacityBytes":"536870912","fileSystem":"xfs","freeBytes":"5","mountPoint":"/",)"
     R"("type":"part","uuid":"9f2c"},{}])"},
    {"MediaDevices", "features.MediaDevicesCollection",
     R"([{"ID":"cd0","Name":"CD/DVD drive 1","Type":"cdrom"}])"},
    {"Firmware", "features.FirmwareType", R"("efi")"},
    {"CPUUtilization", "float64", "12.5"},
    {"DiskIOPS", "float64", "1e-7"},
    {"MemoryUtilization", "float64", "33.333333333333336"},
    {"NetworkUsage", "features.NetworkUsageSample", R"({"EgressBPS":1500.5,"IgressBPS":0})"},
    {"GuestOS", "features.GuestOSType",
     R"({"Family":"Linux","ID":"Ubuntu","Name":"Ubuntu 22.04.3 LTS","Is64Bit":true,)"
     R"("Version":"22.4.3","Architecture":"x86_64"})"},
    {"IPAddresses", "features.IPAddressesCollection", R"(["10.0.0.5","::1",""])"},
    {"MachineName", "string", R"("web-01")"},
    {"ServiceList", "features.ServiceCollection",
     R"([{"ServiceName":"sshd","Path":"/usr/sbin/sshd","CmdLine":"sshd -D","Pid":812,)"
     R"("StartMode":"Auto","State":"Running"}])"},
    {"ProcessList", "features.ProcessesCollection",
     R"([{"Pid":1,"User":"root","MemUsagePercentage":0.1,"Command":"systemd",)"
     R"("CommandDetails":"/sbin/init splash","UID":0,"ParentPid":0}])"},
    {"ApplicationList", "features.ApplicationCollection",
     R"([{"ApplicationName":"nginx","InstallTime":"2023-04-05T06:07:08.123456789+02:00",)"
     R"("Path":"/usr/sbin/nginx","Vendor":"","Version":"1.18.0","License":"BSD"},)"
     R"({"ApplicationName":"","InstallTime":"0001-01-01T00:00:00Z","Path":"","Vendor":"",)"
     R"("Version":"","License":""}])"},
    {"SystemDrive", "string", R"("C:")"},
    {"BitLockerVolumes", "features.BitLockerVolumesCollection",
     R"([{"MountPoint":"C:","VolumeStatus":"FullyEncrypted"}])"},
    {"VMName", "string", R"("vm-01")"},
    {"VMMORef", "string", R"("vm-42")"},
    {"ESXMORef", "string", R"("host-7")"},
    {"VCUUID", "string", R"("4210f6c2-1111-2222-3333-444455556666")"},
    {"BIOSUUID", "string", R"("4210f6c2-1111-2222-3333-444455556667")"},
    {"VCVersion", "*version.Version", R"("7.0.3")"},
    {"VCHost", "string", R"("vc.example.com")"},
    {"VSphereStoragePath", "string", R"("[datastore1] vm-01/vm-01.vmx")"},
    {"InventoryPath", "string", R"("/DC/vm/vm-01")"},
    {"GuestToolsVersion", "int32", "12352"},
    {"ESXHost", "string", R"("esx-01")"},
    {"ESXVersion", "*version.Version", R"("8.0.1-beta+20")"},
    {"ESXCPUHyperthreadingActive", "bool", "true"},
    {"InventoryPerfSamples", "[]features.InventoryPerfSample",
     R"([{"Timestamp":"2024-02-29T10:00:00Z","Metrics":{"10":3,"2":0.5}},)"
     R"({"Timestamp":"2024-02-29T10:05:00.5Z","Metrics":null}])"},
    {"HVXVMLabels", "map[string]string", R"({"a":"1","b":"x\u003cy"})"},
    {"AWSRegion", "string", R"("eu-west-1")"},
    {"AWSAccountID", "string", R"("123456789012")"},
    {"AWSHyperthreading", "bool", "false"},
    {"AWSInstanceType", "string", R"("m5.large")"},
    {"AWSTags", "map[string]string", R"({"Name":"web","env":"prod"})"},
    {"DatabasePlatform", "features.DatabasePlatformType", R"("Non Managed")"},
    {"DatabaseEngine", "features.DatabaseEngineType", R"("MySQL")"},
    {"DatabaseName", "string", R"("orders")"},
    {"DatabaseGeneratedID", "string", R"("db-1")"},
    {"DatabaseManualUniqueID", "string", R"("manual-1")"},
    {"DatabaseVersion", "string", R"("8.0.32")"},
    {"DatabaseEdition", "string", R"("Enterprise")"},
    {"DatabaseDiskAllocatedBytes", "int64", "9223372036854775807"},
    {"DatabaseDiskFreeBytes", "int64", "-9223372036854775808"},
    {"DatabasePhysicalCoreCount", "int64", "4"},
    {"DatabaseCoreCount", "int64", "8"},
    {"DatabaseMemoryBytes", "int64", "34359738368"},
    {"S3BucketARN", "string", R"("arn:aws:s3:::bucket")"},
    {"S3BucketName", "string", R"("bucket")"},
    {"S3NumberOfObjects", "int64", "1000"},
    {"S3SizeBytes", "map[string]int64", R"({"GLACIER":0,"STANDARD":1024})"},
    {"S3VersioningEnabled", "bool", "true"},
    {"AWSEKSClusterARN", "string", R"("arn:aws:eks:eu-west-1:123456789012:cluster/c")"},
    {"GenericAssetPayload", "*trevanta.AssetFrame",
     R"({"machineDetails":{"coreCount":4,"uuid":"x"},"performanceSamples":[{"cpu":{"utilizedPercentage":1.5}}]})"},
    {"AssetFrame", "string", R"("")"},
    {"AzureLocation", "string", R"("westeurope")"},
    {"AzureMachineType", "string", R"("Standard_D2s_v3")"},
    {"AzureProvisioningState", "string", R"("Succeeded")"},
    {"AzureSubscriptionID", "string", R"("sub-1")"},
    {"AzureResourceGroupID", "string", R"("rg-1")"},
    {"AzureTags", "map[string]string", "null"},
    {"AzureHyperthreading", "bool", "true"},
    {"FSTab", "features.Mounts",
     R"([{"Spec":"UUID=1234","File":"/","VfsType":"ext4","MntOps":["defaults","noatime"],)"
     R"("Freq":0,"PassNo":1},null])"},
    {"OSIssue", "string", R"("Ubuntu 22.04.3 LTS \\n \\l\n")"},
    {"Exports", "features.NFSExports", R"("L2V4cG9ydCAqKHJ3KQo=")"},
    {"Timestamp", "time.Time", R"("2024-05-06T07:08:09.5-07:00")"},
    {"NetStat", "features.ConnectionsCollection",
     R"([{"Protocol":"tcp","RecvQ":"0","SendQ":"0","LocalAddress":"0.0.0.0:22",)"
     R"("ForeignAddress":"0.0.0.0:*","State":"LISTEN","ProgramName":"sshd","PID":"812"}])"},
    {"SeStatus", "features.SEStatusInfo", R"({"Enabled":true,"Mode":"enforcing"})"},
    {"LsOf", "features.OpenFilesCollection",
     R"([{"Command":"java","User":"tomcat","FileType":"REG",)"
     R"("FilePath":"/opt/tomcat/logs/catalina.out"}])"},
    {"KernelModules", "features.ModulesCollection",
     R"([{"Name":"nfsd","Size":524288,"UsedBy":"13"}])"},
    {"HostsFile", "features.HostEntriesCollection",
     R"([{"IP":"127.0.0.1","HostNames":{"localhost":true,"localhost.localdomain":true}}])"},
    {"DiskUsage", "features.DiskUsageInfoCollection",
     R"([{"Filesystem":"/dev/sda1","Type":"ext4","Used":1500,"Available":83000000,)"
     R"("Capacity":83001500,"MountedOn":"/"}])"},
    {"Drivers", "features.DriversCollection", R"([{"ID":"e1000","Status":1}])"},
    {"IISSiteName", "string", R"("Default Web Site")"},
    {"IISAppPath", "string", R"("/app")"},
    {"IISVirtDirs", "[]features.IISVirtualDirectory",
     R"([{"Path":"/","PhysicalPath":"C:\\inetpub\\wwwroot"}])"},
    {"IISVirtDirPathInfos", "features.IISPathInfos",
     R"({"C:\\inetpub\\wwwroot":{"t":{"Path":"C:\\inetpub\\wwwroot","Exists":true,)"
     R"("IsUNC":false}},"\\\\srv\\share":{"err":"denied"}})"},
    {"IISVirtDirWebConfigs", "features.IISWebConfigs",
     R"({"C:\\app":{"t":{"Path":"","IsAspNetCore":false}},"D:\\x":{"t":{"Path":)"
     R"("D:\\x\\web.config","IsAspNetCore":true},"err":"partial"}})"},
    {"IISAppApplicationPool", "features.IISApplicationPool",
     R"({"Name":"DefaultAppPool","ProcessModel":{"IdentityType":"SpecificUser"}})"},
    {"TomcatProcess", "features.PsInfo",
     R"({"Executable":"/usr/bin/java","JvmArgs":{"InitialMemory":"-Xms512m",)"
     R"("MaximalMemory":"-Xmx2g"},"Entrypoint":"org.apache.catalina.startup.Bootstrap",)"
     R"("CliKeywords":{"catalina.base":"/opt/tomcat","catalina.home":"/opt/tomcat"},)"
     R"("Classpath":["/opt/tomcat/bin/bootstrap.jar"],"ProgramArgs":["start"]})"},
    {"TomcatVersion", "*version.Version", R"("9.0.65")"},
    {"TomcatJavaVersion", "*version.Version", R"("17.0.2")"},
    {"TomcatServerConf", "tomcat.Server",
     R"({"Port":8005,"GlobalNamingResources":{"Resources":[{"Name":"UserDatabase",)"
     R"("Type":"org.apache.catalina.UserDatabase"}]},"Services":[{"Connectors":[{"Port":8443,)"
     R"("Protocol":"HTTP/1.1","ProxyName":"","ProxyPort":0,"ConnectionTimeOut":20000,)"
     R"("RedirectPort":0,"SSLEnabled":"true","Scheme":"https","Secure":"true",)"
     R"("KeystoreFile":"","TruststoreFile":"","SSLCertificateFile":"",)"
     R"("SSLCertificateKeyFile":"","SSLCACertificateFile":"","SSLHostConfig":)"
     R"({"CaCertificateFile":"","TruststoreFile":"","Certificate":{"CertificateFile":)"
     R"("conf/cert.pem","CertificateChainFile":"","CertificateKeyFile":"conf/key.pem",)"
     R"("CertificateKeystoreFile":""}}}],"Engine":{"Cluster":{"ClassName":"","Channel":)"
     R"({"ClassName":"","Membership":{"ClassName":""}}},"JVMRoute":"",)"
     R"("Hosts":[{"Name":"localhost","Cluster":{"ClassName":"","Channel":{"ClassName":"",)"
     R"("Membership":{"ClassName":""}}},"AppBase":"webapps","Valves":[{"ClassName":)"
     R"("org.apache.catalina.valves.AccessLogValve","Directory":"logs"}]}],)"
     R"("Realms":[{"ClassName":"LockOutRealm","ResourceName":"","Realms":[{"ClassName":)"
     R"("UserDatabaseRealm","ResourceName":"UserDatabase","Realms":null}]}],"Valves":null}}]})"},
    {"TomcatServerDir", "string", R"("/opt/tomcat")"},
    {"TomcatAppPath", "string", R"("/opt/tomcat/webapps/ROOT")"},
    {"JBossProcess", "features.PsInfo",
     R"({"Executable":"java","JvmArgs":{"InitialMemory":"","MaximalMemory":""},)"
     R"("Entrypoint":"","CliKeywords":null,"Classpath":null,"ProgramArgs":null})"},
    {"JBossVersion", "*version.Version", R"("7.4.0")"},
    {"JBossServerClass", "features.JBossServerType", R"("standalone")"},
    {"JBossJavaVersion", "*version.Version", R"("1.8.0")"},
    {"JBossHomeDir", "string", R"("/opt/jboss")"},
    {"JBossServerBase", "string", R"("/opt/jboss/standalone")"},
    {"JBossAppPath", "string", R"("/opt/jboss/standalone/deployments/app.war")"},
    {"JBossServerBind", "string", R"("0.0.0.0")"},
    {"JBossKeyStore", "[]string", R"(["/opt/jboss/ks.jks"])"},
    {"InstalledSoftwareName", "string", R"("MongoDB")"},
    {"InstalledSoftwareVersion", "*version.Version", R"("2.4.0-rc.1")"},
    {"InstalledSoftwarePath", "string", R"("/usr/bin/mongod")"},
    {"InstalledSoftwareIsRunning", "bool", "false"},
    {"Platform", "features.PlatformType", R"("Velmora Cloud")"},
    {"PlatformVMID", "string", R"("i-0123456789abcdef0")"},
    {"AvailableRawDataTypes", "[]string", R"(["GuestLinux","VSphereVMData"])"},
    {"ApacheServerDir", "string", R"("/etc/httpd")"},
    {"ApacheVersion", "*version.Version", R"("2.4.57")"},
    {"ApacheVirtualHostConf", "features.ApacheVirtualHost",
     R"({"DocumentRoot":"/var/www/html","SSLEnabled":true,"Address":"*:443"})"},
    {"ApacheVirtualHostPath", "string", R"("/etc/httpd/conf.d/ssl.conf")"},
    {"ApacheVirtualHostAddress", "string", R"("*:443")"},
    {"ApacheModules", "[]string", R"(["ssl_module","php_module"])"},
    {"ApachePHPVersion", "*version.Version", R"("8.1.2")"},
    {"WordPressVersion", "*version.Version", R"("6.4.0")"},
    {"WordPressPlugins", "[]string", "null"},
    {"WebSphereInstallationPath", "string", R"("/opt/IBM/WebSphere")"},
    {"WebSphereInstallationProfile", "string", R"("AppSrv01")"},
    {"WebSphereVersion", "*version.Version", "null"},
    {"InstanceStatus", "features.InstanceStatusType", R"("on")"},
    {"BIOSDate", "date.Date", R"({"Year":2019,"Month":12,"Day":9})"},
    {"BIOSVersion", "string", R"("6.00")"},
    {"BIOSVendor", "string", R"("Phoenix Technologies LTD")"},
    {"BIOSName", "string", R"("PhoenixBIOS")"},
    {"NUMANodeCount", "uint32", "4294967295"},
    {"MachineID", "string", R"("5f0c2a6e8b1d4c3fa0e9d8c7b6a59483")"},
};

// For each row in turn, checks position, type lookup, decode and re-encode, so a mismatch anywhere
// in the chain fails on the identifier named by SCOPED_TRACE.
TEST(RegistryTest, EveryIdentifierRoundTripsItsStoredValue) {
  // Fails fast when the counts differ, so the indexing below never reads past either table.
  ASSERT_EQ(std::size(kStored), TypeMapEntries().size());
  for (size_t i = 0; i < std::size(kStored); ++i) {
    const StoredCase& c = kStored[i];
    SCOPED_TRACE(std::string(c.id));
    // Compares identifiers index by index, which ties kStored's order to the registry's fill
    // order.
    EXPECT_EQ(TypeMapEntries()[i].id, c.id);
    const TypeInfo* type = ValueType(c.id);
    ASSERT_NE(type, nullptr);
    // The descriptor's name is the Go-style spelling, e.g. "features.GuestOSType" or
    // "*version.Version".
    EXPECT_EQ(type->name, c.go_type);

    // Decoding picks the type from the identifier, not from the JSON shape.
    Result<AnyValue> v = UnmarshalFeatureValueFromJSON(c.json, c.id);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    // Descriptors are compared by address, so the decoded value must carry the very TypeInfo the
    // registry holds.
    EXPECT_EQ(v->Type(), type);
    EXPECT_EQ(v->TypeName(), c.go_type);

    Result<std::string> back = MarshalFeatureValueToJSON(*v);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Byte equality, so a decode that loses null versus empty, key order or escapes fails here.
    EXPECT_EQ(*back, c.json);
  }
}

// The set removes duplicate identifiers, and TypeMap merges them, so both sizes reaching 132 show
// every entry is distinct.
TEST(RegistryTest, HoldsExactly132DistinctIdentifiers) {
  std::set<std::string_view> ids;
  for (const TypeMapEntry& e : TypeMapEntries()) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 132u);
  EXPECT_EQ(TypeMap().size(), 132u);
  // This identifier is registered as the null-aware ListOf<std::string>, not a plain std::vector,
  // and the descriptor addresses must match.
  EXPECT_EQ(ValueType("AvailableRawDataTypes"), &TypeOf<ListOf<std::string>>());
  EXPECT_EQ(ValueType("GuestOS"), &TypeOf<GuestOSType>());
  // Uses the identifier constant rather than a literal, tying the constant's text to the
  // registered type.
  EXPECT_EQ(ValueType(kTomcatServerConf), &TypeOf<tomcat::Server>());
}

// Exercises the prefix rule and exact-match lookup: the prefix alone still counts, while the bare
// word, a lower-case prefix, a wrong case, a trailing blank, an unknown name and the empty string
// all give nullptr.
TEST(RegistryTest, ValueTypeLookups) {
  struct Case {
    std::string_view id;
    const TypeInfo* want;
  };
  // The fingerprint type is the plain std::string descriptor, not any named text type.
  const TypeInfo* text = &TypeOf<std::string>();
  const Case cases[] = {
      {"Fingerprint-", text},
      {"Fingerprint-SMBIOSUUID", text},
      {"Fingerprint-anything at all", text},
      {"Fingerprint", nullptr},
      {"fingerprint-SMBIOSUUID", nullptr},
      {"guestos", nullptr},
      {"GuestOS ", nullptr},
      {"NoSuchFeature", nullptr},
      {"", nullptr},
      {"Platform", &TypeOf<PlatformType>()},
      {"NUMANodeCount", &TypeOf<uint32_t>()},
  };
  // The identifier is streamed on failure, so the failing case is visible.
  for (const Case& c : cases) {
    EXPECT_EQ(ValueType(c.id), c.want) << c.id;
  }
}

// Guest raw data types come in a fixed order, and ToLDTInputType turns any text, registered or
// not, into the InputType with that text.
TEST(RegistryTest, GuestRawDataTypesAndInputTypes) {
  EXPECT_EQ(GuestRawDataTypes(), (std::vector<std::string>{"GuestLinux", "GuestWindows"}));
  EXPECT_EQ(ToLDTInputType(kNetStat), InputType("NetStat"));
  EXPECT_EQ(ToLDTInputType("NotAKind"), InputType("NotAKind"));
}

// Covers decoding of null and partial records, plus the exact error text for bad values and
// unknown identifiers.
TEST(UnmarshalFeatureValueTest, EdgeCases) {
  auto text = UnmarshalFeatureValueFromJSON(R"("ab")", "MachineName");
  // A quoted string decodes into the plain std::string the identifier is registered with.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text->Get<std::string>(), "ab");

  auto null_text = UnmarshalFeatureValueFromJSON("null", "MachineName");
  // null for a text feature succeeds and leaves the empty string rather than failing.
  ASSERT_TRUE(null_text.has_value());
  EXPECT_EQ(*null_text->Get<std::string>(), "");

  auto null_version = UnmarshalFeatureValueFromJSON("null", "VCVersion");
  ASSERT_TRUE(null_version.has_value());
  // null for a version feature succeeds and gives an empty VersionRef, not an error.
  EXPECT_FALSE(null_version->Get<VersionRef>()->has_value());

  // A fingerprint identifier with no registry entry still decodes, as text, through the prefix
  // rule.
  auto fingerprint = UnmarshalFeatureValueFromJSON(R"("00:50:56")", "Fingerprint-NICs");
  ASSERT_TRUE(fingerprint.has_value());
  EXPECT_EQ(*fingerprint->Get<std::string>(), "00:50:56");

  // A version written 22.04 is stored as 22.4.0; after loading it is 22.4.0 everywhere.
  auto os = UnmarshalFeatureValueFromJSON(R"({"version":"22.4.0","name":"x","Bogus":1})",
                                          "GuestOS");
  // Succeeds although the keys are lower-case and "Bogus" names no field: keys match fields
  // without regard to case, and unknown keys are skipped.
  ASSERT_TRUE(os.has_value()) << os.error().Message();
  const GuestOSType* g = os->Get<GuestOSType>();
  // Checks the pointer and the version before dereferencing, so a failed lookup or a missing
  // version stops the test here.
  ASSERT_TRUE(g && g->Version);
  EXPECT_EQ(g->Name, "x");
  // VersionEvidence joins the label and the version with " = "; the stored 22.4.0 prints as
  // 22.4.0.
  EXPECT_EQ(VersionEvidence("ESX Version", g->Version), "ESX Version = 22.4.0");

  // An identifier and JSON that must fail to decode, with the start of the expected message.
  struct Failure {
    std::string_view id;
    const char* json;
    const char* want_prefix;
  };
  // Each failure type has its own row: a number for text, a fraction for int64, 2147483648 (one
  // above the int32 maximum), -1 for uint32, an unparsable version, an IP with octet 256, an
  // unparsable time, and truncated JSON. Unknown identifiers give a separate message, in which a
  // quote in the identifier is escaped.
  const Failure failures[] = {
      {"MachineName", "5", "failed converting value for feature \"MachineName\": "},
      {"RAMSize", "1.5", "failed converting value for feature \"RAMSize\": "},
      {"LogicalCPUCount", "2147483648", "failed converting value for feature \"LogicalCPUCount\": "},
      {"NUMANodeCount", "-1", "failed converting value for feature \"NUMANodeCount\": "},
      {"VCVersion", R"("not a version")", "failed converting value for feature \"VCVersion\": "},
      {"PrimaryIPAddress", R"("10.0.0.256")",
       "failed converting value for feature \"PrimaryIPAddress\": "},
      {"Timestamp", R"("yesterday")", "failed converting value for feature \"Timestamp\": "},
      {"ProcessList", R"([{"Pid":1)", "failed converting value for feature \"ProcessList\": "},
      {"NoSuchFeature", "1",
       "featureID \"NoSuchFeature\" type does not exist, the featureID might have changed, "
       "update the json or regenerated it with newer source"},
      {"No\"Such", "1", "featureID \"No\\\"Such\" type does not exist"},
  };
  // Only prefixes are compared, so the decoder's detail after the colon may vary, except in the
  // exact check below.
  for (const Failure& f : failures) {
    auto v = UnmarshalFeatureValueFromJSON(f.json, f.id);
    ASSERT_FALSE(v.has_value()) << f.id << " " << f.json;
    EXPECT_TRUE(v.error().Message().starts_with(f.want_prefix)) << v.error().Message();
  }
  // Pins the full message for one case: the feature prefix followed by the decoder's Go-style
  // detail.
  EXPECT_EQ(UnmarshalFeatureValueFromJSON("5", "MachineName").error().Message(),
            "failed converting value for feature \"MachineName\": json: cannot unmarshal number "
            "into Go value of type string");
}

// Shows that null and empty stay distinct through a decode and encode round trip, both for
// top-level features and for fields nested inside records.
TEST(UnmarshalFeatureValueTest, ListsKeepNullApartFromEmpty) {
  // Each stored form reads back and is written again byte for byte: a list or map never filled
  // stays null and an empty one stays [] or {}, at the top and inside records.
  struct Case {
    std::string_view id;
    const char* json;
  };
  // Pairs "null" and "[]" or "{}" for the same identifier where both forms matter, including
  // nested lists and maps such as NICs IPs, HostsFile HostNames and Tomcat Realms.
  const Case cases[] = {
      {"ProcessList", "null"},
      {"ProcessList", "[]"},
      {"JBossKeyStore", "null"},
      {"JBossKeyStore", "[]"},
      {"AvailableRawDataTypes", "[]"},
      {"ApacheModules", "[]"},
      {"WordPressPlugins", "[]"},
      {"Partitions", "null"},
      {"Partitions", "[]"},
      {"InventoryPerfSamples", "[]"},
      {"IISVirtDirs", "[]"},
      {"HVXVMLabels", "null"},
      {"HVXVMLabels", "{}"},
      {"AWSTags", "{}"},
      {"AzureTags", "{}"},
      {"S3SizeBytes", "{}"},
      {"IISVirtDirPathInfos", "{}"},
      {"IISVirtDirWebConfigs", "{}"},
      {"NICs",
       R"([{"Index":1,"IsHardware":true,"MACAddress":null,"IsUp":true,"IPs":[]},)"
       R"({"Index":2,"IsHardware":false,"MACAddress":null,"IsUp":false,"IPs":null}])"},
      {"Disks",
       R"([{"ID":"","Name":"","Label":"","SizeBytes":0,"InterfaceType":"","VolumeTypeLabel":"",)"
       R"("BackingType":"","IsShared":false,"DiskMode":"","CompatibilityMode":"",)"
       R"("Partitions":[],"SkipExportToTRV":false}])"},
      {"InventoryPerfSamples", R"([{"Timestamp":"2024-02-29T10:00:00Z","Metrics":{}}])"},
      {"TomcatProcess",
       R"({"Executable":"java","JvmArgs":{"InitialMemory":"","MaximalMemory":""},)"
       R"("Entrypoint":"","CliKeywords":{},"Classpath":[],"ProgramArgs":null})"},
      {"JBossProcess",
       R"({"Executable":"","JvmArgs":{"InitialMemory":"","MaximalMemory":""},)"
       R"("Entrypoint":"","CliKeywords":null,"Classpath":null,"ProgramArgs":[]})"},
      {"FSTab", R"([{"Spec":"","File":"","VfsType":"","MntOps":[],"Freq":0,"PassNo":0}])"},
      {"HostsFile", R"([{"IP":"127.0.0.1","HostNames":{}},{"IP":"::1","HostNames":null}])"},
      {"TomcatServerConf",
       R"({"Port":0,"GlobalNamingResources":{"Resources":[]},"Services":[{"Connectors":[],)"
       R"("Engine":{"Cluster":{"ClassName":"","Channel":{"ClassName":"","Membership":)"
       R"({"ClassName":""}}},"JVMRoute":"","Hosts":[{"Name":"","Cluster":{"ClassName":"",)"
       R"("Channel":{"ClassName":"","Membership":{"ClassName":""}}},"AppBase":"","Valves":[]}],)"
       R"("Realms":[{"ClassName":"","ResourceName":"","Realms":[]}],"Valves":null}}]})"},
  };
  // Each stored form must decode and then encode to the identical bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.json);
    auto v = UnmarshalFeatureValueFromJSON(c.json, c.id);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    // The decoded value carries the descriptor that ValueType returns for the identifier.
    EXPECT_EQ(v->Type(), ValueType(c.id));
    // .value() throws if encoding fails, which gtest reports as a test failure.
    EXPECT_EQ(MarshalFeatureValueToJSON(*v).value(), c.json);
  }

  // Built in code: a default list or map is absent, Empty() gives a present empty one, and
  // adding an element fills it.
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(ProcessesCollection())).value(), "null");
  // Empty() makes a present empty list, which is written as [] although it holds nothing.
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(ProcessesCollection::Empty())).value(), "[]");
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(ListOf<std::string>())).value(), "null");
  // The same holds for the unnamed ListOf: default gives null, Empty() gives [].
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(ListOf<std::string>::Empty())).value(), "[]");
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(StringMap())).value(), "null");
  // Maps follow the same rule: default gives null, Empty() gives {}.
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(StringMap::Empty())).value(), "{}");
  // A default PsInfo has every list and map absent; only the fields touched below change form.
  PsInfo ps;
  // SetFilled makes Classpath present without elements, so it is written as [].
  ps.Classpath.SetFilled();
  // Inserting a key fills the map, so CliKeywords is written with its entry, while the untouched
  // ProgramArgs stays null.
  ps.CliKeywords["catalina.base"] = "/opt/tomcat";
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(ps)).value(),
            R"({"Executable":"","JvmArgs":{"InitialMemory":"","MaximalMemory":""},)"
            R"("Entrypoint":"","CliKeywords":{"catalina.base":"/opt/tomcat"},"Classpath":[],)"
            R"("ProgramArgs":null})");
  // A plain container a source hands out is written as Go writes a slice or map: null when empty.
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(std::vector<std::string>())).value(), "null");
  // A plain std::vector has no filled flag: empty gives null, and one element gives an array.
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(std::vector<std::string>{"a"})).value(),
            R"(["a"])");
  // One default-constructed partition is written as {}.
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(std::vector<DiskPartitionInfo>(1))).value(),
            "[{}]");
  // A plain std::map follows the same rule: empty gives null, and entries give an object.
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(std::map<std::string, std::string>())).value(),
            "null");
  EXPECT_EQ(MarshalFeatureValueToJSON(AnyValue(std::map<std::string, int64_t>{{"a", 1}})).value(),
            R"({"a":1})");
}

}  // namespace
}  // namespace kavet::features
