/*
 * Protects data with AES-GCM under a master key kept in a file, imitating the system's protect and
 * unprotect calls. Key reads the file once and caches the key under a mutex. Protect may create
 * the file; Unprotect never does. A blob is one version byte, an 8-byte key ID cut from a SHA-256
 * of a label and the key, and then the AES-GCM seal. The version byte, the key ID and the caller's
 * entropy together form the associated data, so a change to any of them makes opening fail.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/aes_gcm.h"

namespace kavet::platform {
namespace {

constexpr uint8_t kBlobVersion = 1;
constexpr size_t kKeyIDSize = 8;
// The version byte plus the key ID: 9 bytes before the sealed part.
constexpr size_t kHeaderSize = 1 + kKeyIDSize;
constexpr std::string_view kKeyIDLabel = "kavet master key id";

std::string ErrnoText(int e) { return std::strerror(e); }

// A short fingerprint of the master key, so a blob made under another key is told apart from a
// damaged one.
Result<Bytes> KeyID(const Bytes& key) {
  // The label goes before the key, so the ID is not a hash of the key alone.
  Bytes input(kKeyIDLabel.begin(), kKeyIDLabel.end());
  input.insert(input.end(), key.begin(), key.end());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha256(), nullptr) != 1) {
    return NewError("master key id: digest failed");
  }
  // Only the first 8 of the 32 digest bytes are kept.
  return Bytes(md, md + kKeyIDSize);
}

Result<Bytes> ReadKeyFile(const std::filesystem::path& p, bool* missing) {
  *missing = false;
  // O_NOFOLLOW makes open fail when the key path is a symbolic link.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    // Only a missing file sets *missing. Any other open error is returned as a failure and never
    // leads to a new key.
    if (e == ENOENT) {
      *missing = true;
      return NewError("master key file does not exist");
    }
    return Errorf("open master key %s: %s", p.string(), ErrnoText(e));
  }
  // One byte more than a key is read. A file longer than 32 bytes therefore ends with got == 33
  // and is rejected as damaged rather than cut short.
  Bytes buf(kAesGcmKeySize + 1);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Errorf("read master key %s: %s", p.string(), ErrnoText(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kAesGcmKeySize) {
    return Errorf("master key file %s is damaged (%d bytes)", p.string(), got);
  }
  buf.resize(got);
  return buf;
}

// Creates the missing folders of `dir` with mode 0700.
Status MakeKeyDir(const std::filesystem::path& dir) {
  // An empty path, the parent of a bare file name, ends the recursion.
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Ok();
  // Parent folders are made first, from the top down.
  if (auto s = MakeKeyDir(dir.parent_path()); !s) return s;
  // EEXIST is accepted in case another process made the folder in between.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("create folder %s: %s", dir.string(), ErrnoText(errno));
  }
  return Ok();
}

Status WriteAll(int fd, const Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write: %s", ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

// Makes the key file atomically: a complete temporary file is linked into place, so a reader
// never sees a partial key and two first users end up with the same key.
Result<Bytes> CreateKeyFile(const std::filesystem::path& p) {
  const std::filesystem::path dir = p.parent_path();
  if (auto s = MakeKeyDir(dir); !s) return s.error();
  auto key = RandomBytes(kAesGcmKeySize);
  if (!key) return key.error();

  // The temporary file sits in the key's own folder, so link() stays within one file system.
  std::string tmpl = (dir / (p.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return Errorf("create master key %s: %s", p.string(), ErrnoText(errno));
  Status st = WriteAll(fd, *key);
  // Each step runs only if the last one succeeded. fsync makes the key bytes durable before the
  // file gets its final name.
  if (st && ::fchmod(fd, 0600) != 0) st = Errorf("chmod: %s", ErrnoText(errno));
  if (st && ::fsync(fd) != 0) st = Errorf("fsync: %s", ErrnoText(errno));
  ::close(fd);
  if (!st) {
    ::unlink(name.data());
    return Errorf("create master key %s: %v", p.string(), st.error());
  }
  // link fails with EEXIST rather than replacing an existing file, so the first process to link
  // wins. The temporary name is removed in either case.
  int rc = ::link(name.data(), p.c_str());
  int link_errno = errno;
  ::unlink(name.data());
  if (rc != 0) {
    if (link_errno == EEXIST) {
      bool missing = false;
      // The losing process drops its own key and uses the winner's.
      return ReadKeyFile(p, &missing);  // another process made it first
    }
    return Errorf("create master key %s: %s", p.string(), ErrnoText(link_errno));
  }
  // Syncing the folder makes the new name durable; a failure at this step is ignored.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return key;
}

}  // namespace

FileKeyDataProtection::FileKeyDataProtection(std::filesystem::path key_file)
    : key_file_(std::move(key_file)) {}

Result<Bytes> FileKeyDataProtection::Key(bool create) {
  std::lock_guard lock(mu_);
  // A cached key is returned without touching the file again.
  if (key_) return *key_;
  bool missing = false;
  auto key = ReadKeyFile(key_file_, &missing);
  if (!key && missing) {
    // Without create, a missing file is reported as KeyNotValidError, the same error as a blob
    // made under another key.
    if (!create) return MakeError<KeyNotValidError>();
    key = CreateKeyFile(key_file_);
  }
  if (!key) return key.error();
  key_ = *key;
  return *key;
}

Result<Bytes> FileKeyDataProtection::Protect(std::span<const uint8_t> data,
                                             std::span<const uint8_t> entropy) {
  auto key = Key(/*create=*/true);
  if (!key) return key.error();
  auto id = KeyID(*key);
  if (!id) return id.error();
  auto aead = AesGcm::New(*key);
  if (!aead) return aead.error();
  Bytes header{kBlobVersion};
  header.insert(header.end(), id->begin(), id->end());
  Bytes aad = header;
  // The entropy goes into the associated data only and is not stored in the blob, so Unprotect
  // must be given the same bytes.
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  auto sealed = aead->Seal(data, aad);
  if (!sealed) return sealed.error();
  header.insert(header.end(), sealed->begin(), sealed->end());
  return header;
}

