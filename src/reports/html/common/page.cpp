/*
 * Shared helpers for the HTML pages: they find a built-in template, put JSON text in place of its
 * marker and write the result with one call.
 */
#include "reports/html/common/page.h"

#include <cstdio>
#include <cstdlib>

namespace kavet::html {

std::string_view BuiltInPage(std::span<const embed::File> files, std::string_view name,
                             std::string_view what) {
  const embed::File* f = embed::FindFile(files, name);
  // A missing template ends the process at once rather than returning an error a report could
  // skip.
  if (f == nullptr) {
    std::fprintf(stderr, "the %.*s's page template is not built in\n", int(what.size()),
                 what.data());
    std::abort();
  }
  return f->text();
}

std::string InsertData(std::string_view tmpl, std::string_view data) {
  const size_t at = tmpl.find(kMarker);
  if (at == std::string_view::npos) return std::string(tmpl);
  std::string out;
  // The exact final size, since one marker is removed and the data is added.
  out.reserve(tmpl.size() - kMarker.size() + data.size());
  out.append(tmpl.substr(0, at));
  out.append(data);
  out.append(tmpl.substr(at + kMarker.size()));
  return out;
}

Status WritePage(types::Writer& out, std::string_view tmpl, const Result<std::string>& data) {
  // A failed data result is passed on before any write, so the writer sees nothing.
  if (!data) return data.error();
  return out.Write(InsertData(tmpl, *data));
}

}  // namespace kavet::html
