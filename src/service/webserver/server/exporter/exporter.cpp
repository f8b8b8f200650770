/*
 * Runs a frames export from the database into one zip archive inside a per-export folder.
 * GenerateFramesExportReport opens the archive file, then dumpPendingFrames runs two tasks in one
 * group. A producer reads pending frames page by page, merges consecutive performance frames of
 * one machine and sends them into a bounded queue. A consumer (the writer function) drains that
 * queue into the archive. The producer closes the queue on every way out, which ends the
 * consumer's loop, and a failing task cancels the other through a shared cancel-with-cause
 * context. Progress is stored in the report once per page; at the end the report is marked
 * completed, or saved as failed.
 */
#include "service/webserver/server/exporter/exporter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include "base/format.h"
#include "base/json.h"
#include "base/status.h"
#include "base/taskgroup.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/internal/frames/frames.h"
#include "service/webserver/api/messages.h"
#include "service/webserver/server/exporter/internal.h"
#include "service/webserver/server/reports/reports.h"
#include "shared/analytics/context/context.h"
#include "shared/analytics/van4/frames_export_event.h"
#include "shared/dataaccess/domainerrors.h"
#include "shared/dataaccess/interface.h"

namespace kavet::exporter {
namespace {

namespace api = cloud::onboarding::kavet::service::api;

constexpr char kFolderPrefix[] = "frames_export_";
constexpr char kLoggerName[] = "ExportFrames";

// Scope guard: runs fn when the enclosing scope ends, on every way out, early returns included.
struct atExit {
  std::function<void()> fn;
  ~atExit() { fn(); }
};

// Builds "op path: reason" from an errno value, e.g. "open /a/b: No such file or directory".
Error sysError(std::string_view op, const std::string& path, int err) {
  return NewError(Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// Creates `path` and its missing parents with `mode`; an existing folder is fine.
Status mkdirAll(const std::string& path, mode_t mode) {
  // Passing ec makes is_directory return false on errors instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Ok();
  // Recursion stops at the root ("/" is its own parent) or at a relative path's first part (its
  // parent is empty).
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (Status st = mkdirAll(parent, mode); !st) return st;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // errno is saved first because the filesystem calls below may change it; the recheck accepts a
    // folder made by someone else between the check and mkdir.
    const int err = errno;
    if (std::filesystem::is_directory(path, ec)) return Ok();
    return sysError("mkdir", path, err);
  }
  return Ok();
}

// A new folder "<base>/frames_export_<random digits>" (mode 0750).
Result<std::string> makeExportFolder(const std::string& base) {
  std::random_device rd;
  // Seeds the generator from two draws of the random device.
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  int err = 0;
  // Only a name clash (EEXIST) leads to another try, with up to 10000 tries; any other error stops
  // at once. The returned error carries the last errno and a "*" name.
  for (int i = 0; i < 10000; ++i) {
    // The suffix is reduced below 2^32.
    std::string path = Sprintf("%s/%s%d", base, kFolderPrefix, gen() % 4294967296ULL);
    if (::mkdir(path.c_str(), 0750) == 0) return path;
    err = errno;
    if (err != EEXIST) break;
  }
  return sysError("mkdir", base + "/" + kFolderPrefix + "*", err);
}

// The path text cleaned (".", "..", repeated and trailing slashes), as Go's filepath.Clean.
std::string cleanPath(const std::string& p) {
  // E.g. "a/./b/../c/" normalizes to "a/c/" and is trimmed to "a/c"; an empty result becomes ".";
  // "/" keeps its slash because of the size check.
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Removes the entries of the open folder `dirFd`, never following a link.
Status removeContents(int dirFd, const std::string& path) {
  // Takes ownership of dirFd: on success closedir releases it, and on failure it is closed here.
  // Callers must not close it themselves.
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    const int err = errno;
    ::close(dirFd);
    return sysError("open", path, err);
  }
  // Keeps only the first error, but goes on removing the other entries.
  Status result = Ok();
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat st {};
    // Not following links means a link to a folder is unlinked itself, never descended into. An
    // entry that vanished meanwhile (ENOENT) is ignored.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && result) result = sysError("lstat", child, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry was replaced by a link or a
      // non-folder after the stat.
      const int fd =
          ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (result) result = sysError("open", child, errno);
        continue;
      }
      // The child's descriptor is handed to the recursion, which closes it; the emptied folder is
      // then removed by name.
      if (Status st2 = removeContents(fd, child); !st2 && result) result = st2;
      if (::unlinkat(::dirfd(d), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) {
        result = sysError("unlinkat", child, errno);
      }
    } else if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0 && errno != ENOENT && result) {
      result = sysError("unlinkat", child, errno);
    }
  }
  ::closedir(d);
  return result;
}

