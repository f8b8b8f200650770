// Helpers that several subcommands share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "dataitem/dataitem.h"

namespace kavet::asseturl {
class MultiPartURL;
}  // namespace kavet::asseturl
namespace kavet::collect {
class Collector;
}  // namespace kavet::collect

namespace kavet::dev {

class Args;
class Driver;

// The whole content of a file, or of standard input for "-".
Result<std::string> ReadInput(const std::string& path);

// The Go duration of --NAME, or def when the flag is absent; a bad value is a usage error.
Duration DurationFlagOr(const Args& a, std::string_view name, Duration def);

// The value of --FLAG; a usage error when it is absent or empty.
std::string Need(const Args& a, std::string_view flag);

// The value of --FLAG when it is one of choices, def when the flag is absent; any other value
// is a usage error.
std::string OneOf(const Args& a, std::string_view flag,
                  std::initializer_list<std::string_view> choices, std::string def);

// Writes data to path (created or truncated) readable by its owner only: archives and saved
// items hold guest data.
Status WritePrivateFile(const std::string& path, std::string_view data);

// A parsed item as one {"type":"pdi",...} line: its ID, types, URL and every feature as stored
// ({"value","evidence","confidence"}, or {"error":...}).
struct PDILineOptions {
  std::optional<std::string> extractor;     // "extractor", after "type"
  std::optional<std::string> collectionID;  // "rawType" and "collectionID", after "url"
  const std::set<std::string>* only = nullptr;  // these features only (null or empty: all)
};
std::string PDILine(const dataitem::ParsedDataItem& pdi, const PDILineOptions& opts = {});

// The URL of a guest's item given on the command line: --host (default "guest"), --user,
// --db-engine and --db-id in a "wmi-script" part for a "GuestWindows" item, else in an SSH part
// that also takes port (default 0). The database engine and ID live only in memory (the stored
// form drops them).
std::shared_ptr<asseturl::MultiPartURL> GuestItemURL(const Args& a, std::string_view rdi_type,
                                                     std::optional<int64_t> port);

// The raw item `extract` reads: data of the --rdi-type (default "GuestLinux"), with the URL of
// a vSphere item (--host), of a cloud record (none) or of a guest (GuestItemURL).
dataitem::RawDataItemPtr InputRDI(const Args& a, const std::string& data,
                                  std::optional<int64_t> port);

// A raw item as one {"type":"rdi","id","rdiType","url","bytes"} line.
JsonValue RDILine(const dataitem::RawDataItem& rdi);

// Copies a collection script of one's own into the "scripts" folder of --app-dir, the only place
// the collectors take one from; the copy's path, or "copying FROM: ..." when it fails.
Result<std::string> CopyScriptToAppDir(const Driver& d, const std::string& from);

// Where a guest collection goes: the store of --app-dir (saved and extracted as the service's
// collections are), the registered extractors in memory, or (neither) a sink that only keeps
// the fingerprint and the items.
struct GuestCollectionOptions {
  std::string out;  // the first item's data, mode 0600, when the collection succeeded
  bool extract = false;
  bool store = false;  // excludes extract
};

// Runs c once on assetURL and prints it: a RDILine per raw item, a PDILine per parsed item
// (extract), then the result with "collectionType", "fingerprint" and (store) "collectionID".
// The exit code of d.Finish.
int RunGuestCollection(Driver& d, collect::Collector& c, const dataitem::URLPtr& assetURL,
                       const GuestCollectionOptions& opts);

}  // namespace kavet::dev
