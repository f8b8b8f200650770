// The application-server evaluators (Apache, IIS, JBoss, Tomcat, WordPress), through the rule IDs
// they are registered under.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fitassessment/assess/evaluators.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/tomcat/server.h"
#include "fitassessment/features/types.h"
#include "fitassessment/rules/rules.h"
#include "util/semver/version.h"

namespace kavet::assess {
namespace {

using features::AnyValue;
using features::FakeValueMapFeatureGetter;
using Values = std::map<features::FeatureID, AnyValue, std::less<>>;
using Lines = std::vector<std::string>;

// Builds the workload evaluator table once, on first use, and hands every test the same table. A
// function-local static is initialised only once even if tests run on several threads.
const EvaluatorTable& Workload() {
  static const EvaluatorTable table = [] {
    EvaluatorTable t;
    addWorkloadEvaluators(t);
    return t;
  }();
  return table;
}

// Runs the evaluator registered under `rule` with a background context and a fake getter that
// serves only the given feature values. An ID absent from the table makes `at` throw instead of
// returning a result. A feature left out of `values` is missing entirely, which differs from a
// feature that is present but empty.
RuleResult Eval(const std::string& rule, Values values) {
  return Workload().at(rule)(Background(), FakeValueMapFeatureGetter(std::move(values)));
}

// A match whose evidence is `lines`, with empty error text.
RuleResult Matched(Lines lines) { return RuleResult{true, "", std::move(lines)}; }
// No match, no evidence, and `text` as the error.
RuleResult Failed(std::string text) { return RuleResult{false, std::move(text), {}}; }
// A match that carries `text` in the error slot and has no evidence. The evaluators give this when
// the feature is present but holds nothing usable.
RuleResult MatchedWithMessage(std::string text) { return RuleResult{true, std::move(text), {}}; }

// A version feature value parsed from `text`. The text must parse, because `value()` is taken
// without a check.
AnyValue V(const char* text) {
  return AnyValue(features::VersionRef(semver::NewVersion(text).value()));
}
// A present version feature that holds no version. Evaluators treat this differently from a
// feature that is absent from the map.
AnyValue NoVersion() { return AnyValue(features::VersionRef()); }

// A string list marked as filled, as the JSON codec marks a list after reading a non-null array.
AnyValue Texts(std::vector<std::string> v) {
  features::ListOf<std::string> l(v.begin(), v.end());
  l.SetFilled();
  return AnyValue(std::move(l));
}

// One table row: `name` identifies the row in failure output, and `want` is compared whole against
// the evaluator's result. A `{}` want is a default `RuleResult`, meaning no match, no text and no
// evidence.
struct Case {
  const char* name;
  const char* rule;
  Values features;
  RuleResult want;
};

// Uses `EXPECT_EQ` rather than an assertion, so a failing row is reported and the remaining rows
// still run.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(c.rule, c.features), c.want) << c.name << " / " << c.rule;
  }
}

// `rules::Register()` must run before `rules::All` is read. The check then requires every table
// entry to be callable, to be a known rule and to have implemented status.
TEST(WorkloadEvaluatorsTest, RegistersTheImplementedWorkloadRules) {
  rules::Register();
  // Twenty-four IDs. Comparing whole sets catches both an unregistered rule and an extra one.
  const std::set<std::string> want = {
      "A7N-APP-1", "A7N-APP-2", "A7N-APP-3", "A7N-APP-4", "A7N-APP-5", "A7N-APP-6",
      "A7N-APP-7", "A7N-APP-8", "A6N-APP-2", "A6N-APP-3", "A6N-APP-4", "A6N-APP-5",
      "A8N-APP-2", "A8N-APP-3", "A5N-APP-1", "A5N-APP-2", "A5N-APP-3", "A5N-APP-4",
      "A5N-APP-5", "A5N-APP-7", "A5N-APP-8", "A5N-APP-9", "A9N-APP-1", "A9N-APP-3"};
  std::set<std::string> got;
  for (const auto& [id, e] : Workload()) {
    got.insert(id);
    EXPECT_TRUE(e) << id;
    // `ASSERT` stops the test here, so the following `at` is never reached for an unknown ID.
    ASSERT_TRUE(rules::All.contains(id)) << id;
    EXPECT_EQ(rules::All.at(id).Status, rules::kStatusImplemented) << id;
  }
  EXPECT_EQ(got, want);
}