// Removes `path` with everything in it; a link is removed itself. A missing path is fine.
Status removeTree(const std::string& path) {
  struct stat st {};
  // lstat, so a link at `path` is unlinked rather than followed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return sysError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("unlink", path, errno);
    return Ok();
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  Status contents = removeContents(fd, path);
  // When any entry could not be removed, the folder itself is left in place.
  if (!contents) return contents;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return sysError("rmdir", path, errno);
  return Ok();
}

int32_t toCount(int64_t n) {
  // Clamps to int32's range for the report fields, e.g. 3000000000 becomes 2147483647.
  return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

// The encoded size of the samples `list` adds to a frame's sample list (commas included).
int64_t samplesBytes(const std::vector<trevanta::PerformanceSample>& list, JsonWriter& w) {
  // Each sample counts its encoded length plus one separator, e.g. samples of 40 and 50 bytes give
  // 92. The writer is cleared before each sample, so View holds only that sample.
  int64_t n = 0;
  for (const trevanta::PerformanceSample& s : list) {
    w.Clear();
    trevanta::EncodeJSON(w, s);
    n += static_cast<int64_t>(w.View().size()) + 1;
  }
  return n;
}

Status sendFrame(const Context& ctx, std::shared_ptr<const trevanta::AssetFrame> frame,
                 FrameQueue& queue) {
  // A failed send is reported as the context's error when the context has ended, and otherwise as
  // a closed queue.
  if (queue.Send(ctx, std::move(frame))) return Ok();
  if (Error err = ctx.Err()) return err;
  return NewError("the frames queue is closed");
}

Status aggregateOrSendFrame(const Context& ctx, internal::consecutivePerfFramesAggregator& agg,
                            const frames::FrameWithAssetID& frame, FrameQueue& queue) {
  // First tries to merge into the pending frame. On refusal the pending frame is sent first, which
  // keeps frames in order, and then the frame gets a second try, now against an empty aggregator.
  // A non-performance frame is refused both times and is sent as it is.
  if (agg.Aggregate(&frame)) return Ok();
  if (agg.Current) {
    Status st = sendFrame(ctx, std::move(agg.Current), queue);
    agg.Clear();
    if (!st) return st;
  }
  if (agg.Aggregate(&frame)) return Ok();
  return sendFrame(ctx, frame.Frame->Frame, queue);
}

// The producer: pages of pending frames into the queue, progress stored once per page.
Status producePendingFrames(const Context& ctx, dataaccess::InstalledModeDAL& db, int batchSize,
                            reports::Report& report, FrameQueue& queue, int64_t& processed,
                            const applogger::Logger& log) {
  // Closing the queue on every exit lets the consumer's loop end, whatever the producer's outcome.
  atExit closeQueue{[&queue] { queue.Close(); }};
  int64_t skipped = 0;
  atExit logSkipped{[&] {
    if (skipped > 0) log.Warning("Skipped frames without content", "count", skipped);
  }};
  internal::consecutivePerfFramesAggregator agg;
  // Stops at the total counted at setup, even if more frames became pending since then; skipped
  // frames count toward it.
  const int64_t total = report.FramesExportTotalFrames;
  std::optional<page::Cursor> cursor;
  for (;;) {
    bool done = false;
    {
      // The page lives only in this block, so its frames are freed before the progress update.
      auto page = db.ListFramesPendingExportByServerAndType(ctx, batchSize, cursor);
      if (!page) {
        log.Error(page.error(), "ListFramesPendingExport", "processedFrames", processed);
        return page.error();
      }
      for (frames::FrameWithAssetID& item : page->Items) {
        // Taken out of the page, so that sent frames are freed as the consumer writes them.
        const frames::FrameWithAssetID frame = std::move(item);
        if (!frame.Frame || !frame.Frame->Frame) {
          ++skipped;
        } else if (Status st = aggregateOrSendFrame(ctx, agg, frame, queue); !st) {
          return st;
        }
        ++processed;
        // Reaching the total ends the export mid-page.
        if (processed == total) break;
      }
      done = !page->Cursors.Next || processed == total;
      if (!done) cursor = std::move(page->Cursors.Next);
    }
    // The merged frame still pending is sent only once no more pages follow.
    if (done && agg.Current) {
      Status st = sendFrame(ctx, std::move(agg.Current), queue);
      agg.Clear();
      if (!st) return st;
    }
    reports::Report updated;
    // The report is changed through a mutator; its result is copied out so the caller's report
    // reflects what was stored.
    Status st = db.UpdateReport(ctx, report.ID, [&](reports::Report& r) {
      r.FramesExportCompletedFrames = toCount(processed);
      updated = r;
    });
    if (!st) {
      // A deleted report stops the producer without error; the final update then sees NotFound too
      // and removes the folder.
      if (Is<domainerrors::NotFound>(st.error())) return Ok();
      log.Error(st.error(), "Failed to update report progress");
      return st;
    }
    report = std::move(updated);
    if (done) return Ok();
  }
}

}  // namespace

