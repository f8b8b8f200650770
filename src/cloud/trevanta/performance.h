// The performance samples of an asset frame. Their number members also read the JSON strings
// "NaN", "Infinity" and "-Infinity" (any other string is an error); a non-finite value cannot
// be encoded. Plain values; codecs in the package's .cpp files (see record_base.h).
#pragma once

#include "cloud/trevanta/record_base.h"

namespace kavet::trevanta {

KAVET_TRV_RECORD(CpuUsageSample, double UtilizedPercentage = 0;)
KAVET_TRV_RECORD(MemoryUsageSample, double UtilizedPercentage = 0;)
KAVET_TRV_RECORD(DiskUsageSample,
    double AverageIops = 0;
    double AverageReadIops = 0;
    double AverageWriteIops = 0;)
KAVET_TRV_RECORD(NetworkUsageSample, double AverageEgressBps = 0; double AverageIngressBps = 0;)
KAVET_TRV_RECORD(PerformanceSample,
    std::optional<CpuUsageSample> Cpu;
    std::optional<DiskUsageSample> Disk;
    std::optional<MemoryUsageSample> Memory;
    std::optional<NetworkUsageSample> Network;
    std::string SampleTime;)

#define KAVET_TRV_PERFORMANCE_RECORDS(X) \
  X(CpuUsageSample) \
  X(MemoryUsageSample) \
  X(DiskUsageSample) \
  X(NetworkUsageSample) \
  X(PerformanceSample)

KAVET_TRV_PERFORMANCE_RECORDS(KAVET_TRV_DECLARE_CODEC)

}  // namespace kavet::trevanta
