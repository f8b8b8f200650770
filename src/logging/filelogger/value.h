// One item of a log record's key-value pairs: keys and values alike are Values, made
// implicitly from whatever the caller passes. A Value knows its JSON form for the log line
// (texts, numbers, durations as seconds, times, errors as their text, byte lists as base64,
// any type with a String() as that text, anything else in its standard JSON form) and its
// default text form (Go's %v) for copies of the record elsewhere. Only a Value made from a
// text type counts as a key. Values are immutable and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"

namespace kavet::filelogger {

// A value of any other type, kept by copy.
class ObjectValue {
 public:
  virtual ~ObjectValue() = default;
  virtual void WriteJSON(JsonWriter& w) const = 0;
  virtual std::string Text() const = 0;
};

template <class T>
struct IsChronoDuration : std::false_type {};
template <class Rep, class Period>
struct IsChronoDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

class Value {
 public:
  enum class Kind : uint8_t {
    kNil,
    kBool,
    kInt,
    kUint,
    kDouble,
    kString,
    kStringer,
    kDuration,
    kTime,
    kError,
    kBytes,
    kObject,
  };

  Value() = default;                                                   // nil
  Value(std::nullptr_t) {}                                             // NOLINT: implicit by design
  Value(bool b) : kind_(Kind::kBool) { num_.b = b; }                   // NOLINT
  Value(double d) : kind_(Kind::kDouble) { num_.d = d; }               // NOLINT
  Value(float f) : kind_(Kind::kDouble) { num_.d = f; }                // NOLINT
  Value(const char* s) : kind_(Kind::kString), text_(s ? s : "") {}    // NOLINT
  Value(std::string s) : kind_(Kind::kString), text_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::kString), text_(s) {}        // NOLINT
  Value(Duration d) : kind_(Kind::kDuration) { num_.i = d.count(); }   // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : Value(std::chrono::duration_cast<Duration>(d)) {}
  Value(const Time& t);                                                      // NOLINT
  Value(const Error& e) : kind_(Kind::kError), err_(e) {}                    // NOLINT
  Value(const Bytes& b) : kind_(Kind::kBytes), text_(b.begin(), b.end()) {}  // NOLINT

  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      num_.i = v;
    } else {
      kind_ = Kind::kUint;
      num_.u = v;
    }
  }

  template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_arithmetic_v<T> &&
           !std::is_same_v<T, Value> && !IsChronoDuration<T>::value && !std::is_same_v<T, Time> &&
           !std::is_same_v<T, Error> && !std::is_same_v<T, Bytes> &&
           !std::is_same_v<T, std::nullptr_t>) Value(const T& v) {  // NOLINT
    if constexpr (fmtinternal::MemberStringer<T>) {
      kind_ = Kind::kStringer;
      text_ = v.String();
    } else if constexpr (fmtinternal::FreeStringer<T>) {
      kind_ = Kind::kStringer;
      text_ = String(v);
    } else if constexpr (std::is_enum_v<T>) {
      kind_ = Kind::kInt;
      num_.i = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kObject;
      obj_ = std::make_shared<const Holder<T>>(v);
    }
  }

  Kind kind() const { return kind_; }
  // A key must be a text.
  bool IsKey() const { return kind_ == Kind::kString; }
  // The text of a string, a String() value or a byte list.
  const std::string& text() const { return text_; }
  const Error& error() const { return err_; }

  // The value in the pairs object of a log line (the writer's log-line style).
  void WriteJSON(JsonWriter& w) const;
  // Go's %v of the value.
  std::string Text() const;

 private:
  template <class T>
  struct Holder final : ObjectValue {
    explicit Holder(const T& v) : value(v) {}
    void WriteJSON(JsonWriter& w) const override {
      // Other values keep their standard JSON form inside the pairs object.
      auto text = ToJSON(value);
      if (text)
        w.Raw(*text);
      else
        w.String(text.error().Message());
    }
    std::string Text() const override {
      auto text = ToJSON(value);
      return text ? *text : text.error().Message();
    }
    T value;
  };

  Kind kind_ = Kind::kNil;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
  } num_{.i = 0};
  std::string text_;
  Error err_;
  std::shared_ptr<const ObjectValue> obj_;  // kObject; kTime keeps its Time in a holder
};

}  // namespace kavet::filelogger
