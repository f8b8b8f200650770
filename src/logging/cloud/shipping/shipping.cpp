#include "logging/cloud/shipping/shipping.h"

#include <curl/curl.h>

#include <algorithm>

#include "base/json.h"
#include "trv/client/auth/signer.h"

namespace kavet::logshipping {

namespace {

constexpr std::string_view kWritePath = "/v2/entries:write";
constexpr Duration kTokenLifetime = std::chrono::hours(1);
constexpr Duration kTokenRenewBefore = std::chrono::minutes(5);

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

// "<scheme>://<host>[:port][/path]" without a trailing "/"; a bare host means https.
Result<std::pair<std::string, std::string>> EndpointURL(const std::string& endpoint) {
  std::string text = endpoint.find("://") == std::string::npos ? "https://" + endpoint : endpoint;
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, p, &v, 0) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
    return out;
  };
  std::string scheme = rc == CURLUE_OK ? part(CURLUPART_SCHEME) : "";
  std::string host = rc == CURLUE_OK ? part(CURLUPART_HOST) : "";
  std::string user = rc == CURLUE_OK ? part(CURLUPART_USER) : "";
  curl_url_cleanup(u);
  if (rc != CURLUE_OK || host.empty()) {
    return NewError("logshipping: invalid endpoint");
  }
  if (!user.empty()) return NewError("logshipping: endpoint must not carry user information");
  if (scheme != "https" && !(scheme == "http" && IsLoopbackHost(host))) {
    return Errorf("logshipping: endpoint %q must use https", text);
  }
  while (text.ends_with('/')) text.pop_back();
  return std::make_pair(text, scheme + "://" + host);
}

}  // namespace

// Keeps the last signed token until shortly before it expires.
struct Client::Signer {
  Result<std::string> Token() {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (!token.empty() && now < renewAt) return token;
    auto signed_token = key->Token(audience, "", Time::Now().Unix());
    if (!signed_token) return Errorf("logshipping: %v", signed_token.error());
    token = std::move(*signed_token);
    renewAt = now + kTokenLifetime - kTokenRenewBefore;
    return token;
  }

  std::mutex mu;
  std::shared_ptr<const auth::Signer> key;
  std::string audience;
  std::string token;
  std::chrono::steady_clock::time_point renewAt;
};

std::string SeverityName(int severity) {
  switch (severity) {
    case 100: return "DEBUG";
    case 200: return "INFO";
    case 400: return "WARNING";
    case 500: return "ERROR";
    default: return std::to_string(severity);
  }
}

Result<std::unique_ptr<Client>> Client::New(const Context& ctx, std::string projectID,
                                            ClientOptions opts) {
  if (ctx.IsDone()) return ctx.Err();
  std::unique_ptr<Client> c(new Client());
  c->projectID_ = std::move(projectID);
  c->http_ = opts.http != nullptr ? opts.http : &httpclient::DefaultClient();
  if (!opts.endpoint.empty()) {
    auto url = EndpointURL(opts.endpoint);
    if (!url) return url.error();
    c->url_ = url->first + std::string(kWritePath);
    c->audience_ = url->second;
  }
  if (opts.credentialsJSON != nullptr) {
    auto key = auth::Signer::Parse(*opts.credentialsJSON);
    if (!key) return Errorf("logshipping: %v", key.error());
    auto signer = std::make_shared<Signer>();
    signer->key = std::move(*key);
    signer->audience = c->audience_;
    c->signer_ = std::move(signer);
  }
  return c;
}

Client::~Client() { (void)Close(); }

Logger* Client::NewLogger(const std::string& logID, LoggerSettings s) {
  std::lock_guard lock(mu_);
  if (s.EntryCountThreshold == 0) s.EntryCountThreshold = 1;
  std::string name = Sprintf("projects/%s/logs/%s", projectID_, logID);
  loggers_.push_back(std::unique_ptr<Logger>(new Logger(this, std::move(name), std::move(s))));
  return loggers_.back().get();
}

Status Client::Close() {
  std::vector<Logger*> loggers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    for (auto& l : loggers_) loggers.push_back(l.get());
  }
  Error last;
  for (Logger* l : loggers) {
    l->Stop();
    std::lock_guard lock(l->mu_);
    if (l->lastErr_) last = l->lastErr_;
  }
  return last;
}

