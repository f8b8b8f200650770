/*
 * Collects EC2 instances page by page. A dry-run permission check and a full instance-type listing
 * come first. Each DescribeInstances page then becomes a map of records keyed by instance ID,
 * enriched with SSM instance information, EBS volumes and CloudWatch metrics, and is written to
 * the sink as one item per instance. Run holds the clients and the type table of one Collect, and
 * records enrichment failures in the collector's Stats instead of failing the page. Collect runs
 * its body in a lambda, so the warning summary and the analytics event are produced whatever the
 * body returns.
 */
#include "shared/collect/aws/ec2/collector.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "base/format.h"
#include "base/uuid.h"
#include "logging/applogger/applogger.h"
#include "reporter/reporter.h"
#include "shared/analytics/context/context.h"
#include "sorvicontracts/payloads.h"

namespace kavet::ec2 {

namespace {

// One CloudWatch metric to request per instance: its name, which is also the source of the query
// Id prefix, its namespace and its unit.
struct MetricDataQuery {
  MetricDataQueryName name;
  const char* ns;
  const char* unit;
};

// The order sets the order of MetricDataQueries in each request. The test fake reads the first and
// sixth entries, CPUUtilization and mem_used_percent.
const MetricDataQuery metricDataQueries[] = {
    {"CPUUtilization", "AWS/EC2", "Percent"}, {"EBSReadOps", "AWS/EC2", "Count"},
    {"EBSWriteOps", "AWS/EC2", "Count"},      {"NetworkOut", "AWS/EC2", "Bytes"},
    {"NetworkIn", "AWS/EC2", "Bytes"},        {"mem_used_percent", "CWAgent", "Percent"},
};

// Returns nullptr when v is not an object or when the member is missing or JSON null, so callers
// can test a single pointer.
const JsonValue* Member(const JsonValue& v, std::string_view name) {
  if (v.Kind() != JsonKind::kObject) return nullptr;
  const JsonValue* m = v.Find(name);
  return m && !m->IsNull() ? m : nullptr;
}

// Missing, null or non-array members yield a static empty vector, so the returned reference stays
// valid and loops over it simply do nothing.
const std::vector<JsonValue>& Items(const JsonValue& v, std::string_view name) {
  static const std::vector<JsonValue> none;
  const JsonValue* m = Member(v, name);
  return m && m->Kind() == JsonKind::kArray ? m->Items() : none;
}

using Records = std::map<std::string, sorvicontracts::AWSInventoryData>;

// One run of Collect: its clients, statistics and logger.
struct Run {
  // The collector itself: Run reads AccountID and clock from it and writes its Stats.
  Collector& c;
  const Context& ctx;
  applogger::Logger log;
  std::shared_ptr<EC2Client> ec2;
  std::shared_ptr<SSMClient> ssm;
  std::shared_ptr<cloudwatch::GetMetricDataAPIClient> cw;
  // Instance type name to its DescribeInstanceTypes record. It is filled once by
  // fetchInstanceTypes before any instance page is read.
  std::map<std::string, JsonValue> types;

  // Pages through every instance type, passing each answer's NextToken back until it comes back
  // empty. The first failed page aborts the listing, and Collect then aborts too.
  Status fetchInstanceTypes() {
    awsapi::DescribeInstanceTypesInput in;
    in.MaxResults = ec2DescribePageSize;
    do {
      Result<JsonValue> page = ec2->DescribeInstanceTypes(ctx, in);
      if (!page) return page.error();
      for (const JsonValue& t : Items(*page, "InstanceTypes")) {
        std::string name = awsapi::TextMember(t, "InstanceType");
        // Entries without a name are dropped, and a repeated name keeps the last record seen.
        if (!name.empty()) types[name] = t;
      }
      in.NextToken = awsapi::TextMember(*page, "NextToken");
    } while (!in.NextToken.empty());
    return Ok();
  }

