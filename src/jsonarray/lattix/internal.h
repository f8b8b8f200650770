// What the codec's two halves share: the array offset, per-call schema facts, the process-wide
// diagnostic limiter and the extension registry. Internal to package lattix (and its tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "jsonarray/lattix/lattix.h"

namespace kavet::rate {
class Sometimes;
}  // namespace kavet::rate

namespace kavet::lattix::internal {

namespace pb = google::protobuf;

inline constexpr int kMaxFieldNumber = 536870911;
inline constexpr int kSparsePivot = 500;

// Where field N sits in a message's array: at index N minus this offset.
int getArrayOffset(const Encoder::Settings& s, const pb::Descriptor* d);

// The message_id option of a message (empty when it has none).
const std::string& MessageID(const pb::Descriptor* d);

// Whether a field carries the jstype option STRING.
bool JsTypeString(const pb::FieldDescriptor* f);

// What the writer asks of a field for each value, asked of the descriptor once.
struct FieldFacts {
  const pb::FieldDescriptor* f = nullptr;
  int number = 0;
  pb::FieldDescriptor::CppType cpp = pb::FieldDescriptor::CPPTYPE_INT32;
  bool repeated = false;
  bool map = false;
  bool bytes = false;
  bool extension = false;
  bool jsString = false;  // a 64-bit field with the jstype option STRING

  static FieldFacts Of(const pb::FieldDescriptor* f);
};

// Schema facts of one message type, computed once per call that meets the type.
struct DescInfo {
  const pb::Descriptor* desc = nullptr;
  std::vector<const pb::FieldDescriptor*> fields;  // declared fields by number
  std::vector<FieldFacts> facts;                   // parallel to fields
  std::vector<const pb::FieldDescriptor*> byNumber;  // dense index when numbers are small
  std::string messageID;
  int offset = 1;
  bool hasExtensions = false;  // declares extension ranges
  // The type's reflection, taken from a message of the type (none until one was seen): asking
  // a generated message for it each time costs more than most field reads.
  const pb::Reflection* refl = nullptr;

  // The declared field or a known extension with this number, or nullptr.
  const pb::FieldDescriptor* Find(int number) const;
};

// A per-call cache of DescInfo; a call meets few message types. The facts of the generated
// types, which live as long as the process, are built once per thread and shared by its calls.
class DescCache {
 public:
  explicit DescCache(const Encoder::Settings& s) : settings_(s) {}
  // The facts of type d, with `refl` taken from m (a message of that type) when not yet known.
  const DescInfo& Get(const pb::Descriptor* d, const pb::Message& m);
  const DescInfo& Get(const pb::Message& m) { return Get(m.GetDescriptor(), m); }
  const DescInfo& Get(const pb::Descriptor* d);

 private:
  const DescInfo* Known(const pb::Descriptor* d) const;
  // The facts of d with this reflection: the thread's shared ones for a generated type.
  const DescInfo* Lookup(const pb::Descriptor* d, const pb::Reflection* refl);
  void Remember(const DescInfo* info);

  const Encoder::Settings& settings_;
  std::vector<std::unique_ptr<DescInfo>> owned_;  // of types outside the generated pool
  std::vector<const DescInfo*> infos_;
  const DescInfo* last_ = nullptr;
};

// The extension registry: an extension of d with this number, or nullptr.
const pb::FieldDescriptor* registry(const pb::Descriptor* d, int number);

// TEST_TMPDIR non-empty, read once per process.
bool getIsTest();

// One error-level line on the process's diagnostic stream (stderr).
void LogDiagnostic(std::string_view text);
// The same, at most once a second for the whole codec (errLogLimiter).
void LogLimited(const std::function<std::string()>& text);

// For tests: where diagnostic lines go (empty: stderr), and a limiter in place of the
// process-wide one (nullptr: the process-wide one). Both return the previous value.
using DiagnosticSink = std::function<void(std::string_view)>;
DiagnosticSink SetDiagnosticSinkForTest(DiagnosticSink sink);
rate::Sometimes* SetErrLogLimiterForTest(rate::Sometimes* limiter);

}  // namespace kavet::lattix::internal

namespace kavet::lattix {
// Test access to other settings than NewLattixEncoder's.
struct EncoderTestPeer {
  static Encoder::Settings& Mutable(Encoder& e) { return e.settings_; }
};
}  // namespace kavet::lattix
