/*
 * Writes tar streams byte by byte in a fixed ustar layout. WindowsTarHeader fills one 512-byte
 * block field by field through SetField and Octal, then computes the checksum over that block.
 * WindowsTar concatenates the header, content and block padding of each entry and closes the
 * stream with two zero blocks. Gzip wraps any bytes in gzip through libarchive's raw format and
 * the same appendTo callback as the archive builder.
 */
#include "featureextractors/powershell/testing/windows_tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace kavet::featureextractors::powershell::testing {

namespace {

constexpr size_t kBlock = 512;

// text as ASCII (anything else becomes "?"), then NUL bytes up to the field's length.
void SetField(std::string& header, size_t offset, size_t length, std::string_view text) {
  for (size_t i = 0; i < length; ++i) {
    char c = '\0';
    if (i < text.size()) {
      const auto u = static_cast<unsigned char>(text[i]);
      c = u < 0x80 ? static_cast<char>(u) : '?';
    }
    header[offset + i] = c;
  }
}

std::string Octal(unsigned long long v) {
  std::string digits;
  // The do-while makes 0 give "0"; digits are prepended three bits at a time, so 513 gives "1001".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (v & 7)));
    v >>= 3;
  } while (v != 0);
  return digits;
}

la_ssize_t appendTo(::archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

std::string WindowsTarHeader(std::string_view relativeName, size_t size) {
  std::string_view name = relativeName;
  std::string_view prefix;
  if (relativeName.size() > 100) {
    const size_t tailStart = relativeName.size() - 100;
    // Searching from size-100 keeps the part after the cut at most 99 characters: 150 characters
    // with "\" at index 70 give a 70-character prefix and a 79-character name.
    const size_t cut = relativeName.find('\\', tailStart);
    const std::string tooLong =
        std::string(relativeName) + " is too long a name to be stored in a tar";
    if (cut == std::string_view::npos) throw std::invalid_argument(tooLong);
    prefix = relativeName.substr(0, cut);
    name = relativeName.substr(cut + 1);
    if (prefix.size() > 155) throw std::invalid_argument(tooLong);
  }
  std::string h(kBlock, '\0');
  SetField(h, 0, 100, name);
  SetField(h, 100, 8, "000777");
  SetField(h, 108, 8, "0");
  SetField(h, 116, 8, "0");
  SetField(h, 124, 12, Octal(size));
  SetField(h, 136, 12, "0");
  // The checksum is summed with eight blanks in its own field.
  SetField(h, 148, 8, "        ");
  SetField(h, 156, 1, "0");
  SetField(h, 257, 6, "ustar");
  SetField(h, 263, 2, "00");
  SetField(h, 329, 8, "0");
  SetField(h, 337, 8, "0");
  SetField(h, 345, 155, prefix);
  unsigned sum = 0;
  // The sum is at most 512*255 = 130560, which is 377000 in octal, so six digits always suffice;
  // SetField then fills the field's last two bytes with NULs.
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::string digits = Octal(sum);
  digits.insert(0, 6 - digits.size(), '0');
  SetField(h, 148, 8, digits);
  return h;
}

std::string WindowsTar(const Entries& entries) {
  std::string out;
  for (const auto& [name, content] : entries) {
    out += WindowsTarHeader(name, content.size());
    out += content;
    // (512 - size % 512) % 512 adds nothing for 512 bytes and 511 bytes for 513.
    out.append((kBlock - content.size() % kBlock) % kBlock, '\0');
  }
  out.append(2 * kBlock, '\0');
  return out;
}

std::string Gzip(std::string_view data) {
  std::string out;
  ::archive* a = archive_write_new();
  // The raw format writes the single entry's bytes with no archive structure, so the output is
  // just the gzip stream of data.
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, appendTo, nullptr) != ARCHIVE_OK) {
    std::string err = archive_error_string(a);
    archive_write_free(a);
    throw std::runtime_error(err);
  }
  ::archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  bool ok = archive_write_header(a, e) == ARCHIVE_OK &&
            archive_write_data(a, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
  archive_entry_free(e);
  // Closing flushes the gzip trailer, so its failure also throws; the error text is copied before
  // free releases the archive object.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  std::string err = ok ? "" : archive_error_string(a);
  archive_write_free(a);
  if (!ok) throw std::runtime_error(err);
  return out;
}

}  // namespace kavet::featureextractors::powershell::testing