  // Builds the records of one DescribeInstances page, each Reservation holding Instances. The map
  // orders them by instance ID, which is also the order in which Collect writes them. A failure in
  // SSM, volume or metric enrichment bumps that step's counter once for the whole page and keeps
  // the records.
  Records collectAllDataForInstances(const JsonValue& page) {
    Records recs;
    for (const JsonValue& res : Items(page, "Reservations")) {
      for (const JsonValue& inst : Items(res, "Instances")) {
        std::string id = awsapi::TextMember(inst, "InstanceId");
        if (id.empty()) {
          log.Warning("Instance ID is nil");
          continue;
        }
        // If an ID appears twice in a page, the later instance overwrites the earlier one in the
        // same record.
        sorvicontracts::AWSInventoryData& d = recs[id];
        d.Instance = inst;
        d.OwnerID = c.AccountID;
        auto t = types.find(awsapi::TextMember(inst, "InstanceType"));
        // An instance whose type was not listed gets a JSON null InstanceType.
        d.InstanceType = t == types.end() ? JsonValue() : t->second;
      }
    }
    if (Error e = addInstanceInformation(recs)) {
      c.Stats.InstanceInformationErrors++;
      c.Stats.LastInstanceInformationError = e;
    }
    // Counts instances, not pages: one for each record that received SSM information.
    for (const auto& [id, d] : recs) {
      if (!d.InstanceInformation.IsNull()) c.Stats.SSMInfo++;
    }
    if (Error e = addVolumes(recs)) {
      c.Stats.VolumesErrors++;
      c.Stats.LastVolumesError = e;
    }
    if (Error e = addMetrics(recs)) {
      c.Stats.MetricsErrors++;
      c.Stats.LastMetricsError = e;
    }
    return recs;
  }

  // Asks SSM about the page's instance IDs in chunks. Answers for IDs that are not in recs are
  // ignored. The first failed request returns at once, keeping the information already attached
  // but skipping the remaining chunks.
  Error addInstanceInformation(Records& recs) {
    std::vector<std::string> ids;
    for (const auto& [id, d] : recs) ids.push_back(id);
    // With a chunk size of 100, 250 IDs give the ranges [0,100), [100,200) and [200,250).
    for (size_t start = 0; start < ids.size(); start += maxInstanceInformationStringFilterValues) {
      awsapi::DescribeInstanceInformationInput in;
      size_t end = std::min(ids.size(), start + maxInstanceInformationStringFilterValues);
      in.Filters.push_back({"InstanceIds", std::vector<std::string>(ids.begin() + start, ids.begin() + end)});
      do {
        Result<JsonValue> page = ssm->DescribeInstanceInformation(ctx, in);
        if (!page) return page.error();
        for (const JsonValue& info : Items(*page, "InstanceInformationList")) {
          std::string id = awsapi::TextMember(info, "InstanceId");
          if (id.empty()) {
            log.Warning("Instance ID is nil");
            continue;
          }
          // Later pages for the same ID overwrite the earlier information.
          if (auto it = recs.find(id); it != recs.end()) it->second.InstanceInformation = info;
        }
        in.NextToken = awsapi::TextMember(*page, "NextToken");
      } while (!in.NextToken.empty());
    }
    return Error();
  }

  // Requests one batch of volume IDs and appends each volume to the instance that owner names for
  // it. The batch is cleared right after it is copied into the filter, so the caller can keep
  // appending to the same vector.
  Error describeVolumes(Records& recs, std::vector<std::string>& batch,
                        const std::map<std::string, std::string>& owner) {
    awsapi::DescribeVolumesInput in;
    in.Filters.push_back({"volume-id", batch});
    batch.clear();
    do {
      Result<JsonValue> page = ec2->DescribeVolumes(ctx, in);
      if (!page) return page.error();
      for (const JsonValue& vol : Items(*page, "Volumes")) {
        std::string vid = awsapi::TextMember(vol, "VolumeId");
        if (vid.empty()) {
          log.Warning("Volume ID is nil");
          continue;
        }
        // Volumes whose ID is not in owner are skipped.
        if (auto o = owner.find(vid); o != owner.end()) recs[o->second].Volumes.push_back(vol);
      }
      in.NextToken = awsapi::TextMember(*page, "NextToken");
    } while (!in.NextToken.empty());
    return Error();
  }

