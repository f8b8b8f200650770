// The schema upgrade scripts built into the program: a read-only folder of files named
// "<major>_<minor>_<patch>.sql", each taking the database from the previous schema version to
// its own. The walk over a folder checks every entry; LastKnownSchemaVersion is the highest
// version among the built-in scripts. The database object runs them (see the sqlite package).
// Thread safety: everything here is immutable; the functions are reentrant.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "util/semver/version.h"

namespace kavet::upgradescripts {

// One entry of a folder of scripts.
struct FileEntry {
  std::string_view name;
  bool is_dir = false;
  std::string_view content;
};
using Folder = std::span<const FileEntry>;

// The built-in folder (`files`), in name order.
Folder Files();

struct Upgrade {
  semver::Version ToVersion;
  std::string Script;
};

// `iterateScripts`: calls fn for every entry in name order with the version of its name; the
// first failure (of the folder's shape or of fn) stops the walk and is returned.
Status IterateScripts(Folder folder,
                      const std::function<Status(const semver::Version&, const FileEntry&)>& fn);

// `lastKnownSchemaVersion` of a folder.
Result<semver::Version> LastKnownSchemaVersionOf(Folder folder);

// `upgrades`: the scripts above `current` (all of them when there is none), lowest first.
Result<std::vector<Upgrade>> Upgrades(const std::optional<semver::Version>& current, Folder folder);

// The highest version of the built-in scripts (6.3.8), worked out once. A bad built-in folder
// stops the program with a message on standard error, on the first call.
const semver::Version& LastKnownSchemaVersion();

namespace internal {
extern const FileEntry kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;
}  // namespace internal

}  // namespace kavet::upgradescripts
