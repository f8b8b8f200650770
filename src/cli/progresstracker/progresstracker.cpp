/*
 * Builds console progress trackers. A zero total gets a tracker that does nothing and reports no
 * message; otherwise the message goes to the context's reporter and a bar on standard error starts
 * at once.
 */
#include "cli/progresstracker/progresstracker.h"

#include "platform/console.h"
#include "reporter/reporter.h"

namespace kavet::progresstracker {
namespace {

class cliProgressBar final : public ProgressTracker {
 public:
  // The bar starts in the constructor, so creating the tracker already draws it; Close only
  // finishes it.
  cliProgressBar(int64_t total, bool show_counts) : pb_(total, show_counts, stderr) { pb_.Start(); }
  void Close() override { pb_.Finish(); }
  void Increment() override { pb_.Add(1); }
  void SetCurrent(int64_t n) override { pb_.SetCurrent(n); }
  void SetTotal(int64_t n) override { pb_.SetTotal(n); }

 private:
  platform::ProgressBar pb_;
};

}  // namespace

std::shared_ptr<ProgressTracker> NewCLIProgressBar(const Context& ctx, std::string_view msg,
                                                   int64_t total, bool show_counts) {
  if (total == 0) return std::make_shared<Discard>();
  reporter::FromContextOrDiscard(ctx)->Info(msg);
  return std::make_shared<cliProgressBar>(total, show_counts);
}

}  // namespace kavet::progresstracker
