/*
 * Validates a folder of SQL upgrade scripts and turns it into versions. IterateScripts sorts the
 * entries by name, rejects directories, files that are not .sql and badly shaped names, then calls
 * a callback with each file's parsed version. The first error stops the walk.
 * LastKnownSchemaVersionOf and Upgrades are both built on that walk. Because name order is not
 * numeric order ("6_3_10.sql" sorts before "6_3_8.sql"), Upgrades sorts its result again by
 * version. LastKnownSchemaVersion computes the built-in answer once and keeps it in a
 * function-local static.
 */
#include "shared/dataaccess/sqlite/upgradescripts/upgradescripts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace kavet::upgradescripts {
namespace {

// The three numbers of a name that matches ^(\d+)_(\d+)_(\d+)\.sql$.
bool MatchScriptName(std::string_view name, std::string_view parts[3]) {
  constexpr std::string_view kExt = ".sql";
  // The name must be longer than ".sql" itself, so a file named only ".sql" fails here.
  if (name.size() <= kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return false;
  std::string_view stem = name.substr(0, name.size() - kExt.size());
  // Each part is a run of digits, and the first two are followed by '_'. For example, "6_3_10"
  // gives "6", "3", "10". "1_0" fails when the third part finds no digits, and "1_0_0_1" fails
  // because "_1" is left over.
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < stem.size() && std::isdigit(static_cast<unsigned char>(stem[n]))) ++n;
    if (n == 0) return false;
    parts[i] = stem.substr(0, n);
    stem.remove_prefix(n);
    if (i < 2) {
      if (stem.empty() || stem.front() != '_') return false;
      stem.remove_prefix(1);
    }
  }
  return stem.empty();
}

// The suffix of the name from its last dot ("" when there is none).
std::string_view Ext(std::string_view name) {
  size_t dot = name.rfind('.');
  // "README" gives an empty suffix, so it fails the later ".sql" check.
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

Folder Files() { return Folder(internal::kEmbeddedFiles, internal::kEmbeddedFileCount); }

Status IterateScripts(Folder folder,
                      const std::function<Status(const semver::Version&, const FileEntry&)>& fn) {
  if (folder.empty()) return NewError("no files found in upgradescripts file system");
  std::vector<const FileEntry*> entries;
  for (const FileEntry& e : folder) entries.push_back(&e);
  // Sorting by name decides which bad entry is reported first. fn has already run for every valid
  // entry that sorts before it.
  std::sort(entries.begin(), entries.end(),
            [](const FileEntry* a, const FileEntry* b) { return a->name < b->name; });
  for (const FileEntry* e : entries) {
    if (e->is_dir) return NewError("found directory in upgradescripts file system");
    if (Ext(e->name) != ".sql") {
      return Errorf("non sql file %v found in upgradescripts file system", e->name);
    }
    std::string_view parts[3];
    if (!MatchScriptName(e->name, parts)) return Errorf("invalid upgrade script name: %s", e->name);
    auto v = semver::NewVersion(Sprintf("%s.%s.%s", parts[0], parts[1], parts[2]));
    if (!v) return v.error();
    if (auto st = fn(*v, *e); !st) return st;
  }
  return Ok();
}

Result<semver::Version> LastKnownSchemaVersionOf(Folder folder) {
  std::optional<semver::Version> last;
  auto st = IterateScripts(folder, [&](const semver::Version& v, const FileEntry&) -> Status {
    if (!last || v.GreaterThan(*last)) last = v;
    return Ok();
  });
  if (!st) return st.error();
  // Dereferencing is sound here: a successful walk means the folder was not empty and fn ran for
  // each entry. Among equal versions, the strict comparison keeps the first one.
  return *last;
}

Result<std::vector<Upgrade>> Upgrades(const std::optional<semver::Version>& current,
                                      Folder folder) {
  std::vector<Upgrade> out;
  auto st = IterateScripts(folder, [&](const semver::Version& v, const FileEntry& e) -> Status {
    // With no current version, every script is taken. Otherwise only those strictly above current
    // are, so the script for current itself is excluded.
    if (!current || v.GreaterThan(*current)) out.push_back({v, std::string(e.content)});
    return Ok();
  });
  if (!st) return st.error();
  // The stable sort keeps name order among entries whose versions compare equal.
  std::stable_sort(out.begin(), out.end(), [](const Upgrade& a, const Upgrade& b) {
    return a.ToVersion.LessThan(b.ToVersion);
  });
  return out;
}

const semver::Version& LastKnownSchemaVersion() {
  // The static is initialized on the first call only. Later calls return the cached value without
  // walking the folder again.
  static const semver::Version v = [] {
    auto r = LastKnownSchemaVersionOf(Files());
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      std::exit(1);
    }
    return *r;
  }();
  return v;
}

}  // namespace kavet::upgradescripts
