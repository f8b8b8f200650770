/*
 * Tests the JSON codecs of the asset frame and the service records through
 * UnmarshalJSON/MarshalJSON and the generic FromJSON/ToJSON hooks. A full sample frame from the
 * test data directory must round-trip byte for byte. Table-driven cases then fix the exact output
 * for several behaviours: omitted zeros, integers carried as text, non-finite numbers, key
 * matching, HTML escaping, the ForceSendFields and NullFields lists, and the decoder's error
 * messages. The last tests decode service replies, check that HTTP status and headers stay out of
 * the JSON, and check which asset parts a frames::Frame reports for the AssetFrame it holds.
 */
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "cloud/trevanta/asset_frame.h"
#include "cloud/trevanta/service_records.h"
#include "service/internal/frames/frames.h"

namespace kavet::trevanta {
namespace {

// Reads one file under the build-defined KAVET_TREVANTA_TESTDATA directory whole. Binary mode
// keeps the bytes, including the final newline, exactly as stored. A missing file yields an empty
// string, which the round-trip test's first assertion catches.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(KAVET_TREVANTA_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Decodes a frame and encodes it again.
Result<std::string> Canon(std::string_view text) {
  // Returns the decoding error as it stands, so a nullptr expectation in EdgeCases is met by
  // either a decode failure or an encode failure.
  AssetFrame f;
  if (::kavet::Status st = UnmarshalJSON(text, f); !st) return st.error();
  return MarshalJSON(f);
}

TEST(Records, FullFrameRoundTripsByteExact) {
  std::string text = ReadTestdata("frame_full.json");
  ASSERT_FALSE(text.empty());
  // The file ends in a newline that the encoder never writes, so it is checked and dropped before
  // the byte-exact comparison.
  ASSERT_EQ(text.back(), '\n');
  text.pop_back();
  AssetFrame f;
  ASSERT_TRUE(UnmarshalJSON(text, f));
  auto out = MarshalJSON(f);
  ASSERT_TRUE(out) << out.error().Message();
  // Exact equality also pins the key order and the number formatting of every member in the
  // sample, not just the values read back below.
  EXPECT_EQ(*out, text);

  // The typed values behind the text.
  ASSERT_TRUE(f.MachineDetails);
  const MachineDetails& md = *f.MachineDetails;
  EXPECT_EQ(md.CoreCount, 16);
  EXPECT_EQ(md.MemoryMb, 65536);
  // 107374182400 is larger than 2^32 = 4294967296, so this checks that a wide integer survives
  // decoding intact.
  EXPECT_EQ(md.Disks->Disks->Entries.at(0).CapacityBytes, 107374182400);
  const GuestRuntimeDetails& rt = *md.GuestOs->Runtime;
  // A negative pid is kept as decoded rather than being treated as absent.
  EXPECT_EQ(rt.Processes->Processes.at(1).Pid, -1);
  EXPECT_EQ(rt.NetworkInfo->Connections->Entries.at(0).RemotePort, 51234);
  EXPECT_EQ(md.GuestOs->Config->Fstab->Entries.at(0).Passno, 1);
  EXPECT_EQ(f.PerformanceSamples->at(0).Network->AverageIngressBps, 3400000.5);
  EXPECT_EQ(f.Attributes.at("tag:env"), "prod");

  // The generic reader and writer hooks give the same.
  AssetFrame g;
  // The second decode goes through the generic hooks and must give an equal frame, and re-encoding
  // that frame must reproduce the same text.
  ASSERT_TRUE(FromJSON(text, g));
  EXPECT_EQ(g, f);
  EXPECT_EQ(*ToJSON(g), text);
}

// Each case goes through Canon. A non-null want is the exact text expected after one decode and
// encode; nullptr means either step must fail.
TEST(Records, EdgeCases) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: decoding or encoding fails
  };
  // Output keys follow the table order, not the input order, as the S3/VPC and attributes cases
  // show. When an exact key and a case-folded key both match the same member, the later one in the
  // text wins, so "CoreCount":3 overrides "coreCount":4.
  const Case cases[] = {
      // Zeros and empty texts are left out; a present empty record is {}.
      {R"({"machineDetails":{"coreCount":0,"memoryMb":0,"network":{}}})",
       R"({"machineDetails":{"network":{}}})"},
      {R"({"machineDetails":{"machineName":"","uuid":"u"},"traceToken":""})",
       R"({"machineDetails":{"uuid":"u"}})"},
      {R"({"machineDetails":null})", "{}"},
      {R"({"awsVpcDetails":{},"awsS3BucketDetails":{"versioning":{}}})",
       R"({"awsS3BucketDetails":{"versioning":{}},"awsVpcDetails":{}})"},
      // Integer as text: only the string form reads; plain integers stay numbers.
      {R"({"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":"5"}]}}}})",
       R"({"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":"5"}]}}}})"},
      {R"({"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":5}]}}}})", nullptr},
      {R"({"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":"-7","freeSpaceBytes":"0"}]}}}})",
       R"({"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":"-7"}]}}}})"},
      {R"({"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":"5x"}]}}}})", nullptr},
      {R"({"machineDetails":{"guestOs":{"config":{"fstab":{"entries":[{"freq":1,"passno":0}]}}}}})",
       R"({"machineDetails":{"guestOs":{"config":{"fstab":{"entries":[{"freq":1}]}}}}})"},
      {R"({"machineDetails":{"coreCount":"4"}})", nullptr},
      {R"({"machineDetails":{"guestOs":{"runtime":{"networkInfo":{"connections":{"entries":[{"localPort":0,"pid":"7","remotePort":443}]}}}}}})",
       R"({"machineDetails":{"guestOs":{"runtime":{"networkInfo":{"connections":{"entries":[{"pid":"7","remotePort":443}]}}}}}})"},
      // NaN and infinities read only as the three strings, in the number members, and are
      // never written.
      {R"({"performanceSamples":[{"cpu":{"utilizedPercentage":"NaN"}}]})", nullptr},
      {R"({"performanceSamples":[{"disk":{"averageIops":"Infinity"}}]})", nullptr},
      {R"({"performanceSamples":[{"cpu":{"utilizedPercentage":"nan"}}]})", nullptr},
      {R"({"performanceSamples":[{"cpu":{"utilizedPercentage":"12"}}]})", nullptr},
      {R"({"performanceSamples":[{"cpu":{"utilizedPercentage":true}}]})", nullptr},
      {R"({"performanceSamples":[{"network":{"averageEgressBps":0.5,"averageIngressBps":2e3}}]})",
       R"({"performanceSamples":[{"network":{"averageEgressBps":0.5,"averageIngressBps":2000}}]})"},
      {R"({"machineDetails":{"coreCount":"NaN"}})", nullptr},
      {R"({"databaseDeploymentDetails":{"postgresql":{"settings":[{"realValue":"-Infinity"}]}}})", nullptr},
      {R"({"databaseDeploymentDetails":{"postgresql":{"settings":[{"realValue":1.5,"intValue":"3"}]}}})",
       R"({"databaseDeploymentDetails":{"postgresql":{"settings":[{"intValue":"3","realValue":1.5}]}}})"},
      // Unknown keys are dropped; keys match exactly first, else without regard to case.
      {R"({"awsVpcDetails":{},"zzz":1})", R"({"awsVpcDetails":{}})"},
      {R"({"MachineDetails":{"CORECOUNT":4,"extra":{"a":[1]}}})", R"({"machineDetails":{"coreCount":4}})"},
      {R"({"machineDetails":{"coreCount":4,"CoreCount":3}})", R"({"machineDetails":{"coreCount":3}})"},
      // Attributes keep every key and value; written in key order.
      {R"({"attributes":{"tag:env":"prod","AzureSubscriptionID":"s"},"traceToken":"t"})",
       R"({"attributes":{"AzureSubscriptionID":"s","tag:env":"prod"},"traceToken":"t"})"},
      {R"({"attributes":{"a":1}})", nullptr},
      // The wire's HTML escaping.
      {R"({"machineDetails":{"machineName":"a<b>&c"}})",
       R"({"machineDetails":{"machineName":"a\u003cb\u003e\u0026c"}})"},
      // Records this program never fills pass through.
      {R"({"databaseDetails":{"allocatedStorageBytes":"9","schemas":[{"objects":[{"category":"TABLE","count":"4"}],"schemaName":"s"}]},"virtualMachineDetails":{"vmDisks":{"hddTotalCapacityBytes":"10"},"vmName":"x"}})",
       R"({"databaseDetails":{"allocatedStorageBytes":"9","schemas":[{"objects":[{"category":"TABLE","count":"4"}],"schemaName":"s"}]},"virtualMachineDetails":{"vmDisks":{"hddTotalCapacityBytes":"10"},"vmName":"x"}})"},
      {R"({"structuredAttributes":{"b":[1, 2],"a":"<"}})", R"({"structuredAttributes":{"b":[1,2],"a":"\u003c"}})"},
      // A present empty sample list is kept (it counts as a part) but written like an absent one.
      {R"({"performanceSamples":[]})", "{}"},
      // Wrong kinds fail the whole frame.
      {R"({"machineDetails":[]})", nullptr},
      {R"({"performanceSamples":{}})", nullptr},
      {"[]", nullptr},
      {R"({"machineDetails":{)", nullptr},
  };
  for (const Case& c : cases) {
    auto out = Canon(c.in);
    if (c.want == nullptr) {
      // On an unexpected success, the message shows what was produced so the offending input is
      // easy to spot.
      EXPECT_FALSE(out) << c.in << " gave " << (out ? *out : "");
    } else {
      // ASSERT rather than EXPECT, because dereferencing out on the next line needs a value.
      ASSERT_TRUE(out) << c.in << ": " << out.error().Message();
      EXPECT_EQ(*out, c.want) << c.in;
    }
  }
}