namespace internal {

// Returns true when the frame was absorbed into Current, and false when the caller must send it on
// its own.
bool consecutivePerfFramesAggregator::Aggregate(const frames::FrameWithAssetID* frame) {
  if (frame == nullptr || !frame->Frame || !frame->Frame->Frame ||
      frame->Frame->Type != frames::kTypePerformance) {
    return false;
  }
  const std::shared_ptr<trevanta::AssetFrame>& next = frame->Frame->Frame;
  if (!Current) {
    Current = next;
    // Uses the stored size when it is known. A frame that cannot be encoded counts as
    // kFrameMaxBytes, so any later frame bringing samples is refused.
    currentBytes_ = frame->Frame->SizeBytes;
    if (currentBytes_ == 0) {
      auto text = trevanta::MarshalJSON(*next);
      currentBytes_ = text ? static_cast<int64_t>(text->size()) : kFrameMaxBytes;
    }
    return true;
  }
  const size_t have = Current->PerformanceSamples ? Current->PerformanceSamples->size() : 0;
  // Once Current holds more than kMergeSamplesLimit samples, nothing more is merged into it.
  if (have > kMergeSamplesLimit) return false;
  if (!Current->MachineDetails || !next->MachineDetails) return false;
  const trevanta::MachineDetails& a = *Current->MachineDetails;
  const trevanta::MachineDetails& b = *next->MachineDetails;
  // Frames match by equal non-empty UUIDs; when both UUIDs are empty they match by an equal,
  // non-empty primary MAC address.
  if (!a.Uuid.empty()) {
    if (b.Uuid != a.Uuid) return false;
  } else if (!b.Uuid.empty() || !a.Network || !b.Network || a.Network->PrimaryMacAddress.empty() ||
             a.Network->PrimaryMacAddress != b.Network->PrimaryMacAddress) {
    return false;
  }
  // A matching frame without samples counts as merged: Current is left unchanged and that frame is
  // not sent.
  if (!next->PerformanceSamples || next->PerformanceSamples->empty()) return true;
  const std::vector<trevanta::PerformanceSample>& add = *next->PerformanceSamples;
  if (have + add.size() > kFrameMaxSamples) return false;
  // One writer per thread, so its buffer is reused across calls.
  thread_local JsonWriter w;
  // A frame without a sample list also gains its key and brackets.
  const int64_t bytes = samplesBytes(add, w) + (Current->PerformanceSamples ? 0 : 32);
  // Refuses a merge that would push the tracked size of Current past kFrameMaxBytes.
  if (currentBytes_ + bytes > kFrameMaxBytes) return false;
  if (!Current->PerformanceSamples) Current->PerformanceSamples.emplace();
  Current->PerformanceSamples->insert(Current->PerformanceSamples->end(), add.begin(), add.end());
  currentBytes_ += bytes;
  return true;
}

Status dumpPendingFrames(const Context& parent, dataaccess::InstalledModeDAL& db, int batchSize,
                         const std::string& objectsPath, reports::Report& report,
                         const WriterFunc& writer, const std::function<void()>& onComplete) {
  const Context ctx = applogger::ContextWithName(parent, kLoggerName);
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  // Queue capacity is batchSize clamped to 1..maxQueuedFrames. `processed` is written by the
  // producer and read only after the group has ended.
  FrameQueue queue(static_cast<size_t>(std::clamp(batchSize, 1, maxQueuedFrames)));
  int64_t processed = 0;
  {
    auto [groupCtx, cancel] = WithCancelCause(ctx);
    // Either task's failure, or an abnormal end, cancels the other one.
    auto guarded = [&cancel](std::function<Status()> body) {
      return [&cancel, body = std::move(body)]() -> Status {
        Status st = NewError("export task ended abnormally");
        atExit onEnd{[&] {
          if (!st) cancel(st.error());
        }};
        st = body();
        return st;
      };
    };
    TaskGroup group;
    group.Go("ExportFramesWriter",
             guarded([&, gctx = groupCtx] { return writer(gctx, log, queue); }));
    group.Go("ExportFramesReader", guarded([&, gctx = groupCtx] {
               return producePendingFrames(gctx, db, batchSize, report, queue, processed, log);
             }));
    Status st = group.Wait();
    // Releases the group context once both tasks have ended; the first failing status is returned.
    cancel(Error());
    if (!st) return st;
  }

  // Runs only after both tasks succeeded, and before the report is marked completed.
  if (onComplete) onComplete();

  reports::Report updated;
  Status st = db.UpdateReport(ctx, report.ID, [&](reports::Report& r) {
    r.FramesExportCompletedFrames = toCount(processed);
    // Total is set to what was processed, e.g. a total of 500 with 480 frames found gives 480 of
    // 480.
    r.FramesExportTotalFrames = toCount(processed);
    r.ReportStatus = reports::kStatusCompleted;
    updated = r;
  });
  if (!st) {
    if (Is<domainerrors::NotFound>(st.error())) {
      // The report was deleted during the export, so its folder is removed and the export counts
      // as done.
      Exporter(batchSize).DeleteArtifacts(ctx, objectsPath, report);
      return Ok();
    }
    log.Error(st.error(), "Failed to update report state to completed");
    return st;
  }
  report = std::move(updated);
  return Ok();
}

}  // namespace internal

