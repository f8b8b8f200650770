// The report job: turns one stored report record ("IN_PROGRESS") into a report file in the
// objects folder and stores the outcome in the record ("COMPLETED" with the file name, or
// "FAILED" with the error text). It runs as one background task per report (the report API
// starts it); it holds no lock of its own and never watches its context for cancellation, so a
// started job always runs to its end. Jobs of different reports may run at once: file names are
// claimed by an exclusive create, so two jobs never write into one file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "reports/types/types.h"
#include "service/internal/reports/reports.h"

namespace kavet::dataaccess {
class InstalledModeDAL;
}  // namespace kavet::dataaccess
namespace kavet::assesor {
class Assesor;
}  // namespace kavet::assesor
namespace kavet::formatter {
class Formatter;
}  // namespace kavet::formatter

namespace kavet::reportjob {

// Runs the job for the report `reportID` and returns the full path of the written file. The
// context carries the report's logger and the analytics collector. Everything that matters is
// in the record and the log: callers may ignore the result.
Result<std::string> GenerateReport(const Context& ctx, dataaccess::InstalledModeDAL& db,
                                   const assesor::Assesor& assesor,
                                   const formatter::Formatter& formatter, bool example,
                                   const std::string& objectsPath, const std::string& reportID);

// Marks the record "FAILED" with the error's text and saves it; returns the store's error.
Status SaveReportFailed(const Context& ctx, dataaccess::InstalledModeDAL& db,
                        reports::Report report, const Error& err);

// A claimed report file: its name inside the objects folder and the descriptor open for
// writing (the caller closes it).
struct ClaimedFile {
  std::string name;
  int fd = -1;
};

// Chooses the first free name of the naming scheme for `date` and `reportType` and creates it
// exclusively (mode 0660): a name that exists, or that another job claimed a moment earlier,
// moves on to the next number. "cannot find unique filename: %s.%s" when all 10001 names are
// taken; any other failure to create is "open <path>: <reason>".
Result<ClaimedFile> reportFilename(const std::string& objectsPath, std::string_view date,
                                   std::string_view reportType);

// The format name and options of a stored report type; an unknown type is a full HTML report.
// CreatedAt and ToolVersion are left for the caller.
std::pair<std::string, types::Options> formatAndOptions(std::string_view reportType);

}  // namespace kavet::reportjob
