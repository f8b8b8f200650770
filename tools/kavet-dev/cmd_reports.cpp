// kavet-dev reports create --type T [--name N] [--example] [--wait] [--delete-after DUR]
//   [--export-batch N]
// kavet-dev reports get ID | reports list | reports delete ID...
// The report methods of the API server, built over the store of --app-dir as the web server
// builds it (objects folder "files" beside the store, one task manager, the frames exporter,
// the default assessor and formatter). T is an API type name (DEFAULT ... FRAMES_EXPORT) or its
// number. Each report prints as one {"type":"report",...} line; --wait polls GetReport every
// 100 ms until the report is no longer PROCESSING and prints it again; --delete-after deletes
// the new report after DUR (its task may still run) and prints {"type":"deleted","ids","ms"}.
// --export-batch builds the frames exporter with that batch size instead of its default; with
// --wait an export's task has ended (its event lines printed) before the report prints again.
// A failed call ends with ok=false and "code" (the status code). Before exit the task manager is
// shut down as the web server does, so a started task always ends.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "base/time.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/api/messages.h"
#include "service/webserver/api/server.h"
#include "service/webserver/server/exporter/exporter.h"
#include "service/webserver/server/server.h"
#include "service/webserver/taskmanager/taskmanager.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/cmd_store.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

using namespace std::chrono_literals;

JsonValue textOrNull(bool has, const std::string& s) {
  return has ? JsonValue::String(s) : JsonValue();
}

JsonValue reportLine(const api::Report& r) {
  JsonValue created;
  if (r.has_create_time()) {
    created = JsonValue::String(FormatRFC3339(
        Time::FromUnix(r.create_time().seconds(), r.create_time().nanos())));
  }
  JsonValue frames;
  if (r.has_frames_export_report_data()) {
    const api::FramesExportReportData& f = r.frames_export_report_data();
    frames = JsonValue::Object({
        {"totalFrames", JsonValue::Int(f.progress().total_frames())},
        {"completedFrames", JsonValue::Int(f.progress().completed_frames())},
        {"outputDirectoryPath", textOrNull(f.has_output_directory_path(), f.output_directory_path())},
    });
  }
  return JsonValue::Object({
      {"type", JsonValue::String("report")},
      {"id", JsonValue::String(r.id())},
      {"reportName", JsonValue::String(r.report_name())},
      {"reportType", JsonValue::String(api::String(r.report_type()))},
      {"reportStatus", JsonValue::String(api::String(r.report_status()))},
      {"reportCreationError", JsonValue::String(r.report_creation_error())},
      {"downloadLink", textOrNull(r.has_download_link(), r.download_link())},
      {"createTime", created},
      {"framesExport", frames},
  });
}

api::Report::ReportType parseType(const std::string& text) {
  api::Report::ReportType t;
  if (api::Report::ReportType_Parse(text, &t)) return t;
  try {
    size_t used = 0;
    int n = std::stoi(text, &used);
    if (used == text.size() && api::Report::ReportType_IsValid(n)) {
      return api::Report::ReportType(n);
    }
  } catch (const std::exception&) {
  }
  throw UsageError("reports: --type must be DEFAULT, HTML, SUMMARY_HTML, CSV, JSON, XLSX, "
                   "FRAMES_EXPORT or its number, not " + text);
}

// The service's exporter, telling when an export task has ended.
class waitableExporter final : public exporter::Exporter {
 public:
  using Exporter::Exporter;
  Result<std::string> GenerateFramesExportReport(const Context& ctx,
                                                 dataaccess::InstalledModeDAL& db,
                                                 reports::Report report,
                                                 std::function<void()> onComplete) override {
    auto r = Exporter::GenerateFramesExportReport(ctx, db, std::move(report),
                                                  std::move(onComplete));
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    return r;
  }
  void WaitDone() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The result line of a failed call: its status code beside the error.
int finishFailed(Driver& d, const Error& err) {
  return d.Finish(err, JsonValue::Object({{"code", JsonValue::Int(int(CodeOf(err)))}}));
}

}  // namespace

