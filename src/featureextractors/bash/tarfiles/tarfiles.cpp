/*
 * Walks an archive with TarReader under the standard caps and keeps each non-directory entry's
 * content under its path. Before reading each entry, it adds that entry's declared size to a total
 * held against kMaxHeldBytes. This way an oversized archive is refused before the entry's content
 * is inflated.
 */
#include "featureextractors/bash/tarfiles/tarfiles.h"

#include "base/format.h"
#include "featureextractors/bash/tarfiles/tar_reader.h"

namespace kavet::tarfiles {

Result<FileMap> TarOrTgzBufferToFileMap(std::string_view data) {
  // An empty buffer is refused before any reader is created.
  if (data.empty()) return NewError("TarOrTgzBufferToFileMap - empty buffer");
  TarReader reader(kMaxArchiveBytes, kMaxEntryBytes);
  if (Status st = reader.Open(data); !st) return Errorf("failed reading tar file header: %w", st.error());
  FileMap files;
  int64_t held = 0;
  for (;;) {
    TarEntry entry;
    Result<bool> more = reader.Next(entry);
    if (!more) return Errorf("failed reading tar file header: %w", more.error());
    if (!*more) break;
    if (entry.is_dir) continue;
    held += entry.size;
    if (held > kMaxHeldBytes) {
      return Errorf("failed reading tar file body: parsed data of %s exceeds the limit of %d bytes",
                    entry.path, kMaxHeldBytes);
    }
    Result<std::string> content = reader.ReadContent();
    if (!content) return Errorf("failed reading tar file body: %w", content.error());
    files.insert_or_assign(std::move(entry.path), SharedText(std::move(*content)));
  }
  return files;
}

}  // namespace kavet::tarfiles
