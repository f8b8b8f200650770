/*
 * Turns a Value into its JSON form for a log line and its default text form by switching on the
 * kind it was made with. Numbers, texts, bytes, durations and errors are read from the Value's own
 * fields, while times and other objects go through the shared ObjectValue holder, so both outputs
 * dispatch the same way for those two kinds.
 */
#include "logging/filelogger/value.h"

namespace kavet::filelogger {
namespace {

// Boxes a Time behind ObjectValue so kTime can use the obj_ path with kObject: JSON gets the RFC
// 3339 form with nanoseconds, the text form gets Time::String.
struct TimeHolder final : ObjectValue {
  explicit TimeHolder(const Time& t) : time(t) {}
  void WriteJSON(JsonWriter& w) const override { w.String(FormatRFC3339Nano(time)); }
  std::string Text() const override { return time.String(); }
  Time time;
};

}  // namespace

Value::Value(const Time& t) : kind_(Kind::kTime), obj_(std::make_shared<const TimeHolder>(t)) {}

void Value::WriteJSON(JsonWriter& w) const {
  switch (kind_) {
    case Kind::kNil:
      w.Null();
      return;
    case Kind::kBool:
      w.Bool(num_.b);
      return;
    case Kind::kInt:
      w.Int(num_.i);
      return;
    case Kind::kUint:
      w.Uint(num_.u);
      return;
    case Kind::kDouble:
      w.Double(num_.d);
      return;
    case Kind::kString:
    case Kind::kStringer:
      w.String(text_);
      return;
    // A duration is kept as its tick count in num_.i and is rebuilt as a Duration before writing.
    case Kind::kDuration:
      w.Value(Duration(num_.i));
      return;
    // A null error becomes JSON null, while Text below returns the message either way.
    case Kind::kError:
      if (err_)
        w.String(err_.Message());
      else
        w.Null();
      return;
    // Bytes are held in text_ as chars and are viewed as unsigned bytes for base64.
    case Kind::kBytes:
      w.Base64(std::span(reinterpret_cast<const uint8_t*>(text_.data()), text_.size()));
      return;
    case Kind::kTime:
    case Kind::kObject:
      obj_->WriteJSON(w);
      return;
  }
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return num_.b ? "true" : "false";
    case Kind::kInt:
      return Sprintf("%v", num_.i);
    case Kind::kUint:
      return Sprintf("%v", num_.u);
    case Kind::kDouble:
      return Sprintf("%v", num_.d);
    case Kind::kString:
    case Kind::kStringer:
      return text_;
    case Kind::kDuration:
      return FormatDuration(Duration(num_.i));
    case Kind::kError:
      return err_.Message();
    // Rebuilds a Bytes from text_ so that %v prints it as a byte list rather than as text.
    case Kind::kBytes:
      return Sprintf("%v", Bytes(text_.begin(), text_.end()));
    case Kind::kTime:
    case Kind::kObject:
      return obj_->Text();
  }
  // Every listed kind returns above, so this is reached only for a kind outside the enumeration.
  return "";
}

}  // namespace kavet::filelogger
