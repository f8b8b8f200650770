/*
 * Holds the codec steps shared by reading and writing. getArrayOffset maps array positions to
 * field numbers for each type, and FieldFacts caches per-field properties. A DescInfo bundles both
 * with a field lookup table, built once per type and reused through a DescCache; generated types
 * are shared per thread. Diagnostics go to a replaceable sink, or to stderr, behind a rate limiter
 * that tests can swap. NewLattixEncoder sets the 64-bit-as-string option from a flag or from
 * running under a test.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/time.h"
#include "jsonarray/lattix/internal.h"
#include "jsonarray/lattix/options.pb.h"
#include "jsonarray/lattixinternal/lattixinternal.h"
#include "util/rate/rate.h"

namespace kavet::lattix {
namespace internal {
namespace {

// Field numbers up to this get a dense lookup table.
constexpr int kDenseLimit = 4096;

// Allocated once and never deleted, so the limiter remains usable from code that runs during
// static destruction.
rate::Sometimes& DefaultLimiter() {
  static rate::Sometimes* limiter = new rate::Sometimes(0, 0, std::chrono::seconds(1));
  return *limiter;
}
// When SetErrLogLimiterForTest has stored a limiter, LogLimited uses it instead of the default;
// the atomic lets the swap happen while other threads are loading it.
std::atomic<rate::Sometimes*> g_limiter{nullptr};

std::mutex g_sink_mu;
DiagnosticSink& Sink() {
  static DiagnosticSink* sink = new DiagnosticSink();
  return *sink;
}

}  // namespace

// A field's number is offset plus array position. Example: with tag1AtIndex0 off,
// skipLeadingUnusedTags on and a lowest field number of 3, the offset is 0 + 2 = 2, so position 1
// holds field 3. A message ID takes one slot, so it lowers the offset by one.
int getArrayOffset(const Encoder::Settings& s, const pb::Descriptor* d) {
  int offset = s.tag1AtIndex0 ? 1 : 0;
  if (s.skipLeadingUnusedTags) {
    int lowest = 2147483647;
    for (int i = 0; i < d->field_count(); ++i) lowest = std::min(lowest, d->field(i)->number());
    offset += lowest - 1;
  }
  if (s.enableLattixMessageID && !MessageID(d).empty()) offset -= 1;
  return offset;
}

const std::string& MessageID(const pb::Descriptor* d) {
  return d->options().GetExtension(::lattix::message_id);
}

bool JsTypeString(const pb::FieldDescriptor* f) {
  return f->options().GetExtension(::lattix::jstype) == ::lattix::STRING;
}

FieldFacts FieldFacts::Of(const pb::FieldDescriptor* f) {
  FieldFacts ff;
  ff.f = f;
  ff.number = f->number();
  ff.cpp = f->cpp_type();
  ff.repeated = f->is_repeated();
  ff.map = f->is_map();
  ff.bytes = f->type() == pb::FieldDescriptor::TYPE_BYTES;
  ff.extension = f->is_extension();
  // jsString is set only for 64-bit integer fields whose jstype option is STRING; every other
  // field leaves it false.
  ff.jsString = (ff.cpp == pb::FieldDescriptor::CPPTYPE_INT64 ||
                 ff.cpp == pb::FieldDescriptor::CPPTYPE_UINT64) &&
                JsTypeString(f);
  return ff;
}

// A type whose highest number is below kDenseLimit has a table covering all its fields, so a
// number past the table's end is treated as absent. Only a type without a table falls back to the
// descriptor search, and extensions are tried last.
const pb::FieldDescriptor* DescInfo::Find(int number) const {
  const pb::FieldDescriptor* f = nullptr;
  if (number >= 0 && static_cast<size_t>(number) < byNumber.size()) f = byNumber[number];
  else if (byNumber.empty()) f = desc->FindFieldByNumber(number);
  if (f == nullptr && hasExtensions) f = registry(desc, number);
  return f;
}

namespace {

std::unique_ptr<DescInfo> BuildDescInfo(const Encoder::Settings& settings,
                                        const pb::Descriptor* d, const pb::Reflection* refl) {
  auto info = std::make_unique<DescInfo>();
  info->desc = d;
  info->refl = refl;
  int highest = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    info->fields.push_back(d->field(i));
    highest = std::max(highest, d->field(i)->number());
  }
  std::sort(info->fields.begin(), info->fields.end(),
            [](const auto* a, const auto* b) { return a->number() < b->number(); });
  for (const auto* f : info->fields) info->facts.push_back(FieldFacts::Of(f));
  // The table is sized highest + 1 so it can be indexed by field number; slot 0 and any unused
  // numbers stay null.
  if (highest < kDenseLimit) {
    info->byNumber.assign(static_cast<size_t>(highest) + 1, nullptr);
    for (const auto* f : info->fields) info->byNumber[f->number()] = f;
  }
  info->messageID = MessageID(d);
  info->offset = getArrayOffset(settings, d);
  info->hasExtensions = d->extension_range_count() > 0;
  return info;
}

// What a DescInfo depends on: the type, the reflection and the settings that move the offset.
struct SharedKey {
  const pb::Descriptor* d;
  const pb::Reflection* refl;
  unsigned settings;
  bool operator==(const SharedKey&) const = default;
};
struct SharedKeyHash {
  size_t operator()(const SharedKey& k) const {
    return std::hash<const void*>()(k.d) ^ (std::hash<const void*>()(k.refl) << 1) ^ k.settings;
  }
};

// getArrayOffset reads only these three settings, so they are the only bits of the cache key;
// encoders that differ only in other settings share one DescInfo.
unsigned OffsetSettings(const Encoder::Settings& s) {
  return (s.tag1AtIndex0 ? 1u : 0u) | (s.skipLeadingUnusedTags ? 2u : 0u) |
         (s.enableLattixMessageID ? 4u : 0u);
}

}  // namespace

// Checks the last type used before scanning the list, since consecutive lookups often hit the same
// type.
const DescInfo* DescCache::Known(const pb::Descriptor* d) const {
  if (last_ != nullptr && last_->desc == d) return last_;
  for (const DescInfo* info : infos_) {
    if (info->desc == d) return info;
  }
  return nullptr;
}

// An entry for the same descriptor is replaced, so an info with reflection supersedes one
// remembered without it.
void DescCache::Remember(const DescInfo* info) {
  last_ = info;
  for (const DescInfo*& known : infos_) {
    if (known->desc == info->desc) {
      known = info;
      return;
    }
  }
  infos_.push_back(info);
}

// A type from any pool other than the generated one gets a new DescInfo on each call, owned by
// this cache. Generated types use a per-thread map, so threads never contend for it and each
// thread builds its own copy, which lives as long as the thread.
const DescInfo* DescCache::Lookup(const pb::Descriptor* d, const pb::Reflection* refl) {
  if (d->file()->pool() != pb::DescriptorPool::generated_pool()) {
    owned_.push_back(BuildDescInfo(settings_, d, refl));
    return owned_.back().get();
  }
  thread_local std::unordered_map<SharedKey, std::unique_ptr<DescInfo>, SharedKeyHash> shared;
  std::unique_ptr<DescInfo>& slot = shared[SharedKey{d, refl, OffsetSettings(settings_)}];
  if (!slot) slot = BuildDescInfo(settings_, d, refl);
  return slot.get();
}

// This overload passes no reflection, so the resulting DescInfo has a null refl until a Get that
// takes a message replaces it.
const DescInfo& DescCache::Get(const pb::Descriptor* d) {
  const DescInfo* info = Known(d);
  if (info == nullptr) {
    info = Lookup(d, nullptr);
    Remember(info);
  }
  last_ = info;
  return *info;
}

const DescInfo& DescCache::Get(const pb::Descriptor* d, const pb::Message& m) {
  const DescInfo* info = Known(d);
  // An info remembered from the descriptor-only Get has no reflection, so it is rebuilt here with
  // the message's reflection and then remembered in its place.
  if (info == nullptr || info->refl == nullptr) {
    info = Lookup(d, m.GetReflection());
    Remember(info);
  }
  last_ = info;
  return *info;
}

const pb::FieldDescriptor* registry(const pb::Descriptor* d, int number) {
  if (d->extension_range_count() == 0) return nullptr;
  return d->file()->pool()->FindExtensionByNumber(d, number);
}

// The environment is read once under the lock; later changes to TEST_TMPDIR are not seen, and an
// unset or empty value both mean false.
bool getIsTest() {
  static std::mutex mu;
  static std::optional<bool> is_test;
  std::lock_guard lock(mu);
  if (!is_test) {
    const char* v = std::getenv("TEST_TMPDIR");
    is_test = v != nullptr && *v != '\0';
  }
  return *is_test;
}

// The sink runs while g_sink_mu is held, so a sink that logs or swaps the sink again would
// deadlock on this non-recursive mutex. With no sink set, the line is written to stderr as "E <UTC
// time> <text>".
void LogDiagnostic(std::string_view text) {
  {
    std::lock_guard lock(g_sink_mu);
    if (Sink()) {
      Sink()(text);
      return;
    }
  }
  std::string line = "E " + FormatRFC3339Nano(Time::Now().UTC()) + " ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The text callback is invoked only when the limiter lets the call through, so a dropped message
// is never formatted.
void LogLimited(const std::function<std::string()>& text) {
  rate::Sometimes* l = g_limiter.load();
  (l != nullptr ? *l : DefaultLimiter()).Do([&] { LogDiagnostic(text()); });
}

// Returns the previous sink so a test can put it back when it finishes.
DiagnosticSink SetDiagnosticSinkForTest(DiagnosticSink sink) {
  std::lock_guard lock(g_sink_mu);
  DiagnosticSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

// Passing nullptr restores the default limiter; the previous one is returned for restoring.
rate::Sometimes* SetErrLogLimiterForTest(rate::Sometimes* limiter) {
  return g_limiter.exchange(limiter);
}

}  // namespace internal

// Writing 64-bit integers as strings is turned on by the flag, or whenever TEST_TMPDIR is set.
Encoder NewLattixEncoder() {
  Encoder e;
  e.settings_.enableWriteUnsafeInt64sAsStrings =
      lattixinternal::lattix_serialize_unsafe_64bit_ints_as_strings.value || internal::getIsTest();
  return e;
}

}  // namespace kavet::lattix