  // Collects the EBS volume IDs of every record's block device mappings and sends them in batches
  // of maxFilterValues. Mappings without an Ebs member, such as a CD-ROM device, are logged and
  // skipped.
  Error addVolumes(Records& recs) {
    std::vector<std::string> batch;
    std::map<std::string, std::string> owner;  // volume ID -> instance ID
    for (const auto& [id, d] : recs) {
      for (const JsonValue& m : Items(d.Instance, "BlockDeviceMappings")) {
        const JsonValue* ebs = Member(m, "Ebs");
        std::string vid = ebs ? awsapi::TextMember(*ebs, "VolumeId") : "";
        if (vid.empty()) {
          log.Warning("Volume ID is nil");
          continue;
        }
        batch.push_back(vid);
        // owner lives across batches, so a later instance naming a volume ID already sent only
        // gets it from a later batch. The earlier batch's answer has already gone to the first
        // owner.
        owner[vid] = id;
        // Flushing at exactly the limit means no request ever carries more than maxFilterValues
        // IDs. A failed flush ends the whole step.
        if (batch.size() == maxFilterValues) {
          if (Error e = describeVolumes(recs, batch, owner)) return e;
        }
      }
    }
    // Sends the remainder, for example 1 ID after 101 were seen. No request is made when there are
    // no IDs.
    if (!batch.empty()) return describeVolumes(recs, batch, owner);
    return Error();
  }

