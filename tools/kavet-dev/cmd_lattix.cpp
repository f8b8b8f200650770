// kavet-dev lattix encode|decode --type FULLNAME: the JSON-array codec over any message linked
// into the driver (the API schema, the well-known types, the codec's test schema). encode reads
// protobuf text format from stdin; decode reads JSON-array text from stdin, as given.
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>

#include "base/format.h"
#include "base/json.h"
#include "jsonarray/lattix/lattix.h"
#include "jsonarray/lattix/testdata/lattix_test.pb.h"
#include "jsonarray/lattix/testdata/lattix_test_ext.pb.h"
#include "service/webserver/api/service.pb.h"
#include "tools/kavet-dev/cmd_common.h"
#include "tools/kavet-dev/driver.h"

namespace kavet::dev {
namespace {

namespace pb = google::protobuf;

// The schemas whose messages the driver knows; naming one type of each links its file in.
void LinkSchemas() {
  (void)cloud::onboarding::kavet::service::api::ListAssetsRequest::descriptor();
  (void)lattixtest::Kinds::descriptor();
  (void)lattixtest::Extendable::descriptor();
  (void)pb::Timestamp::descriptor();
}

// Collects protobuf's text-format parse errors.
class TextErrors : public pb::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    if (text.empty()) text = Sprintf("line %d, column %d: %s", line + 1, column + 1, message);
  }
  std::string text;
};

}  // namespace

int RunLattix(Driver& d, const Args& a) {
  if (a.positional.size() != 1 || (a.positional[0] != "encode" && a.positional[0] != "decode")) {
    throw UsageError("usage: lattix encode|decode --type FULLNAME (input on stdin)");
  }
  const std::optional<std::string> type = a.Get("type");
  if (!type || type->empty()) throw UsageError("lattix: --type FULLNAME is required");
  LinkSchemas();
  const pb::Descriptor* desc = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(*type);
  if (desc == nullptr) return d.Finish(Errorf("unknown message type %q", *type));
  std::unique_ptr<pb::Message> msg(
      pb::MessageFactory::generated_factory()->GetPrototype(desc)->New());
  Result<std::string> input = ReadInput("-");
  if (!input) return d.Finish(input.error());
  const lattix::Encoder encoder = lattix::NewLattixEncoder();

  if (a.positional[0] == "encode") {
    pb::TextFormat::Parser parser;
    TextErrors errors;
    parser.RecordErrorsTo(&errors);
    if (!parser.ParseFromString(*input, msg.get())) {
      return d.Finish(Errorf("parsing %s text format: %s", *type, errors.text));
    }
    Result<std::string> text = encoder.Marshal(*msg);
    if (!text) return d.Finish(text.error());
    d.Emit(JsonValue::Object({{"type", JsonValue::String("encoded")},
                              {"text", JsonValue::String(*text)}}));
    return d.Finish(Ok());
  }

  if (Status st = encoder.Unmarshal(*input, msg.get()); !st) return d.Finish(st);
  Result<std::string> text = encoder.Marshal(*msg);
  if (!text) return d.Finish(text.error());
  // The message in protobuf's own JSON form; null where that form has no text for it (a
  // timestamp beyond year 9999, for example).
  JsonValue shown;
  std::string json;
  pb::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  if (pb::util::MessageToJsonString(*msg, &json, opts).ok()) {
    if (Result<JsonValue> v = ParseJSON(json)) shown = *std::move(v);
  }
  d.Emit(JsonValue::Object({{"type", JsonValue::String("decoded")},
                            {"message", std::move(shown)},
                            {"text", JsonValue::String(*text)}}));
  return d.Finish(Ok());
}

}  // namespace kavet::dev