TEST(WorkloadEvaluatorsTest, Apache) {
  // A host with SSL enabled matches A7N-APP-1, while a default-constructed host does not.
  features::ApacheVirtualHost ssl;
  ssl.SSLEnabled = true;
  // In A7N-APP-2, 2.4.x does not match, while 2.2.34, 2.5.0 and a 2.4 pre-release do. Evidence
  // prints the normalised version, so "2.2" appears as "2.2.0". An empty version matches with a
  // message, and an absent one fails. A7N-APP-3 spares only the listed default directories.
  // A7N-APP-4 reports every unsupported module each time it occurs. Path rules 6–8 look for
  // product names inside the path, and "DRUPAL8" matches, so case does not matter there.
  Check({
      {"SSL", "A7N-APP-1", {{"ApacheVirtualHostConf", AnyValue(ssl)}}, Matched({})},
      {"no SSL",
       "A7N-APP-1",
       {{"ApacheVirtualHostConf", AnyValue(features::ApacheVirtualHost{})}},
       {}},
      {"no host", "A7N-APP-1", {}, Failed("missing data for feature ApacheVirtualHostConf")},

      {"2.4.57", "A7N-APP-2", {{"ApacheVersion", V("2.4.57")}}, {}},
      {"2.4", "A7N-APP-2", {{"ApacheVersion", V("2.4")}}, {}},
      {"2.2.34", "A7N-APP-2", {{"ApacheVersion", V("2.2.34")}}, Matched({"2.2.34"})},
      {"2.2 prints padded", "A7N-APP-2", {{"ApacheVersion", V("2.2")}}, Matched({"2.2.0"})},
      {"2.5.0", "A7N-APP-2", {{"ApacheVersion", V("2.5.0")}}, Matched({"2.5.0"})},
      // A pre-release satisfies neither comparison of the constraint.
      {"2.4.1-beta", "A7N-APP-2", {{"ApacheVersion", V("2.4.1-beta")}}, Matched({"2.4.1-beta"})},
      {"no Apache version",
       "A7N-APP-2",
       {{"ApacheVersion", NoVersion()}},
       MatchedWithMessage("Unable to validate apache version")},
      {"Apache version missing", "A7N-APP-2", {}, Failed("missing data for feature ApacheVersion")},
      {"PHP 7.4.33", "A7N-APP-5", {{"ApachePHPVersion", V("7.4.33")}}, {}},
      {"PHP 7.3.0", "A7N-APP-5", {{"ApachePHPVersion", V("7.3.0")}}, Matched({"7.3.0"})},
      {"PHP 8.1.2", "A7N-APP-5", {{"ApachePHPVersion", V("8.1.2")}}, Matched({"8.1.2"})},
      {"no PHP version",
       "A7N-APP-5",
       {{"ApachePHPVersion", NoVersion()}},
       MatchedWithMessage("Unable to validate PHP version")},

      {"default dir", "A7N-APP-3", {{"ApacheServerDir", AnyValue("/etc/apache2")}}, {}},
      {"another default dir", "A7N-APP-3", {{"ApacheServerDir", AnyValue("/opt/httpd")}}, {}},
      // Compared byte for byte, so a trailing separator makes it another directory.
      {"trailing separator",
       "A7N-APP-3",
       {{"ApacheServerDir", AnyValue("/etc/apache2/")}},
       Matched({"/etc/apache2/"})},
      {"own dir",
       "A7N-APP-3",
       {{"ApacheServerDir", AnyValue("/srv/apache")}},
       Matched({"/srv/apache"})},
      {"no dir",
       "A7N-APP-3",
       {{"ApacheServerDir", AnyValue("")}},
       MatchedWithMessage("Unable to locate apache installation dir")},

      {"unsupported modules, twice",
       "A7N-APP-4",
       {{"ApacheModules", Texts({"ssl_module", "foo_module", "foo_module"})}},
       Matched({"foo_module", "foo_module"})},
      {"supported modules",
       "A7N-APP-4",
       {{"ApacheModules", Texts({"ssl_module", "expires_module", "php7_module"})}},
       {}},
      {"module names are exact",
       "A7N-APP-4",
       {{"ApacheModules", Texts({"SSL_module"})}},
       Matched({"SSL_module"})},
      {"no modules", "A7N-APP-4", {{"ApacheModules", Texts({})}}, {}},

      {"WordPress path",
       "A7N-APP-6",
       {{"ApacheVirtualHostPath", AnyValue("/var/www/WordPress/site")}},
       Matched({"/var/www/WordPress/site"})},
      {"not Drupal",
       "A7N-APP-7",
       {{"ApacheVirtualHostPath", AnyValue("/var/www/WordPress/site")}},
       {}},
      {"Drupal path",
       "A7N-APP-7",
       {{"ApacheVirtualHostPath", AnyValue("/srv/DRUPAL8")}},
       Matched({"/srv/DRUPAL8"})},
      {"Magento path",
       "A7N-APP-8",
       {{"ApacheVirtualHostPath", AnyValue("/srv/shop-magento2")}},
       Matched({"/srv/shop-magento2"})},
      {"no path", "A7N-APP-8", {}, Failed("missing data for feature ApacheVirtualHostPath")},
  });
}

