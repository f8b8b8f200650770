// A log file that rotates by size: before a write would take the file past its limit, the file
// is renamed to its backup name (the rotation time in UTC before the extension,
// kavet-2031-05-17T08-30-12.345.log) and a new file (mode 0600) is started; a background task
// then gzip-compresses backups (name + ".gz", the plain copy removed) and deletes the oldest
// beyond the newest `max_backups`. The file is opened (or created) at the first write and
// reopened at the next write after Close. Thread safety: all methods may be called from any
// thread; writes and rotation are serialised under one lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/time.h"

namespace kavet::filelogger {

// Something the logger's owner closes at the end.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

struct RotatingWriterOptions {
  std::string filename;  // the log file's path
  int64_t max_size = 0;  // bytes
  int max_backups = 0;   // 0 keeps every backup
  bool compress = false;
  std::function<Time()> now;  // for backup names; Time::Now when empty
};

class RotatingWriter : public Closer {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes p whole, rotating first when it would not fit. A write longer than the limit fails.
  Status Write(std::string_view p);
  // Closes the file (the next write reopens it) and waits until pending compression is done.
  Status Close() override;
  // Starts a new file now.
  Status Rotate();

  const std::string& Filename() const { return opts_.filename; }

 private:
  Status OpenExistingOrNew(size_t write_len);
  Status OpenNew();
  Status CloseFile();
  void Mill();  // asks the background task for one pass
  void MillLoop();
  void MillOnce();

  const RotatingWriterOptions opts_;
  std::mutex mu_;  // the file
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_busy_ = false;
  bool mill_stop_ = false;
  std::thread mill_;
};

}  // namespace kavet::filelogger
