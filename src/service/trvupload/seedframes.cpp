/*
 * Builds synthetic asset frames for seeding the upload store: frames padded to an exact encoded
 * byte size, guest frames filled with processes up to a target size, performance frames with a
 * given number of samples, and network frames with 20 connections. Machine and Process derive
 * their contents from an index, while UUIDs are fresh on every call. Save writes one manually
 * sourced server, one collection job for it, and then the frames in chunks of 500 through the
 * sqlite store. It returns the number of frames and the sum of their stored sizes.
 */
#include "service/trvupload/seedframes.h"

#include "base/format.h"
#include "base/uuid.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "service/internal/servers/servers.h"
#include "shared/dataaccess/sqlite/db.h"

namespace kavet::trvupload::seed {

namespace {

trevanta::MachineDetails Machine(int index) {
  trevanta::MachineDetails md;
  md.Uuid = NewUUID();
  // %05d pads to at least five digits; larger indexes simply print longer names.
  md.MachineName = Sprintf("host-%05d.velmora.internal", index);
  md.CoreCount = 4;
  md.MemoryMb = 8192;
  md.PowerState = "ACTIVE";
  md.Network.emplace();
  md.Network->PrimaryMacAddress =
      Sprintf("02:00:5e:%02x:%02x:%02x", (index >> 16) & 0xff, (index >> 8) & 0xff, index & 0xff);
  md.Network->PrimaryIpAddress = Sprintf("10.%d.%d.%d", (index >> 16) & 0xff, (index >> 8) & 0xff,
                                         index & 0xff);
  return md;
}

// Every process encodes to the same length, so a frame's size can be planned.
trevanta::RunningProcess Process(int i) {
  trevanta::RunningProcess p;
  // The Pid always stays within 10000..99999 (five digits), the worker number is two digits and
  // the thread count one digit, which is what keeps every encoding the same length.
  p.Pid = 10000 + i % 90000;
  p.User = "svc-app";
  p.ExePath = Sprintf("/opt/app/bin/worker-%02d", i % 17);
  p.Cmdline = Sprintf("/opt/app/bin/worker-%02d --config /etc/app/worker.yaml --threads %d",
                      i % 17, 1 + i % 8);
  return p;
}

// Fills the padding attribute so that the frame encodes to exactly `bytes`.
Status Pad(trevanta::AssetFrame& f, int64_t bytes) {
  // Marshals once with an empty pad to measure everything but the pad, then adds that many 'x'
  // characters. These need no JSON escaping, so each adds exactly one byte, and the second marshal
  // confirms the exact size.
  f.Attributes["pad"] = "";
  auto t = trevanta::MarshalJSON(f);
  if (!t) return t.error();
  const int64_t now = static_cast<int64_t>(t->size());
  // A target below the unpadded size cannot be reached, so it is an error rather than a
  // truncation.
  if (now > bytes) return Errorf("a frame cannot be as small as %d bytes", bytes);
  f.Attributes["pad"] = std::string(static_cast<size_t>(bytes - now), 'x');
  t = trevanta::MarshalJSON(f);
  if (!t) return t.error();
  if (static_cast<int64_t>(t->size()) != bytes) {
    return Errorf("frame of %d bytes instead of %d", t->size(), bytes);
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<trevanta::AssetFrame>> SizedFrame(int64_t bytes) {
  auto f = std::make_shared<trevanta::AssetFrame>();
  f->TraceToken = NewUUID();
  if (Status st = Pad(*f, bytes); !st) return st.error();
  return f;
}

Result<std::shared_ptr<trevanta::AssetFrame>> GuestFrame(int64_t bytes, int index) {
  auto f = std::make_shared<trevanta::AssetFrame>();
  f->TraceToken = NewUUID();
  f->CollectionType = "GUEST";
  f->ReportTime = FormatRFC3339(Time::Now().Truncate(std::chrono::seconds(1)));
  f->MachineDetails = Machine(index);
  auto& md = *f->MachineDetails;
  md.GuestOs.emplace();
  md.GuestOs->Family = "LINUX";
  md.GuestOs->OsName = "Debian GNU/Linux 12 (bookworm)";
  md.GuestOs->Runtime.emplace();
  md.GuestOs->Runtime->Processes.emplace();
  auto& procs = md.GuestOs->Runtime->Processes->Processes;
  // The pad key is present during measurement, so its overhead is already counted in base.
  f->Attributes["pad"] = "";
  auto size = [&]() -> Result<int64_t> {
    auto t = trevanta::MarshalJSON(*f);
    if (!t) return t.error();
    return static_cast<int64_t>(t->size());
  };
  auto base = size();
  if (!base) return base.error();
  procs.push_back(Process(0));
  auto one = size();
  if (!one) return one.error();
  const int64_t per = *one - *base;
  // Adds processes while one more still fits with 16 bytes to spare. For example, with base 1000,
  // per 200 and a target of 2000, the limit is 1984: a fourth process is added at 1800, and the
  // next check (2000) stops the loop, leaving Pad to fill the rest.
  while (static_cast<int64_t>(procs.size()) * per + *base + per <= bytes - 16) {
    procs.push_back(Process(static_cast<int>(procs.size())));
  }
  if (Status st = Pad(*f, bytes); !st) return st.error();
  return f;
}

std::shared_ptr<trevanta::AssetFrame> PerformanceFrame(int samples, int index) {
  auto f = std::make_shared<trevanta::AssetFrame>();
  f->TraceToken = NewUUID();
  f->MachineDetails.emplace();
  f->MachineDetails->Uuid = NewUUID();
  f->MachineDetails->Network.emplace();
  // Only the MAC comes from Machine(index); the UUID is drawn separately, so the two frames for
  // one index share a MAC but not a UUID.
  f->MachineDetails->Network->PrimaryMacAddress = Machine(index).Network->PrimaryMacAddress;
  f->PerformanceSamples.emplace();
  const Time t0 = Time::Now().Truncate(std::chrono::seconds(1));
  for (int i = 0; i < samples; ++i) {
    trevanta::PerformanceSample s;
    s.Cpu.emplace().UtilizedPercentage = 12.5 + i % 50;
    s.Memory.emplace().UtilizedPercentage = 40.25;
    // Samples are 20 seconds apart and end 20 seconds before t0; for three samples, the times are
    // t0-60, t0-40 and t0-20.
    s.SampleTime = FormatRFC3339(t0.Add(-std::chrono::seconds(20 * (samples - i))));
    f->PerformanceSamples->push_back(std::move(s));
  }
  return f;
}

std::shared_ptr<trevanta::AssetFrame> NetworkFrame(int index) {
  auto f = std::make_shared<trevanta::AssetFrame>();
  f->TraceToken = NewUUID();
  f->MachineDetails = Machine(index);
  auto& md = *f->MachineDetails;
  md.GuestOs.emplace();
  md.GuestOs->Runtime.emplace();
  md.GuestOs->Runtime->NetworkInfo.emplace();
  md.GuestOs->Runtime->NetworkInfo->Connections.emplace();
  for (int i = 0; i < 20; ++i) {
    trevanta::NetworkConnection c;
    c.LocalIpAddress = md.Network->PrimaryIpAddress;
    c.LocalPort = 8000 + i;
    // The remote address varies with the connection number and the index's low byte; the local
    // address is the machine's primary IP.
    c.RemoteIpAddress = Sprintf("10.20.%d.%d", i, index & 0xff);
    c.RemotePort = 40000 + i;
    c.Protocol = "TCP";
    c.State = "ESTABLISHED";
    c.ProcessName = "worker";
    c.Pid = 1000 + i;
    md.GuestOs->Runtime->NetworkInfo->Connections->Entries.push_back(std::move(c));
  }
  return f;
}

Result<Seeded> Save(const Context& ctx, sqlite::DB& db, const frames::Type& type,
                    std::vector<std::shared_ptr<trevanta::AssetFrame>> list) {
  Seeded out;
  // An empty list returns zero counts without creating the server or the job.
  if (list.empty()) return out;
  servers::Server s;
  s.ID = NewUUID();
  s.IP = "192.0.2.10";
  s.Name = Sprintf("seeded-%s", s.ID.substr(0, 8));
  s.OS = "Linux";
  s.GuestCollectionMethod = "SSH";
  s.Source = servers::kSourceManual;
  s.CreatedAt = Time::Now();
  if (Status st = db.CreateServer(ctx, s); !st) return st.error();
  collectionjobs::Job j;
  j.ID = NewUUID();
  j.AssetID = s.ID;
  // Only performance frames get a performance-mode job; every other type gets a full-mode job.
  j.Mode = type == frames::kTypePerformance ? collectionjobs::kModePerformance
                                             : collectionjobs::kModeFull;
  j.CollectedAt = Time::Now();
  j.Duration = std::chrono::seconds(1);
  if (Status st = db.CreateCollectionJobs(ctx, {j}); !st) return st.error();
  // For example, 1200 frames go out as three CreateFrames calls of 500, 500 and 200. On a failure,
  // the earlier chunks have already been written, and this function does not remove them.
  constexpr size_t kChunk = 500;
  for (size_t i = 0; i < list.size(); i += kChunk) {
    std::vector<frames::Frame> chunk;
    for (size_t k = i; k < std::min(list.size(), i + kChunk); ++k) {
      frames::Frame f;
      f.ID = NewUUID();
      f.CollectionJobID = j.ID;
      f.CollectedAt = j.CollectedAt;
      f.Type = type;
      // Moves each frame out of the list, which Save owns by value.
      f.Frame = std::move(list[k]);
      chunk.push_back(std::move(f));
    }
    if (Status st = db.CreateFrames(ctx, chunk); !st) return st.error();
    for (const frames::Frame& f : chunk) {
      ++out.frames;
      // Sums SizeBytes as each frame holds it after CreateFrames.
      out.bytes += f.SizeBytes;
    }
  }
  return out;
}

}  // namespace kavet::trvupload::seed