using PathEntry = features::ValueOrError<std::optional<features::IISPathInfo>>;

// Builds the path-info map keyed by physical path. A repeated key keeps its first entry, because
// `emplace` never overwrites.
AnyValue PathInfos(std::vector<std::pair<const char*, PathEntry>> entries) {
  features::IISPathInfos m;
  for (auto& [key, e] : entries) m.emplace(features::PhysicalPath(key), std::move(e));
  return AnyValue(std::move(m));
}

// A readable entry: the record plus an empty `Error()`.
PathEntry PathInfo(const char* path, bool exists, bool unc) {
  return PathEntry(features::IISPathInfo{path, exists, unc}, Error());
}
// A failed entry: no record, only the error.
PathEntry PathError(const char* text) { return PathEntry(std::nullopt, NewError(text)); }

// The same keyed map for web configs, where each entry is either a config or an error.
AnyValue WebConfigs(
    std::vector<std::pair<const char*, features::ValueOrError<features::IISWebConfig>>> entries) {
  features::IISWebConfigs m;
  for (auto& [key, e] : entries) m.emplace(features::PhysicalPath(key), std::move(e));
  return AnyValue(std::move(m));
}

// Covers IIS virtual-directory rules, where each map entry can fail on its own.
TEST(WorkloadEvaluatorsTest, IIS) {
  // The raw string keeps single backslashes, so the key is a real UNC path.
  const char* unc = R"(\\fs01\share\api)";
  // Evidence quotes the path with every backslash doubled, so `\\fs01` becomes `\\\\fs01` inside
  // the message.
  const std::string uncLine = R"(IIS virtual directory "\\\\fs01\\share\\api" is a UNC path)";
  // An identity type of `kSpecificUserIdentity` matches A6N-APP-4. The built-in pool identity
  // below does not.
  features::IISApplicationPool specific;
  specific.Name = "pool1";
  specific.ProcessModel.IdentityType = features::kSpecificUserIdentity;
  features::IISApplicationPool builtin;
  builtin.Name = "DefaultAppPool";
  builtin.ProcessModel.IdentityType = features::IISIdentityType("ApplicationPoolIdentity");
  using WebConfig = features::ValueOrError<features::IISWebConfig>;
  // A match wins over entry errors: a UNC entry still matches beside a failed one. With no match,
  // an entry error becomes the result's error. An entry with neither a record nor an error fails
  // with missing data naming that entry's key as the field. A6N-APP-3 reports each directory whose
  // `exists` flag is false. A6N-APP-5 reports configs whose second field is true.
  Check({
      {"UNC beside an entry error",
       "A6N-APP-2",
       {{"IISVirtDirPathInfos",
         PathInfos({{"C:\\a", PathError("access denied")}, {unc, PathInfo(unc, true, true)}})}},
       Matched({uncLine})},
      {"local directories",
       "A6N-APP-2",
       {{"IISVirtDirPathInfos", PathInfos({{"C:\\a", PathInfo("C:\\a", true, false)}})}},
       {}},
      {"no directories", "A6N-APP-2", {{"IISVirtDirPathInfos", PathInfos({})}}, {}},
      {"only one entry error",
       "A6N-APP-2",
       {{"IISVirtDirPathInfos", PathInfos({{"C:\\a", PathError("access denied")},
                                           {"C:\\b", PathInfo("C:\\b", true, false)}})}},
       Failed("access denied")},
      // An entry with neither a record nor an error is reported, not read through.
      {"entry without a value",
       "A6N-APP-2",
       {{"IISVirtDirPathInfos", PathInfos({{"C:\\a", PathEntry()}})}},
       Failed(R"(missing data in field C:\a for feature IISVirtDirPathInfos)")},
      {"entry without a value, for the existence test",
       "A6N-APP-3",
       {{"IISVirtDirPathInfos", PathInfos({{"C:\\a", PathEntry()}})}},
       Failed(R"(missing data in field C:\a for feature IISVirtDirPathInfos)")},
      {"missing directory",
       "A6N-APP-3",
       {{"IISVirtDirPathInfos", PathInfos({{"C:\\a", PathInfo("C:\\a", false, false)},
                                           {"C:\\b", PathInfo("C:\\b", true, false)}})}},
       Matched({R"(IIS virtual directory "C:\\a" does not exist)"})},
      {"no path infos", "A6N-APP-3", {}, Failed("missing data for feature IISVirtDirPathInfos")},

      {"specific user",
       "A6N-APP-4",
       {{"IISAppApplicationPool", AnyValue(specific)}},
       Matched({R"(ApplicationPool "pool1" uses SpecificUser IdentityType)"})},
      {"built-in identity", "A6N-APP-4", {{"IISAppApplicationPool", AnyValue(builtin)}}, {}},

      {"aspNetCore",
       "A6N-APP-5",
       {{"IISVirtDirWebConfigs",
         WebConfigs({{"C:\\site",
                      WebConfig(features::IISWebConfig{"C:\\site\\web.config", true}, Error())},
                     {"C:\\other", WebConfig(features::IISWebConfig{"C:\\other\\web.config", false},
                                             Error())}})}},
       Matched({R"(IIS web config "C:\\site\\web.config" references aspNetCore IIS module)"})},
      {"web config errors only",
       "A6N-APP-5",
       {{"IISVirtDirWebConfigs",
         WebConfigs({{"C:\\site", WebConfig(features::IISWebConfig{}, NewError("bad xml"))}})}},
       Failed("bad xml")},
  });

  // With every entry failing, the error is one of the entries'.
  RuleResult r = Eval(
      "A6N-APP-2", {{"IISVirtDirPathInfos", PathInfos({{"C:\\a", PathError("first failure")},
                                                       {"C:\\b", PathError("second failure")}})}});
  // The error may come from either entry, since the test does not rely on the map's iteration
  // order.
  EXPECT_FALSE(r.IsMatched);
  EXPECT_TRUE(r.Evidence.empty());
  EXPECT_TRUE(r.Error == "first failure" || r.Error == "second failure") << r.Error;
}

