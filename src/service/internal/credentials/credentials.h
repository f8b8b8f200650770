// Stored credentials: a named login for VMs, vCenters or AWS with its secret (a credential kind
// of package auth), the per-credentials usage counts the list shows, and the paged list query.
// String() masks the secret, so a credentials record can be logged; the secret is read only
// through the credential kind's accessors. Plain values without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "service/internal/pagination/page.h"
#include "shared/collect/auth/auth.h"

namespace kavet::credentials {

// "vm", "vcenter" or "aws".
using Target = std::string;
inline constexpr char kTargetVM[] = "vm";
inline constexpr char kTargetVCenter[] = "vcenter";
inline constexpr char kTargetAWS[] = "aws";

// A value of Target, or empty for no filter.
using TargetFilter = std::string;

struct Credentials {
  std::string ID;
  std::string Name;
  credentials::Target Target;
  std::optional<kavet::Time> CreatedAt;
  std::string User;
  std::shared_ptr<const auth::Method> Auth;

  // "{ID Name Target CreatedAt User Auth}" with the secret masked (and "<nil>" for absent
  // values), so that a record printed with %v never shows it.
  std::string String() const;
};

struct Stats {
  int64_t ServersCount = 0;  // servers that use the credentials
  int64_t ErrorsCount = 0;   // of those, the ones whose last full or performance run failed
};

struct WithStats : Credentials {
  credentials::Stats Stats;
};

// Sort fields of the credentials list; any other value sorts by creation time.
inline constexpr char kSortName[] = "Name";
inline constexpr char kSortTarget[] = "Target";

struct Order {
  std::string Field;        // "field"
  bool Descending = false;  // "desc"
};

struct PagedQuery : page::QueryWithCursor {
  std::optional<page::Cursor> Cursor;  // "cursor"
  credentials::Order Order;            // "order"
  credentials::TargetFilter TargetFilter;  // "target"

  void SetCursor(std::optional<page::Cursor> cursor) override { Cursor = std::move(cursor); }
};

KAVET_JSON_FIELDS(Order, (Field, "field"), (Descending, "desc"))
KAVET_JSON_FIELDS(PagedQuery, (Cursor, "cursor"), (Order, "order"), (TargetFilter, "target"))

}  // namespace kavet::credentials