// Counts all frames for the progress total, makes sure objectsPath exists, creates a fresh export
// folder in it and records that folder in the API report.
Status Exporter::SetUpReportState(const Context& ctx, const std::string& objectsPath,
                                  dataaccess::InstalledModeDAL& db, api::Report& report) {
  auto stats = db.FramesStatistics(ctx);
  if (!stats) {
    return Statusf(StatusCode::kInternal, "failed to get frames statistics: %v", stats.error());
  }
  if (Status st = mkdirAll(objectsPath, 0750); !st) {
    return Statusf(StatusCode::kInternal, "failed to create base directory %q for reports: %v",
                   objectsPath, st.error());
  }
  auto dir = makeExportFolder(objectsPath);
  if (!dir) {
    return Statusf(StatusCode::kInternal, "failed to create directory %q for frames export: %v", "",
                   dir.error());
  }
  api::FramesExportReportData* data = report.mutable_frames_export_report_data();
  data->mutable_progress()->set_total_frames(toCount(stats->TotalFramesCount));
  data->mutable_progress()->set_completed_frames(0);
  data->set_output_directory_path(*dir);
  return Ok();
}

// Writes the report's pending frames into the archive in the report's folder and returns the
// archive's path. The end step always emits an analytics event and a log line; it reads the report
// that dumpPendingFrames updates in place.
Result<std::string> Exporter::GenerateFramesExportReport(const Context& ctx,
                                                         dataaccess::InstalledModeDAL& db,
                                                         reports::Report report,
                                                         std::function<void()> onComplete) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  log.Info("Start exporting frames");
  const auto start = std::chrono::steady_clock::now();
  Error failure;
  atExit endStep{[&] {
    const auto took = std::chrono::steady_clock::now() - start;
    van4::FramesExportCompletedEvent ev;
    ev.DurationSeconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    ev.FramesCount = report.FramesExportCompletedFrames;
    ev.IsSuccessful = report.ReportStatus == reports::kStatusCompleted;
    analyticsctx::FromContextOrDiscard(ctx)->CollectEvent(ctx, ev.ToEvent());
    const Duration d = std::chrono::duration_cast<Duration>(took);
    if (failure) {
      log.Error(failure, "Failed to export frames", "duration", d);
    } else {
      log.Info("Finished exporting frames successfully", "duration", d);
    }
  }};

  // The folder this export was set up with; its parent is the objects path.
  const std::string dir = report.FramesExportDirPath;
  // objectsPath is the parent of the cleaned folder path, the same one DeleteArtifacts checks
  // against.
  const std::string objectsPath = std::filesystem::path(cleanPath(dir)).parent_path().string();
  const std::string path = (std::filesystem::path(dir) / reports::kFramesExportArchive).string();
  // A record without its folder must not write into the working folder.
  int fd = dir.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) {
    failure =
        dir.empty() ? NewError("the report has no export folder") : sysError("open", path, errno);
    (void)reportjob::SaveReportFailed(
        ctx, db, report, Errorf("failed to open file  %q for frames export: %w", path, failure));
    return std::unexpected(failure);  // a copy: the end step still reads it
  }
  // Closes the file only if the writer did not; the writer sets fd to -1 after closing it.
  atExit closeFile{[&fd] {
    if (fd >= 0) ::close(fd);
  }};

  // The consumer also closes the file, so that a failure to do so fails the export before it
  // is marked completed.
  internal::WriterFunc writer = [&fd, &path](const Context& wctx, const applogger::Logger& wlog,
                                             FrameQueue& queue) -> Status {
    Status st = NewDefaultChunkedZipWriter(fd)->WriteToZip(wctx, queue, wlog);
    // errno is read right after close; a close failure is returned only when writing succeeded, so
    // the first failure wins.
    const int rc = ::close(fd);
    const int err = errno;
    fd = -1;
    if (rc != 0 && st) return sysError("close", path, err);
    return st;
  };
  if (Status st =
          internal::dumpPendingFrames(ctx, db, BatchSize, objectsPath, report, writer, onComplete);
      !st) {
    failure = st.error();
    log.Error(failure, "Failed to write frames to file");
    (void)reportjob::SaveReportFailed(
        ctx, db, report, Errorf("failed to write frames to file %q: %w", path, failure));
    return std::unexpected(failure);  // a copy: the end step still reads it
  }
  return path;
}