// Covers A8N-APP-3 on the last element of the server base path, and A8N-APP-2 on key stores.
TEST(WorkloadEvaluatorsTest, JBoss) {
  // Only a last path element of "standalone" avoids a match, whether or not a trailing separator
  // follows, and with either separator. Thus `/opt/standalone/node1` matches, while
  // `/opt/jboss/standalone/` does not. An empty base matches with "cannot read mode". Every key
  // store is listed as evidence, in order.
  Check({
      {"standalone", "A8N-APP-3", {{"JBossServerBase", AnyValue("/opt/jboss/standalone/")}}, {}},
      {"standalone on Windows",
       "A8N-APP-3",
       {{"JBossServerBase", AnyValue("C:\\jboss\\standalone")}},
       {}},
      {"domain",
       "A8N-APP-3",
       {{"JBossServerBase", AnyValue("/opt/jboss/domain")}},
       Matched({"/opt/jboss/domain"})},
      {"standalone is not the last element",
       "A8N-APP-3",
       {{"JBossServerBase", AnyValue("/opt/standalone/node1")}},
       Matched({"/opt/standalone/node1"})},
      {"no base",
       "A8N-APP-3",
       {{"JBossServerBase", AnyValue("")}},
       MatchedWithMessage("cannot read mode")},
      {"key stores",
       "A8N-APP-2",
       {{"JBossKeyStore", Texts({"/opt/jboss/ks.jks", "/opt/jboss/trust.jks"})}},
       Matched({"/opt/jboss/ks.jks", "/opt/jboss/trust.jks"})},
      {"no key stores", "A8N-APP-2", {{"JBossKeyStore", Texts({})}}, {}},
      {"key stores missing", "A8N-APP-2", {}, Failed("missing data for feature JBossKeyStore")},
  });
}