  // Sends one GetMetricData request per instance, with all six queries and their pages. The first
  // failure returns and leaves the remaining instances without metrics.
  Error addMetrics(Records& recs) {
    // An injected clock fixes the window's end in tests. Otherwise the real clock is used.
    Clock& clock = c.clock ? *c.clock : RealClock();
    const Time end = clock.Now();
    // 2,592,000 s is 30 × 86,400 s, so the window is the 30 days before end, in nanoseconds.
    const Time start = Time::FromUnixNano(end.UnixNano() - int64_t(2'592'000) * 1'000'000'000);
    for (auto& [id, d] : recs) {
      awsapi::GetMetricDataInput in;
      for (const MetricDataQuery& q : metricDataQueries) {
        // The query Id uses the ID without its first two characters. Two characters or fewer would
        // leave nothing, so such an ID gets no queries and no request.
        if (id.size() <= 2) {
          log.Warning(Sprintf("Instance ID is too short: %s", id));
          continue;
        }
        awsapi::MetricDataQuery mq;
        // For example, mem_used_percent for instance i-0abc gives memusedpercent_0abc.
        mq.Id = QueryPrefix(q.name) + "_" + id.substr(2);
        mq.MetricStat.Metric = {q.ns, q.name, {{"InstanceId", id}}};
        // One averaged data point per 600 s, which is 4,320 points over the 30 days.
        mq.MetricStat.Period = 600;
        mq.MetricStat.Stat = "Average";
        mq.MetricStat.Unit = q.unit;
        in.MetricDataQueries.push_back(std::move(mq));
      }
      // AWS refuses a request without queries; such an instance simply has no metrics.
      if (in.MetricDataQueries.empty()) continue;
      in.StartTime = start;
      in.EndTime = end;
      // Asks for results ordered by timestamp, oldest first.
      in.ScanBy = "TimestampAscending";
      do {
        Result<JsonValue> page = cw->GetMetricData(ctx, in);
        if (!page) return Errorf("failed getting next metric data page: %v", page.error());
        // Messages do not fail the call. They are joined as {Code Value} pairs into a single
        // warning.
        if (const std::vector<JsonValue>& msgs = Items(*page, "Messages"); !msgs.empty()) {
          std::string list;
          for (const JsonValue& m : msgs) {
            if (!list.empty()) list += ' ';
            list += Sprintf("{%s %s}", awsapi::TextMember(m, "Code"), awsapi::TextMember(m, "Value"));
          }
          log.Warning(Sprintf("GetMetricData returned messages: [%s]", list));
        }
        // Results from every page are appended, so one query can contribute several entries.
        for (const JsonValue& r : Items(*page, "MetricDataResults")) d.Metrics.push_back(r);
        in.NextToken = awsapi::TextMember(*page, "NextToken");
      } while (!in.NextToken.empty());
    }
    return Error();
  }
};

}  // namespace

// Drops every underscore and lowercases byte by byte. The unsigned char cast keeps std::tolower
// defined for bytes above 127.
std::string QueryPrefix(std::string_view name) {
  std::string out;
  for (char ch : name) {
    if (ch == '_') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return out;
}

Result<std::shared_ptr<collect::DiagnosticResults>> Collector::Diagnose(const Context&) {
  return NewError("not implemented");
}

// Returns the body's status after the summary warnings, the total line and the analytics event
// have been emitted.
Status Collector::Collect(const Context& ctx, collect::Sink& sink,
                          const std::vector<collect::CollectorOption>&) {
  const auto started = std::chrono::steady_clock::now();
  reporter::ReporterPtr rep = reporter::FromContextOrDiscard(ctx);
  // Every early return in this lambda still falls through to the summary below.
  Status result = [&]() -> Status {
    Result<awsconfig::Config> cfg = ConfigFactory->New(ctx, Region);
    if (!cfg) return Errorf("failed to get AWS config and credentials: %v", cfg.error());
    // Each Collect builds new clients from the factory. They still share the factory's limiters
    // with any earlier Collect.
    Run run{*this, ctx, applogger::FromContextOrDiscard(ctx).WithName("AWSCollector"),
            ClientFactory->NewEC2(*cfg), ClientFactory->NewSSM(*cfg), ClientFactory->NewCloudWatch(*cfg), {}};

    // Permission check: the dry run answers DryRunOperation when the call would be allowed.
    awsapi::DescribeInstancesInput dry;
    dry.DryRun = true;
    // An error other than DryRunOperation, such as UnauthorizedOperation or AuthFailure, is
    // returned unchanged before any other request. A successful answer also passes.
    if (Result<JsonValue> r = run.ec2->DescribeInstances(ctx, dry); !r) {
      if (awsapi::ErrorCode(r.error()) != "DryRunOperation") return r.error();
    }

    // Without the type table no record could carry its shape, so this failure ends the collection.
    if (Status st = run.fetchInstanceTypes(); !st) {
      rep->Error(Sprintf("Could not collect InstanceTypes, this is required for collecting EC2 "
                         "instances shapes: %v",
                         st.error()));
      return st;
    }

    awsapi::DescribeInstancesInput in;
    in.MaxResults = ec2DescribePageSize;
    // Tags is ordered by key, so env=prod then team with no value give Filter.1 tag:env=prod and
    // Filter.2 tag-key=team. An empty value matches on the key alone.
    for (const auto& [k, v] : URL.Tags) {
      if (v.empty()) in.Filters.push_back({"tag-key", {k}});
      else in.Filters.push_back({Sprintf("tag:%s", k), {v}});
    }
    // Leaves out shutting-down and terminated instances.
    in.Filters.push_back({"instance-state-name", {"pending", "running", "stopping", "stopped"}});

    // One shared copy of the collector URL forms the first part of every item's multi-part URL.
    auto base = std::make_shared<awsurl::URL>(URL);
    int32_t count = 0;
    Error remembered;
    do {
      Result<JsonValue> page = run.ec2->DescribeInstances(ctx, in);
      // The newline ends the \r progress line before the error is returned.
      if (!page) {
        rep->Raw("\n");
        // What reached the sink stays counted.
        Stats.VMsCount = count;
        return page.error();
      }
      Records recs = run.collectAllDataForInstances(*page);
      for (auto& [id, d] : recs) {
        auto guest = std::make_shared<awsurl::GuestURL>();
        guest->InstanceIDs = {id};
        dataitem::URLPtr url = asseturl::NewMultiPartURL(
            std::vector<std::shared_ptr<const asseturl::AssetURL>>{base, guest});
        // An item that cannot be serialised is skipped and not counted. Its error becomes the
        // final status unless a later error replaces it.
        Result<std::string> json = ToJSON(d);
        if (!json) {
          remembered = json.error();
          continue;
        }
        // The instance ID is the fingerprint, and each fingerprint scope adds exactly one AWSVM
        // item.
        Status st = sink.WithFingerprint(ctx, id, [&](collect::FingerprintedCollectSink& fs) {
          auto rdi = std::make_shared<dataitem::RawDataItem>();
          rdi->ID = NewUUID();
          rdi->URL = url;
          rdi->Type = "AWSVM";
          rdi->Data.assign(json->begin(), json->end());
          fs.AddRDI(ctx, rdi, {});
          return Ok();
        });
        // A failed write is reported and remembered, yet the instance is still counted below.
        if (!st) {
          rep->Error(Sprintf("Failed to write EC2 instance %s: %v", id, st.error()));
          remembered = st.error();
        }
        count++;
      }
      Stats.VMsCount = count;
      // The carriage return rewrites the same terminal line with the running total after each
      // page.
      rep->Raw(Sprintf("\rCollected %d EC2 instances", count));
      in.NextToken = awsapi::TextMember(*page, "NextToken");
    } while (!in.NextToken.empty());
    Stats.VMsCount = count;
    rep->Raw("\n");
    // Only the last remembered error is returned. Items delivered before it stay delivered.
    return remembered ? Status(remembered) : Ok();
  }();

  // Summary.
  if (Stats.InstanceInformationErrors > 0) {
    // Each error counter counts failed pages.
    rep->Warning(Sprintf("Could not collect InstanceInformation from SSM for %d EC2 instances, some "
                         "data will be missing from collection. Last error: %v",
                         Stats.InstanceInformationErrors, Stats.LastInstanceInformationError));
  }
  if (Stats.VolumesErrors > 0) {
    rep->Warning(Sprintf("Could not collect Volumes for %d EC2 instances, some data will be missing "
                         "from collection. Last error: %v",
                         Stats.VolumesErrors, Stats.LastVolumesError));
  }
  if (Stats.MetricsErrors > 0) {
    rep->Warning(Sprintf("Could not collect Metrics for %d EC2 instances, some data will be missing "
                         "from collection. Last error: %v",
                         Stats.MetricsErrors, Stats.LastMetricsError));
  }
  if (Stats.VMsCount == 0) {
    rep->Info("No EC2 instances were collected");
  } else if (URL.Region.empty()) {
    rep->Info(Sprintf("Collected %d EC2 instances in total", Stats.VMsCount));
  }
  // is_error is true exactly when the body failed. Duration is measured on the steady clock.
  analyticsctx::FromContextOrDiscard(ctx)->CollectAWSDiscovery(
      ctx, kCollectionType,
      std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started),
      Stats.VMsCount, Stats.InstanceInformationErrors, Stats.SSMInfo, Stats.VolumesErrors, !result);
  return result;
}

// Wires up a collector with a fresh SDKClientFactory using default limiters and the real clock.
std::shared_ptr<Collector> NewCollector(const awsurl::URL& u, std::shared_ptr<awsconfig::Factory> cf,
                                        const std::string& region, const std::string& accountID) {
  auto c = std::make_shared<Collector>();
  c->URL = u;
  c->Region = region;
  c->AccountID = accountID;
  c->ConfigFactory = std::move(cf);
  c->ClientFactory = NewFactory();
  return c;
}

}  // namespace kavet::ec2