// Removes the report's folder only when it lies directly under objectsPath and its name carries
// the export prefix; failures are logged, never returned.
void Exporter::DeleteArtifacts(const Context& ctx, const std::string& objectsPath,
                               const reports::Report& report) {
  const applogger::Logger log = applogger::FromContextOrDiscard(ctx).WithName(kLoggerName);
  const std::string& dir = report.FramesExportDirPath;
  if (dir.empty()) return;
  const std::filesystem::path cleaned(cleanPath(dir));
  const std::string name = cleaned.filename().string();
  Status st = Ok();
  // E.g. dir "/r/frames_export_7/" cleans to "/r/frames_export_7"; its parent "/r" must equal the
  // cleaned objectsPath.
  if (cleaned.parent_path().string() != cleanPath(objectsPath) ||
      !name.starts_with(kFolderPrefix)) {
    st = NewError(Sprintf("refusing to remove %q: not a frames export folder", dir));
  } else {
    st = removeTree(cleaned.string());
  }
  if (!st) {
    log.Error(st.error(), "Failed to remove output directory of a cancelled report", "id",
              report.ID, "dir", dir);
  }
}

std::shared_ptr<Exporter> New(int batchSize) { return std::make_shared<Exporter>(batchSize); }

std::shared_ptr<Exporter> NewDefault() { return New(defaultExporterBatchSize); }

}  // namespace kavet::exporter
