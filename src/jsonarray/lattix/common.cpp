#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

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

rate::Sometimes& DefaultLimiter() {
  static rate::Sometimes* limiter = new rate::Sometimes(0, 0, std::chrono::seconds(1));
  return *limiter;
}
std::atomic<rate::Sometimes*> g_limiter{nullptr};

std::mutex g_sink_mu;
DiagnosticSink& Sink() {
  static DiagnosticSink* sink = new DiagnosticSink();
  return *sink;
}

}  // namespace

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
  ff.jsString = (ff.cpp == pb::FieldDescriptor::CPPTYPE_INT64 ||
                 ff.cpp == pb::FieldDescriptor::CPPTYPE_UINT64) &&
                JsTypeString(f);
  return ff;
}

const pb::FieldDescriptor* DescInfo::Find(int number) const {
  const pb::FieldDescriptor* f = nullptr;
  if (number >= 0 && static_cast<size_t>(number) < byNumber.size()) f = byNumber[number];
  else if (byNumber.empty()) f = desc->FindFieldByNumber(number);
  if (f == nullptr && hasExtensions) f = registry(desc, number);
  return f;
}

const DescInfo& DescCache::Get(const pb::Descriptor* d) {
  if (last_ != nullptr && last_->desc == d) return *last_;
  for (const auto& info : infos_) {
    if (info->desc == d) {
      last_ = info.get();
      return *last_;
    }
  }
  auto info = std::make_unique<DescInfo>();
  info->desc = d;
  int highest = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    info->fields.push_back(d->field(i));
    highest = std::max(highest, d->field(i)->number());
  }
  std::sort(info->fields.begin(), info->fields.end(),
            [](const auto* a, const auto* b) { return a->number() < b->number(); });
  for (const auto* f : info->fields) info->facts.push_back(FieldFacts::Of(f));
  if (highest < kDenseLimit) {
    info->byNumber.assign(static_cast<size_t>(highest) + 1, nullptr);
    for (const auto* f : info->fields) info->byNumber[f->number()] = f;
  }
  info->messageID = MessageID(d);
  info->offset = getArrayOffset(settings_, d);
  info->hasExtensions = d->extension_range_count() > 0;
  last_ = info.get();
  infos_.push_back(std::move(info));
  return *last_;
}

const pb::FieldDescriptor* registry(const pb::Descriptor* d, int number) {
  if (d->extension_range_count() == 0) return nullptr;
  return d->file()->pool()->FindExtensionByNumber(d, number);
}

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

void LogLimited(const std::function<std::string()>& text) {
  rate::Sometimes* l = g_limiter.load();
  (l != nullptr ? *l : DefaultLimiter()).Do([&] { LogDiagnostic(text()); });
}

DiagnosticSink SetDiagnosticSinkForTest(DiagnosticSink sink) {
  std::lock_guard lock(g_sink_mu);
  DiagnosticSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

rate::Sometimes* SetErrLogLimiterForTest(rate::Sometimes* limiter) {
  return g_limiter.exchange(limiter);
}

}  // namespace internal

Encoder NewLattixEncoder() {
  Encoder e;
  e.settings_.enableWriteUnsafeInt64sAsStrings =
      lattixinternal::lattix_serialize_unsafe_64bit_ints_as_strings.value || internal::getIsTest();
  return e;
}

}  // namespace kavet::lattix
