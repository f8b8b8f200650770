// kavet-dev guest-os: guest OS identification from a vSphere full name or guest identifier,
// without a VM record, and the full-name table.
#include <string>

#include "base/json.h"
#include "featureextractors/vsphere/guestos.h"
#include "fitassessment/features/types.h"
#include "logging/applogger/applogger.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

namespace gos = featureextractors::vsphere;

// Chooses one of three modes: print the full-name table, map a full name, or parse a guest
// identifier.
int RunGuestOS(Driver& d, const Args& a) {
  static constexpr char kUsage[] = "usage: guest-os (--full-name TEXT | --guest-id ID | --table)";
  const auto fullName = a.Get("full-name");
  const auto guestID = a.Get("guest-id");
  const bool table = a.Has("table");
  // Each present option counts as 1, and the sum must be exactly 1, so giving none, two or three
  // modes, or any positional argument, is a usage error.
  if (!a.positional.empty() ||
      int(fullName.has_value()) + int(guestID.has_value()) + int(table) != 1) {
    throw UsageError(kUsage);
  }
  EnsureRegistered();

  if (table) {
    int64_t rows = 0;
    // One line per table row in table order; the row count goes into the result line.
    for (const gos::GuestOSNameRow& row : gos::guestOSFullNameRows()) {
      d.Emit(JsonValue::Object({{"type", JsonValue::String("guestOSName")},
                                {"fullName", JsonValue::String(std::string(row.FullName))},
                                {"guestID", JsonValue::String(std::string(row.GuestOSID))},
                                {"family", JsonValue::String(std::string(row.GuestOSFamily))}}));
      ++rows;
    }
    return d.Finish(Ok(), JsonValue::Object({{"rows", JsonValue::Int(rows)}}));
  }

  if (fullName) {
    features::GuestOSType os;
    // Maps the full name with a null second argument; a mapping failure ends the run with that
    // status.
    if (Status st = gos::MapToGuestOSType(*fullName, nullptr, os); !st) return d.Finish(st);
    // The type is encoded to JSON text and parsed back so it can be nested as an object in the
    // result.
    auto text = ToJSON(os);
    if (!text) return d.Finish(text.error());
    auto value = ParseJSON(*text);
    if (!value) return d.Finish(value.error());
    return d.Finish(Ok(), JsonValue::Object({{"guestOS", std::move(*value)}}));
  }

  // The identifier is split into OS ID, version and 64-bit flag; the family lookup uses both the
  // parsed OS ID and the raw identifier.
  const gos::ParsedGuestOSID parsed = gos::parseGuestOSID(*guestID);
  const std::string family = gos::findGuestOSFamily(parsed.OSID, *guestID, nullptr,
                                                    applogger::FromContextOrDiscard(d.ctx()));
  // A missing version is reported as null rather than left out.
  return d.Finish(
      Ok(),
      JsonValue::Object(
          {{"osID", JsonValue::String(parsed.OSID)},
           {"version", parsed.Version ? JsonValue::String(parsed.Version->String()) : JsonValue()},
           {"is64Bit", JsonValue::Bool(parsed.Is64Bit)},
           {"family", JsonValue::String(family)}}));
}

}  // namespace kavet::dev
