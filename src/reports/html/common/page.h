// What both HTML report pages share: the built-in template lookup, the data object's JSON text
// and its insertion in place of the template's marker. Pure functions; thread-safe.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/embed.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "reports/types/types.h"

namespace kavet::html {

// The data marker a page template holds exactly once (the page build step checks it).
inline constexpr std::string_view kMarker = "{PLACEHOLDER}";

// The built-in page `name` of `files`; a page that is not built in ends the process, naming
// `what`.
std::string_view BuiltInPage(std::span<const embed::File> files, std::string_view name,
                             std::string_view what);

// `tmpl` with its first marker replaced by `data`; `tmpl` unchanged when it has none.
std::string InsertData(std::string_view tmpl, std::string_view data);

// The JSON text of a data object, or its error unchanged; "marshalling report data: %v" when
// it cannot be encoded.
template <class T>
Result<std::string> DataText(const Result<T>& data) {
  if (!data) return data.error();
  auto text = ToJSON(*data);
  if (!text) return Errorf("marshalling report data: %v", text.error());
  return text;
}

// Writes `tmpl` with `data` in place of its marker in one write, and returns that write's
// error; a failed `data` is returned unchanged and nothing is written.
Status WritePage(types::Writer& out, std::string_view tmpl, const Result<std::string>& data);

}  // namespace kavet::html
