/*
 * Drives the tallyline sender against a local test server, or a counting stub in place of HTTP,
 * and checks what reaches the wire and the logs. Each test builds a client through NewClient,
 * queues testEvent records and then inspects captured request bodies, request counts and
 * CapturedLog lines. The Sender fixture ties one log, one server and one client together, and
 * BodyEvents and BatchSizes turn bodies back into event indices. Short or long FlushInterval,
 * RequestTimeout and CloseTimeout values pick which path carries the events: a tick, a full batch
 * of 25, Close, or the close deadline.
 */
#include "migration_shared/tallyline/tallyline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "migration_shared/tallyline/testlog_test.h"
#include "shared/httpclient/test_server.h"

namespace kavet::tallyline {
namespace {

using analyticstest::CapturedLog;
using analyticstest::LoggerInto;
using namespace std::chrono_literals;

// The API secret given to every client; several tests search logs and String() for it to show that
// it never appears there.
constexpr char kSecret[] = "Zq6uJ4tQ5hO0uY8rF6pC0i";

// Its params are {"n":n,"x":x}; passing NaN as x makes the JSON writer fail, which tests use to
// force an encoding error for one event.
class testEvent final : public CustomEvent {
 public:
  explicit testEvent(int n, double x = 0) : n_(n), x_(x) {}
  std::string Name() const override { return "test_event"; }
  Result<std::string> MarshalJSON() const override {
    JsonWriter w;
    w.BeginObject();
    w.Key("n");
    w.Int(n_);
    w.Key("x");
    w.Double(x_);
    w.EndObject();
    // The writer's failure becomes the event's marshal error, the path a NaN x takes.
    if (w.Failed()) return w.Err();
    return w.Take();
  }
  // Only n is shown, so log assertions such as "event={n=10}" name an event by its index.
  std::string String() const override { return Sprintf("{n=%d}", n_); }

 private:
  int n_;
  double x_;
};

// Events numbered from through from+count-1; for example (0, 3) gives n = 0, 1, 2, so order can be
// checked after delivery.
std::vector<CustomEventPtr> Events(int from, int count) {
  std::vector<CustomEventPtr> out;
  for (int i = from; i < from + count; ++i) out.push_back(std::make_shared<testEvent>(i));
  return out;
}

// The "n" of every event in a captured request body.
std::vector<int> BodyEvents(const httpclient::TestServer::Request& r) {
  std::vector<int> out;
  auto v = ParseJSON(r.body);
  // An unparsable body yields no numbers, so BatchSizes reports 0 for it rather than failing here.
  if (!v) return out;
  for (const JsonValue& e : v->Find("events")->Items()) {
    // Each event's n comes back as JSON text, and stoi turns it into the index that Events gave
    // it.
    out.push_back(std::stoi(e.Find("params")->Find("n")->Text()));
  }
  return out;
}

// One entry per captured request in arrival order, each the event count of that body; 60 events
// closed without dropping give {25, 25, 10}.
std::vector<size_t> BatchSizes(httpclient::TestServer& s) {
  std::vector<size_t> out;
  for (const auto& r : s.Captured()) out.push_back(BodyEvents(r).size());
  return out;
}

// Members are built in declaration order, so the log and the server exist before the constructor
// points a client at the server's URL.
struct Sender {
  std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
  httpclient::TestServer server;
  ClientPtr client;

