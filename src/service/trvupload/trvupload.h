// The periodic upload of stored asset frames to Trevanta. Each run checks that the client is
// registered and that the service answers, streams the frames still waiting for export from
// the store page by page into one export job, and writes the outcome of every request back:
// an upload time, or the error and whether the frames may be sent again. Start registers one
// job on the shared cron scheduler; a run that falls due while the previous one works waits
// for it. A run holds no state between runs; the store is read again every time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/cron.h"
#include "base/error.h"
#include "base/time.h"
#include "service/internal/frames/frames.h"
#include "service/internal/pagination/page.h"
#include "service/internal/settings/settings.h"
#include "shared/dataaccess/interface.h"  // Page
#include "trv/client/auth/auth.h"
#include "trv/client/trvclient/trvclient.h"
#include "trv/export/job/job.h"

namespace kavet::trvupload {

// The store as the upload sees it (the database object satisfies it through Over).
class DB : public auth::DB {
 public:
  virtual Result<dataaccess::Page<frames::Frame>> ListFramesPendingExport(
      const Context& ctx, int pageSize, const std::optional<page::Cursor>& cursor) = 0;
  virtual Status UpdateFramesUploadStatus(const Context& ctx, const std::vector<std::string>& ids,
                                          const std::optional<Time>& uploadedAt,
                                          const Error& uploadError, bool retryable) = 0;
};

struct options {
  Duration frequency = std::chrono::seconds(300);
  int jobsPageSize = 100;
  int64_t maxFrameSize = 1048576;
  int logFrameSampleRate = 100;
  std::shared_ptr<trvexport::worker::Opts> workerOpts;  // absent: the export's defaults
};
using Option = std::function<void(options&)>;

Option WithFrequency(Duration d);
Option WithMaxFrameSize(int64_t bytes);
Option WithLogFrameSampleRate(int n);
// For tests and benchmarks: the request deadlines of the export's workers.
Option WithWorkerOpts(trvexport::worker::Opts o);

class Manager {
 public:
  Manager(std::shared_ptr<DB> db, trvclient::Client& client, options o)
      : db_(std::move(db)), client_(client), o_(std::move(o)) {}

  // One upload run (what each scheduled activation does between its log lines).
  Status run(const Context& ctx);
  Status streamFramesPendingExport(const Context& ctx, const trvexport::job::FrameQueue& q);

  CronScheduler::EntryID entryID = 0;

 private:
  std::shared_ptr<DB> db_;
  trvclient::Client& client_;
  options o_;
};

// Builds the manager and registers its job (the first run one period from now). The logger of
// ctx is named further "TRVUpload". The store and the client must outlive the scheduler.
std::shared_ptr<Manager> Start(const Context& ctx, std::shared_ptr<DB> db,
                               trvclient::Client& client, CronScheduler& cron,
                               std::span<const Option> opts = {});
// The manager without a schedule (the driver runs it once).
std::shared_ptr<Manager> NewManager(std::shared_ptr<DB> db, trvclient::Client& client,
                                    std::span<const Option> opts = {});
// The context a run gets: ctx with the logger named "TRVUpload".
Context RunContext(const Context& ctx);

// DB over any store with these operations; the store must outlive the adapter.
template <class Store>
class StoreDB final : public DB {
 public:
  explicit StoreDB(Store& s) : s_(s) {}
  Result<settings::InstalledModeSettings> GetInstalledModeSettings() override {
    return s_.GetInstalledModeSettings();
  }
  Result<dataaccess::Page<frames::Frame>> ListFramesPendingExport(
      const Context& ctx, int pageSize, const std::optional<page::Cursor>& cursor) override {
    return s_.ListFramesPendingExport(ctx, pageSize, cursor);
  }
  Status UpdateFramesUploadStatus(const Context& ctx, const std::vector<std::string>& ids,
                                  const std::optional<Time>& uploadedAt, const Error& uploadError,
                                  bool retryable) override {
    return s_.UpdateFramesUploadStatus(ctx, ids, uploadedAt, uploadError, retryable);
  }

 private:
  Store& s_;
};
template <class Store>
std::shared_ptr<DB> Over(Store& s) {
  return std::make_shared<StoreDB<Store>>(s);
}

}  // namespace kavet::trvupload
