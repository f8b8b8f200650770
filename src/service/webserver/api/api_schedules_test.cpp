// The opt-out schedule methods through the router over a real store, and the day conversions.
#include <gtest/gtest.h>

#include <mutex>

#include "base/format.h"
#include "logging/applogger/applogger.h"
#include "service/webserver/api/convert/schedules.h"
#include "service/webserver/api/handlers_fixture_test.h"

namespace kavet::api {
namespace {

// The log lines copied to a mirror: "name: message key=value ...".
class LinesMirror final : public applogger::Mirror {
 public:
  void Log(int, const std::string& message, std::span<const applogger::Value> kv) override {
    std::string line = message;
    // Pairs are appended as key=value. An odd trailing key is dropped because the loop needs both
    // i and i+1.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) line += " " + kv[i].Text() + "=" + kv[i + 1].Text();
    // The lock guards the vector, since log calls may come from other threads than the one calling
    // Take.
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  void LogError(const Error&, const std::string& message,
                std::span<const applogger::Value> kv) override {
    Log(0, message, kv);
  }
  Status Close() override { return Ok(); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Returns the lines and clears them under one lock, so each check sees only what was logged
    // since the previous Take.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class apischedules : public testing::HandlerTest {
 protected:
  // Wraps the schedule in an array to form the create request, expects 200 and returns the new id.
  std::string Create(const std::string& schedule) {
    std::string body = Post("/optOutSchedule", "[" + schedule + "]");
    EXPECT_EQ(last_status_, 200) << body;
    return Decode<CreateOptOutScheduleResponse>(body).id();
  }
  // Reads straight from the database, so tests see stored day numbers without the API conversion.
  schedule::OptOutSchedule Stored(const std::string& id) {
    auto s = db_->GetOptOutSchedule(Background(), id);
    EXPECT_TRUE(s) << id;
    return s ? *s : schedule::OptOutSchedule{};
  }
  std::string AddAsset(const std::string& name, const std::string& ip) {
    // Creates a server with the given name and address through the assets route and returns its
    // id.
    std::string body = Post("/assets", Sprintf(R"([[null,%q,%q,2]])", name, ip));
    EXPECT_EQ(last_status_, 200) << body;
    return Decode<CreateAssetResponse>(body).id();
  }
};

TEST_F(apischedules, DaysBetweenMondayFirstAndSundayFirst) {
  auto mirror = std::make_shared<LinesMirror>();
  const applogger::Option opts[] = {applogger::WithCloudLogger(mirror)};
  const Context ctx =
      applogger::NewContext(Background(), applogger::New(filelogger::Handle(), "", {}, opts));
  // API day -> stored weekday, and back.
  const int table[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 0}};
  for (const auto& row : table) {
    OptOutSchedule m = Decode<OptOutSchedule>(Sprintf(R"(["i","n",[[%d,[[1,2],[0,24]]]]])", row[0]));
    schedule::OptOutSchedule d = convert::ToDomainOptOutSchedule(ctx, &m);
    ASSERT_EQ(d.Days.size(), 1u);
    EXPECT_EQ(d.Days[0].Day, row[1]) << row[0];
    ASSERT_EQ(d.Days[0].TimeIntervals.size(), 2u);
    EXPECT_EQ(d.Days[0].TimeIntervals[1].EndHour, 24);
    // Converting back and encoding must give the same bytes as the decoded message, so the round
    // trip loses nothing.
    EXPECT_EQ(Encode(convert::ToAPIOptOutSchedule(ctx, d)), Encode(m));
  }
  // Valid days log nothing.
  EXPECT_TRUE(mirror->Take().empty());

  // A day outside either numbering is logged and left out; the others keep their order.
  OptOutSchedule m = Decode<OptOutSchedule>(R"(["i","n",[[9,[[1,2]]],[6],[-1,[[3,4]]],[0]]])");
  schedule::OptOutSchedule d = convert::ToDomainOptOutSchedule(ctx, &m);
  ASSERT_EQ(d.Days.size(), 2u);
  EXPECT_EQ(d.Days[0].Day, 0);
  EXPECT_EQ(d.Days[1].Day, 1);
  EXPECT_EQ(mirror->Take(), (std::vector<std::string>{
                                "toDomainDaySchedules: Unknown day, skipping day=9",
                                "toDomainDaySchedules: Unknown day, skipping day=-1"}));
  d.Days.push_back(schedule::DaySchedule{7, {{1, 2}}});
  d.Days.insert(d.Days.begin(), schedule::DaySchedule{-3, {}});
  // Stored -3 and 7 are skipped. Stored 0 and 1 become API 6 and 0, and the day with API number 0
  // and no intervals encodes as an empty array.
  EXPECT_EQ(Encode(convert::ToAPIOptOutSchedule(ctx, d)), R"(["i","n",[[6],[]]])");
  EXPECT_EQ(mirror->Take(), (std::vector<std::string>{
                                "toAPIDaySchedules: Unknown day, skipping day=-3",
                                "toAPIDaySchedules: Unknown day, skipping day=7"}));
  // A null message converts to an empty domain schedule rather than failing.
  EXPECT_EQ(convert::ToDomainOptOutSchedule(ctx, nullptr).Name, "");
}

TEST_F(apischedules, CreateReadListAndChecks) {
  const std::string id = Create(R"([null,"Nights",[[6,[[0,24]]],[5,[[22,24]]]]])");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(Call("GET", "/optOutSchedule/" + id, ""),
            Sprintf(R"([%q,"Nights",[[6,[[null,24]]],[5,[[22,24]]]]])", id));
  schedule::OptOutSchedule s = Stored(id);
  ASSERT_EQ(s.Days.size(), 2u);
  EXPECT_EQ(s.Days[0].Day, 0);  // Sunday
  EXPECT_EQ(s.Days[1].Day, 6);  // Saturday
  // A given id is replaced.
  const std::string id2 = Create(R"(["mine","Weekend",[[5,[[0,24]]],[6,[[0,24]]]]])");
  EXPECT_NE(id2, "mine");

  const struct {
    const char* body;
    const char* want;  // nullptr: accepted and stored as sent
  } cases[] = {
      {"[]", R"([3,"'Name' is a required field"])"},
      {R"([[null,""]])", R"([3,"'Name' is a required field"])"},
      {R"([[null,"Bad",[[1,[[5,5]]]]]])", R"j([3,"time interval start (5) must be less than end (5)"])j"},
      {R"([[null,"Bad",[[1,[[1,2]]],[2,[[0,3],[7,3]]]]]])",
       R"j([3,"time interval start (7) must be less than end (3)"])j"},
      {R"([[null,"Odd hours",[[0,[[30,40],[-1,3]]]]]])", nullptr},
      {R"([[null,"Repeats",[[2,[[1,5],[3,8]]],[2,[[9,10]]],[4]]]])", nullptr},
      {R"([[null,"Empty"]])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string got = Post("/optOutSchedule", c.body);
    if (c.want) {
      EXPECT_EQ(got, c.want);
      continue;
    }
    ASSERT_EQ(last_status_, 200) << got;
    const std::string sid = Decode<CreateOptOutScheduleResponse>(got).id();
    OptOutSchedule sent = Decode<CreateOptOutScheduleRequest>(c.body).opt_out_schedule();
    sent.set_id(sid);
    EXPECT_EQ(Call("GET", "/optOutSchedule/" + sid, ""), Encode(sent));
  }
  // Five rows: Nights, Weekend, and the three accepted cases.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM opt_out_schedules"), 5) << "refused ones not stored";

  std::string dup = Post("/optOutSchedule", R"([[null,"Nights",[[0,[[1,2]]]]]])");
  // A taken name is a duplicate key in the store, which saveError turns into code 3. The message
  // carries the store's column name.
  EXPECT_EQ(dup.rfind("[3,", 0), 0u) << dup;
  EXPECT_NE(dup.find("opt_out_schedules.name"), std::string::npos) << dup;

  const struct {
    const char *name, *want;
  } exists[] = {{"Nights", "[true]"}, {"nights", "[]"}, {"", "[]"}, {"Night", "[]"}};
  for (const auto& c : exists) {
    EXPECT_EQ(Post("/optOutScheduleNameExists", Sprintf("[%q]", c.name)), c.want) << c.name;
  }

  ListOptOutSchedulesResponse list = Decode<ListOptOutSchedulesResponse>(Post("/optOutSchedule:list", "[]"));
  std::vector<std::string> names;
  for (const OptOutSchedule& o : list.opt_out_schedules()) names.push_back(o.name());
  // The list comes back ordered by name.
  EXPECT_EQ(names, (std::vector<std::string>{"Empty", "Nights", "Odd hours", "Repeats", "Weekend"}));
  EXPECT_EQ(Call("GET", "/optOutSchedule/ghost", ""), R"([5,"DB.GetOptOutSchedule: record not found"])");
}

TEST_F(apischedules, UpdateReplacesNameAndDays) {
  const std::string id = Create(R"([null,"Nights",[[6,[[0,24]]]]])");
  const std::string other = Create(R"([null,"Weekend",[[5,[[0,24]]]]])");
  const std::string aid = AddAsset("web-01", "10.1.2.3");
  // Links the asset to the schedule, so the rename below can be seen through the asset.
  ASSERT_EQ(Post("/assets:updateOptOutSchedules", Sprintf("[[%q],%q]", aid, id)), "[]");

  // Its own name again, with other days: the whole list is replaced.
  EXPECT_EQ(Post("/optOutSchedule:update", Sprintf(R"([[%q,"Nights",[[0,[[20,24]]],[1,[[0,6]]]]]])", id)), "[]");
  EXPECT_EQ(Call("GET", "/optOutSchedule/" + id, ""),
            Sprintf(R"([%q,"Nights",[[null,[[20,24]]],[1,[[null,6]]]]])", id));
  // A rename reaches the servers that use it.
  EXPECT_EQ(Post("/optOutSchedule:update", Sprintf(R"([[%q,"Late nights",[[0,[[20,24]]]]]])", id)), "[]");
  EXPECT_EQ(Decode<api::Asset>(Call("GET", "/assets/" + aid, "")).opt_out_schedule().name(), "Late nights");

  const struct {
    std::string body;
    std::string wantPrefix;
  } refused[] = {
      {Sprintf(R"([[%q,"Weekend"]])", id), "[3,"},
      {Sprintf(R"([[%q,""]])", id), R"([3,"'Name' is a required field"])"},
      {Sprintf(R"([[%q,"X",[[0,[[9,1]]]]]])", id), R"j([3,"time interval start (9) must be less than end (1)"])j"},
      {"[]", R"([3,"'Name' is a required field"])"},
      {R"([["ghost","X"]])", R"([5,"DB.UpdateOptOutSchedule: DB.GetOptOutSchedule: record not found"])"},
      {R"([[null,"X"]])", R"([5,"DB.UpdateOptOutSchedule: DB.GetOptOutSchedule: record not found"])"},
  };
  for (const auto& c : refused) {
    std::string got = Post("/optOutSchedule:update", c.body);
    EXPECT_EQ(got.rfind(c.wantPrefix, 0), 0u) << c.body << " -> " << got;
  }
  // None of the refused updates changed the stored record.
  EXPECT_EQ(Stored(id).Name, "Late nights");
  ASSERT_EQ(Stored(id).Days.size(), 1u);
  EXPECT_EQ(Stored(other).Name, "Weekend");
}

TEST_F(apischedules, DeleteDropsTheServersReference) {
  const std::string id = Create(R"([null,"Nights",[[6,[[0,24]]]]])");
  const std::string aid = AddAsset("web-01", "10.1.2.3");
  AddAsset("web-02", "10.1.2.4");
  ASSERT_EQ(Post("/assets:updateOptOutSchedules", Sprintf("[[%q],%q]", aid, id)), "[]");
  // One asset uses the schedule before the delete. After it, the count is zero, encoded as an
  // empty array.
  EXPECT_EQ(Post("/optOutSchedule:assetsCount", Sprintf("[%q]", id)), "[1]");
  EXPECT_EQ(Post("/optOutSchedule:delete", Sprintf("[%q]", id)), "[]");
  EXPECT_FALSE(Decode<api::Asset>(Call("GET", "/assets/" + aid, "")).has_opt_out_schedule());
  EXPECT_EQ(Post("/optOutSchedule:assetsCount", Sprintf("[%q]", id)), "[]");
  // Deleting an unknown id still succeeds. An empty id fails in the store with code 13 and HTTP
  // 500.
  EXPECT_EQ(Post("/optOutSchedule:delete", R"(["nope"])"), "[]");
  EXPECT_EQ(Post("/optOutSchedule:delete", "[]"),
            R"([13,"DB.DeleteOptOutSchedule: WHERE conditions required"])");
  EXPECT_EQ(last_status_, 500);
  // Both servers remain: the delete only clears their reference.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM servers"), 2);
}

}  // namespace
}  // namespace kavet::api
