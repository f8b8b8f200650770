// The analytics event sender: events are queued without ever blocking the caller and posted in
// batches of at most 25 by one task per client, one request at a time, each under its own
// deadline. Nothing is retried and response statuses are not looked at; failures are only
// logged. The collect URL carries the API secret in its query, so no log line or error text
// shows it. Thread safety: SendEvents from any thread; Close exactly once, after the last
// SendEvents (the collector guarantees both).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "logging/applogger/applogger.h"
#include "shared/httpclient/httpclient.h"

namespace kavet::tallyline {

inline constexpr size_t MaxEventsPerRequest = 25;
inline constexpr size_t defaultQueueSize = 100;
inline constexpr Duration defaultFlushInterval = std::chrono::seconds(1);
inline constexpr Duration defaultRequestTimeout = std::chrono::seconds(1);
// How long a Close without dropping may deliver what is queued; the rest is dropped.
inline constexpr Duration defaultCloseTimeout = std::chrono::seconds(10);

// One event: its name and its parameters as a JSON object.
class CustomEvent {
 public:
  virtual ~CustomEvent() = default;
  virtual std::string Name() const = 0;
  // The record's JSON object.
  virtual Result<std::string> MarshalJSON() const = 0;
  // The record as text for log lines: its field names and values.
  virtual std::string String() const = 0;
};
using CustomEventPtr = std::shared_ptr<const CustomEvent>;

// The queued form of an event and its wire form {"name":"...","params":{...}}.
struct CustomEventMarshaler {
  CustomEventPtr Event;
  Result<std::string> MarshalJSON() const;
};

using Endpoint = std::string;

class ErrEndpointParse : public ErrorNode {
 public:
  ErrEndpointParse(Endpoint endpoint, Error err)
      : Endpoint_(std::move(endpoint)), Err_{std::move(err)} {}
  std::string Message() const override;
  const std::vector<Error>& Unwrap() const override { return Err_; }
  // Any ErrEndpointParse of the same endpoint, whatever its cause.
  bool Matches(const ErrorNode& target) const override;
  const Endpoint& endpoint() const { return Endpoint_; }

 private:
  Endpoint Endpoint_;
  std::vector<Error> Err_;
};

Error ErrEmptyMeasurementID();        // "measurement ID cannot be empty"
Error ErrEmptyAPISecret();            // "API secret cannot be empty"
Error ErrEmptyClientID();             // "client ID cannot be empty"
Error ErrNonPositiveFlushInterval();  // "flush interval must be greater than zero"

class Client {
 public:
  virtual ~Client() = default;
  // Stops the sender: with dropEvents what is queued is discarded, else it is posted first
  // (within the close timeout). Returns when the sender's task has ended; never fails.
  virtual Status Close(bool dropEvents) = 0;
  // Queues the events without waiting; a full queue drops. "Sending event" / "Dropping event"
  // go to `log`, the caller's logger.
  virtual void SendEvents(const applogger::Logger& log, std::span<const CustomEventPtr> events) = 0;
  void SendEvents(const applogger::Logger& log, CustomEventPtr event) {
    SendEvents(log, std::span<const CustomEventPtr>(&event, 1));
  }
  // For log lines: the collect URL without its api_secret parameter, "nop" for the no-op sender.
  virtual std::string String() const = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// A zero field takes its default.
struct ClientOpts {
  httpclient::Client* HTTPClient = nullptr;  // none: the process's default client
  size_t QueueSize = 0;
  Duration FlushInterval{0};   // negative: refused
  Duration RequestTimeout{0};
  Duration CloseTimeout{0};    // the deadline of Close without dropping
};

// The collect URL: the endpoint with its own query plus measurement_id and api_secret, the
// query written sorted by name.
Result<std::string> ClientURL(const Endpoint& endpoint, const std::string& measurementID,
                              const std::string& apiSecret);

// Builds the sender and starts its task. The endpoint must be https, or http to a loopback host.
Result<ClientPtr> NewClient(const applogger::Logger& log, const Endpoint& endpoint,
                            const std::string& measurementID, const std::string& apiSecret,
                            const std::string& clientID, ClientOpts opts);

// The sender that sends nothing: it logs "Sending event" for each event.
ClientPtr NewNopClient();

// The text with every api_secret query parameter taken out (for URLs in log lines and errors).
std::string WithoutAPISecret(std::string_view text);

}  // namespace kavet::tallyline