// Non-finite doubles decode only from the exact strings NaN, Infinity and -Infinity. The frame
// then holds them, but encoding refuses the whole frame with a fixed message, and a near spelling
// such as "inf" fails to decode.
TEST(Records, NonFiniteNumbers) {
  AssetFrame f;
  ASSERT_TRUE(UnmarshalJSON(R"({"performanceSamples":[{"cpu":{"utilizedPercentage":"NaN"},)"
                            R"("disk":{"averageIops":"Infinity","averageReadIops":"-Infinity"}}]})",
                            f));
  const PerformanceSample& s = f.PerformanceSamples->at(0);
  EXPECT_TRUE(std::isnan(s.Cpu->UtilizedPercentage));
  EXPECT_EQ(s.Disk->AverageIops, INFINITY);
  EXPECT_EQ(s.Disk->AverageReadIops, -INFINITY);
  auto out = MarshalJSON(f);
  ASSERT_FALSE(out);
  // The encoder reports the first non-finite value it meets. Here that is the cpu NaN, which comes
  // before the disk members.
  EXPECT_EQ(out.error().Message(), "json: unsupported value: NaN");

  AssetFrame bad;
  ASSERT_FALSE(UnmarshalJSON(R"({"performanceSamples":[{"memory":{"utilizedPercentage":"inf"}}]})", bad));
}

