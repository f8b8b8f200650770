// parsersByType: the parser of every input type that has one ("Interfaces" and "Unknown" have
// none, and stay unparsed).
#include "base/json.h"
#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/bash/artifacts/hardware.h"
#include "featureextractors/bash/artifacts/network.h"
#include "featureextractors/bash/artifacts/process.h"
#include "featureextractors/bash/artifacts/storage.h"
#include "featureextractors/bash/artifacts/system.h"
#include "featureextractors/bash/artifacts/tomcat.h"
#include "fitassessment/features/feature.h"
#include "util/date/date.h"

namespace kavet::artifacts {

using namespace features;

namespace {

using Encoder = Result<std::string> (*)(const AnyValue&);

// Returns an error naming the held type when the value is not a T; otherwise it hands the value to
// the ToJSON codec for T. Every table row whose parsed type has its own codec uses an instance of
// this.
template <class T>
Result<std::string> EncodeParsed(const AnyValue& v) {
  const T* p = v.Get<T>();
  if (p == nullptr) return Errorf("parsed value is a %s", v.TypeName());
  return ToJSON(*p);
}

// Writes {"RawTar": ..., "Rawitems": [...]}, keeping the items in order. For example, RawTar "t"
// with items "a" and "b" gives {"RawTar":"t","Rawitems":["a","b"]}.
Result<std::string> EncodeRaw(const AnyValue& v) {
  const RawCollection* raw = v.Get<RawCollection>();
  if (raw == nullptr) return Errorf("parsed value is a %s", v.TypeName());
  JsonWriter w;
  w.BeginObject();
  w.Key("RawTar");
  w.String(raw->RawTar);
  w.Key("Rawitems");
  w.BeginArray();
  for (const std::string& item : raw->Rawitems) w.String(item);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// The servers with their fields under their own names; absent parts as null.
Result<std::string> EncodeTomcat(const AnyValue& v) {
  // The same type check as the other encoders, so a mismatched value gives an error naming its
  // real type rather than wrong JSON.
  const TomcatServersCollection* servers = v.Get<TomcatServersCollection>();
  if (servers == nullptr) return Errorf("parsed value is a %s", v.TypeName());
  JsonWriter w;
  w.BeginArray();
  for (const TomcatServerInfo& s : *servers) {
    w.BeginObject();
    w.Key("PsInfo");
    // PsInfo is only dereferenced when set. A server found without a process entry still gets its
    // key, with the value null.
    if (s.PsInfo) {
      w.Value(*s.PsInfo);
    } else {
      w.Null();
    }
    w.Key("TomcatVersion");
    w.String(s.TomcatVersion);
    w.Key("JavaVersion");
    w.String(s.JavaVersion);
    w.Key("Applications");
    w.Value(s.Applications);
    w.Key("ServerConf");
    if (s.ServerConf) {
      w.Value(*s.ServerConf);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  // Errors raised inside the Value calls are reported here instead of returning a half-written
  // document.
  if (w.Failed()) return w.Err();
  return w.Take();
}

// How each parsed type is shown; types without a row go through the feature value codecs.
const std::map<InputType, Encoder>& ParsedEncoders() {
  // The table is built once, on the first call, and is keyed by input type, not by the type of the
  // parsed value. That is why kLDTLsblk and kLDTLsblkFallback can share the BlockDevices encoder.
  static const std::map<InputType, Encoder> table = {
      {kLDTTimestamp, EncodeParsed<Time>},
      {kLDTBIOSDate, EncodeParsed<date::Date>},
      {kLDTRaw, EncodeRaw},
      {kLDTFoundPaths, EncodeParsed<FoundPathsCollection>},
      {kLDTTop, EncodeParsed<Top>},
      {kLDTOSRelease, EncodeParsed<OSInfo>},
      {kLDTAWSInstanceIdentityDocument, EncodeParsed<AWSInstanceIdentityDocumentDataCollection>},
      {kLDTNICsIPAddr, EncodeParsed<IPAddrNICCollection>},
      {kLDTNetDev, EncodeParsed<NetDevs>},
      {kLDTLsblk, EncodeParsed<BlockDevices>},
      {kLDTLsblkFallback, EncodeParsed<BlockDevices>},
      {kLDTBtrfs, EncodeParsed<BTRFSFilesystems>},
      {kLDTZpool, EncodeZpools},
      {kLDTDiskStats, EncodeParsed<DiskStatsSamples>},
      {kLDTCPUInfo, EncodeParsed<CPUInfoCollection>},
      {kLDTLsCPU, EncodeParsed<LsCPU>},
      {kLDTMemInfo, EncodeParsed<MemInfo>},
      {kLDTTomcat, EncodeTomcat},
  };
  return table;
}

}  // namespace

// The checks run in this order: no value gives the literal null; a string value becomes a JSON
// string whatever its input type, which covers every parseToString row; then the encoder table by
// input type; and only then the generic feature codecs.
Result<std::string> ParsedToJSON(const Artifact& art) {
  if (!art.Parsed.HasValue()) return std::string("null");
  if (art.Parsed.Is<std::string>()) return ToJSON(*art.Parsed.Get<std::string>());
  // The lookup uses the input type, but each encoder still checks the held type. A parser that
  // stored something unexpected therefore surfaces as an error.
  auto it = ParsedEncoders().find(art.InputType);
  if (it != ParsedEncoders().end()) return it->second(art.Parsed);
  return MarshalFeatureValueToJSON(art.Parsed);
}

// Built once, on first use. Callers use find, so an input type with no row gets end() and its
// artifact is left unparsed. kLDTRaw maps to parseSkip, and many text-only types share
// parseToString.
const std::map<InputType, parserFunc>& ParsersByType() {
  static const std::map<InputType, parserFunc> table = {
      {kLDTOsIssue, parseToString},
      {kLDTCentOSRelease, parseToString},
      {kLDTRedHatRelease, parseToString},
      {kLDTDebianVersion, parseToString},
      {kLDTMachineName, parseToString},
      {kLDTTimestamp, parseToTime},
      {kLDTHostname, parseToString},
      {kLDTNICsSymlinks, parseToString},
      {kLDTNICsOperstate, parseToString},
      {kLDTBIOSDate, parseToDate},
      {kLDTBIOSVersion, parseToString},
      {kLDTBIOSVendor, parseToString},
      {kLDTHardwareVendor, parseToString},
      {kLDTPlatformVMID, parseToString},
      {kLDTNUMANodes, parseToString},
      {kLDTCollectionMode, parseToString},
      {kLDTArchitecture, parseToString},
      {kLDTMachineID, parseToString},
      {kLDTSELinuxFS, parseToString},
      {kLDTRaw, parseSkip},
      {kLDTProcessList, parsePs},
      {kLDTServiceList, parseServiceInfo},
      {kLDTLsOf, parseLsOf},
      {kLDTFoundPaths, parseFoundPaths},
      {kLDTTop, parseTop},
      {kLDTUpTime, parseUpTime},
      {kLDTOSRelease, parseOSRelease},
      {kLDTDpkgList, parseDpkg},
      {kLDTRPM, parseRPM},
      {kLDTSeStatus, parseSeStatus},
      {kLDTAWSInstanceIdentityDocument, parseAWSInstanceIdentityDocument},
      {kLDTNetStat, parseNetstat},
      {kLDTSS, parseSS},
      {kLDTNICsIPAddr, parseIPAddr},
      {kLDTNetDev, parseNetDev},
      {kLDTHostsFile, parseHosts},
      {kLDTLsblk, parseLSBLK},
      {kLDTLsblkFallback, parseLSBLK},
      {kLDTDiskUsage, parseDiskUsage},
      {kLDTFsTab, parseFsTab},
      {kLDTBtrfs, parseBTRFSFilesystems},
      {kLDTZpool, parseZpools},
      {kLDTCPUInfo, parseCPUInfo},
      {kLDTLsCPU, parseLsCPU},
      {kLDTMemInfo, parseMemInfo},
      {kLDTBIOSUUID, parseProductSerial},
      {kLDTPlatform, parsePlatform},
      {kLDTDriversKernelConfiguration, parseDriversKernelConfiguration},
      {kLDTDriversKernelLibModules, parseDriversKernelLibModules},
      {kLDTDriversKernelFSModules, parseDriversKernelFSModules},
      {kLDTKernelModules, parseLsmod},
      {kLDTDiskStats, parseDiskStats},
      {kLDTExports, parseExports},
      {kLDTTomcat, parseTomcatInfo},
  };
  return table;
}

}  // namespace kavet::artifacts
