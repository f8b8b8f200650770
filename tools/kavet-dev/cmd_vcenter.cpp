// kavet-dev vcenter-info VC [--vms] [--perf-vm REF [--since DUR]]: logs into a vCenter with the
// vSphere client and shows what it reads.
//   VC: --vc-url URL --user U --password-env VAR [--insecure] [--proxy URL] [--dc DC]
//       [--path P]. An address without a path gets "/sdk". --proxy unset means direct.
//   --vms: one {"type":"vm","ref","name","guestFamily","powerState"} line per VM.
//   --perf-vm REF: {"type":"perf","enabled","entityMetrics","samples"} for the samples since
//   now minus --since (default 1h).
// The result carries "about", the vCenter's product record.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "base/url.h"
#include "shared/collect/vcenter/client/client.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

// Every flag is checked, and a UsageError thrown, before any connection is made. After that, the
// client is built, `run` gathers the product record and the optional VM and performance output,
// and Teardown always follows `run`.
int RunVCenterInfo(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("vcenter-info takes no positional arguments");
  auto raw = a.Get("vc-url");
  if (!raw || raw->empty()) throw UsageError("--vc-url is required");
  auto user = a.Get("user");
  if (!user || user->empty()) throw UsageError("--user is required");
  // The flag must be present, but the variable it names may still be missing; in that case,
  // value_or("") below logs in with an empty password.
  if (!a.Has("password-env")) throw UsageError("--password-env is required");
  std::optional<std::string> password = d.SecretFromEnv(a, "password-env");
  auto parsed = url::Parse(*raw);
  // Only http or https addresses with a host pass; a bare host name with no scheme is rejected
  // here.
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https") || parsed->Host.empty()) {
    throw UsageError(Sprintf("--vc-url: %s is not an http or https address", *raw));
  }
  // Credentials come only from --user and --password-env, never from the address itself.
  if (parsed->User) throw UsageError("--vc-url must not carry a login; use --user and --password-env");
  // --since only changes the performance window, so without --perf-vm it is refused.
  if (a.Has("since") && !a.Has("perf-vm")) throw UsageError("--since needs --perf-vm");
  Duration since = std::chrono::hours(1);
  if (auto s = a.Get("since")) {
    auto dur = ParseDuration(*s);
    // Zero and negative durations are refused, so the window always reaches back in time from now.
    if (!dur || *dur <= Duration::zero()) throw UsageError(Sprintf("--since: bad duration %q", *s));
    since = *dur;
  }
  url::URL u = *parsed;
  // An address with no path gets "/sdk", and any path that is given is kept unchanged.
  if (u.Path.empty()) u.Path = "/sdk";
  u.User = url::UserPassword(*user, password.value_or(""));

  // The proxy option is always passed; when --proxy is absent, its value is "", which the usage
  // text calls direct.
  std::vector<vsphere::Option> opts = {vsphere::SetProxy(a.Get("proxy").value_or(""))};
  if (auto dc = a.Get("dc")) opts.push_back(vsphere::SetDC(*dc));
  if (auto path = a.Get("path")) opts.push_back(vsphere::SetPath(*path));

  const Context& ctx = d.ctx();
  // The third argument is true unless --insecure is given.
  auto client = vsphere::New(ctx, &u, !a.Has("insecure"), opts);
  // When the client cannot be created, "about" is reported as null.
  if (!client) return d.Finish(client.error(), JsonValue::Object({{"about", JsonValue()}}));

  JsonValue about;
  auto run = [&]() -> Status {
    auto info = (*client)->VCInfo();
    if (!info) return info.error();
    // The product record is turned into JSON text and parsed back, so it can be placed in the
    // result as a JsonValue; if a later step fails, "about" still keeps what was read.
    auto json = ToJSON(*info);
    if (!json) return json.error();
    auto value = ParseJSON(*json);
    if (!value) return value.error();
    about = std::move(*value);

    if (a.Has("vms")) {
      // All VM references are listed first, then fetched in one call; one failure ends `run`
      // before any vm line is printed.
      auto refs = (*client)->ListVMRefs(ctx);
      if (!refs) return refs.error();
      auto vms = (*client)->FetchMultipleVMs(ctx, *refs);
      if (!vms) return vms.error();
      for (const vsphere::VMRecord& vm : *vms) {
        auto family = vsphere::DetectGuestOSFamily(vm);
        d.Emit(JsonValue::Object({
            {"type", JsonValue::String("vm")},
            {"ref", JsonValue::String(vm.Obj.Value)},
            {"name", JsonValue::String(vm.Text("name"))},
            {"guestFamily", family ? JsonValue::String(*family) : JsonValue()},
            {"powerState", JsonValue::String(vm.Text("runtime.powerState"))},
        }));
      }
    }
    if (auto ref = a.Get("perf-vm")) {
      // The enabled state is only reported; the fetch below runs whether or not it is true.
      bool enabled = (*client)->IsPerformanceQueryEnabled(ctx);
      // With the default --since, start is one hour before the current time.
      Time start = Time::FromUnixNano(Time::Now().UnixNano() - since.count());
      auto metrics = (*client)->FetchPerformanceData(ctx, *ref, start);
      if (!metrics) return metrics.error();
      int64_t samples = 0;
      // Counts are added across all entity metrics; for example, metrics with 3 and 4 samples give
      // 7.
      for (const auto& m : *metrics) samples += static_cast<int64_t>(m.SampleInfo.size());
      d.Emit(JsonValue::Object({
          {"type", JsonValue::String("perf")},
          {"enabled", JsonValue::Bool(enabled)},
          {"entityMetrics", JsonValue::Int(static_cast<int64_t>(metrics->size()))},
          {"samples", JsonValue::Int(samples)},
      }));
    }
    return Ok();
  };
  // Teardown runs after `run` whether it succeeded or not, and the partial "about" is still
  // reported.
  Status st = run();
  (*client)->Teardown(ctx);
  return d.Finish(st, JsonValue::Object({{"about", std::move(about)}}));
}

}  // namespace kavet::dev
