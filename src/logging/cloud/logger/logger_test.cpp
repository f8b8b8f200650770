#include "logging/cloud/logger/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "service/housekeeping_testutil_test.h"

namespace kavet::cloudlogger {
namespace {

using housekeepingtest::FileLog;
using namespace std::chrono_literals;

// Gives the configuration it holds; counts reads; can hold a read until released.
class FakeStore : public ConfigStore {
 public:
  Result<Config> Get() override {
    std::unique_lock lock(mu_);
    ++reads_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    if (err_) return err_;
    return cfg_;
  }
  void Set(Config c) {
    std::lock_guard lock(mu_);
    cfg_ = std::move(c);
  }
  void SetError(Error e) {
    std::lock_guard lock(mu_);
    err_ = std::move(e);
  }
  void Hold(bool h) {
    std::lock_guard lock(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  bool WaitReads(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reads_ >= n; });
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Config cfg_;
  Error err_;
  bool hold_ = false;
  int reads_ = 0;
};

class RecordingSink : public Logger {
 public:
  Status Close() override {
    closed = true;
    return Ok();
  }
  void Log(Entry e) override {
    std::lock_guard lock(mu);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> Payloads() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.Payload);
    return out;
  }
  std::mutex mu;
  std::vector<Entry> entries;
  std::atomic<bool> closed{false};
};

Config Valid(std::string project = "tenant") {
  Config c;
  c.ProjectID = std::move(project);
  c.LoggerID = "KAVET-abc";
  c.Auth = std::make_shared<const JSONKey>(JSONKey{Bytes{'s', 'e', 'c', 'r', 'e', 't'}});
  return c;
}

struct Fixture {
  Fixture() {
    const Option opts[] = {WithFactory([this](const Context&, const filelogger::Handle&,
                                              const Config&) -> Result<std::shared_ptr<Logger>> {
      std::lock_guard lock(mu);
      ++made;
      sinks.push_back(std::make_shared<RecordingSink>());
      return std::shared_ptr<Logger>(sinks.back());
    })};
    sink = ConfigurableLogger::New(log.handle, store, opts);
  }
  ~Fixture() { sink->Close(); }
  // Triggers a read and waits until the watcher has handled it.
  void Update() {
    int before = store->Reads();
    sink->TriggerUpdate();
    ASSERT_TRUE(store->WaitReads(before + 1));
    // The pass ends shortly after the read; a second no-op read marks its end.
    int after = store->Reads();
    sink->TriggerUpdate();
    ASSERT_TRUE(store->WaitReads(after + 1));
  }
  std::shared_ptr<RecordingSink> Last() {
    std::lock_guard lock(mu);
    return sinks.empty() ? nullptr : sinks.back();
  }

