// Inventory record extraction: records per second on one core for EC2, Azure and RDS records of
// realistic size (six or seven metric series; about 10 KB and 40 KB of JSON).
// Each benchmark decodes the record and runs every provider, as the extraction of one raw item
// does. The target is at least 5,000 records/s per core.
//
// More inventory sources go into this file as further BM_ functions (or into a sibling source
// listed beside it in bench/CMakeLists.txt); the record builders below are free to reuse.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/context.h"
#include "base/format.h"
#include "featureextractors/aws/ec2/ec2.h"
#include "featureextractors/aws/rds/rds.h"
#include "featureextractors/azure/azure.h"

namespace {

using namespace kavet;

// The benchmarks' argument is the number of points per CloudWatch series (Azure Monitor points
// are wordier: half as many for the same record size). 50 gives records of about 10 KB, 200
// of about 40 KB.

std::span<const uint8_t> bytes(const std::string& s) {
  // Views the string's own storage without copying, so the span stays valid only while s lives
  // unchanged; run keeps the record as a const reference for the whole loop.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Maps index i to ten-minute slots, 144 to a day: minute (i % 6) * 10, hour (i / 6) % 24, day 1 +
// i / 144. For example, i = 7 gives day 1 at 01:10 and i = 150 gives day 2 at 01:00.
std::string stamp(int i) {
  return Sprintf("2026-11-%02dT%02d:%02d:00Z", 1 + i / 144, (i / 6) % 24, (i % 6) * 10);
}

// Timestamps and values of one CloudWatch result.
std::string cloudWatchSeries(const std::string& id, double base, int points) {
  // The two arrays are built in step, so Timestamps and Values always have the same length, points
  // each. Zero points gives two empty arrays.
  std::string ts, vs;
  for (int i = 0; i < points; ++i) {
    // The comma goes before every element but the first, so neither array ends with a comma.
    if (i) {
      ts += ",";
      vs += ",";
    }
    ts += "\"" + stamp(i) + "\"";
    // Values repeat with period 17. With base 10, i = 18 gives 10 + 1 * 0.37.
    vs += Sprintf("%v", base + (i % 17) * 0.37);
  }
  return R"({"Id":")" + id + R"(","Label":"x","StatusCode":"Complete","Timestamps":[)" + ts +
         R"(],"Values":[)" + vs + "]}";
}

// Each of the six series ids is a prefix plus the digits that also appear in the InstanceId below.
// Only the Metrics part grows with points, so record size is roughly linear in points.
std::string ec2Record(int points) {
  std::string metrics;
  const char* prefixes[] = {"cpuutilization", "ebsreadops", "ebswriteops",
                            "networkout",     "networkin",  "memusedpercent"};
  for (const char* p : prefixes) {
    // An empty metrics string marks the first series, which takes no leading comma.
    if (!metrics.empty()) metrics += ",";
    metrics += cloudWatchSeries(std::string(p) + "_0123456789abcdef0", 10, points);
  }
  // The fixed instance, type, SSM and volume part of the record; the variable Metrics array is
  // spliced in near the end.
  return R"({"Instance":{"AmiLaunchIndex":0,"Architecture":"x86_64","BlockDeviceMappings":[
    {"DeviceName":"/dev/xvda","Ebs":{"AttachTime":"2026-10-01T10:00:00Z","DeleteOnTermination":true,"Status":"attached","VolumeId":"vol-0a1"}},
    {"DeviceName":"/dev/xvdb","Ebs":{"AttachTime":"2026-10-01T10:00:00Z","DeleteOnTermination":false,"Status":"attached","VolumeId":"vol-0a2"}}],
    "CpuOptions":{"CoreCount":2,"ThreadsPerCore":2},"ImageId":"ami-0abc","InstanceId":"i-0123456789abcdef0",
    "InstanceType":"m5.xlarge","LaunchTime":"2026-10-01T10:00:00Z","Placement":{"AvailabilityZone":"eu-west-3a","Tenancy":"default"},
    "PlatformDetails":"Linux/UNIX","PrivateIpAddress":"10.0.1.10","PublicIpAddress":"54.1.2.3","State":{"Code":16,"Name":"running"},
    "NetworkInterfaces":[{"Attachment":{"DeviceIndex":0,"NetworkCardIndex":0,"Status":"attached"},"MacAddress":"02:00:00:00:00:01",
      "Status":"in-use","Association":{"PublicIp":"54.1.2.3"},"PrivateIpAddresses":[{"Primary":true,"PrivateIpAddress":"10.0.1.10"},{"PrivateIpAddress":"10.0.1.11"}]}],
    "Tags":[{"Key":"Name","Value":"web01"},{"Key":"env","Value":"prod"},{"Key":"team","Value":"shop"}]},
  "InstanceType":{"InstanceType":"m5.xlarge","MemoryInfo":{"SizeInMiB":16384},"VCpuInfo":{"DefaultVCpus":4}},
  "InstanceInformation":{"PlatformType":"Linux","PlatformName":"Ubuntu","PlatformVersion":"22.04"},
  "Volumes":[{"VolumeId":"vol-0a1","VolumeType":"gp3","Size":8},{"VolumeId":"vol-0a2","VolumeType":"gp3","Size":100}],
  "Metrics":[)" + metrics + R"(],"OwnerID":"123456789012"})";
}

