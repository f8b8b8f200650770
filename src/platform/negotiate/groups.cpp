// The local groups of an account through NSS (getpwnam_r, getgrouplist, getgrgid_r).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/negotiate/negotiate.h"

namespace kavet::platform::negotiate {
namespace {

constexpr size_t kFirstBuffer = 1024;
constexpr size_t kMaxBuffer = 1 << 20;

// A null result with 0, ENOENT or ESRCH is read as "no such entry" rather than as a failure.
bool NotFound(int e) { return e == 0 || e == ENOENT || e == ESRCH; }

}  // namespace

Result<std::vector<std::string>> LocalGroups(const std::string& account) {
  std::vector<char> buf(kFirstBuffer);
  passwd pw{};
  passwd* found = nullptr;
  int e = 0;
  // The buffer doubles from 1024 bytes while the call reports ERANGE, up to 1 MiB (1 << 20). Past
  // that, the ERANGE is reported as an error.
  while ((e = ::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < kMaxBuffer) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) {
    // An unknown account yields an empty group list, not an error.
    if (NotFound(e)) return std::vector<std::string>{};
    return NewError(Sprintf("getpwnam_r %q: %s", account, std::strerror(e)));
  }
  const std::string name = pw.pw_name;
  const gid_t primary = pw.pw_gid;

  std::vector<gid_t> gids(16);
  for (;;) {
    int n = static_cast<int>(gids.size());
    // On failure, n is set to the number of groups needed, so the vector grows to that size (or
    // doubles) and the call is repeated.
    if (::getgrouplist(name.c_str(), primary, gids.data(), &n) >= 0) {
      gids.resize(static_cast<size_t>(n));
      break;
    }
    // n now holds the count needed.
    if (static_cast<size_t>(n) <= gids.size()) gids.resize(gids.size() * 2);
    else gids.resize(static_cast<size_t>(n));
    if (gids.size() > 65536) return NewError(Sprintf("getgrouplist %q: too many groups", name));
  }

  std::vector<std::string> out;
  // The passwd buffer is reused for the group lookups, restarting from its first size.
  buf.assign(kFirstBuffer, 0);
  for (gid_t gid : gids) {
    group gr{};
    group* g = nullptr;
    while ((e = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &g)) == ERANGE &&
           buf.size() < kMaxBuffer) {
      buf.resize(buf.size() * 2);
    }
    if (g == nullptr) {
      // Each gid is looked up separately, and a gid with no group entry is skipped rather than
      // failing the whole list.
      if (NotFound(e)) continue;  // an id without a name
      return NewError(Sprintf("getgrgid_r %d: %s", static_cast<int64_t>(gid), std::strerror(e)));
    }
    out.emplace_back(gr.gr_name);
  }
  return out;
}

}  // namespace kavet::platform::negotiate
