// The record model of a Tomcat conf/server.xml: the server, its services, connectors with TLS
// settings, engines, hosts, realms and valves. The decoded `Server` is the value of the feature
// `TomcatServerConf` and is stored as JSON with the field names as keys. Plain data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "fitassessment/features/named.h"

namespace kavet::tomcat {

// Lists of the model keep absent (null) apart from empty ([]), as every feature value does.
using features::ListOf;

struct Membership {
  static constexpr const char* kGoTypeName = "tomcat.Membership";
  std::string ClassName;
};
KAVET_JSON_FIELDS(Membership, ClassName)

struct Channel {
  static constexpr const char* kGoTypeName = "tomcat.Channel";
  std::string ClassName;
  ::kavet::tomcat::Membership Membership;
};
KAVET_JSON_FIELDS(Channel, ClassName, Membership)

struct Cluster {
  static constexpr const char* kGoTypeName = "tomcat.Cluster";
  std::string ClassName;
  ::kavet::tomcat::Channel Channel;
};
KAVET_JSON_FIELDS(Cluster, ClassName, Channel)

struct Valve {
  static constexpr const char* kGoTypeName = "tomcat.Valve";
  std::string ClassName;
  std::string Directory;
};
KAVET_JSON_FIELDS(Valve, ClassName, Directory)

// Realms nest to any depth (a lock-out realm wraps a user-database realm).
struct Realm {
  static constexpr const char* kGoTypeName = "tomcat.Realm";
  std::string ClassName;
  std::string ResourceName;
  ListOf<Realm> Realms;
};
KAVET_JSON_FIELDS(Realm, ClassName, ResourceName, Realms)

struct Host {
  static constexpr const char* kGoTypeName = "tomcat.Host";
  std::string Name;
  ::kavet::tomcat::Cluster Cluster;
  std::string AppBase;
  ListOf<Valve> Valves;
};
KAVET_JSON_FIELDS(Host, Name, Cluster, AppBase, Valves)

struct Engine {
  static constexpr const char* kGoTypeName = "tomcat.Engine";
  ::kavet::tomcat::Cluster Cluster;
  std::string JVMRoute;
  ListOf<Host> Hosts;
  ListOf<Realm> Realms;
  ListOf<Valve> Valves;
};
KAVET_JSON_FIELDS(Engine, Cluster, JVMRoute, Hosts, Realms, Valves)

struct Certificate {
  static constexpr const char* kGoTypeName = "tomcat.Certificate";
  std::string CertificateFile;
  std::string CertificateChainFile;
  std::string CertificateKeyFile;
  std::string CertificateKeystoreFile;
};
KAVET_JSON_FIELDS(Certificate, CertificateFile, CertificateChainFile, CertificateKeyFile,
                  CertificateKeystoreFile)

struct SSLHostConfig {
  static constexpr const char* kGoTypeName = "tomcat.SSLHostConfig";
  std::string CaCertificateFile;
  std::string TruststoreFile;
  ::kavet::tomcat::Certificate Certificate;
};
KAVET_JSON_FIELDS(SSLHostConfig, CaCertificateFile, TruststoreFile, Certificate)

struct Connector {
  static constexpr const char* kGoTypeName = "tomcat.Connector";
  int32_t Port = 0;
  std::string Protocol;
  std::string ProxyName;
  int32_t ProxyPort = 0;
  int32_t ConnectionTimeOut = 0;
  int32_t RedirectPort = 0;
  std::string SSLEnabled;  // as written
  std::string Scheme;
  std::string Secure;  // as written
  std::string KeystoreFile;
  std::string TruststoreFile;
  std::string SSLCertificateFile;
  std::string SSLCertificateKeyFile;
  std::string SSLCACertificateFile;
  ::kavet::tomcat::SSLHostConfig SSLHostConfig;
};
KAVET_JSON_FIELDS(Connector, Port, Protocol, ProxyName, ProxyPort, ConnectionTimeOut,
                  RedirectPort, SSLEnabled, Scheme, Secure, KeystoreFile, TruststoreFile,
                  SSLCertificateFile, SSLCertificateKeyFile, SSLCACertificateFile, SSLHostConfig)

struct Service {
  static constexpr const char* kGoTypeName = "tomcat.Service";
  ListOf<Connector> Connectors;
  ::kavet::tomcat::Engine Engine;
};
KAVET_JSON_FIELDS(Service, Connectors, Engine)

struct Resource {
  static constexpr const char* kGoTypeName = "tomcat.Resource";
  std::string Name;
  std::string Type;
};
KAVET_JSON_FIELDS(Resource, Name, Type)

struct GlobalNamingResources {
  static constexpr const char* kGoTypeName = "tomcat.GlobalNamingResources";
  ListOf<Resource> Resources;
};
KAVET_JSON_FIELDS(GlobalNamingResources, Resources)

struct Server {
  static constexpr const char* kGoTypeName = "tomcat.Server";
  int32_t Port = 0;
  ::kavet::tomcat::GlobalNamingResources GlobalNamingResources;
  ListOf<Service> Services;
};
KAVET_JSON_FIELDS(Server, Port, GlobalNamingResources, Services)

}  // namespace kavet::tomcat
