/*
 * Implements the gateway marshaler on top of one lattix::Encoder. Marshal and Unmarshal accept
 * only protobuf message pointers held in a std::any and pass them to the encoder. Each request
 * gets a decoder or encoder that holds references to this marshaler and to the request's stream,
 * and sends its work through those two methods. The marshaler must therefore outlive every decoder
 * and encoder it creates.
 */
#include "service/webserver/server/lattixmarshaler/lattixmarshaler.h"

#include <array>

#include <google/protobuf/message.h>

namespace kavet::lattixmarshaler {
namespace {

using google::protobuf::Message;

// Accepts both const and non-const Message pointers because callers may wrap either. Any other
// type yields null, including a pointer to a derived message type, since any_cast needs the exact
// type.
const Message* ToWrite(const std::any& v) {
  if (const auto* m = std::any_cast<const Message*>(&v)) return *m;
  if (const auto* m = std::any_cast<Message*>(&v)) return *m;
  return nullptr;
}

class decoder : public gateway::Decoder {
 public:
  decoder(const LattixMarshaler& m, gateway::Reader& r) : m_(m), r_(r) {}

  Status Decode(const std::any& v) override {
    std::string body;
    // Reads into a 16 KiB stack buffer until a read returns zero bytes. A read error returns
    // before Unmarshal runs, so the target message is left untouched.
    std::array<char, 16384> buf;
    for (;;) {
      Result<size_t> n = r_.Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
    return m_.Unmarshal(body, v);
  }

 private:
  const LattixMarshaler& m_;
  gateway::Reader& r_;
};

class encoder : public gateway::Encoder {
 public:
  encoder(const LattixMarshaler& m, gateway::Writer& w) : m_(m), w_(w) {}

  Status Encode(const std::any& v) override {
    Result<std::string> text = m_.Marshal(v);
    if (!text) return text.error();
    return w_.Write(*text);
  }

 private:
  const LattixMarshaler& m_;
  gateway::Writer& w_;
};

}  // namespace

std::string LattixMarshaler::ContentType(const std::any&) const {
  return std::string(kContentType);
}

Result<std::string> LattixMarshaler::Marshal(const std::any& v) const {
  const Message* msg = ToWrite(v);
  if (msg == nullptr) return NewError("unable to marshal non proto field");
  return encoder_.Marshal(*msg);
}

Status LattixMarshaler::Unmarshal(std::string_view data, const std::any& v) const {
  // Only a non-const Message* is accepted here, and a null one is refused as well, because the
  // message is written to.
  const auto* msg = std::any_cast<Message*>(&v);
  if (msg == nullptr || *msg == nullptr) return NewError("unable to unmarshal non proto field");
  return encoder_.Unmarshal(data, *msg);
}

std::unique_ptr<gateway::Decoder> LattixMarshaler::NewDecoder(gateway::Reader& r) const {
  return std::make_unique<decoder>(*this, r);
}

std::unique_ptr<gateway::Encoder> LattixMarshaler::NewEncoder(gateway::Writer& w) const {
  return std::make_unique<encoder>(*this, w);
}

std::unique_ptr<LattixMarshaler> NewLattixMarshaler(lattix::Encoder encoder) {
  return std::make_unique<LattixMarshaler>(std::move(encoder));
}

}  // namespace kavet::lattixmarshaler
