// kavet-dev shfmt: the injection-safe shell formatter over a template and its arguments, in
// the order given; as the Linux commands are formatted (run by bash), or with --windows as the
// WMI commands are (read by cmd.exe and PowerShell).
#include <charconv>
#include <string>
#include <vector>

#include "base/format.h"
#include "shellformat/shellformat.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

int RunShfmt(Driver& d, const Args& a) {
  if (a.positional.size() != 1) throw UsageError("usage: shfmt TEMPLATE [--windows] [--str TEXT | --int N]...");
  // Texts first, so that the views the arguments hold stay valid.
  std::vector<std::string> texts;
  for (const auto& [name, value] : a.flags) {
    if (name == "str") texts.push_back(value);
  }
  const std::string placeholder(shellformat::kPlaceholder);
  std::vector<fmtinternal::Arg> args, baseline;
  size_t next_text = 0;
  for (const auto& [name, value] : a.flags) {
    if (name == "str") {
      args.push_back(fmtinternal::MakeArg(texts[next_text++]));
      baseline.push_back(fmtinternal::MakeArg(placeholder));
    } else if (name == "int") {
      int64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size()) {
        throw UsageError(Sprintf("--int: %q is not an integer", value));
      }
      args.push_back(fmtinternal::MakeArg(n));
      baseline.push_back(fmtinternal::MakeArg(n));
    }
  }
  Result<std::string> text = shellformat::SprintfLangArgs(
      a.positional[0],
      a.Has("windows") ? shellformat::LangVariant::kWindows : shellformat::LangVariant::kBash, args,
      baseline);
  if (!text) return d.Finish(text.error());
  return d.Finish(Ok(), JsonValue::Object({{"text", JsonValue::String(*text)}}));
}

}  // namespace kavet::dev
