// The REST gateway's marshaler interface: how the gateway reads request bodies into messages
// and writes answers (error statuses included), looked up by media type. Values are passed as
// std::any: a message to write as `const google::protobuf::Message*` (or `Message*`), a message
// to fill as `google::protobuf::Message*`; anything else is a value the marshaler may refuse.
// A marshaler serves all requests at once; its decoders and encoders belong to one request.
#pragma once

#include <any>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavet::gateway {

// A source of bytes (a request body): Read fills up to buf.size() bytes and returns how many;
// 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A sink of bytes (a response body).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Status Decode(const std::any& v) = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Status Encode(const std::any& v) = 0;
};

class Marshaler {
 public:
  virtual ~Marshaler() = default;
  virtual std::string ContentType(const std::any& v) const = 0;
  virtual Result<std::string> Marshal(const std::any& v) const = 0;
  virtual Status Unmarshal(std::string_view data, const std::any& v) const = 0;
  // The reader and writer must outlive the decoder and encoder.
  virtual std::unique_ptr<Decoder> NewDecoder(Reader& r) const = 0;
  virtual std::unique_ptr<Encoder> NewEncoder(Writer& w) const = 0;
};

}  // namespace kavet::gateway
