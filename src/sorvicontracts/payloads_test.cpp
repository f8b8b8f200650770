/*
 * Tests payload JSON in three cases. ESXData is checked with a null and a filled host record, plus
 * a round trip. LDSTInventoryData is checked through Marshal's output and a case-insensitive
 * Unmarshal. HVXInventoryData is checked for leaving out an empty machine type.
 */
#include "sorvicontracts/payloads.h"

#include <gtest/gtest.h>

namespace kavet::sorvicontracts {
namespace {

TEST(PayloadsTest, HostInfoAndESXData) {
  ESXData esx;
  esx.MORef = "host-12";
  // A null shared_ptr HostInfo encodes as null rather than as an empty object.
  EXPECT_EQ(*ToJSON(esx), R"({"HostInfo":null,"MORef":"host-12"})");

  esx.HostInfo = std::make_shared<HostInfo>();
  esx.HostInfo->Hostname = "esx1.lab";
  esx.HostInfo->Version = *semver::NewVersion("7.0.3");
  esx.HostInfo->HyperThread = HostHyperThreadScheduleInfo{true};
  auto json = ToJSON(esx);
  // Every HostInfo field appears in declaration order with unset values written out, e.g.
  // "APIVersion":null. The version given as "7.0.3" keeps that text.
  EXPECT_EQ(*json,
            R"({"HostInfo":{"Hostname":"esx1.lab","Name":"","Version":"7.0.3","Type":"",)"
            R"("OSType":"","APIType":"","APIVersion":null,"UUID":"","CPUModel":"",)"
            R"("HyperThread":{"Active":true}},"MORef":"host-12"})");
  ESXData back;
  ASSERT_TRUE(FromJSON(*json, back).has_value());
  ASSERT_TRUE(back.HostInfo && back.HostInfo->HyperThread);
  EXPECT_TRUE(back.HostInfo->HyperThread->Active);
  EXPECT_EQ(back.HostInfo->Version->String(), "7.0.3");
  // The null APIVersion decodes to an empty optional.
  EXPECT_FALSE(back.HostInfo->APIVersion.has_value());
}

TEST(PayloadsTest, LDSTInventoryDataMarshalUnmarshal) {
  LDSTInventoryData d;
  d.ProjectID = "p";
  d.Location = "eu";
  d.Source = "s&t";
  d.LodestraVMDetails = *ParseJSON(R"({"vmId":"x","cpu":2})");
  auto json = d.Marshal();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"projectID":"p","location":"eu","source":"s\u0026t",)"
                   R"("lodestraVMDetails":{"vmId":"x","cpu":2}})");

  LDSTInventoryData back;
  // Keys match in any case, and the unknown key is ignored rather than failing the decode.
  ASSERT_TRUE(back.Unmarshal(R"({"PROJECTID":"q","Source":"z","unknown":1,)"
                             R"("lodestravmdetails":{"vmId":"y"}})")
                  .has_value());
  EXPECT_EQ(back.ProjectID, "q");
  EXPECT_EQ(back.Source, "z");
  EXPECT_EQ(back.LodestraVMDetails.Find("vmId")->Text(), "y");
  // Truncated JSON makes Unmarshal return an error status.
  EXPECT_FALSE(back.Unmarshal("{").has_value());
}

TEST(PayloadsTest, HVXMachineTypeLeftOutWhenAbsent) {
  HVXInventoryData d;
  d.ProjectID = "p";
  // An empty machine type is left out entirely, while the empty instance, which has no omitempty,
  // still encodes as null.
  EXPECT_EQ(*ToJSON(d), R"({"projectID":"p","halvexInstance":null})");
  d.HalvexMachineType = *ParseJSON(R"({"name":"n2"})");
  EXPECT_EQ(*ToJSON(d), R"({"projectID":"p","halvexInstance":null,)"
                        R"("halvexMachineType":{"name":"n2"}})");
}

}  // namespace
}  // namespace kavet::sorvicontracts
