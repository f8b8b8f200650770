/*
 * Turns each SDK-style input record into the parameters of its operation and hands them to the
 * service's Client. EC2 and CloudWatch inputs become Query form pairs through CallQuery, and the
 * SSM input becomes a JSON object body through CallJSON. Optional members such as paging tokens
 * and filters are left out when unset or empty, and list members are numbered from one.
 */
#include "shared/collect/aws/api/services.h"

#include "base/format.h"
#include "base/json.h"

namespace kavet::awsapi {

namespace {

// Numbers filters and their values from one in the EC2 form: a single filter {Name
// "instance-state-name", Values {"running", "stopped"}} gives Filter.1.Name, Filter.1.Value.1 and
// Filter.1.Value.2.
void AddFilters(Params& p, const std::vector<Filter>& filters) {
  for (size_t i = 0; i < filters.size(); ++i) {
    std::string f = Sprintf("Filter.%d.", i + 1);
    p.emplace_back(f + "Name", filters[i].Name);
    for (size_t j = 0; j < filters[i].Values.size(); ++j) {
      p.emplace_back(Sprintf("%sValue.%d", f, j + 1), filters[i].Values[j]);
    }
  }
}

// MaxResults is sent only when set and NextToken only when non-empty, so a first page with no
// limit sends neither.
void AddPaging(Params& p, const std::optional<int32_t>& max, const std::string& token) {
  if (max) p.emplace_back("MaxResults", std::to_string(*max));
  if (!token.empty()) p.emplace_back("NextToken", token);
}

std::string ISOTime(const Time& t) { return FormatRFC3339Nano(Time::FromUnixNano(t.UnixNano())); }

}  // namespace

// Looks the member up only in an object; for any other kind of value, or a member holding a
// number, null or tree, the answer is the empty text.
std::string TextMember(const JsonValue& v, std::string_view name) {
  const JsonValue* m = v.Kind() == JsonKind::kObject ? v.Find(name) : nullptr;
  return m && m->Kind() == JsonKind::kString ? m->Text() : "";
}

Result<JsonValue> EC2::DescribeInstanceTypes(const Context& ctx, const DescribeInstanceTypesInput& in) {
  Params p;
  // The EC2 list form with no member level: InstanceType.1, InstanceType.2 and so on, in input
  // order.
  for (size_t i = 0; i < in.InstanceTypes.size(); ++i) {
    p.emplace_back(Sprintf("InstanceType.%d", i + 1), in.InstanceTypes[i]);
  }
  AddPaging(p, in.MaxResults, in.NextToken);
  return c_.CallQuery(ctx, "DescribeInstanceTypes", p);
}

Result<JsonValue> EC2::DescribeInstances(const Context& ctx, const DescribeInstancesInput& in) {
  Params p;
  // DryRun is sent only when true, so a default input adds no such parameter.
  if (in.DryRun) p.emplace_back("DryRun", "true");
  AddFilters(p, in.Filters);
  for (size_t i = 0; i < in.InstanceIds.size(); ++i) {
    p.emplace_back(Sprintf("InstanceId.%d", i + 1), in.InstanceIds[i]);
  }
  AddPaging(p, in.MaxResults, in.NextToken);
  return c_.CallQuery(ctx, "DescribeInstances", p);
}

Result<JsonValue> EC2::DescribeRegions(const Context& ctx, const DescribeRegionsInput& in) {
  Params p;
  // With AllRegions false, the request carries no parameter besides the ones CallQuery adds.
  if (in.AllRegions) p.emplace_back("AllRegions", "true");
  return c_.CallQuery(ctx, "DescribeRegions", p);
}

Result<JsonValue> EC2::DescribeVolumes(const Context& ctx, const DescribeVolumesInput& in) {
  Params p;
  AddFilters(p, in.Filters);
  AddPaging(p, in.MaxResults, in.NextToken);
  return c_.CallQuery(ctx, "DescribeVolumes", p);
}

Result<JsonValue> SSM::DescribeInstanceInformation(const Context& ctx,
                                                   const DescribeInstanceInformationInput& in) {
  JsonWriter w;
  w.BeginObject();
  // Empty filters are omitted rather than sent as an empty array, and an input with nothing set
  // gives the body {}.
  if (!in.Filters.empty()) {
    w.Key("Filters");
    w.BeginArray();
    for (const auto& f : in.Filters) {
      w.BeginObject();
      w.Key("Key");
      w.String(f.Key);
      w.Key("Values");
      w.BeginArray();
      for (const auto& v : f.Values) w.String(v);
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  if (in.MaxResults) {
    w.Key("MaxResults");
    w.Int(*in.MaxResults);
  }
  if (!in.NextToken.empty()) {
    w.Key("NextToken");
    w.String(in.NextToken);
  }
  w.EndObject();
  return c_.CallJSON(ctx, "DescribeInstanceInformation", w.Take());
}

Result<JsonValue> CloudWatch::GetMetricData(const Context& ctx, const GetMetricDataInput& in) {
  Params p;
  // Query-protocol lists carry a member level that the EC2 form lacks: the first query with one
  // dimension yields MetricDataQueries.member.1.Id and
  // MetricDataQueries.member.1.MetricStat.Metric.Dimensions.member.1.Name and .Value.
  for (size_t i = 0; i < in.MetricDataQueries.size(); ++i) {
    const MetricDataQuery& q = in.MetricDataQueries[i];
    std::string b = Sprintf("MetricDataQueries.member.%d.", i + 1);
    p.emplace_back(b + "Id", q.Id);
    std::string m = b + "MetricStat.";
    p.emplace_back(m + "Metric.Namespace", q.MetricStat.Metric.Namespace);
    p.emplace_back(m + "Metric.MetricName", q.MetricStat.Metric.MetricName);
    for (size_t j = 0; j < q.MetricStat.Metric.Dimensions.size(); ++j) {
      std::string d = Sprintf("%sMetric.Dimensions.member.%d.", m, j + 1);
      p.emplace_back(d + "Name", q.MetricStat.Metric.Dimensions[j].Name);
      p.emplace_back(d + "Value", q.MetricStat.Metric.Dimensions[j].Value);
    }
    // Period and Stat are always sent, even when zero or empty; Unit is sent only when set.
    p.emplace_back(m + "Period", std::to_string(q.MetricStat.Period));
    p.emplace_back(m + "Stat", q.MetricStat.Stat);
    if (!q.MetricStat.Unit.empty()) p.emplace_back(m + "Unit", q.MetricStat.Unit);
  }
  // Both ends of the window are always sent, formatted as RFC 3339 texts with nanosecond
  // precision.
  p.emplace_back("StartTime", ISOTime(in.StartTime));
  p.emplace_back("EndTime", ISOTime(in.EndTime));
  if (!in.ScanBy.empty()) p.emplace_back("ScanBy", in.ScanBy);
  if (!in.NextToken.empty()) p.emplace_back("NextToken", in.NextToken);
  return c_.CallQuery(ctx, "GetMetricData", p);
}

Result<JsonValue> STS::GetCallerIdentity(const Context& ctx) {
  // An empty parameter list, so the request holds only the Action and Version that CallQuery adds.
  return c_.CallQuery(ctx, "GetCallerIdentity", {});
}

}  // namespace kavet::awsapi
