// Our client of the hosted log service: loggers that queue entries and send them in batches, as
// JSON over HTTPS (plain HTTP only to a loopback host), to "<endpoint>/v2/entries:write",
// authenticated with a token signed by the service-account key (the key itself is never sent).
// Without an endpoint the client sends nothing. Log never waits for the network: a background
// task per logger sends a batch once EntryCountThreshold entries wait or DelayThreshold after
// the first one; Close sends what is left. Send failures go to the error callback (from the
// sending task). Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "shared/httpclient/httpclient.h"

namespace kavet::logshipping {

struct Entry {
  int Severity = 0;  // 100 debug, 200 info, 400 warning, 500 error
  std::string Payload;
  std::map<std::string, std::string> Labels;
  Time Timestamp;
};

struct ClientOptions {
  std::shared_ptr<const Bytes> credentialsJSON;  // none: requests carry no credentials
  std::string endpoint;                          // none: nothing is sent
  httpclient::Client* http = nullptr;            // none: the process's default client
};

struct LoggerSettings {
  size_t EntryCountThreshold = 1000;
  Duration DelayThreshold = std::chrono::seconds(1);
  size_t BufferedEntryLimit = 10000;  // further entries are dropped (and reported)
  // The context of one send; default: the background context.
  std::function<std::pair<Context, CancelFunc>()> ContextFunc;
};

class Client;

class Logger {
 public:
  ~Logger();
  void Log(Entry e);
  // Sends everything queued so far and waits for it.
  Status Flush();

 private:
  friend class Client;
  Logger(Client* client, std::string logName, LoggerSettings s);
  void Run();
  Status SendBatch(std::vector<Entry> batch);
  void Stop();

  Client* client_;
  const std::string logName_;
  const LoggerSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable flushed_cv_;
  std::deque<Entry> queue_;
  std::chrono::steady_clock::time_point firstQueued_;
  uint64_t queuedTotal_ = 0;
  uint64_t sentTotal_ = 0;  // entries taken off the queue and handed over
  bool stopping_ = false;
  bool droppedReported_ = false;
  Error lastErr_;
  std::thread thread_;
};

class Client {
 public:
  // Checks the endpoint and the key; fails with "logshipping: ..." texts that never show the key.
  static Result<std::unique_ptr<Client>> New(const Context& ctx, std::string projectID,
                                             ClientOptions opts);
  ~Client();

  // Set before the first logger is made.
  void SetOnError(std::function<void(const Error&)> fn) { onError_ = std::move(fn); }
  bool Sends() const { return !url_.empty(); }
  // The logger for the log `logID` of the project; owned by the client.
  Logger* NewLogger(const std::string& logID, LoggerSettings s);
  // Sends what every logger still holds, then stops them; the last send error, if any.
  Status Close();

 private:
  friend class Logger;
  struct Signer;
  Client() = default;
  Status Post(const Context& ctx, std::string body);
  void ReportError(const Error& err) const;

  std::string projectID_;
  std::string url_;  // "<endpoint>/v2/entries:write"; empty: nothing is sent
  std::string audience_;
  httpclient::Client* http_ = nullptr;
  std::shared_ptr<Signer> signer_;
  std::function<void(const Error&)> onError_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Logger>> loggers_;
  bool closed_ = false;
};

// "DEBUG", "INFO", "WARNING", "ERROR" for 100, 200, 400, 500; other values as their number.
std::string SeverityName(int severity);

}  // namespace kavet::logshipping
