// kavet-dev frames-zip --out FILE [--chunk-bytes N]
// Reads asset frames, one JSON object a line (blank lines skipped), from stdin and writes them
// into the frames-export archive FILE as the export's consumer does, through a queue that is
// closed at the end of the input. The result line carries "files" (data entries) and "frames"
// as metadata.json counts them. A line that is not a frame stops the run with its number.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/format.h"
#include "cloud/trevanta/asset_frame.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/server/exporter/chunked_zip_writer.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

int RunFramesZip(Driver& d, const Args& a) {
  const std::string usage = "usage: frames-zip --out FILE [--chunk-bytes N]";
  if (!a.positional.empty() || !a.Get("out")) throw UsageError(usage);
  const int64_t chunk = a.GetInt("chunk-bytes").value_or(exporter::chunkMaxSizeBytes);
  if (chunk < 1) throw UsageError("frames-zip: --chunk-bytes must be at least 1");
  const std::string out = *a.Get("out");

  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return d.Finish(NewError(Sprintf("open %s: %s", out, std::strerror(errno))));

  auto [ctx, cancel] = WithCancel(d.ctx());
  exporter::FrameQueue queue(64);
  exporter::ChunkedZipWriter writer(fd, chunk);
  Status written;
  std::thread consumer([&, c = ctx] {
    written = writer.WriteToZip(c, queue, applogger::FromContextOrDiscard(c));
    if (!written) cancel();
  });

  Status read = Ok();
  std::string line;
  for (int64_t n = 1; std::getline(std::cin, line); ++n) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto frame = std::make_shared<trevanta::AssetFrame>();
    if (Status st = trevanta::UnmarshalJSON(line, *frame); !st) {
      read = Errorf("line %d: %w", n, st.error());
      cancel();
      break;
    }
    if (!queue.Send(ctx, std::move(frame))) break;
  }
  queue.Close();
  consumer.join();
  cancel();
  const int rc = ::close(fd);
  Status st = !read ? read : written;
  if (st && rc != 0) st = NewError(Sprintf("close %s: %s", out, std::strerror(errno)));

  int64_t frames = 0;
  for (const exporter::chunkFileInfo& c : writer.chunks()) frames += c.FramesCount;
  return d.Finish(st, JsonValue::Object(
                          {{"files", JsonValue::Int(static_cast<int64_t>(writer.chunks().size()))},
                           {"frames", JsonValue::Int(frames)}}));
}

}  // namespace kavet::dev
