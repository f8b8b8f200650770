#include "tools/kavet-dev/cmd_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "fitassessment/features/feature.h"

namespace kavet::dev {

Result<std::string> ReadInput(const std::string& path) {
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Errorf("open %s: %s", path, std::strerror(errno));
  std::string data;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) return Errorf("read %s: %s", path, std::strerror(errno));
  return data;
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("writing %s: %s", path, std::string(std::strerror(errno)));
  (void)::fchmod(fd, 0600);  // an existing file keeps its mode otherwise
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Errorf("writing %s: %s", path, std::string(std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Errorf("writing %s: %s", path, std::string(std::strerror(errno)));
  return Ok();
}

namespace {

void writeFeature(JsonWriter& w, const dataitem::FeatureOrError& entry) {
  auto [feature, err] = entry.Get();
  Result<std::string> json = err       ? Result<std::string>(err)
                             : feature ? features::MarshalFeatureJSON(*feature)
                                       : Result<std::string>(NewError("no feature"));
  if (json) {
    w.Raw(*json);
    return;
  }
  w.BeginObject();
  w.Key("error");
  w.String(json.error().Message());
  w.EndObject();
}

}  // namespace

std::string PDILine(const dataitem::ParsedDataItem& pdi, const PDILineOptions& opts) {
  JsonWriter w;
  w.BeginObject();
  w.Key("type");
  w.String("pdi");
  if (opts.extractor) {
    w.Key("extractor");
    w.String(*opts.extractor);
  }
  w.Key("id");
  w.String(pdi.ID);
  w.Key("parsedType");
  w.String(pdi.ParsedDataType);
  w.Key("assetType");
  w.String(pdi.AssetType);
  w.Key("url");
  if (pdi.URL) {
    w.String(pdi.URL->String());
  } else {
    w.Null();
  }
  if (opts.collectionID) {
    w.Key("rawType");
    w.String(pdi.OriginalRawDataType);
    w.Key("collectionID");
    w.String(*opts.collectionID);
  }
  w.Key("features");
  w.BeginObject();
  for (const auto& [id, entry] : pdi.Features) {
    if (opts.only && !opts.only->empty() && !opts.only->contains(id)) continue;
    w.Key(id);
    if (entry) {
      writeFeature(w, *entry);
    } else {
      w.Null();
    }
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace kavet::dev