Result<Bytes> FileKeyDataProtection::Unprotect(std::span<const uint8_t> blob,
                                               std::span<const uint8_t> entropy) {
  // The minimum is 9 + 12 + 16 = 37 bytes, the size of a blob for empty data. A shorter blob, or
  // another version byte, is invalid data before any key is read.
  if (blob.size() < kHeaderSize + kAesGcmNonceSize + kAesGcmTagSize || blob[0] != kBlobVersion) {
    return MakeError<InvalidDataError>();
  }
  auto key = Key(/*create=*/false);
  if (!key) return key.error();
  auto id = KeyID(*key);
  if (!id) return id.error();
  // A key ID mismatch is reported as KeyNotValidError and not as InvalidDataError, which lets
  // callers tell a blob from another key apart from a damaged one.
  if (!std::equal(id->begin(), id->end(), blob.begin() + 1)) return MakeError<KeyNotValidError>();
  auto aead = AesGcm::New(*key);
  if (!aead) return aead.error();
  Bytes aad(blob.begin(), blob.begin() + kHeaderSize);
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  auto plain = aead->Open(blob.subspan(kHeaderSize), aad);
  // Every failure to open, whatever its cause, becomes InvalidDataError.
  if (!plain) return MakeError<InvalidDataError>();
  return plain;
}

std::filesystem::path DefaultMasterKeyPath() {
  // Only absolute values are used; a relative value falls through to the next choice.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    return std::filesystem::path(xdg) / "kavet" / "master.key";
  }
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    return std::filesystem::path(home) / ".local" / "share" / "kavet" / "master.key";
  }
  return "/var/lib/kavet/master.key";
}

std::shared_ptr<DataProtection> DefaultDataProtection() {
  // Built on the first call, once even when first calls run concurrently. Later changes to the
  // environment do not move it.
  static const std::shared_ptr<DataProtection> instance =
      std::make_shared<FileKeyDataProtection>(DefaultMasterKeyPath());
  return instance;
}

}  // namespace kavet::platform
