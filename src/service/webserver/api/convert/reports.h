// Conversion between the stored report record and the API's Report message, and the rule for
// a download link: only a "COMPLETED" report whose file the objects folder does not report
// missing gets "/files/<name>". Pure functions apart from that one file-system query.
// Heavy (the API messages): include it only in the web server's own units.
#pragma once

#include <string>
#include <vector>

#include "service/internal/reports/reports.h"
#include "service/webserver/api/messages.h"

namespace kavet::convert {

// The report a CreateReport request carries; none reads as a report with every field empty.
reports::Report ToDomainReport(const api::Report* report);
api::Report ToAPIReport(const reports::Report& report, const std::string& objectsPath);
std::vector<api::Report> ToAPIReportsSlice(const std::vector<reports::Report>& list,
                                           const std::string& objectsPath);

}  // namespace kavet::convert