  explicit Sender(ClientOpts opts, std::string path = "/mp/collect") {
    // The measurement ID "K-TEST1" and client ID "dc-1" are expected verbatim in the URL and body
    // by the wire-form test.
    auto c = NewClient(LoggerInto(log), server.URL(path), "K-TEST1", kSecret, "dc-1", opts);
    EXPECT_TRUE(c) << c.error().Message();
    if (c) client = *c;
  }
  void Send(int from, int count) {
    auto e = Events(from, count);
    client->SendEvents(LoggerInto(log), e);
  }
};

TEST(tallylineSender, WireFormOfOneRequest) {
  // At a 50ms tick both events ride the first tick in one request, so Close(false) has nothing
  // left and exactly one request is captured.
  Sender s({.FlushInterval = 50ms});
  s.Send(0, 2);
  ASSERT_TRUE(s.server.WaitRequests(1));
  ASSERT_TRUE(s.client->Close(false));
  auto reqs = s.server.Captured();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method(), "POST");
  EXPECT_EQ(reqs[0].Path(), "/mp/collect");
  // The query is sorted by name, so api_secret comes before measurement_id; this is the only place
  // a test expects the secret to appear.
  EXPECT_EQ(s.server.LastTarget(),
            "/mp/collect?api_secret=Zq6uJ4tQ5hO0uY8rF6pC0i&measurement_id=K-TEST1");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // client_id and user_id both carry the client ID, each event is wrapped as name plus params, and
  // the default x is written as 0.
  EXPECT_EQ(reqs[0].body,
            "{\"client_id\":\"dc-1\",\"user_id\":\"dc-1\",\"events\":["
            "{\"name\":\"test_event\",\"params\":{\"n\":0,\"x\":0}},"
            "{\"name\":\"test_event\",\"params\":{\"n\":1,\"x\":0}}],"
            "\"non_personalized_ads\":false}");
  EXPECT_EQ(s.log->Count("Sending event"), 2);
  // String() keeps the collect URL but leaves out the api_secret parameter.
  EXPECT_EQ(s.client->String(), s.server.URL("/mp/collect") + "?measurement_id=K-TEST1");
}

TEST(tallylineSender, BatchingTicksAndClose) {
  {
    // No events: ticks with an empty batch send nothing, nor does Close.
    Sender s({.FlushInterval = 20ms});
    // At a 20ms tick, 150ms lets about seven empty ticks pass.
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(s.client->Close(false));
    EXPECT_EQ(s.server.Requests(), 0);
  }
  {
    // 26 events: 25 go out as soon as the 25th is taken, the 26th with the next tick.
    Sender s({.FlushInterval = 1500ms});
    const auto start = std::chrono::steady_clock::now();
    s.Send(0, 26);
    ASSERT_TRUE(s.server.WaitRequests(1));
    // Well under the 1500ms tick, so the first 25 must have been posted as a full batch and not by
    // a tick.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    ASSERT_TRUE(s.server.WaitRequests(2));
    // The 26th waits for the first tick; 1400ms leaves some slack under the 1500ms interval for
    // timer jitter.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
    EXPECT_EQ(BatchSizes(s.server), (std::vector<size_t>{25, 1}));
    ASSERT_TRUE(s.client->Close(false));
  }
  {
    // Close without dropping carries all 60 in order before it returns.
    Sender s({.FlushInterval = 60s});
    // With a 60s tick no tick fires during the test, so only Close delivers: 25 + 25 + 10 = 60.
    s.Send(0, 60);
    ASSERT_TRUE(s.client->Close(false));
    EXPECT_EQ(BatchSizes(s.server), (std::vector<size_t>{25, 25, 10}));
    std::vector<int> all;
    for (const auto& r : s.server.Captured()) {
      for (int n : BodyEvents(r)) all.push_back(n);
    }
    // The bodies joined in arrival order must read 0 through 59, so batches leave in queue order.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(all[i], i);
  }
  {
    // Close with dropping: nothing queued is sent.
    Sender s({.FlushInterval = 60s});
    s.Send(0, 20);
    ASSERT_TRUE(s.client->Close(true));
    // Close has already returned; the pause gives any request that would come late time to be
    // counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.server.Requests(), 0);
  }
}

// Counts the requests it is given; none reaches the network.
class countingHTTP final : public httpclient::Client {
 public:
  // Answers 204 without any network; the counter is atomic because the sender's own task calls Do.
  Result<httpclient::Response> Do(const Context&, const httpclient::Request&) override {
    ++requests;
    httpclient::Response r;
    r.status_code = 204;
    return r;
  }
  std::atomic<int> requests{0};
};

TEST(tallylineSender, CloseWithDroppingNeverSendsWhatWasQueued) {
  // The sender can take the whole queue and see it closed before the drop reaches it:
  // many short lives make that interleaving likely if it exists.
  countingHTTP http;
  auto log = std::make_shared<CapturedLog>();
  // Each round a fresh client with a 60s tick queues 3 events and closes at once with dropping; a
  // single request in any round fails at that round.
  for (int round = 0; round < 3000; ++round) {
    auto c = NewClient(LoggerInto(log), "https://collect.example.invalid/mp/collect", "K-TEST1",
                       kSecret, "dc-1", {.HTTPClient = &http, .FlushInterval = 60s});
    ASSERT_TRUE(c) << c.error().Message();
    auto e = Events(0, 3);
    (*c)->SendEvents(LoggerInto(log), e);
    ASSERT_TRUE((*c)->Close(true));
    ASSERT_EQ(http.requests.load(), 0) << "round " << round;
  }
}

TEST(tallylineSender, AFullQueueDropsWithoutWaiting) {
  // A queue of 10, and a 10s request timeout so the slow first request is not cut short and keeps
  // the one sender task busy.
  Sender s({.QueueSize = 10, .FlushInterval = 50ms, .RequestTimeout = 10s});
  s.server.Respond(204, "", 1500ms);
  // One event goes out at the first tick; while its request waits, nothing leaves the queue.
  s.Send(100, 1);
  ASSERT_TRUE(s.server.WaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  // 30 events meet a queue of 10 while the task waits on the server: 10 are taken, 20 are dropped.
  s.Send(0, 30);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(s.log->Count("Sending event"), 11);
  EXPECT_EQ(s.log->Count("Dropping event"), 20);
  EXPECT_EQ(s.log->Lines()[11], "Dropping event name=test_event event={n=10}");
  ASSERT_TRUE(s.client->Close(false));
  // The early single event, then the 10 queued ones together in one batch when Close posts them.
  EXPECT_EQ(BatchSizes(s.server), (std::vector<size_t>{1, 10}));
}

// A queue that is full and a server that never answers: the caller's path never waits.
TEST(tallylineSender, SendEventsOnAFullQueueStaysFast) {
  httpclient::TestServer server;
  server.Respond(204, "", 2s);
  // 100ms request timeout and 200ms close timeout keep shutdown short even though the server holds
  // replies for 2s.
  auto c = NewClient(applogger::Discard(), server.URL("/mp/collect"), "K", kSecret, "dc",
                     {.QueueSize = 100, .FlushInterval = 60s, .RequestTimeout = 100ms,
                      .CloseTimeout = 200ms});
  ASSERT_TRUE(c);
  auto events = Events(0, 1);
  const auto start = std::chrono::steady_clock::now();
  // Once the queue of 100 is full nearly every call drops; 100000 calls under 100ms average about
  // a microsecond each.
  for (int i = 0; i < 100000; ++i) (*c)->SendEvents(applogger::Discard(), events);
  const auto took = std::chrono::steady_clock::now() - start;
#if defined(__SANITIZE_THREAD__) || defined(KAVET_TSAN)
  constexpr auto kLimit = 1000ms;  // the thread sanitizer slows every lock
#else
  constexpr auto kLimit = 100ms;
#endif
  // On failure the message carries the measured time in milliseconds.
  EXPECT_LT(took, kLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  (void)(*c)->Close(true);
}

TEST(tallylineSender, FailedRequestsAreLoggedAndTheNextBatchGoesOut) {
  // A 300ms deadline per request and an 800ms tick between batches.
  Sender s({.FlushInterval = 800ms, .RequestTimeout = 300ms});
  std::atomic<int> seen{0};
  s.server.Handle("/mp/collect", [&](const httpclient::TestServer::Request&) {
    // The first request outlives its deadline; error statuses count as delivered.
    return httpclient::TestServer::Response{500, {}, "", seen++ == 0 ? 600ms : 0ms};
  });
  s.Send(0, 1);
  ASSERT_TRUE(s.server.WaitRequests(1));
  // The second event is queued after the first request has been seen, so it goes with a later tick
  // as a separate batch.
  std::this_thread::sleep_for(400ms);
  s.Send(1, 1);
  ASSERT_TRUE(s.server.WaitRequests(2));
  ASSERT_TRUE(s.client->Close(false));
  // Only the timed-out request is logged; the 500 reply gives no log line.
  EXPECT_EQ(s.log->Count("Sending request"), 1) << s.log->All();
  EXPECT_EQ(BatchSizes(s.server), (std::vector<size_t>{1, 1}));
  // The failure text of the timed-out request is where the collect URL would surface, so this
  // checks the redaction.
  EXPECT_EQ(s.log->All().find(kSecret), std::string::npos) << s.log->All();
}

TEST(tallylineSender, CloseGivesUpAfterItsDeadline) {
  Sender s({.FlushInterval = 60s, .RequestTimeout = 5s, .CloseTimeout = 500ms});
  s.server.Respond(204, "", 3s);
  // The first 25 are posted as soon as they are taken, with no tick, so one request is in flight
  // when Close starts.
  s.Send(0, 60);
  ASSERT_TRUE(s.server.WaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.client->Close(false));
  // The transfer notices the cancellation within about a second (libcurl's progress calls).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1450ms);
  // The batch in flight is cancelled (a failed send); the 35 still queued are dropped.
  EXPECT_EQ(s.log->Count("Dropping events at close"), 1) << s.log->All();
  EXPECT_NE(s.log->All().find("Dropping events at close error=close deadline passed count=35"),
            std::string::npos)
      << s.log->All();
  // The single cancelled batch is the only logged request failure.
  EXPECT_EQ(s.log->Count("Sending request"), 1);
}

TEST(tallylineSender, NoLogLineCarriesTheSecret) {
  // Nothing listens on the port: the transport error quotes the URL.
  int port = 0;
  {
    // A server started and destroyed at once, leaving a port that nothing listens on.
    httpclient::TestServer gone;
    // The port is the text after the last ':' of the server's URL.
    port = std::stoi(gone.URL("").substr(gone.URL("").rfind(':') + 1));
  }
  auto log = std::make_shared<CapturedLog>();
  auto c = NewClient(LoggerInto(log), Sprintf("http://127.0.0.1:%d/mp/collect", port), "K",
                     kSecret, "dc", {.FlushInterval = 60s});
  ASSERT_TRUE(c);
  (*c)->SendEvents(LoggerInto(log), Events(0, 25));
  // An event that cannot be encoded: its batch is given up as "Creating request".
  (*c)->SendEvents(LoggerInto(log), std::make_shared<testEvent>(9, std::nan("")));
  // Close(false) takes up the NaN event, whose batch fails to encode and is logged as "Creating
  // request".
  ASSERT_TRUE((*c)->Close(false));
  EXPECT_EQ(log->Count("Sending request"), 1) << log->All();
  EXPECT_EQ(log->Count("Creating request"), 1) << log->All();
  // The host still shows, so redaction removes only the secret and not the rest of the URL.
  EXPECT_NE(log->All().find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(log->All().find(kSecret), std::string::npos) << log->All();
  EXPECT_EQ((*c)->String().find(kSecret), std::string::npos);
}

// Each case fixes the previous case's failure, so the checks run in this order: endpoint parse,
// measurement ID, API secret, scheme, client ID, flush interval.
TEST(tallylineSender, ConstructionErrorsInOrder) {
  struct Case {
    // want is a substring of the error message; -1s is refused, while 0s takes the default and
    // succeeds.
    std::string endpoint, measurement, secret, client;
    Duration flush;
    std::string want;  // "" for success
  } cases[] = {
      {"http://[::1", "", "", "", -1s, "parse endpoint \"http://[::1\": "},
      {"https://a.velmora.example/mp/collect", "", "", "", -1s, "measurement ID cannot be empty"},
      {"https://a.velmora.example/mp/collect", "M", "", "", -1s, "API secret cannot be empty"},
      {"http://192.0.2.7/mp/collect", "M", "S", "", -1s,
       "analytics endpoint \"http://192.0.2.7/mp/collect\" must use https (http only to a "
       "loopback host)"},
      {"http://127.0.0.1.velmora.example/c", "M", "S", "c", 0s, "must use https"},
      {"ftp://127.0.0.1/c", "M", "S", "c", 0s, "must use https"},
      {"https://a.velmora.example/mp/collect", "M", "S", "", -1s, "client ID cannot be empty"},
      {"https://a.velmora.example/mp/collect", "M", "S", "c", -1s,
       "flush interval must be greater than zero"},
      {"https://a.velmora.example/mp/collect", "M", "S", "c", 0s, ""},
      {"http://localhost:1/c", "M", "S", "c", 0s, ""},
      {"http://127.4.5.6:1/c", "M", "S", "c", 0s, ""},
      {"http://[::1]:1/c", "M", "S", "c", 0s, ""},
  };
  for (const Case& c : cases) {
    auto got = NewClient(applogger::Discard(), c.endpoint, c.measurement, c.secret, c.client,
                         {.FlushInterval = c.flush});
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.endpoint << ": " << got.error().Message();
      // Successful clients are closed with dropping so each case's sender task ends.
      if (got) (void)(*got)->Close(true);
    } else {
      ASSERT_FALSE(got) << c.endpoint;
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos)
          << c.endpoint << ": " << got.error().Message();
    }
  }
  auto bad = NewClient(applogger::Discard(), "http://[::1", "M", "S", "c", {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is<ErrEndpointParse>(bad.error()));
  // Matches compares only the endpoint: the same endpoint with a different cause matches, a
  // different endpoint does not.
  EXPECT_TRUE(IsErr(bad.error(), MakeError<ErrEndpointParse>("http://[::1", NewError("other"))));
  EXPECT_FALSE(IsErr(bad.error(), MakeError<ErrEndpointParse>("http://x", NewError("other"))));
  auto empty = NewClient(applogger::Discard(), "https://h.velmora.example/", "", "S", "c", {});
  // The empty measurement ID is reported as the ErrEmptyMeasurementID error, found by IsErr.
  EXPECT_TRUE(IsErr(empty.error(), ErrEmptyMeasurementID()));
}

TEST(tallylineSender, CollectURLKeepsTheEndpointsQuerySorted) {
  auto u = ClientURL("https://h.velmora.example/mp/collect?z=1&a=b+c", "K 1", "s/2");
  ASSERT_TRUE(u);
  // The endpoint's own z and a join measurement_id and api_secret in sorted order; the space
  // becomes + and / becomes %2F, while the existing b+c is kept.
  EXPECT_EQ(*u, "https://h.velmora.example/mp/collect?a=b+c&api_secret=s%2F2&measurement_id=K+1&z=1");
  EXPECT_EQ(WithoutAPISecret(*u), "https://h.velmora.example/mp/collect?a=b+c&measurement_id=K+1&z=1");
  // When api_secret is the only parameter, the '?' goes with it.
  EXPECT_EQ(WithoutAPISecret("Post \"http://h/c?api_secret=x\": refused"),
            "Post \"http://h/c\": refused");
}

TEST(tallylineSender, EventWrapperAndNopSender) {
  // A marshaler holding no event fails with a fixed message instead of calling into it.
  EXPECT_EQ(CustomEventMarshaler{}.MarshalJSON().error().Message(), "nil custom event");
  auto bad = CustomEventMarshaler{std::make_shared<testEvent>(1, std::nan(""))}.MarshalJSON();
  ASSERT_FALSE(bad);
  // A failing event's error is wrapped with a prefix naming the marshaler type.
  EXPECT_TRUE(bad.error().Message().starts_with(
      "failed to marshal event of type tallyline.CustomEventMarshaler: "))
      << bad.error().Message();

  auto log = std::make_shared<CapturedLog>();
  ClientPtr nop = NewNopClient();
  nop->SendEvents(LoggerInto(log), Events(0, 2));
  // The no-op sender logs one "Sending event" line per event, with its name and String(), and
  // posts nothing.
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Sending event name=test_event event={n=0}",
                                                    "Sending event name=test_event event={n=1}"}));
  EXPECT_EQ(nop->String(), "nop");
  // Closing the no-op sender succeeds.
  EXPECT_TRUE(nop->Close(false));
}

}  // namespace
}  // namespace kavet::tallyline
