// kavet-dev frame-json and frame-fields: asset frames, one JSON text per line, through the
// records' decoder and encoder. `frame-json --canon` prints each encoded frame alone on its
// line (no JSON-lines envelope; a result line only on failure).
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/internal/frames/frames.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

// The frames of the input's non-blank lines, each with its line number.
struct FrameLine {
  int number = 0;
  std::string_view text;
};

std::vector<FrameLine> SplitLines(std::string_view in) {
  std::vector<FrameLine> out;
  int n = 0;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    ++n;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    out.push_back({n, line});
  }
  return out;
}

std::string InputPath(const Args& a, const char* usage) {
  if (a.positional.size() > 1) throw UsageError(usage);
  return a.positional.empty() ? "-" : a.positional[0];
}

JsonValue FieldsValue(const std::shared_ptr<trevanta::AssetFrame>& frame) {
  frames::Frame f;
  f.Frame = frame;
  JsonValue out = JsonValue::Array();
  for (std::string& field : f.AssetFields()) out.Append(JsonValue::String(std::move(field)));
  return out;
}

// Runs fn on each decoded frame; the first failure (decoding or fn's) is returned after all
// lines were read, each failed line printing nothing.
template <class Fn>
Status EachFrame(std::string_view in, Fn fn) {
  Error first;
  for (const FrameLine& line : SplitLines(in)) {
    auto frame = std::make_shared<trevanta::AssetFrame>();
    Status st = trevanta::UnmarshalJSON(line.text, *frame);
    if (st) st = fn(frame);
    if (!st && !first) first = Errorf("line %d: %w", line.number, st.error());
  }
  if (first) return first;
  return Ok();
}

}  // namespace

int RunFrameJson(Driver& d, const Args& a) {
  const std::string path = InputPath(a, "usage: frame-json [--canon] [FILE|-]");
  const bool canon = a.Has("canon");
  Result<std::string> in = ReadInput(path);
  if (!in) return d.Finish(in.error());
  Status st = EachFrame(*in, [&](const std::shared_ptr<trevanta::AssetFrame>& frame) -> Status {
    Result<std::string> json = trevanta::MarshalJSON(*frame);
    if (!json) return json.error();
    if (canon) {
      d.EmitRaw(*json);
      return Ok();
    }
    const int64_t samples =
        frame->PerformanceSamples ? static_cast<int64_t>(frame->PerformanceSamples->size()) : 0;
    d.Emit(JsonValue::Object({{"type", JsonValue::String("frame")},
                              {"size", JsonValue::Int(static_cast<int64_t>(json->size()))},
                              {"fields", FieldsValue(frame)},
                              {"samples", JsonValue::Int(samples)}}));
    return Ok();
  });
  if (canon && st) return 0;
  return d.Finish(st);
}

int RunFrameFields(Driver& d, const Args& a) {
  const std::string path = InputPath(a, "usage: frame-fields [FILE|-]");
  Result<std::string> in = ReadInput(path);
  if (!in) return d.Finish(in.error());
  return d.Finish(EachFrame(*in, [&](const std::shared_ptr<trevanta::AssetFrame>& frame) -> Status {
    d.Emit(JsonValue::Object(
        {{"type", JsonValue::String("fields")}, {"fields", FieldsValue(frame)}}));
    return Ok();
  }));
}

}  // namespace kavet::dev
