// Report records: one report the service wrote or is writing (type, status, file, progress of a
// frames export) and the paged list query of the API. Plain values without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/time.h"
#include "service/internal/pagination/page.h"

namespace kavet::reports {

// "HTML", "SUMMARY_HTML", "CSV", "JSON", "XLSX" or "FRAMES_EXPORT".
using ReportType = std::string;
inline constexpr char kTypeHTML[] = "HTML";
inline constexpr char kTypeSummaryHTML[] = "SUMMARY_HTML";
inline constexpr char kTypeCSV[] = "CSV";
inline constexpr char kTypeJSON[] = "JSON";
inline constexpr char kTypeXLSX[] = "XLSX";
inline constexpr char kTypeFramesExport[] = "FRAMES_EXPORT";

// "COMPLETED", "IN_PROGRESS", "FAILED" or "UNKNOWN".
using ReportStatus = std::string;
inline constexpr char kStatusCompleted[] = "COMPLETED";
inline constexpr char kStatusInProgress[] = "IN_PROGRESS";
inline constexpr char kStatusFailed[] = "FAILED";
inline constexpr char kStatusUnknown[] = "UNKNOWN";

// The archive a frames export writes into its folder.
inline constexpr char kFramesExportArchive[] = "TRV_frames_0.zip";

struct Report {
  std::string ID;
  std::string Name;
  reports::ReportType ReportType;
  reports::ReportStatus ReportStatus;
  std::string ReportCreationError;
  std::string FileName;
  std::optional<kavet::Time> CreatedAt;
  int32_t FramesExportTotalFrames = 0;
  int32_t FramesExportCompletedFrames = 0;
  std::string FramesExportDirPath;
};

// Sort fields of the report list.
inline constexpr char kSortName[] = "Name";
inline constexpr char kSortCreatedAt[] = "CreatedAt";
inline constexpr char kSortReportStatus[] = "ReportStatus";
inline constexpr char kSortReportType[] = "ReportType";

struct Order {
  std::string Field;        // "field"
  bool Descending = false;  // "desc"
};

struct PagedQuery : page::QueryWithCursor {
  std::optional<page::Cursor> Cursor;  // "cursor"
  reports::Order Order;                // "order"

  void SetCursor(std::optional<page::Cursor> cursor) override { Cursor = std::move(cursor); }
};

KAVET_JSON_FIELDS(Order, (Field, "field"), (Descending, "desc"))
KAVET_JSON_FIELDS(PagedQuery, (Cursor, "cursor"), (Order, "order"))

}  // namespace kavet::reports