  FileLog log;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::mutex mu;
  int made = 0;
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  std::shared_ptr<ConfigurableLogger> sink;
};

void LogN(ConfigurableLogger& s, int from, int to) {
  for (int i = from; i < to; ++i) s.Log(200, "m" + std::to_string(i), {});
}

TEST(ConfigurableLoggerTest, BufferedRecordsAreReplayedAtMostFifty) {
  Fixture f;
  LogN(*f.sink, 0, 55);
  f.store->Set(Valid());
  f.Update();
  f.sink->Log(200, "after", {});
  auto got = f.Last()->Payloads();
  ASSERT_EQ(got.size(), 51u);
  EXPECT_EQ(got.front(), "m0");
  EXPECT_EQ(got[49], "m49");
  EXPECT_EQ(got.back(), "after");
  EXPECT_EQ(f.log.Count("CloudLogger\tNew cloud logger"), 1);
}

TEST(ConfigurableLoggerTest, DisabledFirstConfigurationKeepsTheBuffer) {
  Fixture f;
  LogN(*f.sink, 0, 3);
  f.Update();  // disabled (empty)
  EXPECT_NE(dynamic_cast<InitBufferedLogger*>(f.sink->CurrentSink().get()), nullptr);
  LogN(*f.sink, 3, 5);
  f.store->Set(Valid());
  f.Update();
  f.sink->Log(200, "new", {});
  EXPECT_EQ(f.Last()->Payloads(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "new"}));
}

TEST(ConfigurableLoggerTest, SameConfigurationMakesOneSink) {
  Fixture f;
  f.store->Set(Valid());
  f.Update();
  f.Update();
  EXPECT_EQ(f.made, 1);
  // A changed one retires the old sink (closing it) and makes a new one.
  auto first = f.Last();
  f.store->Set(Valid("other"));
  f.Update();
  EXPECT_EQ(f.made, 2);
  EXPECT_TRUE(first->closed);
  // Switching off: the sink is retired and nothing more is kept.
  auto second = f.Last();
  f.store->Set(Config());
  f.Update();
  EXPECT_TRUE(second->closed);
  EXPECT_NE(dynamic_cast<NopLogger*>(f.sink->CurrentSink().get()), nullptr);
  EXPECT_EQ(f.log.Count("CloudLogger\tDisabled"), 1);
}

TEST(ConfigurableLoggerTest, InvalidConfigurationIsReportedEachTime) {
  Fixture f;
  Config c = Valid();
  c.LoggerID.clear();
  f.store->Set(c);
  f.sink->TriggerUpdate();
  ASSERT_TRUE(f.log.WaitFor("CloudLogger\tValidate()", 1));
  f.sink->TriggerUpdate();
  ASSERT_TRUE(f.log.WaitFor("CloudLogger\tValidate()", 2));
  EXPECT_EQ(f.made, 0);
  EXPECT_EQ(f.log.Count("\"error\": \"empty LoggerID\""), 2);
  // Nothing is sent, and the key never reaches the log.
  EXPECT_EQ(f.log.Text().find("secret"), std::string::npos);
  EXPECT_NE(f.log.Text().find("\"config\": \"{tenant  "), std::string::npos) << f.log.Text();
}

TEST(ConfigurableLoggerTest, StoreFailureKeepsTheSink) {
  Fixture f;
  f.store->SetError(NewError("DB is not open yet"));
  f.Update();
  EXPECT_NE(dynamic_cast<InitBufferedLogger*>(f.sink->CurrentSink().get()), nullptr);
  EXPECT_GE(f.log.Count("CloudLogger\tconfigStore.Get()"), 1);
}

TEST(ConfigurableLoggerTest, TriggersWhileBusyCollapse) {
  Fixture f;
  f.store->Hold(true);
  f.sink->TriggerUpdate();
  ASSERT_TRUE(f.store->WaitReads(1));
  f.sink->TriggerUpdate();
  f.sink->TriggerUpdate();
  f.sink->TriggerUpdate();
  f.store->Hold(false);
  ASSERT_TRUE(f.store->WaitReads(2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.store->Reads(), 2);
  EXPECT_EQ(f.log.Count("CloudLogger\tTriggerUpdate"), 4);
}

TEST(ConfigurableLoggerTest, LabelsAndSeverities) {
  Fixture f;
  f.store->Set(Valid());
  f.Update();
  f.sink->Log(400, "w", std::vector<Value>{"k", 5, "d", std::chrono::seconds(90), "k2"});
  f.sink->LogError(NewError("boom"), "e", std::vector<Value>{"error", "old", "a", "b"});
  f.sink->LogError(Error(), "nil", {});
  auto sink = f.Last();
  std::lock_guard lock(sink->mu);
  ASSERT_EQ(sink->entries.size(), 3u);
  EXPECT_EQ(sink->entries[0].Severity, 400);
  EXPECT_EQ(sink->entries[0].Labels,
            (std::map<std::string, std::string>{{"k", "5"}, {"d", "1m30s"}, {"k2", ""}}));
  EXPECT_EQ(sink->entries[1].Severity, 500);
  EXPECT_EQ(sink->entries[1].Labels,
            (std::map<std::string, std::string>{{"error", "boom"}, {"a", "b"}}));
  EXPECT_EQ(sink->entries[2].Labels.count("error"), 0u);
  EXPECT_EQ(f.log.Count("odd number of keysAndValues, appending an empty value"), 1);
  EXPECT_EQ(f.log.Count("error label is already set, overwriting it\t{\"msg\": \"e\", "
                        "\"Original error\": \"old\"}"),
            1);
  EXPECT_EQ(f.log.Count("error to log is nil"), 1);
}

TEST(ConfigurableLoggerTest, CloseRetiresTheSink) {
  Fixture f;
  f.store->Set(Valid());
  f.Update();
  auto sink = f.Last();
  f.sink->Close();
  f.sink->Close();
  EXPECT_TRUE(sink->closed);
  f.sink->Log(200, "late", {});
  EXPECT_TRUE(sink->Payloads().empty());
  EXPECT_EQ(f.log.Count("CloudLogger\tDone handling configurations"), 1);
  EXPECT_EQ(f.log.Count("CloudLogger\tClose"), 1);
}

TEST(ConfigurableLoggerTest, Discard) {
  auto d = ConfigurableLogger::Discard();
  d->Log(200, "x", {});
  d->TriggerUpdate();
  EXPECT_TRUE(d->Close());
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(d.get(), nullptr));
  EXPECT_TRUE(Equal(d.get(), d.get()));
}

TEST(ConfigTest, ValidateEqualAndText) {
  Config c;
  EXPECT_TRUE(c.Disabled());
  EXPECT_EQ(c.Validate().error().Message(), "empty ProjectID");
  c.ProjectID = "p";
  EXPECT_FALSE(c.Disabled());
  EXPECT_EQ(c.Validate().error().Message(), "empty LoggerID");
  c.LoggerID = "l";
  EXPECT_TRUE(c.Validate());
  Config d = c;
  EXPECT_TRUE(c.Equal(d));
  d.Auth = std::make_shared<const JSONKey>(JSONKey{Bytes{'k'}});
  EXPECT_FALSE(c.Equal(d));
  c.Auth = std::make_shared<const JSONKey>(JSONKey{Bytes{'k'}});
  EXPECT_TRUE(c.Equal(d));
  EXPECT_EQ(Sprintf("%v", d), "{p l  <set>}");
  Config only;
  only.ProjectID = "p";
  EXPECT_EQ(Sprintf("%v", only), "{p   <nil>}");
}

}  // namespace
}  // namespace kavet::cloudlogger
