#include "service/webserver/server/tls/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/format.h"
#include "logging/applogger/applogger.h"

namespace kavet::tls {

namespace {

namespace fs = std::filesystem;

constexpr int kValidityDays = 825;
constexpr std::string_view kFetchFailed = "CertWithContext Failed to fetch installed certificate: %v";

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// OpenSSL's queued errors as one text (and the queue emptied).
std::string OpenSSLError(std::string_view fallback) {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

Result<std::string> ReadFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return NewError(Sprintf("open %s: %s", p.string(), std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return NewError(Sprintf("read %s: %s", p.string(), std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `data` with mode 0600 under a temporary name, then renames it into place.
Status WritePrivateFile(const fs::path& p, const std::string& data) {
  const fs::path tmp = p.string() + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return NewError(Sprintf("open %s: %s", tmp.string(), std::strerror(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return NewError(Sprintf("write %s: %s", tmp.string(), std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return NewError(Sprintf("write %s: %s", tmp.string(), std::strerror(errno)));
  }
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return NewError(Sprintf("rename %s: %s", p.string(), std::strerror(e)));
  }
  return Ok();
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool AddExtension(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A self-signed EC P-256 certificate for localhost and its key, as PEM texts.
Result<std::pair<std::string, std::string>> MakeLocalhostCertificate() {
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr x(X509_new());
  if (!key || !x) return NewError(OpenSSLError("key generation failed"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return NewError(OpenSSLError("no random serial"));
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x.get());
  ok = ok && X509_set_version(x.get(), 2) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(x.get(), name) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(x.get()), 0) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(x.get()), 60L * 60 * 24 * kValidityDays) != nullptr &&
       X509_set_pubkey(x.get(), key.get()) == 1 &&
       AddExtension(x.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
       AddExtension(x.get(), NID_key_usage, "critical,digitalSignature") &&
       AddExtension(x.get(), NID_ext_key_usage, "serverAuth") &&
       X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return NewError(OpenSSLError("certificate creation failed"));
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return NewError(OpenSSLError("PEM encoding failed"));
  }
  return std::make_pair(BioText(cb.get()), BioText(kb.get()));
}

bool IssuerNamesLocalhost(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || X509_NAME_print_ex(b.get(), X509_get_issuer_name(x), 0, XN_FLAG_RFC2253) < 0) {
    return false;
  }
  std::string text = BioText(b.get());
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("localhost") != std::string::npos;
}

bool AllowsDigitalSignature(X509* x) {
  if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) == 0) return true;
  return (X509_get_key_usage(x) & KU_DIGITAL_SIGNATURE) != 0;
}

// The folder with mode 0700, made when missing.
Status PrepareFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return NewError(Sprintf("mkdir %s: %s", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return NewError(Sprintf("%s is not a folder", dir.string()));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return NewError(Sprintf("chmod %s: %s", dir.string(), std::strerror(errno)));
  }
  return Ok();
}

}  // namespace

std::vector<std::string> CertificateNames(std::string_view pem) {
  std::vector<std::string> out;
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr x(b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!x) return out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = n->d.iPAddress;
      const int len = ASN1_STRING_length(ip);
      char text[INET6_ADDRSTRLEN] = "";
      if ((len == 4 || len == 16) &&
          inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof text)) {
        out.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

Result<std::shared_ptr<const http::TLSConfig>> Config(const Context& ctx, const std::string& appDir) {
  applogger::Logger log = applogger::FromContextOrDiscard(ctx);
  const fs::path dir = fs::path(appDir) / kCertsFolder;
  if (Status st = PrepareFolder(dir); !st) return Errorf(kFetchFailed, st.error());

  auto list = [&]() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string n = e.path().filename().string();
      if (n.size() > 4 && n.ends_with(".crt")) names.push_back(n.substr(0, n.size() - 4));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> names = list();
  if (names.empty()) {
    auto made = MakeLocalhostCertificate();
    if (!made) return Errorf(kFetchFailed, made.error());
    // The key goes first: a certificate is never found without its key.
    if (Status st = WritePrivateFile(dir / "localhost.key", made->second); !st) {
      return Errorf(kFetchFailed, st.error());
    }
    if (Status st = WritePrivateFile(dir / "localhost.crt", made->first); !st) {
      return Errorf(kFetchFailed, st.error());
    }
    log.Info("Created a self-signed certificate for localhost", "path",
             (dir / "localhost.crt").string());
    names = list();
  }

  for (const std::string& n : names) {
    Result<std::string> pem = ReadFile(dir / (n + ".crt"));
    if (!pem) continue;
    BioPtr b(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    // The first certificate of the file is the leaf; whatever follows is not served.
    X509Ptr leaf(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!leaf || !IssuerNamesLocalhost(leaf.get()) || !AllowsDigitalSignature(leaf.get())) continue;

    Result<std::string> keyPEM = ReadFile(dir / (n + ".key"));
    if (!keyPEM) return Errorf(kFetchFailed, keyPEM.error());
    BioPtr kb(BIO_new_mem_buf(keyPEM->data(), static_cast<int>(keyPEM->size())));
    KeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!key) return Errorf(kFetchFailed, NewError(OpenSSLError("no private key")));
    if (X509_check_private_key(leaf.get(), key.get()) != 1) {
      return Errorf(kFetchFailed, NewError(OpenSSLError("key values mismatch")));
    }
    BioPtr cb(BIO_new(BIO_s_mem())), kout(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(cb.get(), leaf.get()) != 1 ||
        PEM_write_bio_PrivateKey(kout.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
      return Errorf(kFetchFailed, NewError(OpenSSLError("PEM encoding failed")));
    }
    auto cfg = std::make_shared<http::TLSConfig>();
    cfg->CertificatePEM = BioText(cb.get());
    cfg->PrivateKeyPEM = BioText(kout.get());
    return std::shared_ptr<const http::TLSConfig>(std::move(cfg));
  }
  return Errorf(kFetchFailed, Error());
}

}  // namespace kavet::tls
