/*
 * Table-driven tests of the API conversions for assets, server list queries, page tokens,
 * collection reports, frame types and credentials. Most cases start from a default domain or API
 * value, change a few fields and check the converted result, so each case shows one rule on its
 * own. The page-token tests pin the exact JSON form and then round-trip values that need escaping
 * back through FromAPIPageToken.
 */
#include <gtest/gtest.h>

#include "cloud/trevanta/asset_frame.h"
#include "service/webserver/api/convert/assets.h"
#include "service/webserver/api/convert/credentials.h"

namespace kavet::convert {
namespace {

// The two instants are 3600 seconds apart. kEleven also carries 5 nanoseconds, so the tests can
// see that nanos are copied.
const Time kTen = Time::FromUnix(1700000000);
const Time kEleven = Time::FromUnix(1700003600, 5);

TEST(apiconvert, ToAPIAssetCases) {
  // Error texts keyed by job id. ToAPIAsset looks up a server's failed job ids here to fill the
  // result's error messages.
  const std::map<std::string, std::string> errs{{"jf", "full failed"}, {"jp", "perf failed"}};
  struct Case {
    std::string name;
    // Plain function pointers work here because none of the lambdas captures anything.
    void (*edit)(servers::Server&);
    void (*check)(const api::Asset&);
  };
  const Case cases[] = {
      {"both error jobs give the full one",
       [](servers::Server& s) {
         // When both collections name a failed job, the result still holds a single error, and its
         // text is the full collection's.
         s.FullCollection.LastCollectionJobIDIfError = "jf";
         s.PerformanceCollection.LastCollectionJobIDIfError = "jp";
         s.Status = servers::kStatusError;
       },
       [](const api::Asset& a) {
         ASSERT_EQ(a.last_collection_result().errors_size(), 1);
         EXPECT_EQ(a.last_collection_result().errors(0).message(), "full failed");
         EXPECT_EQ(a.last_collection_result().status(), api::ERROR);
       }},
      {"a job without a text gives an empty message",
       [](servers::Server& s) { s.PerformanceCollection.LastCollectionJobIDIfError = "gone"; },
       [](const api::Asset& a) {
         ASSERT_EQ(a.last_collection_result().errors_size(), 1);
         EXPECT_EQ(a.last_collection_result().errors(0).message(), "");
       }},
      {"scheduled is success without errors",
       [](servers::Server& s) { s.Status = servers::kStatusScheduled; },
       [](const api::Asset& a) {
         EXPECT_EQ(a.last_collection_result().status(), api::SUCCESS);
         EXPECT_EQ(a.last_collection_result().errors_size(), 0);
         EXPECT_FALSE(a.last_collection_result().has_collection_time());
       }},
      {"the later of the two times",
       [](servers::Server& s) {
         // The result time is the later of the full collection's attempt time and the vCenter
         // collection time. kEleven wins whichever field holds it, as the next case checks in
         // reverse.
         s.FullCollection.LastCollectionAttemptTime = kTen;
         s.VCenterCollectedAt = kEleven;
       },
       [](const api::Asset& a) {
         EXPECT_EQ(a.last_collection_result().collection_time().seconds(), kEleven.Unix());
         EXPECT_EQ(a.last_collection_result().collection_time().nanos(), 5);
       }},
      {"the later of the two times, attempt later",
       [](servers::Server& s) {
         s.FullCollection.LastCollectionAttemptTime = kEleven;
         s.VCenterCollectedAt = kTen;
       },
       [](const api::Asset& a) {
         EXPECT_EQ(a.last_collection_result().collection_time().seconds(), kEleven.Unix());
       }},
      {"only the vCenter time",
       [](servers::Server& s) { s.VCenterCollectedAt = kTen; },
       [](const api::Asset& a) {
         EXPECT_EQ(a.last_collection_result().collection_time().seconds(), kTen.Unix());
       }},
      {"duration split",
       [](servers::Server& s) {
         // 2'500'000'000 ns splits into 2 seconds plus 500'000'000 nanos.
         s.FullCollection.LastSuccessfulCollectionDuration = Duration(2'500'000'000);
       },
       [](const api::Asset& a) {
         EXPECT_EQ(a.last_collection_result().collection_duration().seconds(), 2);
         EXPECT_EQ(a.last_collection_result().collection_duration().nanos(), 500'000'000);
       }},
      {"source AWS is unspecified, other method is no VMware Tools",
       [](servers::Server& s) {
         // Source "AWS" maps to UNSPECIFIED_SOURCE, yet has_source stays true. A method other than
         // VMware Tools gives use_vmwaretools false, and that field is still present.
         s.Source = "AWS";
         s.GuestCollectionMethod = servers::kMethodSSH;
       },
       [](const api::Asset& a) {
         EXPECT_TRUE(a.has_source());
         EXPECT_EQ(a.source(), api::Asset::UNSPECIFIED_SOURCE);
         EXPECT_TRUE(a.has_use_vmwaretools());
         EXPECT_FALSE(a.use_vmwaretools());
         EXPECT_EQ(a.guest_collection_method(), api::Asset::SSH);
       }},
      {"VMware Tools, names and descriptors",
       [](servers::Server& s) {
         s.GuestCollectionMethod = servers::kMethodVMwareTools;
         s.VMwareToolsStatus = servers::kToolsNotInstalled;
         s.OS = servers::kOSWindows;
         s.CredentialsID = "c";
         s.CredentialsName = "cn";
         s.OptOutScheduleID = "o";
         s.OptOutScheduleName = "on";
         // CreatedAt is set here, yet the check expects has_create_time to be false.
         s.CreatedAt = kTen;
       },
       [](const api::Asset& a) {
         EXPECT_TRUE(a.use_vmwaretools());
         EXPECT_EQ(a.vmwaretools_status(), api::Asset::VMWARETOOLS_NOT_INSTALLED);
         EXPECT_EQ(a.type(), api::Asset::WINDOWS);
         EXPECT_EQ(a.credentials().name(), "cn");
         EXPECT_EQ(a.opt_out_schedule().name(), "on");
         EXPECT_FALSE(a.has_create_time());
       }},
      {"bare server: no descriptors, fields present",
       [](servers::Server& s) { s.OS = "linux"; },
       [](const api::Asset& a) {
         EXPECT_FALSE(a.has_credentials());
         EXPECT_FALSE(a.has_opt_out_schedule());
         EXPECT_TRUE(a.has_type());
         EXPECT_EQ(a.type(), api::Asset::UNSPECIFIED);
         EXPECT_TRUE(a.has_vmwaretools_status());
         EXPECT_EQ(a.last_collection_result().status(), api::UNKNOWN);
       }},
  };
  // Each case starts from a fresh server with only its id set, so edits never leak between cases.
  // SCOPED_TRACE names the case that fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servers::Server s;
    s.ID = "id";
    c.edit(s);
    c.check(ToAPIAsset(s, errs));
  }
}

TEST(apiconvert, ToDomainServer) {
  api::Asset a;
  a.set_id("x");
  a.set_name("n");
  a.set_type(api::Asset::UNSPECIFIED);
  servers::Server s = ToDomainServer(&a);
  EXPECT_EQ(s.OS, servers::kOSLinux);
  EXPECT_EQ(s.GuestCollectionMethod, servers::kMethodSSH);
  EXPECT_EQ(s.Source, servers::kSourceUnspecified);
  EXPECT_EQ(s.VMwareToolsStatus, servers::kToolsUnknown);
  // Windows without VMware Tools uses the WMI script method. Source AWS still maps to unspecified,
  // and only the credentials id is kept while the name is dropped.
  a.set_type(api::Asset::WINDOWS);
  a.set_use_vmwaretools(false);
  a.set_source(api::Asset::AWS);
  a.mutable_credentials()->set_id("c");
  a.mutable_credentials()->set_name("ignored");
  s = ToDomainServer(&a);
  EXPECT_EQ(s.GuestCollectionMethod, servers::kMethodWMIScript);
  EXPECT_EQ(s.Source, servers::kSourceUnspecified);
  EXPECT_EQ(s.CredentialsID, "c");
  EXPECT_EQ(s.CredentialsName, "");
  // The VMware Tools flag decides the method even for a Windows type, and VCENTER and the tools
  // status map through.
  a.set_use_vmwaretools(true);
  a.set_source(api::Asset::VCENTER);
  a.set_vmwaretools_status(api::Asset::VMWARETOOLS_INSTALLED);
  s = ToDomainServer(&a);
  EXPECT_EQ(s.GuestCollectionMethod, servers::kMethodVMwareTools);
  EXPECT_EQ(s.Source, servers::kSourceVCenter);
  EXPECT_EQ(s.VMwareToolsStatus, servers::kToolsInstalled);
  // A null asset converts like an empty one.
  EXPECT_EQ(ToDomainServer(nullptr).OS, servers::kOSLinux);
}

TEST(apiconvert, ToDomainServerQueryColumns) {
  // Every column without a field of its own sorts by Name, including ERRORS_COUNT and the
  // out-of-range value 42. Descending is passed through each time.
  const std::pair<api::AssetsSortOrder::Column, std::string> cols[] = {
      {api::AssetsSortOrder::UNSPECIFIED, "Name"},  {api::AssetsSortOrder::NAME, "Name"},
      {api::AssetsSortOrder::ERRORS_COUNT, "Name"}, {api::AssetsSortOrder::STATUS, "Status"},
      {api::AssetsSortOrder::IP, "IP"},             {api::AssetsSortOrder::LAST_RUN, "LastRun"},
      {api::AssetsSortOrder::CREDENTIALS_NAME, "CredentialsName"},
      {api::AssetsSortOrder::OPT_OUT_SCHEDULE_NAME, "OptOutScheduleName"},
      {static_cast<api::AssetsSortOrder::Column>(42), "Name"},
  };
  for (const auto& [col, field] : cols) {
    api::ListAssetsRequest req;
    req.mutable_sort_order()->set_column(col);
    req.mutable_sort_order()->set_descending(true);
    servers::PagedQuery q = ToDomainServerQuery(&req);
    EXPECT_EQ(q.Order.Field, field);
    EXPECT_TRUE(q.Order.Descending);
  }
  // Without a sort order the field stays empty. The free text and the no-credentials flag are
  // copied, and unset flags stay false.
  api::ListAssetsRequest req;
  req.mutable_filter()->set_free_text("web");
  req.mutable_filter()->set_has_no_credentials(true);
  servers::PagedQuery q = ToDomainServerQuery(&req);
  EXPECT_EQ(q.Order.Field, "");
  EXPECT_EQ(q.TextSearch, "web");
  EXPECT_TRUE(q.HasNoCredentials);
  EXPECT_FALSE(q.HasError);
}

TEST(apiconvert, PageTokenFormAndRoundTrip) {
  servers::PagedQuery q;
  page::Cursor c{{std::string("web")}, {page::ValueType::String}, "id1"};
  // q is passed as non-const: encoding also stores the cursor in it, which the check after the
  // token confirms.
  auto token = ToAPIPageToken(q, c);
  ASSERT_TRUE(token);
  // Every query member is written even when empty, and value types appear as numbers.
  EXPECT_EQ(*token,
            R"({"cursor":{"values":["web"],"valueTypes":[0],"id":"id1"},"order":{"field":"","desc":false},)"
            R"("credentialsId":"","optOutScheduleId":"","textSearch":"","hasError":false,"hasNoCredentials":false})");
  ASSERT_TRUE(q.Cursor);  // the query now carries the cursor

  // The round-trip values include characters that JSON must escape.
  servers::PagedQuery full;
  full.Order = {"LastRun", true};
  full.CredentialsID = "c<&>";
  full.TextSearch = "x\"y";
  full.HasError = true;
  const Time t = Time::FromUnix(1700000000, 123456789);
  // A time with nanoseconds and an empty value must both decode back unchanged, under the same
  // declared Time type.
  for (const page::Value& v : {page::Value(t), page::Value(std::monostate{})}) {
    auto tok = ToAPIPageToken(full, page::Cursor{{v}, {page::ValueType::Time}, "z"});
    ASSERT_TRUE(tok);
    auto back = FromAPIPageToken(*tok);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Order.Field, "LastRun");
    EXPECT_TRUE(back->Order.Descending);
    EXPECT_EQ(back->CredentialsID, "c<&>");
    EXPECT_EQ(back->TextSearch, "x\"y");
    EXPECT_TRUE(back->HasError);
    ASSERT_TRUE(back->Cursor);
    ASSERT_EQ(back->Cursor->Values.size(), 1u);
    EXPECT_EQ(back->Cursor->Values[0], v);
    EXPECT_EQ(back->Cursor->ID, "z");
  }
}

TEST(apiconvert, PageTokenRefusals) {
  // Refused inputs: non-JSON text, an empty string, unequal counts of values and types, null or
  // empty lists, and type 2 given for a string value.
  const char* bad[] = {
      "not json",
      "",
      R"({"cursor":{"values":["a","b"],"valueTypes":[0],"id":"x"}})",
      R"({"cursor":{"values":["a"],"valueTypes":[0,1],"id":"x"}})",
      R"({"cursor":{"values":null,"valueTypes":null,"id":"x"}})",
      R"({"cursor":{"values":[],"valueTypes":[],"id":"x"}})",
      R"({"cursor":{"values":["x"],"valueTypes":[2],"id":"x"}})",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(FromAPIPageToken(t));
  }
  // Unknown members are ignored, missing ones stay empty, no cursor is the first page.
  auto q = FromAPIPageToken(R"({"order":{"field":"Bogus"},"extra":1})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Order.Field, "Bogus");
  EXPECT_FALSE(q->Cursor);
}

TEST(apiconvert, CollectionReports) {
  frames::Frame f;
  f.ID = "f1";
  f.CollectedAt = kTen;
  // Before the frame holds a payload, ToAPICollecionReport fails with "frame is nil".
  auto nil = ToAPICollecionReport(f);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "frame is nil");
  f.Frame = std::make_shared<trevanta::AssetFrame>();
  struct Case {
    bool uploaded;
    const char* err;
    bool retriable;
    api::CollectionsScanReport::SendStatus want;
  };
  // An uploaded frame is SUCCESS even when an error text is set. Otherwise no error or a retriable
  // one is PENDING, and a non-retriable one is ERROR. send_error is present exactly when an error
  // is set.
  const Case cases[] = {
      {false, nullptr, false, api::CollectionsScanReport::PENDING},
      {true, "late", false, api::CollectionsScanReport::SUCCESS},
      {false, "again", true, api::CollectionsScanReport::PENDING},
      {false, "refused", false, api::CollectionsScanReport::ERROR},
  };
  for (const Case& c : cases) {
    f.UploadedAt = c.uploaded ? std::optional<Time>(kEleven) : std::nullopt;
    f.UploadError = c.err ? NewError(c.err) : Error();
    f.UploadErrorRetriable = c.retriable;
    auto r = ToAPICollecionReport(f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->send_status(), c.want);
    EXPECT_EQ(r->has_send_error(), c.err != nullptr);
    if (c.err) {
      EXPECT_EQ(r->send_error(), c.err);
    }
    EXPECT_EQ(r->id(), "f1");
    EXPECT_EQ(r->start_time().seconds(), kTen.Unix());
    // collected_data holds the payload's JSON form.
    EXPECT_EQ(r->collected_data(), *trevanta::MarshalJSON(*f.Frame));
  }
}

TEST(apiconvert, FrameTypes) {
  using F = api::CollectionsScanReportsFilter;
  EXPECT_EQ(*ToFrameType(F::INVENTORY), "VCenterInventory");
  EXPECT_EQ(*ToFrameType(F::GUEST), "Guest");
  EXPECT_EQ(*ToFrameType(F::PERFORMANCE), "Performance");
  EXPECT_EQ(*ToFrameType(F::NETWORK), "Network");
  // UNSPECIFIED and unknown numbers are refused, with the name or the bare number in the message.
  EXPECT_EQ(ToFrameType(F::UNSPECIFIED).error().Message(), "unknown collection type: UNSPECIFIED");
  EXPECT_EQ(ToFrameType(static_cast<F::CollectionType>(9)).error().Message(),
            "unknown collection type: 9");
}

TEST(apiconvert, CredentialsBothWays) {
  api::Credentials m;
  m.set_id("old");
  m.set_name("n");
  m.set_target_type(api::AWS_TARGET);
  m.mutable_certificate()->set_user("u");
  m.mutable_certificate()->set_pem_certificate("KEY");
  credentials::Credentials c = NewDomainCredentials(&m);
  // NewDomainCredentials overwrites the message's id with a fresh 36-character id, and the record
  // carries the same one.
  EXPECT_NE(c.ID, "old");
  EXPECT_EQ(c.ID, m.id());
  EXPECT_EQ(c.ID.size(), 36u);
  EXPECT_EQ(c.Target, credentials::kTargetAWS);
  EXPECT_EQ(c.User, "u");
  // The certificate becomes a private-key auth holding the PEM text as bytes. With no passphrase
  // sent, the passphrase reads as empty.
  auto* key = dynamic_cast<const auth::PrivateKey*>(c.Auth.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(std::string(key->Key.begin(), key->Key.end()), "KEY");
  EXPECT_EQ(key->Passphrase, "");
  EXPECT_FALSE(c.CreatedAt);

  // OS maps to vm and AWS to aws, while VCENTER and UNSPECIFIED both map to vcenter. Without a
  // password or certificate there is no Auth.
  const std::pair<api::CredentialsTargetType, std::string> targets[] = {
      {api::OS_TARGET, "vm"}, {api::VCENTER_TARGET, "vcenter"}, {api::UNSPECIFIED, "vcenter"},
      {api::AWS_TARGET, "aws"}};
  for (const auto& [t, want] : targets) {
    api::Credentials x;
    x.set_target_type(t);
    EXPECT_EQ(ToDomainCredentials(&x).Target, want);
    EXPECT_FALSE(ToDomainCredentials(&x).Auth);
  }

  credentials::WithStats w;
  w.ID = "i";
  w.Target = "aws";
  w.User = "root";
  w.CreatedAt = kEleven;
  w.Auth = std::make_shared<const auth::Password>("secret");
  w.Stats = {4, 2};
  // The outgoing message carries the user but an empty password. The stats become counts, and the
  // nanos of the creation time are kept.
  api::Credentials out = ToAPICredentialsWithStats(w);
  EXPECT_EQ(out.target_type(), api::AWS_TARGET);
  EXPECT_EQ(out.user_and_password().user(), "root");
  EXPECT_EQ(out.user_and_password().password(), "");
  EXPECT_EQ(out.server_count(), 4);
  EXPECT_EQ(out.error_count(), 2);
  EXPECT_EQ(out.create_time().nanos(), 5);
  // A key auth becomes a certificate holding only the user, and an unknown target string gives
  // UNSPECIFIED. Without stats, ToAPICredentials leaves server_count at zero.
  w.Auth = std::make_shared<const auth::PrivateKey>(std::vector<uint8_t>{1, 2}, "pp");
  w.Target = "other";
  out = ToAPICredentials(w);
  EXPECT_EQ(out.target_type(), api::UNSPECIFIED);
  EXPECT_EQ(out.certificate().user(), "root");
  EXPECT_FALSE(out.certificate().has_passphrase());
  EXPECT_TRUE(out.certificate().pem_certificate().empty());
  EXPECT_EQ(out.server_count(), 0);
}

}  // namespace
}  // namespace kavet::convert
