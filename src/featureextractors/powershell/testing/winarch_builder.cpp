/*
 * Builds test archives in memory. BuildArchive drives libarchive's writer into a std::string
 * through the appendTo callback, choosing zip, GNU tar, or GNU tar with a gzip filter. UTF16LE
 * produces BOM-prefixed UTF-16LE text to use as entry content. Generate runs the Python script
 * named by KAVET_WINARCH_GEN into a fresh temporary directory, reads the archive it wrote back
 * into memory, and removes the file and directory.
 */
#include "featureextractors/powershell/testing/winarch_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavet::featureextractors::powershell::testing {

namespace {

// Write callback: the client pointer is the output string given to archive_write_open, and
// returning n reports every byte as taken.
la_ssize_t appendTo(::archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::string BuildArchive(Kind kind, const Entries& entries) {
  std::string out;
  ::archive* a = archive_write_new();
  if (kind == Kind::kZip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_gnutar(a);
    if (kind == Kind::kTgz) archive_write_add_filter_gzip(a);
  }
  // Without this the last block would be padded to the writer's block size, so the string holds
  // only what the format itself writes.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& [name, content] : entries) {
    ::archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // A name ending in "/" such as "wmi/" becomes a directory entry; the empty name counts as a
    // regular file.
    const bool dir = !name.empty() && name.back() == '/';
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (!content.empty() &&
        archive_write_data(a, content.data(), content.size()) != static_cast<la_ssize_t>(content.size())) {
      throw std::runtime_error(archive_error_string(a));
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string UTF16LE(std::string_view ascii) {
  // Each ASCII byte is followed by a NUL after the FF FE byte order mark, so "A" gives FF FE 41
  // 00.
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

std::string Generate(const std::string& kind, const std::vector<std::string>& options) {
  // mkdtemp replaces the six X characters in place, which is why this is a writable array rather
  // than a literal pointer.
  char dir[] = "/tmp/winarchXXXXXX";
  if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  std::string out(dir);
  out.append("/archive");
  std::string cmd("python3 '");
  // The shell command is the script path, the kind, the output path, then each option, all but the
  // kind wrapped in single quotes.
  cmd.append(KAVET_WINARCH_GEN).append("' ").append(kind).append(" '").append(out).append("'");
  for (const std::string& o : options) cmd.append(" '").append(o).append("'");
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("generator failed: " + cmd);
  std::ifstream f(out, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::remove(out.c_str());
  // rmdir succeeds only once the directory is empty, so the file is removed first.
  rmdir(dir);
  return ss.str();
}

}  // namespace kavet::featureextractors::powershell::testing
