// Performance samples of one VM: the vCenter's maxQueryMetrics check and one QueryPerf per
// accepted historical interval.
#include <charconv>
#include <map>

#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "shared/collect/vcenter/client/client.h"
#include "shared/collect/vcenter/client/internal/soap.h"

namespace kavet::vsphere {

using internal::Child;
using internal::Children;
using internal::RefXML;
using internal::TextXML;

namespace {

// The vpxd setting that limits how many metrics a single performance query may ask for.
constexpr char kMaxQueryMetricsKey[] = "config.vpxd.stats.maxQueryMetrics";

std::string Ref(std::string_view name, const ManagedObjectReference& r) {
  return RefXML(name, r.Type, r.Value);
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
Result<int64_t> Atoi(const std::string& s) {
  // Accepts an optional sign followed by one or more decimal digits: "+12" gives 12 and "-7" gives
  // -7, while "", "-", " 3" and "1.5" are invalid syntax.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t n = 0;
  bool all_digits = !digits.empty() &&
                    digits.find_first_not_of("0123456789") == std::string_view::npos;
  // Points just past the sign: s.size() - digits.size() is 1 with a sign and 0 without. from_chars
  // only ever sees the digits.
  const char* begin = s.data() + (s.size() - digits.size());
  auto [ptr, ec] = std::from_chars(begin, s.data() + s.size(), n);
  // The syntax check runs after from_chars, so n and ec are only used once the text is known to be
  // all digits.
  if (!all_digits) return Errorf("strconv.Atoi: parsing %q: invalid syntax", s);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Errorf("strconv.Atoi: parsing %q: value out of range", s);
  }
  // s[0] is safe here because all_digits requires at least one digit.
  return s[0] == '-' ? -n : n;
}

struct Counter {
  int32_t key = 0;
  std::string name;  // group.name.rollup
  std::string unit;
};

}  // namespace

// Returns true when performance queries can be made. A failed read of the setting is logged and
// treated as allowed; a value that cannot be parsed turns the queries off.
bool Client::IsPerformanceQueryEnabled(const Context& ctx) {
  const auto log = applogger::FromContextOrDiscard(ctx);
  auto answer = soap_->Call(ctx, "QueryOptions",
                            Ref("_this", sc_->setting) + TextXML("name", kMaxQueryMetricsKey));
  if (!answer) {
    log.Info("Failed getting vSphere setting", "key", kMaxQueryMetricsKey, "error",
             answer.error().Message());
    return true;
  }
  pugi::xml_node first = answer->Returnval();
  // No value at all is read as the setting being absent.
  if (!first) return true;
  auto n = Atoi(Child(first, "value").text().get());
  if (!n) {
    log.Error(n.error(), "strconv.Atoi failed");
    return false;
  }
  // A limit below 1 means no limit. Otherwise the limit must cover every metric sent in one query:
  // a limit of 3 passes only if kCollectionMetrics has at most 3 entries.
  return *n < 1 || *n >= static_cast<int64_t>(std::size(kCollectionMetrics));
}

Result<std::vector<EntityMetric>> Client::FetchPerformanceData(const Context& parent,
                                                               const std::string& vm_id,
                                                               Time start) {
  const Context ctx = applogger::ContextWithName(parent, "FetchPerformanceData");
  const auto log = applogger::FromContextOrDiscard(ctx);
  auto vm = lookupVM(ctx, vm_id);
  if (!vm) return Errorf("vsphere.FetchPerformanceData: lookupVM for %q: %w", vm_id, vm.error());
  // Reads the historical intervals, whose samplingPeriod values choose the QueryPerf intervals
  // below.
  auto pm = retrieve(ctx, "PerformanceManager", {sc_->perfManager}, {"historicalInterval"});
  if (!pm) {
    return Errorf("vsphere.FetchPerformanceData: HistoricalInterval for %q: %w", vm_id, pm.error());
  }
  std::vector<int32_t> periods;
  if (!pm->empty()) {
    if (const auto* list = (*pm)[0].Property("historicalInterval")) {
      for (const auto& interval : list->Children) {
        for (const auto& c : interval.Children) {
          std::string_view n = c.Name;
          // When there is no colon, find returns npos and npos + 1 wraps to 0, so the whole name
          // is compared.
          if (n.substr(n.find(':') + 1) == "samplingPeriod") periods.push_back(std::stoi(c.Text));
        }
      }
    }
  }

  // Counter names to keys, read once per call at the first query.
  std::map<std::string, Counter> by_name;
  std::map<int32_t, Counter> by_key;
  // Loads the counters lazily: they are fetched at the first accepted interval, so a VM with no
  // usable interval costs no counter retrieval. A non-empty by_name marks them as loaded.
  auto load_counters = [&]() -> Status {
    if (!by_name.empty()) return Ok();
    auto objs = retrieve(ctx, "PerformanceManager", {sc_->perfManager}, {"perfCounter"});
    if (!objs) return objs.error();
    const auto* list = objs->empty() ? nullptr : (*objs)[0].Property("perfCounter");
    if (list == nullptr) return NewError("no performance counters");
    for (const auto& info : list->Children) {
      Counter c;
      std::string group, name, rollup;
      for (const auto& f : info.Children) {
        std::string_view n = f.Name;
        // The same npos + 1 == 0 trick strips an optional prefix.
        n = n.substr(n.find(':') + 1);
        auto key_of = [](const sorvicontracts::XMLElement& e) {
          for (const auto& k : e.Children) {
            std::string_view kn = k.Name;
            if (kn.substr(kn.find(':') + 1) == "key") return k.Text;
          }
          return std::string();
        };
        if (n == "key") c.key = std::stoi(f.Text);
        if (n == "nameInfo") name = key_of(f);
        if (n == "groupInfo") group = key_of(f);
        if (n == "unitInfo") c.unit = key_of(f);
        if (n == "rollupType") rollup = f.Text;
      }
      // Builds the name matched against kCollectionMetrics: group "cpu", name "usage" and rollup
      // "average" give "cpu.usage.average". Both maps keep the last counter seen for a repeated
      // key or name.
      c.name = group + "." + name + "." + rollup;
      by_key[c.key] = c;
      by_name[c.name] = c;
    }
    return Ok();
  };

  std::vector<EntityMetric> result;
  // Unset for the first accepted interval, so its query has no endTime; each later query ends
  // where the previous answer's samples stop.
  std::optional<Time> end;
  for (int32_t period : periods) {
    // Only periods from one minute up to, but not including, twelve hours are queried: 300 is
    // used, and 86400 is skipped.
    if (period < 60 || period >= 43200) {
      log.Debug("Skipping interval", "Seconds", period);
      continue;
    }
    // The spec elements are appended in a fixed order: entity, startTime, optional endTime,
    // maxSample, the metricIds, then intervalId.
    std::string spec = "<querySpec>" + Ref("entity", *vm) +
                       TextXML("startTime", FormatRFC3339Nano(start.UTC()));
    if (end) spec += TextXML("endTime", FormatRFC3339Nano(end->UTC()));
    spec += TextXML("maxSample", std::to_string(kMaxSamples));
    Status loaded = load_counters();
    if (!loaded) {
      return Errorf("vsphere.FetchPerformanceData: SampleByName for %q: %w", vm_id, loaded.error());
    }
    // Every metric is required, and one name missing from the counters fails the whole call.
    for (const char* name : kCollectionMetrics) {
      auto it = by_name.find(name);
      if (it == by_name.end()) {
        return Errorf("vsphere.FetchPerformanceData: SampleByName for %q: %w", vm_id,
                      Errorf("counter %q not found", name));
      }
      spec += "<metricId>" + TextXML("counterId", std::to_string(it->second.key)) +
              TextXML("instance", "*") + "</metricId>";
    }
    spec += TextXML("intervalId", std::to_string(period)) + "</querySpec>";
    auto answer = soap_->Call(ctx, "QueryPerf", Ref("_this", sc_->perfManager) + spec);
    if (!answer) {
      return Errorf("vsphere.FetchPerformanceData: SampleByName for %q: %w", vm_id,
                    answer.error());
    }
    std::vector<EntityMetric> metrics;
    for (pugi::xml_node rv : answer->Returnvals()) {
      EntityMetric m;
      pugi::xml_node entity = Child(rv, "entity");
      // The entity reference is rebuilt from the returned element's type attribute and text.
      m.Entity = {entity.attribute("type").value(), entity.text().get()};
      for (pugi::xml_node si : Children(rv, "sampleInfo")) {
        auto ts = ParseRFC3339(Child(si, "timestamp").text().get());
        if (!ts) {
          return Errorf("vsphere.FetchPerformanceData: ToMetricSeries for %q: %w", vm_id,
                        ts.error());
        }
        // pugixml's as_int yields 0 for a missing interval element.
        m.SampleInfo.push_back({*ts, Child(si, "interval").text().as_int()});
      }
      for (pugi::xml_node v : Children(rv, "value")) {
        pugi::xml_node id = Child(v, "id");
        // Keys are matched against by_key, so values of a counter outside the loaded list fail the
        // call.
        int32_t key = Child(id, "counterId").text().as_int();
        auto it = by_key.find(key);
        if (it == by_key.end()) {
          return Errorf("vsphere.FetchPerformanceData: ToMetricSeries for %q: %w", vm_id,
                        Errorf("unknown counter %d", key));
        }
        MetricSeries s{it->second.name, it->second.unit, Child(id, "instance").text().get(), {}};
        // The nested value elements are the samples, kept in the server's order. They line up by
        // index with sampleInfo, which perf::Prune relies on.
        for (pugi::xml_node x : Children(v, "value")) s.Value.push_back(x.text().as_llong());
        m.Value.push_back(std::move(s));
      }
      metrics.push_back(std::move(m));
    }
    // Only the first entity of each answer is kept, and only if it has samples. An answer without
    // samples leaves `end` as it was.
    if (!metrics.empty() && !metrics[0].SampleInfo.empty()) {
      // Sets the next interval's endTime to one second before this entity's last sample info.
      end = Time::FromUnixNano(metrics[0].SampleInfo.back().Timestamp.UnixNano() - 1'000'000'000);
      result.push_back(std::move(metrics[0]));
    }
  }
  // Empty when no interval was accepted or no answer had samples; the collector reports that as no
  // samples.
  return result;
}

}  // namespace kavet::vsphere