// Seven series with bare ids and base 1000, one more than the EC2 record.
std::string rdsRecord(int points) {
  std::string metrics;
  const char* ids[] = {"cpuutilization", "networkreceivethroughput", "networktransmitthroughput",
                       "readiops",       "writeiops",                "freememory",
                       "freestoragespace"};
  for (const char* id : ids) {
    if (!metrics.empty()) metrics += ",";
    metrics += cloudWatchSeries(id, 1000, points);
  }
  return R"({"DBInstance":{"DBInstanceIdentifier":"db1","DBInstanceClass":"db.m5.large","Engine":"postgres",
    "DBInstanceStatus":"available","AllocatedStorage":100,"EngineVersion":"15.4",
    "DBInstanceArn":"arn:aws:rds:eu-west-3:123456789012:db:db1","MultiAZ":false},
  "DBEngineVersion":{"Engine":"postgres","EngineVersion":"15.4","DBEngineDescription":"PostgreSQL",
    "DBEngineVersionDescription":"PostgreSQL 15.4-R2"},
  "Metrics":[)" + metrics + "]}";
}

// Six Azure Monitor metrics. Each uses points / 2 entries, so an odd argument drops the remainder;
// for example, 51 gives 25.
std::string azureRecord(int points) {
  std::string metrics;
  const char* names[] = {"Percentage CPU", "Available Memory Bytes", "Disk Read Operations/Sec",
                         "Disk Write Operations/Sec", "Network In", "Network Out"};
  for (const char* n : names) {
    std::string data;
    for (int i = 0; i < points / 2; ++i) {
      if (i) data += ",";
      // Each data entry has a timestamp and an average of 1e9 + i * 1024.5.
      data += Sprintf(R"({"timeStamp":"%s","average":%v})", stamp(i), 1e9 + i * 1024.5);
    }
    if (!metrics.empty()) metrics += ",";
    // The metric name fills both value and localizedValue, and every metric has exactly one
    // timeseries.
    metrics += Sprintf(R"({"id":"m","type":"Microsoft.Insights/metrics","name":{"value":"%s","localizedValue":"%s"},"unit":"Percent","timeseries":[{"metadatavalues":[],"data":[%s]}]})",
                       n, n, data);
  }
  // The VM, shape, NIC and disk parts are fixed; only Metrics varies with the argument.
  return R"({"VirtualMachine":{"id":"/subscriptions/S1/resourceGroups/RG1/providers/Microsoft.Compute/virtualMachines/vm1",
    "name":"vm1","location":"westeurope","tags":{"env":"prod"},
    "properties":{"vmId":"5f9c2b3e-8a41-4d6f-9c1e-2a7b3c4d5e6f","provisioningState":"Succeeded",
      "hardwareProfile":{"vmSize":"Standard_D4s_v3"},
      "storageProfile":{"osDisk":{"osType":"Linux"},"imageReference":{"offer":"0001-com-ubuntu-server-jammy","exactVersion":"22.04.202310250"}}}},
  "Shape":{"VCPU":"4","VCPUsPerCore":"2","Memory":"16","Architecture":"x64"},
  "NICs":[{"properties":{"macAddress":"00-0D-3A-2B-4C-5D","ipConfigurations":[{"properties":{"privateIPAddress":"10.0.0.4",
    "privateIPAllocationMethod":"Dynamic","subnet":{"properties":{"addressPrefix":"10.0.0.0/24"}}}}]}}],
  "Disks":[{"name":"os","sku":{"name":"Premium_LRS"},"properties":{"diskSizeGB":128}}],
  "Metrics":[)" + metrics + "]}";
}

// Extract is any callable taking a Context and a byte span whose result converts to bool and
// offers error(). The three provider ExtractFeatures functions are passed directly.
template <class Extract>
void run(benchmark::State& state, const std::string& record, Extract extract) {
  // The context is made once, outside the timed loop, so its cost is not counted per record.
  const Context ctx = Background();
  // The record text is built by the caller before run, so the JSON builders are never timed. Each
  // iteration decodes and extracts the same bytes.
  for (auto _ : state) {
    auto features = extract(ctx, bytes(record));
    if (!features) {
      // The first failing extraction ends the benchmark with the extractor's message, before any
      // throughput counters are set.
      state.SkipWithError(features.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(features);
  }
  // One item per record, so items per second reads directly as records per second against the
  // target.
  state.SetItemsProcessed(state.iterations());
  // Bytes processed is record size times iterations. The size is cast to int64_t before the
  // multiply so the product is computed in that type.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
  // Reporting the record size lets the results for 50 and 200 points be compared by size as well
  // as by argument.
  state.counters["record_bytes"] = static_cast<double>(record.size());
}

void BM_EC2Record(benchmark::State& state) {
  // state.range(0) is the Arg value, the number of points per series.
  run(state, ec2Record(static_cast<int>(state.range(0))), featureextractors::ec2::ExtractFeatures);
}
void BM_RDSRecord(benchmark::State& state) {
  run(state, rdsRecord(static_cast<int>(state.range(0))), featureextractors::rds::ExtractFeatures);
}
void BM_AzureRecord(benchmark::State& state) {
  run(state, azureRecord(static_cast<int>(state.range(0))), featureextractors::azure::ExtractFeatures);
}

// Each provider runs at two sizes, about 10 KB and 40 KB as described above.
BENCHMARK(BM_EC2Record)->Arg(50)->Arg(200);
BENCHMARK(BM_RDSRecord)->Arg(50)->Arg(200);
BENCHMARK(BM_AzureRecord)->Arg(50)->Arg(200);

}  // namespace