int RunReports(Driver& d, const Args& a) {
  const std::string usage =
      "usage: reports create --type T [--name N] [--example] [--wait] [--delete-after DUR] | "
      "reports get ID | reports list | reports delete ID...";
  if (a.positional.empty()) throw UsageError(usage);
  const std::string action = a.positional[0];
  const size_t args = a.positional.size() - 1;
  api::Report::ReportType type = api::Report::DEFAULT;
  Duration deleteAfter = DurationFlagOr(a, "delete-after", Duration(-1));
  const int64_t batch = a.GetInt("export-batch").value_or(exporter::defaultExporterBatchSize);
  if (batch < 1 || batch > 1000000) {
    throw UsageError("reports: --export-batch must be between 1 and 1000000");
  }
  if (action == "create") {
    if (args != 0 || !a.Get("type")) throw UsageError(usage);
    type = parseType(*a.Get("type"));
  } else if ((action == "get" && args != 1) || (action == "list" && args != 0) ||
             (action == "delete" && args == 0) ||
             (action != "get" && action != "list" && action != "delete")) {
    throw UsageError(usage);
  }

  EnsureRegistered();
  auto db = OpenAppStore(d);
  if (!db) return d.Finish(db.error());
  auto taskManager = std::make_shared<taskmanager::TaskManager>();
  const std::string objectsPath = d.AppDir() + "/" + std::string(server::kObjectsFolder);
  auto exp = std::make_shared<waitableExporter>(static_cast<int>(batch));
  std::shared_ptr<api::Server> srv =
      api::NewServer(db->get(), nullptr, objectsPath, nullptr, nullptr, exp, taskManager, nullptr);
  const Context& ctx = d.ctx();

  Status result = Ok();
  const auto start = std::chrono::steady_clock::now();
  if (action == "create") {
    api::CreateReportRequest req;
    req.mutable_report()->set_report_name(a.Get("name").value_or(""));
    req.mutable_report()->set_report_type(type);
    req.set_generate_example_report(a.Has("example"));
    auto created = srv->CreateReport(ctx, req);
    if (!created) {
      result = created.error();
    } else {
      d.Emit(reportLine(*created));
      const std::string id = created->id();
      if (deleteAfter >= Duration(0)) {
        std::this_thread::sleep_for(deleteAfter);
        api::DeleteReportsRequest del;
        del.add_report_ids(id);
        auto deleted = srv->DeleteReports(ctx, del);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (!deleted) {
          result = deleted.error();
        } else {
          d.Emit(JsonValue::Object({{"type", JsonValue::String("deleted")},
                                    {"ids", JsonValue::Array({JsonValue::String(id)})},
                                    {"ms", JsonValue::Int(ms.count())}}));
        }
      } else if (a.Has("wait")) {
        api::GetReportRequest get;
        get.set_id(id);
        for (;;) {
          auto r = srv->GetReport(ctx, get);
          if (!r) {
            result = r.error();
            break;
          }
          if (r->report_status() != api::Report::PROCESSING) {
            if (type == api::Report::FRAMES_EXPORT) {
              exp->WaitDone();
              if (auto again = srv->GetReport(ctx, get)) r = std::move(again);
            }
            d.Emit(reportLine(*r));
            break;
          }
          std::this_thread::sleep_for(100ms);
        }
      }
    }
  } else if (action == "get") {
    api::GetReportRequest get;
    get.set_id(a.positional[1]);
    auto r = srv->GetReport(ctx, get);
    if (r) d.Emit(reportLine(*r));
    else result = r.error();
  } else if (action == "list") {
    auto list = srv->ListReports(ctx, api::ListReportsRequest());
    if (list) {
      for (const api::Report& r : list->reports()) d.Emit(reportLine(r));
    } else {
      result = list.error();
    }
  } else {
    api::DeleteReportsRequest del;
    for (size_t i = 1; i < a.positional.size(); ++i) del.add_report_ids(a.positional[i]);
    auto deleted = srv->DeleteReports(ctx, del);
    if (!deleted) result = deleted.error();
  }

  // As the web server's shutdown: every started task ends before the store closes.
  (void)taskManager->Shutdown(
      applogger::NewContext(Background(), applogger::FromContextOrDiscard(ctx)));
  srv.reset();
  if (!result) return finishFailed(d, result.error());
  return d.Finish(Ok());
}

}  // namespace kavet::dev