// A cluster with class names at three levels. The Tomcat rows fill only one of them at a time, to
// show that any one name counts as a cluster.
tomcat::Cluster ClusterWith(const char* cls, const char* channel, const char* membership) {
  tomcat::Cluster c;
  c.ClassName = cls;
  c.Channel.ClassName = channel;
  c.Channel.Membership.ClassName = membership;
  return c;
}

// A connector on port 8080 carrying the given proxy name and port. An empty name or a zero port
// counts as unset.
tomcat::Connector ConnectorWith(const char* proxyName, int32_t proxyPort) {
  tomcat::Connector c;
  c.Port = 8080;
  c.ProxyName = proxyName;
  c.ProxyPort = proxyPort;
  return c;
}

// A Java process whose command-line keyword table is `keywords`. The Tomcat rules read from this
// table.
AnyValue Process(std::map<std::string, std::string> keywords) {
  features::PsInfo ps;
  ps.Executable = "/usr/bin/java";
  ps.CliKeywords = features::StringMap(std::move(keywords));
  return AnyValue(std::move(ps));
}

// Covers Tomcat version, server.xml and process-argument rules.
TEST(WorkloadEvaluatorsTest, Tomcat) {
  // The second service's engine has a cluster named only by its class, and so has its first
  // host (by its membership's class); the first service has none.
  tomcat::Server clustered;
  // Service 0 stays empty, so evidence paths index only service 1 and its first host.
  clustered.Services.resize(2);
  clustered.Services[1].Engine.Cluster =
      ClusterWith("org.apache.catalina.ha.tcp.SimpleTcpCluster", "", "");
  clustered.Services[1].Engine.Hosts.resize(2);
  clustered.Services[1].Engine.Hosts[0].Cluster =
      ClusterWith("", "", "org.apache.catalina.tribes.membership.McastService");

  // A connector is reported when its name or its port is set, and the unset part prints as N/A.
  // Service 1's first connector has neither set, so it is skipped.
  tomcat::Server proxied;
  proxied.Services.resize(2);
  proxied.Services[0].Connectors = {ConnectorWith("", 8080)};
  proxied.Services[1].Connectors = {ConnectorWith("", 0), ConnectorWith("proxy.velmora.example", 0),
                                    ConnectorWith("edge.velmora.example", 443)};

  // Only service 1 sets an engine route, which A5N-APP-8 reports as "node2".
  tomcat::Server routed;
  routed.Services.resize(2);
  routed.Services[1].Engine.JVMRoute = "node2";

  // A default server with no clusters, proxies or routes. It stands in as a present server.xml
  // with nothing to report.
  const tomcat::Server plain;
  // In A5N-APP-1, 8.5.0 and 10.0.27 do not match, while 8.0.53 and 10.1.0 do. Unlike Apache, a
  // present but empty version fails with missing data. Process-keyword rules list keys in the
  // table's sorted order, printing `key=value`, or the bare key when the value is empty. A5N-APP-7
  // matches only when server.xml is absent, and passes on its read error. A5N-APP-8 checks
  // server.xml first and needs the process only when server.xml has no route.
  Check({
      {"8.5.0", "A5N-APP-1", {{"TomcatVersion", V("8.5.0")}}, {}},
      {"10.0.27", "A5N-APP-1", {{"TomcatVersion", V("10.0.27")}}, {}},
      {"8.0.53", "A5N-APP-1", {{"TomcatVersion", V("8.0.53")}}, Matched({"8.0.53"})},
      {"10.1.0", "A5N-APP-1", {{"TomcatVersion", V("10.1.0")}}, Matched({"10.1.0"})},
      // A present version feature without a version is not decided; it does not crash.
      {"no Tomcat version",
       "A5N-APP-1",
       {{"TomcatVersion", NoVersion()}},
       Failed("missing data for feature TomcatVersion")},
      {"Tomcat version of another type",
       "A5N-APP-1",
       {{"TomcatVersion", AnyValue(int64_t{9})}},
       Failed("incorrect type returned for feature TomcatVersion: got: int64, expected: "
              "*version.Version")},

      {"clusters",
       "A5N-APP-2",
       {{"TomcatServerConf", AnyValue(clustered)}},
       Matched({"Cluster detected in server.xml at Service[1]/Engine/Cluster",
                "Cluster detected in server.xml at Service[1]/Engine/Host[0]/Cluster"})},
      {"no clusters", "A5N-APP-2", {{"TomcatServerConf", AnyValue(plain)}}, {}},
      {"no server.xml for clusters",
       "A5N-APP-2",
       {},
       Failed("missing data for feature TomcatServerConf")},

      {"proxies",
       "A5N-APP-3",
       {{"TomcatServerConf", AnyValue(proxied)}},
       Matched({"ProxySupport configuration proxyName=N/A, proxyPort=8080 detected in server.xml "
                "at Service[0]/Connector[0]",
                "ProxySupport configuration proxyName=proxy.velmora.example, proxyPort=N/A "
                "detected in server.xml at Service[1]/Connector[1]",
                "ProxySupport configuration proxyName=edge.velmora.example, proxyPort=443 "
                "detected in server.xml at Service[1]/Connector[2]"})},
      {"no proxies", "A5N-APP-3", {{"TomcatServerConf", AnyValue(plain)}}, {}},

      {"Java proxy keys in table order",
       "A5N-APP-4",
       {{"TomcatProcess", Process({{"https.proxyHost", ""},
                                   {"http.proxyHost", "p.velmora.example"},
                                   {"catalina.base", "/opt/tomcat"}})}},
       Matched({"http.proxyHost=p.velmora.example", "https.proxyHost"})},
      {"no Java proxy keys", "A5N-APP-4", {{"TomcatProcess", Process({{"a", "b"}})}}, {}},
      {"no process", "A5N-APP-4", {}, Failed("missing data for feature TomcatProcess")},

      {"JMX keys",
       "A5N-APP-5",
       {{"TomcatProcess", Process({{"com.sun.management.jmxremote.port", "9010"},
                                   {"com.sun.management.jmxremote", ""},
                                   {"java.rmi.server.hostname", "h"}})}},
       Matched({"com.sun.management.jmxremote", "com.sun.management.jmxremote.port=9010"})},
      {"no JMX keys", "A5N-APP-5", {{"TomcatProcess", Process({})}}, {}},

      {"server.xml missing", "A5N-APP-7", {}, Matched({"server.xml not found"})},
      {"server.xml present", "A5N-APP-7", {{"TomcatServerConf", AnyValue(plain)}}, {}},
      {"server.xml unreadable",
       "A5N-APP-7",
       {{"TomcatServerConf", AnyValue::OfError(NewError("permission denied"))}},
       Failed("permission denied")},

      {"route in server.xml wins",
       "A5N-APP-8",
       {{"TomcatServerConf", AnyValue(routed)}, {"TomcatProcess", Process({{"jvmRoute", "p1"}})}},
       Matched({"jvmRoute=node2 detected in server.xml at Service[1]/Engine"})},
      {"route in server.xml, process not needed",
       "A5N-APP-8",
       {{"TomcatServerConf", AnyValue(routed)}},
       Matched({"jvmRoute=node2 detected in server.xml at Service[1]/Engine"})},
      {"route on the command line",
       "A5N-APP-8",
       {{"TomcatServerConf", AnyValue(plain)}, {"TomcatProcess", Process({{"jvmRoute", "p1"}})}},
       Matched({"jvmRoute=p1 detected at the Tomcat process arguments"})},
      {"empty route on the command line",
       "A5N-APP-8",
       {{"TomcatServerConf", AnyValue(plain)}, {"TomcatProcess", Process({{"jvmRoute", ""}})}},
       Matched({"jvmRoute detected at the Tomcat process arguments"})},
      {"no route",
       "A5N-APP-8",
       {{"TomcatServerConf", AnyValue(plain)}, {"TomcatProcess", Process({})}},
       {}},
      {"no route and no process",
       "A5N-APP-8",
       {{"TomcatServerConf", AnyValue(plain)}},
       Failed("missing data for feature TomcatProcess")},

      {"endorsed dirs",
       "A5N-APP-9",
       {{"TomcatProcess", Process({{"java.endorsed.dirs", "/opt/endorsed"}})}},
       Matched({"java.endorsed.dirs=/opt/endorsed"})},
      {"endorsed dirs without a value",
       "A5N-APP-9",
       {{"TomcatProcess", Process({{"java.endorsed.dirs", ""}})}},
       Matched({"java.endorsed.dirs"})},
      {"no endorsed dirs", "A5N-APP-9", {{"TomcatProcess", Process({})}}, {}},
  });
}