void Client::ReportError(const Error& err) const {
  if (onError_) onError_(err);
}

Status Client::Post(const Context& ctx, std::string body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers.emplace_back("Content-Type", "application/json");
  if (signer_ != nullptr) {
    auto token = signer_->Token();
    if (!token) return token.error();
    req.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  req.body = std::move(body);
  auto resp = http_->Do(ctx, req);
  if (!resp) return Errorf("logshipping: write entries: %w", resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    std::string text = resp->body.substr(0, 200);
    return Errorf("logshipping: write entries: HTTP status %d: %s", resp->status_code, text);
  }
  return Ok();
}

Logger::Logger(Client* client, std::string logName, LoggerSettings s)
    : client_(client), logName_(std::move(logName)), settings_(std::move(s)) {
  if (client_->Sends()) thread_ = std::thread([this] { Run(); });
}

Logger::~Logger() { Stop(); }

void Logger::Log(Entry e) {
  if (!client_->Sends()) return;
  if (e.Timestamp.IsZero()) e.Timestamp = Time::Now();
  bool report = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= settings_.BufferedEntryLimit) {
      report = !droppedReported_;
      droppedReported_ = true;
    } else {
      const bool first = queue_.empty();
      if (first) firstQueued_ = std::chrono::steady_clock::now();
      queue_.push_back(std::move(e));
      ++queuedTotal_;
      // The first entry starts the delay; a full batch goes at once.
      if (first || queue_.size() >= settings_.EntryCountThreshold) cv_.notify_all();
    }
  }
  if (report) client_->ReportError(NewError("logshipping: buffer full, entries dropped"));
}

Status Logger::Flush() {
  if (!client_->Sends()) return Ok();
  std::unique_lock lock(mu_);
  const uint64_t target = queuedTotal_;
  Error before = lastErr_;
  lastErr_ = Error();
  while (sentTotal_ < target && thread_.joinable()) {
    firstQueued_ = std::chrono::steady_clock::time_point::min();  // due now
    cv_.notify_all();
    flushed_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  Error err = lastErr_;
  if (!err) lastErr_ = before;
  return err;
}

void Logger::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Logger::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      cv_.wait(lock);
      continue;
    }
    const bool full = queue_.size() >= settings_.EntryCountThreshold;
    const auto due = firstQueued_ == std::chrono::steady_clock::time_point::min()
                         ? firstQueued_
                         : firstQueued_ + settings_.DelayThreshold;
    if (!full && !stopping_ && std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    const size_t n = std::min(queue_.size(), settings_.EntryCountThreshold);
    std::vector<Entry> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    if (!queue_.empty()) firstQueued_ = std::chrono::steady_clock::now();
    droppedReported_ = false;
    lock.unlock();
    Status st = SendBatch(std::move(batch));
    if (!st) client_->ReportError(st.error());
    lock.lock();
    sentTotal_ += n;
    if (!st) lastErr_ = st.error();
    flushed_cv_.notify_all();
  }
  flushed_cv_.notify_all();
}

Status Logger::SendBatch(std::vector<Entry> batch) {
  JsonWriter w;
  w.BeginObject();
  w.Key("logName");
  w.String(logName_);
  w.Key("entries");
  w.BeginArray();
  for (const Entry& e : batch) {
    w.BeginObject();
    w.Key("timestamp");
    w.String(FormatRFC3339Nano(e.Timestamp.UTC()));
    w.Key("severity");
    w.String(SeverityName(e.Severity));
    w.Key("textPayload");
    w.String(e.Payload);
    w.Key("labels");
    w.BeginObject();
    for (const auto& [k, v] : e.Labels) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  if (w.Failed()) return w.Err();
  std::pair<Context, CancelFunc> ctx =
      settings_.ContextFunc ? settings_.ContextFunc() : std::make_pair(Background(), CancelFunc());
  Status st = client_->Post(ctx.first, w.Take());
  if (ctx.second) ctx.second();
  return st;
}

}  // namespace kavet::logshipping
