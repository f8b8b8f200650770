// kavet-dev api-methods / api-enum: the management API's schema as the program registered it.
//   api-methods          one {"type":"method",...} line per method, in schema order, read
//                        from the service's descriptor (the HTTP rule and the deadline option)
//   api-enum NAME NUMBER {"type":"enum","text":...}: the value's text through the API's String
//                        (digits for an undeclared number); NAME with or without the message
//                        prefix ("Report.ReportStatus", "ValidationFailureReason"), or in full
#include <charconv>
#include <string>
#include <vector>

#include "base/format.h"
#include "service/webserver/api/kavet_service.h"
#include "service/webserver/api/options.pb.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {

namespace opt = ::cloud::onboarding::kavet::service::api::options;

int RunApiMethods(Driver& d, const Args& a) {
  if (!a.positional.empty()) throw UsageError("usage: api-methods");
  const auto* file = api::KavetServiceFile();
  const auto* svc = file->FindServiceByName("KavetService");
  if (svc == nullptr) return d.Finish(NewError("service KavetService is not registered"));
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    const auto& o = m->options();
    const opt::HttpRule& http = o.GetExtension(opt::http);
    d.Emit(JsonValue::Object({
        {"type", JsonValue::String("method")},
        {"name", JsonValue::String(m->name())},
        {"request", JsonValue::String(m->input_type()->full_name())},
        {"response", JsonValue::String(m->output_type()->full_name())},
        {"verb", JsonValue::String(http.verb())},
        {"path", JsonValue::String(http.path())},
        {"body", JsonValue::String(http.body())},
        {"deadline", o.HasExtension(opt::deadline)
                         ? JsonValue::Number(Sprintf("%v", o.GetExtension(opt::deadline)))
                         : JsonValue()},
    }));
  }
  return d.Finish(Ok(), JsonValue::Object({{"methods", JsonValue::Int(svc->method_count())}}));
}

namespace {

// Every enumeration of the schema file, top-level and nested in its messages.
void CollectEnums(const google::protobuf::Descriptor* m,
                  std::vector<const google::protobuf::EnumDescriptor*>& out) {
  for (int i = 0; i < m->enum_type_count(); ++i) out.push_back(m->enum_type(i));
  for (int i = 0; i < m->nested_type_count(); ++i) CollectEnums(m->nested_type(i), out);
}

// NAME as the full name, the name below the package ("Report.ReportStatus") or the bare name
// of the enumeration when only one has it ("ValidationFailureReason").
Result<const google::protobuf::EnumDescriptor*> FindEnum(const google::protobuf::FileDescriptor* file,
                                                         const std::string& name) {
  std::vector<const google::protobuf::EnumDescriptor*> all;
  for (int i = 0; i < file->enum_type_count(); ++i) all.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i) CollectEnums(file->message_type(i), all);
  const std::string package = file->package() + ".";
  std::vector<std::string> bare;
  const google::protobuf::EnumDescriptor* found = nullptr;
  for (const auto* e : all) {
    if (e->full_name() == name || e->full_name() == package + name) return e;
    if (e->name() == name) {
      bare.push_back(e->full_name().substr(package.size()));
      found = e;
    }
  }
  if (bare.size() == 1) return found;
  if (bare.size() > 1) {
    return Errorf("enumeration %q is ambiguous: %v", name, bare);
  }
  return Errorf("unknown enumeration %q", name);
}

}  // namespace

int RunApiEnum(Driver& d, const Args& a) {
  if (a.positional.size() != 2) throw UsageError("usage: api-enum NAME NUMBER");
  const std::string& name = a.positional[0];
  const std::string& digits = a.positional[1];
  int number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    throw UsageError(Sprintf("%q is not a 32-bit integer", digits));
  }
  const auto* file = api::KavetServiceFile();
  Result<const google::protobuf::EnumDescriptor*> type = FindEnum(file, name);
  if (!type) return d.Finish(type.error());
  const std::string text = api::EnumValueText(*type, number);
  d.Emit(JsonValue::Object({{"type", JsonValue::String("enum")},
                            {"name", JsonValue::String((*type)->full_name())},
                            {"number", JsonValue::Int(number)},
                            {"text", JsonValue::String(text)}}));
  // The result line repeats the text, so that a check of the last line sees it.
  return d.Finish(Ok(), JsonValue::Object({{"text", JsonValue::String(text)}}));
}

}  // namespace kavet::dev
