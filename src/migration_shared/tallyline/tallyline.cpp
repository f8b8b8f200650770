/*
 * Sends analytics events in batches to an HTTP collection endpoint. NewClient builds the
 * collection URL with the measurement ID and API secret in its query, checks its scheme, fills
 * default options and starts a background task. SendEvents queues events without blocking. The
 * task gathers them into a batch, which it posts when full, at each flush tick and when the queue
 * closes. Close either waits up to the close timeout for that last send or drops what is left.
 * WithoutAPISecret strips the secret from any text that reaches a log or error.
 */
#include "migration_shared/tallyline/tallyline.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "base/json.h"
#include "base/task.h"
#include "base/url.h"

namespace kavet::tallyline {
namespace {

// The host name of a URL's host[:port] (brackets of an IPv6 literal removed).
std::string HostName(std::string_view host) {
  // A bracketed IPv6 literal drops its brackets and port: "[::1]:8080" gives "::1".
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  // Cuts at the last colon to drop a port: "example:443" gives "example"; with no colon, npos
  // keeps the whole text.
  return std::string(host.substr(0, host.rfind(':')));
}

bool IsLoopbackHost(const std::string& host) {
  std::string h = host;
  // Lower-cased so "LOCALHOST" matches too.
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 as a dotted quad.
  int parts = 0;
  int first = -1;
  size_t i = 0;
  while (i <= h.size()) {
    size_t dot = h.find('.', i);
    std::string_view p = std::string_view(h).substr(i, dot == std::string::npos ? dot : dot - i);
    if (p.empty() || p.size() > 3 ||
        !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    int v = std::stoi(std::string(p));
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == 127;
}

// A client that sends nothing and only logs each event at info level.
class nopClient final : public Client {
 public:
  Status Close(bool) override { return Ok(); }
  void SendEvents(const applogger::Logger& log, std::span<const CustomEventPtr> events) override {
    if (!log.Enabled(applogger::kSeverityInfo)) return;
    for (const CustomEventPtr& e : events) {
      if (e) log.Info("Sending event", "name", e->Name(), "event", e->String());
    }
  }
  std::string String() const override { return "nop"; }
};

class client final : public Client {
 public:
  client(applogger::Logger log, std::string url, std::string clientID, ClientOpts opts)
      : log_(std::move(log)),
        url_(std::move(url)),
        clientID_(std::move(clientID)),
        httpClient_(opts.HTTPClient != nullptr ? opts.HTTPClient : &httpclient::DefaultClient()),
        requestTimeout_(opts.RequestTimeout),
        closeTimeout_(opts.CloseTimeout),
        eventChannel_(opts.QueueSize),
        doneChannel_(1) {}

  // When Close was never called, the destructor closes the queue, cancels the task and waits for
  // it, because the task runs on this object.
  ~client() override {
    // The exchange on closed_ lets only the first of Close and the destructor shut the task down.
    if (!closed_.exchange(true)) {
      eventChannel_.Close();
      cancel_();
      doneChannel_.Receive();
    }
  }

  void Start(Duration flushInterval) {
    auto [ctx, cancel] = WithCancel(Background());
    // cancel_ is stored before the task starts, so Close and the destructor always have it to
    // call.
    cancel_ = cancel;
    Go("tallyline", [this, ctx = ctx, flushInterval] { handleEvents(ctx, flushInterval); });
  }

  Status Close(bool dropEvents) override {
    // A second Close returns at once without waiting.
    if (closed_.exchange(true)) return Ok();
    if (dropEvents) {
      // The drop comes first: the task must not take the closed queue for a last send.
      cancel_();
      eventChannel_.Close();
    } else {
      // A graceful close: closing the queue lets the task send its last batch and signal done.
      eventChannel_.Close();
      bool done = false;
      // Waits until the close timeout for the done signal; on time, Close returns.
      if (doneChannel_.ReceiveUntil(std::chrono::steady_clock::now() + closeTimeout_, done) ==
          Channel<bool>::RecvStatus::kValue) {
        return Ok();
      }
      // Set before the cancel so the task, leaving its loop, reports how many events it drops.
      closeExpired_ = true;
      cancel_();
    }
    // Both the drop path and the late path wait for the task to finish, so no request is sent
    // after Close returns.
    doneChannel_.Receive();
    return Ok();
  }

  void SendEvents(const applogger::Logger& log, std::span<const CustomEventPtr> events) override {
    const bool logging = log.Enabled(applogger::kSeverityInfo);
    for (const CustomEventPtr& e : events) {
      if (!e) continue;
      // TrySend does not block: a full or closed queue makes this event be dropped, and it is
      // logged as dropped.
      const bool queued = eventChannel_.TrySend(CustomEventMarshaler{e});
      if (logging) {
        log.Info(queued ? "Sending event" : "Dropping event", "name", e->Name(), "event",
                 e->String());
      }
    }
  }

  std::string String() const override { return WithoutAPISecret(url_); }

 private:
  void handleEvents(const Context& ctx, Duration flushInterval) {
    std::vector<CustomEventMarshaler> batch;
    batch.reserve(MaxEventsPerRequest);
    // The ticker keeps its own rhythm from the start; ticks missed while sending are skipped.
    auto nextTick = std::chrono::steady_clock::now() + flushInterval;
    // Skips ticks missed while sending: with a 10s interval, a tick due at 10s and a send lasting
    // until 35s, the next tick is 40s.
    auto advanceTick = [&] {
      const auto now = std::chrono::steady_clock::now();
      while (nextTick <= now) nextTick += flushInterval;
    };
    for (;;) {
      // Cancellation is checked first, so a canceled task sends nothing more.
      if (ctx.IsDone()) break;
      // A due tick sends whatever has been gathered, even a partial batch; an empty batch sends no
      // request.
      if (std::chrono::steady_clock::now() >= nextTick) {
        sendRequest(ctx, batch);
        advanceTick();
        continue;
      }
      CustomEventMarshaler e;
      // Waits for one event until the next tick, and returns early when the context is canceled.
      auto status = eventChannel_.ReceiveUntil(nextTick, e, &ctx);
      if (status == Channel<CustomEventMarshaler>::RecvStatus::kCanceled) break;
      if (status == Channel<CustomEventMarshaler>::RecvStatus::kTimeout) continue;
      // A closed queue ends the loop after a last send, unless the context is already canceled.
      if (status == Channel<CustomEventMarshaler>::RecvStatus::kClosed) {
        if (!ctx.IsDone()) sendRequest(ctx, batch);
        break;
      }
      batch.push_back(std::move(e));
      // A full batch goes out at once without waiting for the tick.
      if (batch.size() >= MaxEventsPerRequest) sendRequest(ctx, batch);
    }
    if (closeExpired_) {
      // Counts both the unsent batch and the events still queued.
      const size_t dropped = batch.size() + eventChannel_.Size();
      if (dropped > 0) {
        log_.Error(NewError("close deadline passed"), "Dropping events at close", "count",
                   static_cast<int64_t>(dropped));
      }
    }
    // The done signal that Close and the destructor wait for.
    doneChannel_.Send(true);
  }

  // Sends the batch and empties it.
  void sendRequest(const Context& taskCtx, std::vector<CustomEventMarshaler>& batch) {
    if (batch.empty()) return;
    // Moves the events out, so the caller's batch starts empty again with its capacity reserved.
    std::vector<CustomEventMarshaler> events = std::move(batch);
    batch.clear();
    batch.reserve(MaxEventsPerRequest);
    // The request's timeout is derived from the task's context, so cancelling the task also ends a
    // request in flight.
    auto [ctx, cancel] = WithTimeout(taskCtx, requestTimeout_);
    auto body = createBody(events);
    httpclient::Request req;
    if (body) {
      req.method = "POST";
      req.url = url_;
      req.headers = {{"Content-Type", "application/json"}};
      req.body = std::move(*body);
    }
    // A body that fails to build and a request that fails validation are logged the same way, with
    // the secret removed from the message.
    Status valid = body ? httpclient::ValidateRequest(req) : Status(body.error());
    if (!valid) {
      log_.Error(NewError(WithoutAPISecret(valid.error().Message())), "Creating request",
                 "events", eventsText(events));
      cancel();
      return;
    }
    auto resp = httpClient_->Do(ctx, req);
    // A failed send is only logged; these events are not queued again.
    if (!resp) {
      log_.Error(NewError(WithoutAPISecret(resp.error().Message())), "Sending request",
                 "request", "POST " + String());
    }
    cancel();
  }

  // Builds the request body with the client ID as both client_id and user_id and each event's own
  // JSON in the array; one event that fails to marshal fails the whole body.
  Result<std::string> createBody(const std::vector<CustomEventMarshaler>& events) const {
    JsonWriter w;
    w.BeginObject();
    w.Key("client_id");
    w.String(clientID_);
    w.Key("user_id");
    w.String(clientID_);
    w.Key("events");
    w.BeginArray();
    for (const CustomEventMarshaler& e : events) {
      auto text = e.MarshalJSON();
      if (!text) return text.error();
      w.Raw(*text);
    }
    w.EndArray();
    w.Key("non_personalized_ads");
    w.Bool(false);
    w.EndObject();
    if (w.Failed()) return w.Err();
    return w.Take();
  }

  // The events' texts for a log line, space-separated in brackets, e.g. "[a b]".
  static std::string eventsText(const std::vector<CustomEventMarshaler>& events) {
    std::string out = "[";
    for (const CustomEventMarshaler& e : events) {
      if (out.size() > 1) out += " ";
      out += e.Event ? e.Event->String() : "<nil>";
    }
    return out + "]";
  }

  const applogger::Logger log_;
  const std::string url_;
  const std::string clientID_;
  httpclient::Client* const httpClient_;
  const Duration requestTimeout_;
  const Duration closeTimeout_;
  Channel<CustomEventMarshaler> eventChannel_;
  Channel<bool> doneChannel_;
  CancelFunc cancel_;
  // closed_ makes shutdown happen once; closeExpired_ is set by Close and read by the task after
  // its loop.
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeExpired_{false};
};

}  // namespace

// Wraps the event's own JSON as params next to its name.
Result<std::string> CustomEventMarshaler::MarshalJSON() const {
  if (!Event) return NewError("nil custom event");
  auto params = Event->MarshalJSON();
  if (!params) {
    return Errorf("failed to marshal event of type %s: %v", "tallyline.CustomEventMarshaler",
                  params.error());
  }
  return Sprintf("{\"name\":\"%s\",\"params\":%s}", Event->Name(), *params);
}

// The message names the endpoint and the first wrapped cause.
std::string ErrEndpointParse::Message() const {
  return Sprintf("parse endpoint %q: %v", Endpoint_, Err_.front());
}

// Matches any ErrEndpointParse for the same endpoint, whatever its cause.
bool ErrEndpointParse::Matches(const ErrorNode& target) const {
  if (this == &target) return true;
  const auto* t = dynamic_cast<const ErrEndpointParse*>(&target);
  return t != nullptr && t->Endpoint_ == Endpoint_;
}

// Each of these errors is built once, on the first call, and that same Error is returned each
// time.
Error ErrEmptyMeasurementID() {
  static const Error e = NewError("measurement ID cannot be empty");
  return e;
}
Error ErrEmptyAPISecret() {
  static const Error e = NewError("API secret cannot be empty");
  return e;
}
Error ErrEmptyClientID() {
  static const Error e = NewError("client ID cannot be empty");
  return e;
}
Error ErrNonPositiveFlushInterval() {
  static const Error e = NewError("flush interval must be greater than zero");
  return e;
}

// Keeps the endpoint's query, adds the ID and secret, sorts by key and re-encodes. E.g. query
// "b=2&a=1" with ID "M" and secret "S" becomes "a=1&api_secret=S&b=2&measurement_id=M".
Result<std::string> ClientURL(const Endpoint& endpoint, const std::string& measurementID,
                              const std::string& apiSecret) {
  auto u = url::Parse(endpoint);
  if (!u) return MakeError<ErrEndpointParse>(endpoint, u.error());
  std::vector<std::pair<std::string, std::string>> query;
  if (!u->RawQuery.empty()) {
    std::string_view raw = u->RawQuery;
    while (!raw.empty()) {
      size_t amp = raw.find('&');
      std::string_view item = raw.substr(0, amp);
      raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
      // Empty items, as from "&&" or a trailing "&", are skipped.
      if (item.empty()) continue;
      size_t eq = item.find('=');
      auto key = url::QueryUnescape(item.substr(0, eq));
      auto value = url::QueryUnescape(eq == std::string_view::npos ? "" : item.substr(eq + 1));
      if (!key) return MakeError<ErrEndpointParse>(endpoint, key.error());
      if (!value) return MakeError<ErrEndpointParse>(endpoint, value.error());
      query.emplace_back(std::move(*key), std::move(*value));
    }
  }
  // These checks come after parsing, so a bad endpoint is reported before an empty ID or secret.
  if (measurementID.empty()) return ErrEmptyMeasurementID();
  query.emplace_back("measurement_id", measurementID);
  if (apiSecret.empty()) return ErrEmptyAPISecret();
  query.emplace_back("api_secret", apiSecret);
  // A stable sort keeps repeated keys in their original order.
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string encoded;
  for (const auto& [k, v] : query) {
    if (!encoded.empty()) encoded += '&';
    encoded += url::QueryEscape(k) + "=" + url::QueryEscape(v);
  }
  u->RawQuery = encoded;
  u->ForceQuery = false;
  return u->String();
}

Result<ClientPtr> NewClient(const applogger::Logger& log, const Endpoint& endpoint,
                            const std::string& measurementID, const std::string& apiSecret,
                            const std::string& clientID, ClientOpts opts) {
  auto collectURL = ClientURL(endpoint, measurementID, apiSecret);
  if (!collectURL) return collectURL.error();
  // The API secret travels in the query: never in clear text over a network.
  auto u = url::Parse(*collectURL);
  if (!u || !(u->Scheme == "https" || (u->Scheme == "http" && IsLoopbackHost(HostName(u->Host))))) {
    return Errorf("analytics endpoint %q must use https (http only to a loopback host)",
                  WithoutAPISecret(endpoint));
  }
  if (clientID.empty()) return ErrEmptyClientID();
  // Zero fields take defaults first, so only a negative flush interval is rejected below.
  if (opts.QueueSize == 0) opts.QueueSize = defaultQueueSize;
  if (opts.FlushInterval == Duration(0)) opts.FlushInterval = defaultFlushInterval;
  if (opts.RequestTimeout == Duration(0)) opts.RequestTimeout = defaultRequestTimeout;
  if (opts.CloseTimeout == Duration(0)) opts.CloseTimeout = defaultCloseTimeout;
  if (opts.FlushInterval < Duration(0)) return ErrNonPositiveFlushInterval();
  const Duration flush = opts.FlushInterval;
  auto c = std::make_shared<client>(log, std::move(*collectURL), clientID, opts);
  // The task starts only once the client is fully built and owned by the shared pointer.
  c->Start(flush);
  return ClientPtr(std::move(c));
}

ClientPtr NewNopClient() { return std::make_shared<nopClient>(); }

// Removes each api_secret query parameter, whose value runs up to "&", "#", a quote, a space, an
// apostrophe or a newline. E.g. "h?api_secret=S&b=2" gives "h?b=2", "h?a=1&api_secret=S" gives
// "h?a=1", and "h?api_secret=S" gives "h".
std::string WithoutAPISecret(std::string_view text) {
  static constexpr std::string_view kKey = "api_secret=";
  std::string out(text);
  size_t pos = 0;
  while ((pos = out.find(kKey, pos)) != std::string::npos) {
    // Only a query parameter: at the start of a query or after "&".
    if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&') {
      // A longer name ending in the key, such as "x_api_secret=", is left alone.
      pos += kKey.size();
      continue;
    }
    size_t end = pos + kKey.size();
    while (end < out.size() && out[end] != '&' && out[end] != '#' && out[end] != '"' &&
           out[end] != ' ' && out[end] != '\'' && out[end] != '\n') {
      ++end;
    }
    // A parameter followed by "&" is removed with that "&"; otherwise a preceding "&" or "?" goes
    // with it; at the text's start only the parameter itself is removed.
    if (end < out.size() && out[end] == '&') {
      out.erase(pos, end + 1 - pos);
    } else if (pos > 0 && out[pos - 1] == '&') {
      out.erase(pos - 1, end - pos + 1);
      // Steps back one because the removed "&" sat before pos, so scanning resumes at the
      // character now there.
      --pos;
    } else if (pos > 0 && out[pos - 1] == '?') {
      out.erase(pos - 1, end - pos + 1);
      --pos;
    } else {
      out.erase(pos, end - pos);
    }
  }
  return out;
}

}  // namespace kavet::tallyline
