// kavet-dev artifacts ARCHIVE [--type T]... [--file-map]: the Linux archive as its artifacts.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include "featureextractors/bash/artifacts/artifacts.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"
#include "logging/applogger/applogger.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

// Reads the whole archive once into memory. With --file-map it lists the archive's files first. It
// then turns the same buffer into artifacts and emits one line per artifact of the selected input
// types.
int RunArtifacts(Driver& d, const Args& a) {
  if (a.positional.size() != 1) throw UsageError("usage: artifacts ARCHIVE [--type T]... [--file-map]");
  std::set<std::string> wanted;
  // Repeated --type flags collapse into a set; an empty set keeps every input type.
  for (const std::string& t : a.GetAll("type")) wanted.insert(t);
  Result<std::string> data = ReadInput(a.positional[0]);
  if (!data) return d.Finish(data.error());
  applogger::Logger log = applogger::FromContextOrDiscard(d.ctx());

  // The file lines come before any artifact line, and the archive is unpacked a second time below
  // for the artifacts.
  if (a.Has("file-map")) {
    auto files = tarfiles::TarOrTgzBufferToFileMap(*data);
    if (!files) return d.Finish(files.error());
    for (const auto& [path, content] : *files) {
      JsonWriter w;
      w.BeginObject();
      w.Key("type");
      w.String("file");
      w.Key("path");
      w.String(path);
      w.Key("bytes");
      w.Uint(content.size());
      w.EndObject();
      d.EmitRaw(w.Take());
    }
  }

  auto collection = artifacts::ReadTarFromReader(*data, log);
  if (!collection) return d.Finish(collection.error());
  const auto& parsers = artifacts::ParsersByType();
  int64_t types = 0, count = 0;
  for (auto& [type, list] : *collection) {  // the map keeps input types sorted
    // The filter compares against the type's text form, so a --type value must match it exactly.
    if (!wanted.empty() && !wanted.contains(type.String())) continue;
    ++types;
    for (auto& art : list) {
      ++count;
      // Only types with a registered parser are parsed in place; an artifact of any other type
      // still gets a line, with whatever ParsedToJSON makes of it.
      if (auto p = parsers.find(type); p != parsers.end()) {
        std::string_view content(reinterpret_cast<const char*>(art->Content.data()),
                                 art->Content.size());
        p->second(log, *art, content);
      }
      JsonWriter w;
      w.BeginObject();
      w.Key("type");
      w.String("artifact");
      w.Key("inputType");
      w.String(type.String());
      w.Key("path");
      w.String(art->OriginalPath);
      w.Key("parsed");
      Result<std::string> parsed = artifacts::ParsedToJSON(*art);
      if (parsed) {
        w.Raw(*parsed);
      } else {
        w.Null();
      }
      // The parser's own error is reported in preference to a failure to serialize; the field is
      // null only when neither failed.
      w.Key("parseError");
      if (art->ParseError) {
        w.String(art->ParseError.Message());
      } else if (!parsed) {
        w.String(parsed.error().Message());
      } else {
        w.Null();
      }
      w.EndObject();
      d.EmitRaw(w.Take());
    }
  }
  // types counts the input types that passed the filter, and artifacts counts the artifacts within
  // them.
  return d.Finish(Ok(), JsonValue::Object({{"types", JsonValue::Int(types)},
                                           {"artifacts", JsonValue::Int(count)}}));
}

}  // namespace kavet::dev