// Covers the WordPress version rule and the plugin rule.
TEST(WorkloadEvaluatorsTest, WordPress) {
  // A9N-APP-1 matches 3.9.2 but not 4.0 or later. A9N-APP-3 reports one evidence line per product
  // found in a plugin name, regardless of case. "oxygen-avada-bridge" gives two lines, and
  // "BeTheme" and "betheme-extra" each give "BeTheme".
  Check({
      {"3.9.2", "A9N-APP-1", {{"WordPressVersion", V("3.9.2")}}, Matched({"3.9.2"})},
      {"4.0", "A9N-APP-1", {{"WordPressVersion", V("4.0")}}, {}},
      {"6.4.2", "A9N-APP-1", {{"WordPressVersion", V("6.4.2")}}, {}},
      {"no version",
       "A9N-APP-1",
       {{"WordPressVersion", NoVersion()}},
       MatchedWithMessage("Missing WordPress Version")},
      {"version missing", "A9N-APP-1", {}, Failed("missing data for feature WordPressVersion")},

      {"Avada child theme",
       "A9N-APP-3",
       {{"WordPressPlugins", Texts({"Avada-Child", "akismet"})}},
       Matched({"Avada"})},
      {"one plugin, two problems",
       "A9N-APP-3",
       {{"WordPressPlugins", Texts({"oxygen-avada-bridge", "BeTheme", "betheme-extra"})}},
       Matched({"Oxygen Builder", "Avada", "BeTheme", "BeTheme"})},
      {"harmless plugins", "A9N-APP-3", {{"WordPressPlugins", Texts({"akismet", "jetpack"})}}, {}},
      {"no plugins", "A9N-APP-3", {{"WordPressPlugins", Texts({})}}, {}},
  });
}

}  // namespace
}  // namespace kavet::assess
