// The metric points of an AWS record (EC2 and RDS alike: results with an optional Id and
// Timestamps and Values side by side) gathered into one set of values per instant, the shape of
// the performance samples. Header-only and stateless; safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace kavet::featureextractors::metricpoints {

// The distinct IDs of results in byte order; an ID's place in it is its rank.
template <class Results>
std::vector<std::string_view> DistinctIDs(const Results& results) {
  std::vector<std::string_view> ids;
  for (const auto& m : results) {
    if (m.Id) ids.push_back(*m.Id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Why a result gives no points.
enum class Skip { kNoID, kLengthMismatch };

// The values at one instant: (rank of the ID, value) in rank order, one per ID.
struct AtInstant {
  Time time;
  std::vector<std::pair<size_t, double>> values;
};

// The points of results by instant, in time order. Equal instants fall together whatever their
// zone, and the first time seen names the instant; where one ID has two values at one instant
// the later one stays. A result without an ID, or with more timestamps than values or fewer,
// gives none: skipped(result, why) is told (to log it). ids: DistinctIDs(results).
template <class Results, class Skipped>
std::vector<AtInstant> ByInstant(const Results& results, const std::vector<std::string_view>& ids,
                                 Skipped&& skipped) {
  std::map<int64_t, AtInstant> byTime;
  for (const auto& m : results) {
    if (!m.Id) {
      skipped(m, Skip::kNoID);
      continue;
    }
    if (m.Timestamps.size() != m.Values.size()) {
      skipped(m, Skip::kLengthMismatch);
      continue;
    }
    const auto rank =
        static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), *m.Id) - ids.begin());
    for (size_t i = 0; i < m.Timestamps.size(); ++i) {
      auto [it, fresh] = byTime.try_emplace(m.Timestamps[i].UnixNano());
      if (fresh) it->second.time = m.Timestamps[i];
      auto& values = it->second.values;
      auto same = std::find_if(values.begin(), values.end(),
                               [&](const auto& v) { return v.first == rank; });
      if (same != values.end()) {
        same->second = m.Values[i];  // a later value replaces
      } else {
        values.emplace_back(rank, m.Values[i]);
      }
    }
  }
  std::vector<AtInstant> out;
  out.reserve(byTime.size());
  for (auto& [ns, at] : byTime) {
    std::sort(at.values.begin(), at.values.end());
    out.push_back(std::move(at));
  }
  return out;
}

}  // namespace kavet::featureextractors::metricpoints
