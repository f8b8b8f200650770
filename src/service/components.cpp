#include "service/components.h"

#include <mutex>

#include "dataitem/dataitem.h"
#include "featureextractors/bash/apache/apache.h"
#include "featureextractors/bash/apache/url.h"
#include "featureextractors/bash/database/database.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/bash/jboss/jboss.h"
#include "featureextractors/bash/software/installed_software.h"
#include "featureextractors/bash/tomcat/tomcat.h"
#include "featureextractors/bash/tomcat/url.h"
#include "featureextractors/bash/websphere/websphere.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/powershell/extractor.h"
#include "fitassessment/rules/rules.h"
#include "shared/collect/aws/url/url.h"
#include "shared/collect/ssh/ssh.h"
#include "shared/collect/ssh/url/url.h"
#include "shared/collect/vcenter/collector.h"
#include "shared/collect/vcenter/guest/collector.h"
#include "shared/collect/vcenter/url.h"

namespace kavet::service {

namespace {

void registerAll() {
  // The rule catalogue loads first: later registrations may look rules up.
  rules::Register();

  // URL kinds.
  sshurl::Register();
  vcenter::Register();
  awsurl::Register();
  featureextractors::bash::RegisterApacheURLs();
  featureextractors::bash::RegisterTomcatURLs();
  featureextractors::jboss::Register();
  featureextractors::websphere::Register();

  // Collectors.
  ssh::Register();
  vcenter::RegisterInventoryCollector();
  vmguestcollector::Register();

  // Extractors. "GuestLinux" keeps this order: Apache, VM, database, "func1", Tomcat, JBoss,
  // WebSphere.
  // Apache:
  featureextractors::RegisterFeatureExtractor(dataitem::kGuestLinux,
                                              featureextractors::guestlinux::kApache,
                                              featureextractors::bash::ApacheFeatureExtractor);
  // VM:
  featureextractors::RegisterFeatureExtractor(dataitem::kGuestLinux, featureextractors::guestlinux::kVM,
                                              featureextractors::bash::Extractor);
  // database:
  featureextractors::RegisterFeatureExtractor(dataitem::kGuestLinux,
                                              featureextractors::guestlinux::kDatabase,
                                              featureextractors::bash::DatabaseFeatureExtractor);
  // func1:
  featureextractors::RegisterFeatureExtractor(dataitem::kGuestLinux,
                                              featureextractors::guestlinux::kInstalledSoftware,
                                              featureextractors::bash::InstalledSoftwareExtractor);
  // Tomcat:
  featureextractors::RegisterFeatureExtractor(dataitem::kGuestLinux,
                                              featureextractors::guestlinux::kTomcat,
                                              featureextractors::bash::TomcatFeatureExtractor);
  // JBoss:
  featureextractors::RegisterFeatureExtractor(dataitem::kGuestLinux,
                                              featureextractors::guestlinux::kJBoss,
                                              featureextractors::jboss::Extractor);
  // WebSphere:
  featureextractors::RegisterFeatureExtractor(dataitem::kGuestLinux,
                                              featureextractors::guestlinux::kWebSphere,
                                              featureextractors::websphere::FeatureExtractor);
  // "GuestWindows" keeps this order: database, IIS, VM. Each package fills its tables first.
  // DBExtractor:
  // iisFeatureExtractor:
  // Extractor:
  featureextractors::powershell::Register();

  // Provider tables.
}

}  // namespace

void RegisterComponents() {
  static std::once_flag once;
  std::call_once(once, registerAll);
}

}  // namespace kavet::service
