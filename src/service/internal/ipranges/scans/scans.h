// IP scan result records: the outcome of one scanned address of a range or address list, as
// the range scan writes it and the store keeps it, and the paged list query of the API.
// Plain values without locks.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "service/internal/pagination/page.h"
#include "shared/collect/scanner/ip/ip.h"

namespace kavet::scans {

// "Pending", "Collected", "Duplicate" or "CredsValidationFailed".
using Status = std::string;
inline constexpr char kStatusPending[] = "Pending";
inline constexpr char kStatusCollected[] = "Collected";
inline constexpr char kStatusDuplicate[] = "Duplicate";
inline constexpr char kStatusCredsValidationFailed[] = "CredsValidationFailed";

// "NoMatch", "Stopped", "GeneralFailure", "CollectionFailed", "PortsNotAvailable" or empty.
using FailReason = std::string;
inline constexpr char kReasonNoMatch[] = "NoMatch";
inline constexpr char kReasonStopped[] = "Stopped";
inline constexpr char kReasonGeneralFailure[] = "GeneralFailure";
inline constexpr char kReasonCollectionFailed[] = "CollectionFailed";
inline constexpr char kReasonPortsNotAvailable[] = "PortsNotAvailable";

struct Result {
  std::string RangeID;
  ip::IPv4Addr IP;
  scans::Status Status;
  scans::FailReason FailReason;
  std::optional<kavet::Time> LastScannedAt;
};

struct Order {
  std::string Field;        // "field"; the store sorts by address whatever it holds
  bool Descending = false;  // "desc"
};

struct PagedQuery : page::QueryWithCursor {
  std::optional<page::Cursor> Cursor;  // "cursor"
  scans::Order Order;                  // "order"

  void SetCursor(std::optional<page::Cursor> cursor) override { Cursor = std::move(cursor); }
};

KAVET_JSON_FIELDS(Order, (Field, "field"), (Descending, "desc"))
KAVET_JSON_FIELDS(PagedQuery, (Cursor, "cursor"), (Order, "order"))

}  // namespace kavet::scans
