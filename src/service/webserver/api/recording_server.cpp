/*
 * Implements RecordingServer, which counts every call under one mutex, copies requests only when
 * recording is on, and answers with the error set last. It also defines NewRequest and
 * ResponseRecorder, so route handlers can be driven without a connection.
 */
#include "service/webserver/api/recording_server.h"

#include <algorithm>

namespace kavet::api {

void RecordingServer::SetAnswer(Error err) {
  std::lock_guard lock(mu_);
  answer_ = std::move(err);
}

// Returns the calls recorded so far and leaves the list empty; the count is not reset.
std::vector<RecordingServer::Call> RecordingServer::TakeCalls() {
  std::lock_guard lock(mu_);
  return std::exchange(calls_, {});
}

size_t RecordingServer::CallCount() const {
  std::lock_guard lock(mu_);
  return count_;
}

// The count grows on every call, while request copies are kept only when recording is on.
Error RecordingServer::Record(std::string_view method, const google::protobuf::Message& req) {
  std::lock_guard lock(mu_);
  ++count_;
  if (record_) {
    // New makes a message of the request's own concrete type, so the copy keeps that type.
    MessagePtr copy(req.New());
    copy->CopyFrom(req);
    calls_.push_back(Call{std::string(method), std::move(copy)});
  }
  return answer_;
}

// For each method, a set answer is returned as its failure; otherwise the method returns a default
// response of its type.
#define KAVET_API_RECORDING_DEFINE(Method)                                                   \
  Result<ResponseOf<Method##Request>> RecordingServer::Method(const Context&,               \
                                                              const Method##Request& req) { \
    if (Error err = Record(#Method, req)) return err;                                       \
    return ResponseOf<Method##Request>();                                                   \
  }
KAVET_SERVICE_METHOD_NAMES_SORTED(KAVET_API_RECORDING_DEFINE)
#undef KAVET_API_RECORDING_DEFINE

namespace {

class stringBody final : public http::BodyReader {
 public:
  explicit stringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Gives at most the remaining bytes; once all are read, it returns 0.
    n = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

}  // namespace

Result<http::Request> NewRequest(std::string method, std::string_view target,
                                 std::vector<std::pair<std::string, std::string>> headers,
                                 std::string body) {
  http::Request r;
  r.Method = std::move(method);
  r.Target = std::string(target);
  // Splits at the first '?': "/v1/a%20b?x=1" gives Path "/v1/a b" and RawQuery "x=1"; a bad escape
  // fails the whole call.
  const size_t q = target.find('?');
  Result<std::string> path = http::PathUnescape(target.substr(0, q));
  if (!path) return path.error();
  r.Path = std::move(*path);
  if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
  for (auto& [k, v] : headers) r.Header.Add(k, v);
  r.RemoteAddr = "127.0.0.1:40000";
  r.SetBody(std::make_shared<stringBody>(std::move(body)));
  return r;
}

void ResponseRecorder::WriteHeader(int s) {
  // Only the first status written is kept.
  if (status == 0) status = s;
}

Status ResponseRecorder::Write(std::string_view d) {
  // Writing before WriteHeader records status 200.
  if (status == 0) status = 200;
  body += d;
  return Ok();
}

void ResponseRecorder::Reset() {
  header = http::Headers();
  status = 0;
  body.clear();
}

}  // namespace kavet::api