// Decoding reads the text once; its errors are still those of a text checked first.
TEST(Records, DecodingErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The second and third cases put a type error before a syntax error later in the text and expect
  // the syntax error. Only when the text is well formed, as in the fourth case, does the member
  // error surface.
  const Case cases[] = {
      {R"({"machineDetails":{"coreCount":"4"}})",
       "json: cannot unmarshal string into Go struct field MachineDetails.machineDetails.coreCount "
       "of type int64"},
      {R"({"machineDetails":{"coreCount":"4"},"traceToken":})",
       "invalid character '}' looking for beginning of value"},
      {R"({"performanceSamples":[{"cpu":{"utilizedPercentage":"x"}}],"a":[})",
       "invalid character '}' looking for beginning of value"},
      {R"({"performanceSamples":[{"cpu":{"utilizedPercentage":"x"}}]})", R"(bad float string "x")"},
      {R"({} {})", "invalid character '{' after top-level value"},
      {R"({"traceToken":"t")", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    AssetFrame f;
    ::kavet::Status st = UnmarshalJSON(c.in, f);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
  }
  // A top-level null is accepted and leaves the frame untouched. Leading and trailing whitespace
  // around a value is allowed too.
  AssetFrame f;
  EXPECT_TRUE(UnmarshalJSON(" null ", f));
  EXPECT_TRUE(UnmarshalJSON("\t{\"traceToken\":\"t\"}\n", f));
  EXPECT_EQ(f.TraceToken, "t");
}

TEST(Records, ForceSendAndNullFields) {
  // Builds a default AssetFrame, applies the edit, and encodes it. This lets each case set just
  // the lists under test.
  auto frame = [](auto edit) {
    AssetFrame f;
    edit(f);
    return MarshalJSON(f);
  };
  struct Case {
    const char* name;
    Result<std::string> got;
    const char* want;  // nullptr: the encoding fails
  };
  // ForceSendFields names members by their C++ name and writes them even when zero or empty.
  // Naming an absent optional record, or a name that matches nothing, writes nothing. NullFields
  // writes a member as null, and a "Member.key" entry adds that key to a map with a null value.
  const Case cases[] = {
      {"forced zero and empty text",
       frame([](AssetFrame& f) { f.MachineDetails.emplace().ForceSendFields = {"CoreCount", "MachineName"}; }),
       R"({"machineDetails":{"coreCount":0,"machineName":""}})"},
      {"forced integer as text",
       frame([](AssetFrame& f) {
         // The forced integer is written in its string form as "0", matching how the member reads.
         auto& d = f.MachineDetails.emplace().Disks.emplace().Disks.emplace().Entries.emplace_back();
         d.ForceSendFields = {"CapacityBytes"};
       }),
       R"({"machineDetails":{"disks":{"disks":{"entries":[{"capacityBytes":"0"}]}}}})"},
      {"forced empty list and object; an absent record stays absent",
       frame([](AssetFrame& f) {
         // Labels and PerformanceSamples come out as {} and []. MachineDetails was never emplaced,
         // so forcing it has no effect, and NoSuchMember is ignored.
         f.ForceSendFields = {"Labels", "MachineDetails", "PerformanceSamples", "NoSuchMember"};
       }),
       R"({"labels":{},"performanceSamples":[]})"},
      {"forced list member of a nested record",
       frame([](AssetFrame& f) {
         auto& h = f.MachineDetails.emplace().GuestOs.emplace().Config.emplace().Hosts.emplace();
         // Forcing works per list element, so only this hosts entry writes hostNames as [].
         h.Entries.emplace_back().ForceSendFields = {"HostNames"};
       }),
       R"({"machineDetails":{"guestOs":{"config":{"hosts":{"entries":[{"hostNames":[]}]}}}}})"},
      {"null members",
       frame([](AssetFrame& f) { f.NullFields = {"MachineDetails", "ReportTime"}; }),
       R"({"machineDetails":null,"reportTime":null})"},
      {"null map keys among the entries",
       frame([](AssetFrame& f) {
         f.Labels = {{"a", "1"}, {"c", "3"}};
         // The null key b is added among the real entries, and c's value "3" is replaced by null.
         // Keys are still written in sorted order.
         f.NullFields = {"Labels.b", "Labels.c"};
       }),
       R"({"labels":{"a":"1","b":null,"c":null}})"},
      {"null map keys of an empty map, forced",
       frame([](AssetFrame& f) {
         f.ForceSendFields = {"Attributes"};
         // The null key is written only because Attributes is forced. Without the force, the empty
         // map is omitted along with its null keys, as the next case shows.
         f.NullFields = {"Attributes.k"};
       }),
       R"({"attributes":{"k":null}})"},
      {"null map keys of an empty map, not forced",
       frame([](AssetFrame& f) { f.NullFields = {"Attributes.k"}; }), "{}"},
      {"a null member that is not empty",
       frame([](AssetFrame& f) {
         auto& md = f.MachineDetails.emplace();
         md.CoreCount = 4;
         // Naming a member with a non-zero value in NullFields makes the whole encoding fail
         // instead of dropping either setting.
         md.NullFields = {"CoreCount"};
       }),
       nullptr},
      {"the lists are never written and steer only their own record",
       frame([](AssetFrame& f) {
         // CoreCount is listed on the frame, which has no such member. The lists steer only their
         // own record, so the nested MachineDetails writes its zero CoreCount normally, which
         // means leaving it out.
         f.ForceSendFields = {"CoreCount"};
         f.MachineDetails.emplace().Uuid = "u";
       }),
       R"({"machineDetails":{"uuid":"u"}})"},
  };
  for (const Case& c : cases) {
    if (c.want == nullptr) {
      ASSERT_FALSE(c.got) << c.name;
      // Only one case expects failure, so every nullptr expectation is checked against that case's
      // message.
      EXPECT_EQ(c.got.error().Message(), R"(field "CoreCount" in NullFields has non-empty value)");
    } else {
      ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().Message();
      EXPECT_EQ(*c.got, c.want) << c.name;
    }
  }
}

// Operation's error details and response are kept as raw JSON text. The response is decoded on its
// own afterwards into the record the caller expects, here a DiscoveryClient.
TEST(Records, ServiceRecords) {
  Operation op;
  ASSERT_TRUE(UnmarshalJSON(
      R"({"name":"operations/op-1","done":true,"error":{"code":9,"message":"m","details":[{"@type":"t"}]},)"
      R"("response":{"name":"dc"},"zzz":0})",
      op));
  EXPECT_TRUE(op.Done);
  ASSERT_TRUE(op.Error);
  EXPECT_EQ(op.Error->Code, 9);
  ASSERT_EQ(op.Error->Details.size(), 1u);
  // The detail element is kept byte for byte as it appeared in the input, not re-encoded.
  EXPECT_EQ(op.Error->Details[0].text, R"({"@type":"t"})");
  DiscoveryClient dc;
  ASSERT_TRUE(UnmarshalJSON(op.Response.text, dc));
  EXPECT_EQ(dc.Name, "dc");
  // Re-encoding sorts the keys into table order and drops the unknown "zzz" member.
  EXPECT_EQ(*MarshalJSON(op),
            R"({"done":true,"error":{"code":9,"details":[{"@type":"t"}],"message":"m"},)"
            R"("name":"operations/op-1","response":{"name":"dc"}})");

  // The HTTP facts stay outside the JSON.
  Source src;
  // HTTPStatusCode and Header are filled from the HTTP reply by the client and never appear in the
  // encoded JSON.
  src.HTTPStatusCode = 200;
  src.Header = {{"Content-Type", "application/json"}};
  src.Name = "projects/p/locations/l/sources/s";
  src.PendingFrameCount = 3;
  EXPECT_EQ(*MarshalJSON(src), R"({"name":"projects/p/locations/l/sources/s","pendingFrameCount":3})");
  // A record with no members writes an empty object.
  EXPECT_EQ(*MarshalJSON(ReportAssetFramesResponse{}), "{}");

  SendDiscoveryClientHeartbeatRequest hb;
  hb.Version = "1.2.3";
  hb.Errors.emplace_back().Message = "disk full";
  EXPECT_EQ(*ToJSON(hb), R"({"errors":[{"message":"disk full"}],"version":"1.2.3"})");

  Frames body;
  // An empty frame stays as a {} element of the list rather than being dropped.
  ASSERT_TRUE(UnmarshalJSON(R"({"framesData":[{"traceToken":"a"},{}]})", body));
  ASSERT_EQ(body.FramesData.size(), 2u);
  EXPECT_EQ(*MarshalJSON(body), R"({"framesData":[{"traceToken":"a"},{}]})");
}

TEST(Records, AssetFields) {
  // Decodes the given JSON into a fresh AssetFrame held by a frames::Frame; nullptr leaves the
  // Frame with no AssetFrame at all. It then returns the asset part names the Frame reports.
  auto fields = [](const char* json) {
    frames::Frame f;
    if (json) {
      f.Frame = std::make_shared<AssetFrame>();
      EXPECT_TRUE(UnmarshalJSON(json, *f.Frame)) << json;
    }
    return f.AssetFields();
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(fields(nullptr), V{});
  EXPECT_EQ(fields("{}"), V{});
  // An empty sample list still counts as Performance, because its presence is kept after decoding.
  EXPECT_EQ(fields(R"({"performanceSamples":[]})"), V{"Performance"});
  // The network record under machineDetails does not count as Network; only the runtime's
  // networkInfo does.
  EXPECT_EQ(fields(R"({"performanceSamples":[{}],"machineDetails":{"network":{}}})"), V{"Performance"});
  EXPECT_EQ(fields(R"({"machineDetails":{"platform":{}}})"), V{"Platform"});
  EXPECT_EQ(fields(R"({"machineDetails":{"guestOs":{"runtime":{}}}})"), (V{"Guest", "Runtime"}));
  // Network needs the runtime's network information: nothing below a missing runtime counts.
  EXPECT_EQ(fields(R"({"machineDetails":{"guestOs":{"runtime":{"networkInfo":{}}}}})"),
            (V{"Guest", "Runtime", "Network"}));
  std::string full = ReadTestdata("frame_full.json");
  // The full sample gives every part name, in this fixed order.
  EXPECT_EQ(fields(full.c_str()), (V{"Performance", "Platform", "Guest", "Runtime", "Network"}));
}

}  // namespace
}  // namespace kavet::trevanta
