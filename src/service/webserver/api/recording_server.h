// A KavetServiceServer for tests, benchmarks and the developer driver: every method records
// its name and a copy of its request, then answers an empty response of its type, or the error
// set with SetAnswer. Thread safety: methods may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "service/webserver/api/kavet_service.h"

namespace kavet::api {

class RecordingServer final : public KavetServiceServer {
 public:
  struct Call {
    std::string method;
    MessagePtr request;
  };

  // record = false keeps only the count (benchmarks).
  explicit RecordingServer(bool record = true) : record_(record) {}

  // The error every method answers from now on (nil: an empty response).
  void SetAnswer(Error err);
  std::vector<Call> TakeCalls();
  size_t CallCount() const;

#define KAVET_API_RECORDING_OPERATION(Method) \
  Result<ResponseOf<Method##Request>> Method(const Context& ctx, const Method##Request& req) override;
  KAVET_SERVICE_METHOD_NAMES_SORTED(KAVET_API_RECORDING_OPERATION)
#undef KAVET_API_RECORDING_OPERATION

 private:
  Error Record(std::string_view method, const google::protobuf::Message& req);

  const bool record_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  size_t count_ = 0;
  Error answer_;
};

// A request as the HTTP server would hand it over, without a connection: the target split into
// its percent-decoded path and raw query, the header fields, the body.
Result<http::Request> NewRequest(std::string method, std::string_view target,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::string body);

// Records an answer written without a connection.
class ResponseRecorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header; }
  void WriteHeader(int s) override;
  Status Write(std::string_view d) override;
  Status WriteFromFile(int, int64_t, int64_t) override { return NewError("not supported"); }
  void Reset();

  http::Headers header;
  int status = 0;
  std::string body;
};

}  // namespace kavet::api
