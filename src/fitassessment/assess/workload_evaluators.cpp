// The evaluators of the application-server rules of the containerisation journeys: Apache
// virtual hosts, IIS applications, JBoss servers, Tomcat applications and WordPress sites. Each
// reads the asset's features (and those of the server or machine it runs on) and returns one
// result; failures are the result's Error text, never an exception.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/format.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/assess/helpers.h"
#include "fitassessment/features/feature.h"
#include "fitassessment/features/feature_ids.h"
#include "fitassessment/features/getter.h"
#include "fitassessment/features/tomcat/server.h"
#include "fitassessment/features/typed.h"
#include "fitassessment/features/types.h"
#include "util/semver/version.h"

namespace kavet::assess {
namespace {

using features::FeatureGetter;
using features::TypedValue;
using features::VersionRef;
using semver::Version;

// Whether needle occurs in haystack with ASCII letters compared without regard to case.
bool ContainsFoldASCII(std::string_view haystack, std::string_view needle) {
  // The early return skips the scan when the needle cannot fit. Otherwise every start offset is
  // tried with a case-folded comparison of an equal-length slice. For example, "WordPress" in
  // "/var/www/wordpress" matches at i = 9, the length of "/var/www/".
  if (needle.size() > haystack.size()) return false;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualFoldASCII(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// This check is case-sensitive, unlike ContainsFoldASCII. The JMX rule uses it, so a key must
// contain the keyword with its exact case.
bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Matched, with the reason the value could not be tested in Error: a finding of its own.
RuleResult MatchedWithMessage(std::string message) {
  // The Evidence list stays empty, so callers can tell this finding apart from a version or path
  // mismatch, which carries the offending value as evidence instead.
  return RuleResult{true, std::move(message), {}};
}

// "%s=%s" of a system property, or the key alone when it has no value.
std::string PropertyLine(std::string_view key, std::string_view value) {
  // For example, ("http.proxyPort", "8080") gives "http.proxyPort=8080", and ("http.proxyHost",
  // "") gives just "http.proxyHost".
  return value.empty() ? std::string(key) : Sprintf("%s=%s", key, value);
}

// ---- Apache ----

const std::vector<std::string_view>& defaultInstallationDirs() {
  // reApacheInstallationLocation compares against these entries exactly, so a trailing slash, a
  // different case or a subdirectory of one of them all count as non-default.
  static const std::vector<std::string_view> kDirs = {"/etc/apache2",       "/etc/httpd",
                                                      "/usr/local/apache2", "/usr/local/httpd",
                                                      "/opt/apache2",       "/opt/httpd"};
  return kDirs;
}

const std::vector<std::string_view>& supportedModules() {
  // Module names are matched exactly and with case. Any loaded module missing from this list is
  // reported as evidence.
  static const std::vector<std::string_view> kModules = {
      "access_compat_module", "alias_module",       "auth_basic_module",  "authn_core_module",
      "authn_file_module",    "authz_core_module",  "authz_host_module",  "authz_user_module",
      "autoindex_module",     "deflate_module",     "env_module",         "filter_module",
      "mime_module",          "negotiation_module", "proxy_module",       "proxy_fcgi_module",
      "reqtimeout_module",    "rewrite_module",     "setenvif_module",    "status_module",
      "dir_module",           "php7_module",        "mpm_prefork_module", "remoteip_module",
      "socache_shmcb_module", "ssl_module",         "expires_module"};
  return kModules;
}

// These strings are parsed by semver::NewConstraint on every evaluation. For example, Apache
// 2.4.57 passes, while 2.2.34 or 2.5.0 make the rule match with the version string as evidence.
constexpr std::string_view kApacheVersionConstraint = ">= 2.4, < 2.5";
constexpr std::string_view kPHPVersionConstraint = ">= 7.4, < 7.5";

RuleResult reApacheSSLDetected(const Context& ctx, const FeatureGetter& getter) {
  auto host =
      TypedValue<features::ApacheVirtualHost>(ctx, getter, features::kApacheVirtualHostConf);
  if (!host) return FailedResult(host.error());
  // The rule matches exactly when the virtual host has SSL enabled. A failed read of the host
  // configuration becomes a failed result rather than an unmatched one.
  return RuleResult{host->SSLEnabled, "", {}};
}

// Matched unless the version satisfies the constraint; no version is a finding of its own.
RuleResult evalVersionConstraint(const Context& ctx, const FeatureGetter& getter,
                                 std::string_view id, std::string_view constraint,
                                 std::string_view noVersionMessage) {
  // The order of outcomes is: a failed read fails the rule; a present feature with no version is a
  // matched finding with a message; a constraint that does not parse fails the rule; a satisfied
  // constraint is the default unmatched result; anything else matches with the version as
  // evidence.
  auto v = TypedValue<VersionRef>(ctx, getter, id);
  if (!v) return FailedResult(v.error());
  if (!*v) return MatchedWithMessage(std::string(noVersionMessage));
  auto c = semver::NewConstraint(constraint);
  if (!c) return FailedResult(c.error());
  if (c->Check(**v)) return {};
  return RuleResult{true, "", {(*v)->String()}};
}

RuleResult reApacheVersion(const Context& ctx, const FeatureGetter& getter) {
  return evalVersionConstraint(ctx, getter, features::kApacheVersion, kApacheVersionConstraint,
                               "Unable to validate apache version");
}

RuleResult reApachePHPVersion(const Context& ctx, const FeatureGetter& getter) {
  return evalVersionConstraint(ctx, getter, features::kApachePHPVersion, kPHPVersionConstraint,
                               "Unable to validate PHP version");
}

RuleResult reApacheInstallationLocation(const Context& ctx, const FeatureGetter& getter) {
  auto dir = TypedValue<std::string>(ctx, getter, features::kApacheServerDir);
  if (!dir) return FailedResult(dir.error());
  // An empty directory is reported as its own finding rather than a failure, because the rule
  // cannot judge the location.
  if (dir->empty()) return MatchedWithMessage("Unable to locate apache installation dir");
  // Byte for byte: "/etc/apache2/" is not a default location.
  for (std::string_view d : defaultInstallationDirs()) {
    if (*dir == d) return {};
  }
  return RuleResult{true, "", {*dir}};
}

RuleResult reApacheUnsupportedModule(const Context& ctx, const FeatureGetter& getter) {
  auto modules = TypedValue<features::ListOf<std::string>>(ctx, getter, features::kApacheModules);
  if (!modules) return FailedResult(modules.error());
  // Each listed module that is not supported is added to the evidence in feature order, and
  // duplicates in the feature list repeat in the evidence. An empty module list leaves the rule
  // unmatched.
  RuleResult r;
  for (const std::string& m : *modules) {
    bool supported = false;
    for (std::string_view s : supportedModules()) {
      if (m == s) {
        supported = true;
        break;
      }
    }
    if (!supported) r.Evidence.push_back(m);
  }
  r.IsMatched = !r.Evidence.empty();
  return r;
}

ruleEvaluator reApacheWorkloadDetected(std::string_view workload) {
  // The closure stores its own copy of the keyword, so it does not depend on the argument's
  // lifetime. The match is a case-insensitive substring anywhere in the path, so
  // "/srv/Drupal8/site" matches "drupal".
  return [word = std::string(workload)](const Context& ctx, const FeatureGetter& getter) {
    auto path = TypedValue<std::string>(ctx, getter, features::kApacheVirtualHostPath);
    if (!path) return FailedResult(path.error());
    if (!ContainsFoldASCII(*path, word)) return RuleResult{};
    return RuleResult{true, "", {*path}};
  };
}

// ---- IIS ----

// An entry with neither a record nor an error cannot be judged; it is reported like missing
// data, naming the physical path.
Error NoEntryValue(std::string_view feature, const features::PhysicalPath& key) {
  // The physical path's String() form is the missing-data detail, so the report can identify which
  // virtual directory had no record.
  return features::NewErrorFeatureDataMissing(feature, key.String());
}

using PathInfoEntry = features::ValueOrError<std::optional<features::IISPathInfo>>;

// Both IIS path rules share this loop and supply only a line builder. The builder returns an empty
// string for a path that is not a finding. Errors stay attached to their own entry instead of
// failing the whole rule.
template <class LineFn>
RuleResult evalPathInfos(const Context& ctx, const FeatureGetter& getter, LineFn line) {
  auto infos = TypedValue<features::IISPathInfos>(ctx, getter, features::kIISVirtDirPathInfos);
  if (!infos) return FailedResult(infos.error());
  RuleResult r;
  matchRuleOnMapEntries(
      r, *infos, [&](const features::PhysicalPath& key, const PathInfoEntry& entry) {
        // An entry's own error is passed on first. An entry with no record and no error is then
        // turned into a missing-data error, so a null record is never handed to the line builder.
        if (entry.Err()) return EntryOutcome{"", entry.Err()};
        if (!entry.Value()) {
          return EntryOutcome{"", NoEntryValue(features::kIISVirtDirPathInfos, key)};
        }
        return EntryOutcome{line(*entry.Value()), {}};
      });
  return r;
}

RuleResult reIISVirtualDirectoryIsUNC(const Context& ctx, const FeatureGetter& getter) {
  return evalPathInfos(ctx, getter, [](const features::IISPathInfo& p) {
    return p.IsUNC ? Sprintf("IIS virtual directory %q is a UNC path", p.Path) : std::string();
  });
}

RuleResult reIISVirtualDirectoryDoesNotExist(const Context& ctx, const FeatureGetter& getter) {
  return evalPathInfos(ctx, getter, [](const features::IISPathInfo& p) {
    return p.Exists ? std::string() : Sprintf("IIS virtual directory %q does not exist", p.Path);
  });
}

RuleResult reAppPoolHasActiveDirectoryIdentity(const Context& ctx, const FeatureGetter& getter) {
  auto pool =
      TypedValue<features::IISApplicationPool>(ctx, getter, features::kIISAppApplicationPool);
  if (!pool) return FailedResult(pool.error());
  // Only the SpecificUser identity type matches. Every other identity type leaves the rule
  // unmatched, and the pool name is quoted in the evidence.
  if (pool->ProcessModel.IdentityType != features::kSpecificUserIdentity) return {};
  return RuleResult{
      true, "", {Sprintf("ApplicationPool %q uses SpecificUser IdentityType", pool->Name)}};
}

RuleResult reIsASPNetCore(const Context& ctx, const FeatureGetter& getter) {
  auto configs = TypedValue<features::IISWebConfigs>(ctx, getter, features::kIISVirtDirWebConfigs);
  if (!configs) return FailedResult(configs.error());
  RuleResult r;
  // Web configs without the aspNetCore module give an empty outcome, and an entry's error is
  // passed on for that entry alone.
  matchRuleOnMapEntries(
      r, *configs,
      [](const features::PhysicalPath&, const features::ValueOrError<features::IISWebConfig>& e) {
        if (e.Err()) return EntryOutcome{"", e.Err()};
        if (!e.Value().IsAspNetCore) return EntryOutcome{};
        return EntryOutcome{
            Sprintf("IIS web config %q references aspNetCore IIS module", e.Value().Path), {}};
      });
  return r;
}

// ---- JBoss ----

// The last element of a path whose elements are separated by "/" or "\", trailing separators
// ignored.
std::string_view LastPathElement(std::string_view path) {
  // Trailing separators are trimmed first, then the scan walks back to the previous separator. For
  // example, "/opt/jboss/standalone/" gives "standalone", and "C:\jboss\domain" gives "domain". A
  // path made only of separators gives an empty view.
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  size_t end = path.size();
  while (end > 0 && isSep(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !isSep(path[start - 1])) --start;
  return path.substr(start, end - start);
}

RuleResult reJBossMode(const Context& ctx, const FeatureGetter& getter) {
  auto base = TypedValue<std::string>(ctx, getter, features::kJBossServerBase);
  if (!base) return FailedResult(base.error());
  // An empty server base is its own finding. Otherwise only a last element of exactly
  // "standalone", with case, is unmatched. Any other element, such as "domain", matches with the
  // full base path as evidence.
  if (base->empty()) return MatchedWithMessage("cannot read mode");
  if (LastPathElement(*base) == "standalone") return {};
  return RuleResult{true, "", {*base}};
}

RuleResult reJBossKeystore(const Context& ctx, const FeatureGetter& getter) {
  auto stores = TypedValue<features::ListOf<std::string>>(ctx, getter, features::kJBossKeyStore);
  if (!stores) return FailedResult(stores.error());
  // Any configured keystore is a finding, and every entry is copied into the evidence in feature
  // order.
  if (stores->empty()) return {};
  return RuleResult{true, "", std::vector<std::string>(stores->begin(), stores->end())};
}

// ---- Tomcat ----

const std::vector<std::string_view>& javaProxySupportKeys() {
  // Each key is looked up exactly in the process's command-line keywords. Evidence follows the
  // order of this list, not the order of the keywords.
  static const std::vector<std::string_view> kKeys = {
      "http.proxyHost",      "http.proxyPort", "https.proxyHost", "http.nonProxyHosts",
      "https.nonProxyHosts", "socksProxyPort", "socksProxyHost"};
  return kKeys;
}

// The JMX rule matches keys containing this keyword, so for example
// "com.sun.management.jmxremote.port" and "com.sun.management.jmxremote.ssl" each add a line.
constexpr std::string_view kJMXKeyword = "com.sun.management.jmxremote";
constexpr std::string_view kJVMRouteKey = "jvmRoute";
constexpr std::string_view kEndorsedDirsKey = "java.endorsed.dirs";

bool IsClusterPresent(const tomcat::Cluster& c) {
  // A cluster counts as present when any of the three class names is set. All three empty is
  // treated as no cluster.
  return !c.ClassName.empty() || !c.Channel.ClassName.empty() ||
         !c.Channel.Membership.ClassName.empty();
}

RuleResult MatchedIfAny(std::vector<std::string> lines) {
  RuleResult r;
  // Whether the rule matches depends only on whether any evidence line was produced.
  r.IsMatched = !lines.empty();
  r.Evidence = std::move(lines);
  return r;
}

// This is a half-open window, from inclusive and to exclusive. With the registered 8.5 and 10.1,
// version 9.0.80 passes, while 8.0.53 and 11.0.0 match with their version as evidence.
struct TomcatVersionWindow {
  Version from;  // minSupportedTomcatVersion
  Version to;    // maxSupportedTomcatVersionExclusive
};

RuleResult reTomcatVersion(const Context& ctx, const FeatureGetter& getter,
                           const TomcatVersionWindow& window) {
  auto v = TypedValue<VersionRef>(ctx, getter, features::kTomcatVersion);
  if (!v) return FailedResult(v.error());
  // The feature is expected to hold a version whenever present; one without cannot be judged.
  if (!*v) return FailedResult(features::NewErrorFeatureDataMissing(features::kTomcatVersion));
  if ((*v)->Compare(window.from) >= 0 && (*v)->Compare(window.to) < 0) return {};
  return RuleResult{true, "", {(*v)->String()}};
}

RuleResult reTomcatClustering(const Context& ctx, const FeatureGetter& getter) {
  auto conf = TypedValue<tomcat::Server>(ctx, getter, features::kTomcatServerConf);
  if (!conf) return FailedResult(conf.error());
  std::vector<std::string> lines;
  // The indices are zero-based positions in the parsed Services and Hosts vectors. For example, a
  // cluster on the second host of the first service is reported at
  // Service[0]/Engine/Host[1]/Cluster.
  for (size_t i = 0; i < conf->Services.size(); ++i) {
    const tomcat::Engine& engine = conf->Services[i].Engine;
    if (IsClusterPresent(engine.Cluster)) {
      lines.push_back(Sprintf("Cluster detected in server.xml at Service[%d]/Engine/Cluster", i));
    }
    for (size_t j = 0; j < engine.Hosts.size(); ++j) {
      if (IsClusterPresent(engine.Hosts[j].Cluster)) {
        lines.push_back(
            Sprintf("Cluster detected in server.xml at Service[%d]/Engine/Host[%d]/Cluster", i, j));
      }
    }
  }
  return MatchedIfAny(std::move(lines));
}

RuleResult reTomcatProxyConfiguration(const Context& ctx, const FeatureGetter& getter) {
  auto conf = TypedValue<tomcat::Server>(ctx, getter, features::kTomcatServerConf);
  if (!conf) return FailedResult(conf.error());
  std::vector<std::string> lines;
  for (size_t i = 0; i < conf->Services.size(); ++i) {
    const auto& connectors = conf->Services[i].Connectors;
    for (size_t j = 0; j < connectors.size(); ++j) {
      const tomcat::Connector& c = connectors[j];
      // A connector is reported when either a proxy name or a non-zero proxy port is set, and the
      // missing half is shown as "N/A". For example, port 8443 with no name gives "proxyName=N/A,
      // proxyPort=8443".
      if (c.ProxyName.empty() && c.ProxyPort == 0) continue;
      const std::string name = c.ProxyName.empty() ? "N/A" : c.ProxyName;
      const std::string port = c.ProxyPort == 0 ? "N/A" : Sprintf("%d", c.ProxyPort);
      lines.push_back(
          Sprintf("ProxySupport configuration proxyName=%s, proxyPort=%s detected in "
                  "server.xml at Service[%d]/Connector[%d]",
                  name, port, i, j));
    }
  }
  return MatchedIfAny(std::move(lines));
}

RuleResult reTomcatJavaProxyConfiguration(const Context& ctx, const FeatureGetter& getter) {
  auto ps = TypedValue<features::PsInfo>(ctx, getter, features::kTomcatProcess);
  if (!ps) return FailedResult(ps.error());
  std::vector<std::string> lines;
  for (std::string_view key : javaProxySupportKeys()) {
    auto it = ps->CliKeywords.find(std::string(key));
    if (it != ps->CliKeywords.end()) lines.push_back(PropertyLine(key, it->second));
  }
  return MatchedIfAny(std::move(lines));
}

RuleResult reTomcatJMXConfiguration(const Context& ctx, const FeatureGetter& getter) {
  auto ps = TypedValue<features::PsInfo>(ctx, getter, features::kTomcatProcess);
  if (!ps) return FailedResult(ps.error());
  std::vector<std::string> lines;
  for (const auto& [key, value] : ps->CliKeywords) {  // key order
    if (Contains(key, kJMXKeyword)) lines.push_back(PropertyLine(key, value));
  }
  return MatchedIfAny(std::move(lines));
}

RuleResult reTomcatConfigurationFileMissing(const Context& ctx, const FeatureGetter& getter) {
  // The raw getter is used because only presence matters here. Any readable server.xml leaves the
  // rule unmatched, a missing-data error is the finding, and every other error fails the rule.
  auto f = getter.Get(ctx, features::kTomcatServerConf);
  if (f) return {};
  if (Is<features::ErrorFeatureDataMissing>(f.error())) {
    return RuleResult{true, "", {"server.xml not found"}};
  }
  return FailedResult(f.error());
}

RuleResult reTomcatJVMRoute(const Context& ctx, const FeatureGetter& getter) {
  auto conf = TypedValue<tomcat::Server>(ctx, getter, features::kTomcatServerConf);
  if (!conf) return FailedResult(conf.error());
  std::vector<std::string> lines;
  for (size_t i = 0; i < conf->Services.size(); ++i) {
    const std::string& route = conf->Services[i].Engine.JVMRoute;
    if (!route.empty()) {
      lines.push_back(
          Sprintf("jvmRoute=%s detected in server.xml at Service[%d]/Engine", route, i));
    }
  }
  // The process arguments count only when server.xml sets no route.
  if (lines.empty()) {
    // The process feature is read only on this fallback path. A failed read here fails the whole
    // rule even though server.xml was read successfully.
    auto ps = TypedValue<features::PsInfo>(ctx, getter, features::kTomcatProcess);
    if (!ps) return FailedResult(ps.error());
    auto it = ps->CliKeywords.find(std::string(kJVMRouteKey));
    if (it != ps->CliKeywords.end()) {
      lines.push_back(Sprintf("%s detected at the Tomcat process arguments",
                              PropertyLine(kJVMRouteKey, it->second)));
    }
  }
  return MatchedIfAny(std::move(lines));
}

RuleResult reTomcatJavaEndorsedDirs(const Context& ctx, const FeatureGetter& getter) {
  auto ps = TypedValue<features::PsInfo>(ctx, getter, features::kTomcatProcess);
  if (!ps) return FailedResult(ps.error());
  // Only the exact key is looked up, so the rule matches exactly when the process sets
  // java.endorsed.dirs. The value, if any, appears after "=".
  auto it = ps->CliKeywords.find(std::string(kEndorsedDirsKey));
  if (it == ps->CliKeywords.end()) return {};
  return RuleResult{true, "", {PropertyLine(kEndorsedDirsKey, it->second)}};
}

// ---- WordPress ----

struct ProblematicPlugin {
  // Keys are found as case-insensitive substrings of plugin names, so "Oxygen-Builder-Pro" reports
  // "Oxygen Builder". One plugin name can match several keys, and two plugins matching the same
  // key repeat its display name.
  std::string_view key;  // lower case
  std::string_view displayName;
};

const std::vector<ProblematicPlugin>& problematicPlugins() {
  static const std::vector<ProblematicPlugin> kPlugins = {{"oxygen", "Oxygen Builder"},
                                                          {"visualcomposer", "Visual Composer"},
                                                          {"optimizepress", "OptimizePress"},
                                                          {"betheme", "BeTheme"},
                                                          {"avada", "Avada"}};
  return kPlugins;
}

RuleResult reWordpressVersion(const Context& ctx, const FeatureGetter& getter,
                              const Version& minSupportedWordpressVersion) {
  auto v = TypedValue<VersionRef>(ctx, getter, features::kWordPressVersion);
  if (!v) return FailedResult(v.error());
  // A missing version is a finding of its own. Versions at or above the minimum are unmatched.
  // With the registered 4.0, version 3.9.2 matches with "3.9.2" as evidence.
  if (!*v) return MatchedWithMessage("Missing WordPress Version");
  if ((*v)->Compare(minSupportedWordpressVersion) >= 0) return {};
  return RuleResult{true, "", {(*v)->String()}};
}

RuleResult reWordPressPlugins(const Context& ctx, const FeatureGetter& getter) {
  auto plugins =
      TypedValue<features::ListOf<std::string>>(ctx, getter, features::kWordPressPlugins);
  if (!plugins) return FailedResult(plugins.error());
  std::vector<std::string> lines;
  for (const std::string& plugin : *plugins) {
    for (const ProblematicPlugin& p : problematicPlugins()) {
      if (ContainsFoldASCII(plugin, p.key)) lines.emplace_back(p.displayName);
    }
  }
  return MatchedIfAny(std::move(lines));
}

}  // namespace

void addWorkloadEvaluators(EvaluatorTable& table) {
  // Each evaluator is stored under its rule identifier. The Tomcat window and the WordPress
  // minimum are built once here and copied into their closures, so later evaluations do not
  // rebuild them.
  auto add = [&table](const char* id, ruleEvaluator e) { table.emplace(id, std::move(e)); };

  add("A7N-APP-1", reApacheSSLDetected);
  add("A7N-APP-2", reApacheVersion);
  add("A7N-APP-3", reApacheInstallationLocation);
  add("A7N-APP-4", reApacheUnsupportedModule);
  add("A7N-APP-5", reApachePHPVersion);
  // The same factory serves three rules, and each gets its own closure holding a different
  // keyword.
  add("A7N-APP-6", reApacheWorkloadDetected("wordpress"));
  add("A7N-APP-7", reApacheWorkloadDetected("drupal"));
  add("A7N-APP-8", reApacheWorkloadDetected("magento"));

  add("A6N-APP-2", reIISVirtualDirectoryIsUNC);
  add("A6N-APP-3", reIISVirtualDirectoryDoesNotExist);
  add("A6N-APP-4", reAppPoolHasActiveDirectoryIdentity);
  add("A6N-APP-5", reIsASPNetCore);

  add("A8N-APP-2", reJBossKeystore);
  add("A8N-APP-3", reJBossMode);

  const TomcatVersionWindow tomcatWindow{mv("8.5"), mv("10.1")};
  add("A5N-APP-1", [tomcatWindow](const Context& ctx, const FeatureGetter& getter) {
    return reTomcatVersion(ctx, getter, tomcatWindow);
  });
  add("A5N-APP-2", reTomcatClustering);
  add("A5N-APP-3", reTomcatProxyConfiguration);
  add("A5N-APP-4", reTomcatJavaProxyConfiguration);
  add("A5N-APP-5", reTomcatJMXConfiguration);
  add("A5N-APP-7", reTomcatConfigurationFileMissing);
  add("A5N-APP-8", reTomcatJVMRoute);
  add("A5N-APP-9", reTomcatJavaEndorsedDirs);

  const Version minSupportedWordpressVersion = mv("4.0");
  add("A9N-APP-1", [minSupportedWordpressVersion](const Context& ctx, const FeatureGetter& g) {
    return reWordpressVersion(ctx, g, minSupportedWordpressVersion);
  });
  add("A9N-APP-3", reWordPressPlugins);
}

}  // namespace kavet::assess
