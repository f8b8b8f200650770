/*
 * Tests Check against FakeHoldane. The test sets `missing` to the permissions the fake should
 * report as not held and reads `asked` to see which requests the fake received. It also pins the
 * contents of the tables, and checks that a failed permission test comes back unchanged with
 * exactly one log record.
 */
#include "service/internal/registration/permissions/permissions.h"

#include <gtest/gtest.h>

#include "service/internal/registration/fake_clients_test.h"

namespace kavet::permissions {
namespace {

using registration::testing::FakeHoldane;
using registration::testing::LogMirror;
using Strings = std::vector<std::string>;

TEST(permissions, MissingPermissionsAndSuggestedRoles) {
  // `missing` is a std::set, so its order says nothing about the expected order. wantPerms follows
  // the table and wantRoles follows first need.
  struct Case {
    const char* name;
    Table table;
    std::set<std::string> missing;
    Strings wantPerms, wantRoles;
  } cases[] = {
      {"all held", CreateSAKeyPerms, {}, {}, {}},
      {"one role for two permissions", CreateSAKeyPerms,
       {"holdane.projects.setIamPolicy", "holdane.projects.getIamPolicy"},
       {"holdane.projects.getIamPolicy", "holdane.projects.setIamPolicy"},
       {"roles/holdane.projectIamAdmin"}},
      {"every permission of the table", CreateSAKeyPerms,
       {"iam.serviceAccounts.create", "holdane.projects.getIamPolicy",
        "holdane.projects.setIamPolicy", "iam.serviceAccountKeys.create"},
       {"iam.serviceAccounts.create", "holdane.projects.getIamPolicy",
        "holdane.projects.setIamPolicy", "iam.serviceAccountKeys.create"},
       {"roles/iam.serviceAccountCreator", "roles/holdane.projectIamAdmin",
        "roles/iam.serviceAccountKeyAdmin"}},
      {"registration", RegistrationPerms, {"trevanta.discoveryClients.create"},
       {"trevanta.discoveryClients.create"}, {"roles/trevanta.discoveryClientRegistrator"}},
      {"update", UpdatePerms, {"trevanta.discoveryClients.update"},
       {"trevanta.discoveryClients.update"}, {"roles/trevanta.discoveryClientRegistrator"}},
      {"key", SAKeyPerms, {"trevanta.discoveryClients.get", "trevanta.assets.reportFrames"},
       {"trevanta.assets.reportFrames", "trevanta.discoveryClients.get"},
       {"roles/trevanta.discoveryClient"}},
      {"a name of another table", RegistrationPerms, {"iam.serviceAccounts.create"}, {}, {}},
  };
  // A fresh fake for each case means `asked` holds only this case's single request.
  for (const Case& c : cases) {
    FakeHoldane h;
    h.missing = c.missing;
    auto got = Check(Background(), h, nullptr, "p1", c.table);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Perms, c.wantPerms) << c.name;
    EXPECT_EQ(got->Roles, c.wantRoles) << c.name;
    // The whole table was asked for, in order.
    ASSERT_EQ(h.asked.size(), 1u);
    // The request must carry every name of the table in table order, whatever is missing.
    Strings names;
    for (const Permission& p : c.table) names.emplace_back(p.Name);
    EXPECT_EQ(h.asked[0], names) << c.name;
  }
}

// Pins each name with its suggested role. Only the size of CreateSAKeyPerms is checked here,
// because the first test's cases already spell out its names and roles.
TEST(permissions, TheTables) {
  auto names = [](Table t) {
    Strings out;
    // Joined as "name=role", so a changed name or a changed role both show up in the comparison.
    for (const Permission& p : t) out.push_back(std::string(p.Name) + "=" + std::string(p.SuggestedRole));
    return out;
  };
  EXPECT_EQ(names(RegistrationPerms),
            (Strings{"trevanta.sources.create=roles/trevanta.discoveryClientRegistrator",
                     "trevanta.discoveryClients.create=roles/trevanta.discoveryClientRegistrator"}));
  EXPECT_EQ(names(UpdatePerms),
            (Strings{"trevanta.discoveryClients.update=roles/trevanta.discoveryClientRegistrator"}));
  EXPECT_EQ(names(SAKeyPerms),
            (Strings{"trevanta.assets.reportFrames=roles/trevanta.discoveryClient",
                     "trevanta.discoveryClients.sendHeartbeat=roles/trevanta.discoveryClient",
                     "trevanta.discoveryClients.get=roles/trevanta.discoveryClient"}));
  EXPECT_EQ(CreateSAKeyPerms.size(), 4u);
}

// A 403 status from the fake makes the permission test fail. The test expects the
// restclient::APIError to come back with its code and message intact, and expects exactly one log
// record, written before the failing call.
TEST(permissions, FailureUnchangedAndTheLogLine) {
  FakeHoldane h;
  h.testCode = 403;
  auto mirror = LogMirror::Make();
  // The mirror attaches log capture to the context, which Check then names and logs through.
  auto got = Check(mirror->With(Background()), h, nullptr, "p9", UpdatePerms);
  ASSERT_FALSE(got);
  const auto* apiErr = As<restclient::APIError>(got.error());
  ASSERT_NE(apiErr, nullptr);
  EXPECT_EQ(apiErr->Code, 403);
  EXPECT_EQ(got.error().Message(), "api error 403: permission test refused");
  auto records = mirror->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "permissions.Check: Calling TestIamPermissions");
  // The log pairs are compared as strings, with the permission list rendered as a JSON array.
  EXPECT_EQ(records[0].pairs,
            (Strings{"projectID", "p9", "permissions", R"(["trevanta.discoveryClients.update"])"}));
}

}  // namespace
}  // namespace kavet::permissions
