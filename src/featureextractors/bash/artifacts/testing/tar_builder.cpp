/*
 * Builds archives in memory for tests by driving libarchive's writer through a callback that
 * appends every output block to a std::string. BuildTar sets the GNU or restricted pax format and
 * an optional gzip filter, then writes one header per item followed by its content repeated. Gzip
 * uses the raw format to compress one stream with no tar framing. A failed open or header write
 * throws std::runtime_error with libarchive's message.
 */
#include "featureextractors/bash/artifacts/testing/tar_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kavet::artifacts::testing {
namespace {

// out is the string given to archive_write_open; returning n reports every byte as written, so no
// write is ever short.
la_ssize_t Append(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// With KAVET_TAR_FIXTURE_DIR set, each archive of up to 1 MB is also written there, named by a
// hash of what it holds, so that the fixtures the tests make can be run through other tools.
void keepFixture(const std::vector<TarItem>& items, bool gzip, TarFormat format,
                 const std::string& archive) {
  const char* dir = std::getenv("KAVET_TAR_FIXTURE_DIR");
  // An unset or empty directory, or an archive over 1 MiB, writes nothing.
  if (dir == nullptr || *dir == '\0' || archive.size() > (size_t{1} << 20)) return;
  uint64_t h = 14695981039346656037ULL;  // FNV-1a
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    // A separator byte follows each string, so ab followed by c mixes differently from a followed
    // by bc.
    h = (h ^ 0xff) * 1099511628211ULL;
  };
  mix(gzip ? "gz" : "plain");
  mix(format == TarFormat::kGnu ? "gnu" : "pax");
  for (const TarItem& item : items) {
    mix(item.path);
    mix(item.content);
    mix(item.dir ? "d" : "f");
    if (item.repeat != 1) mix(std::to_string(item.repeat));
  }
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.tar", static_cast<unsigned long long>(h));
  std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << archive;
}

}  // namespace

std::string BuildTar(const std::vector<TarItem>& items, bool gzip, TarFormat format) {
  std::string out;
  archive* a = archive_write_new();
  if (format == TarFormat::kGnu) {
    archive_write_set_format_gnutar(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  if (gzip) archive_write_add_filter_gzip(a);
  // With 1, the output ends where the archive ends instead of being padded out to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, Append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const TarItem& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_filetype(e, item.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, item.dir ? 0755 : 0644);
    // The declared size is content length times repeat: 512 bytes repeated 2048 times declares 1
    // MiB while only 512 bytes are held.
    archive_entry_set_size(
        e, item.dir ? 0 : static_cast<la_int64_t>(item.content.size() * item.repeat));
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    for (size_t i = 0; !item.dir && !item.content.empty() && i < item.repeat; ++i) {
      archive_write_data(a, item.content.data(), item.content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Runs after close, so the kept file is the finished archive, gzip trailer included.
  keepFixture(items, gzip, format, out);
  return out;
}

std::string Gzip(std::string_view data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, Append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace kavet::artifacts::testing
