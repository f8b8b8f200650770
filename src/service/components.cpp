#include "service/components.h"

#include <mutex>

#include "cli/cmds/report/common/common.h"
#include "dataitem/dataitem.h"
#include "examples/examples.h"
#include "featureextractors/bash/apache/apache.h"
#include "featureextractors/bash/apache/url.h"
#include "featureextractors/bash/database/database.h"
#include "featureextractors/bash/extractor.h"
#include "featureextractors/bash/jboss/jboss.h"
#include "featureextractors/bash/software/installed_software.h"
#include "featureextractors/bash/tomcat/tomcat.h"
#include "featureextractors/bash/tomcat/url.h"
#include "featureextractors/bash/websphere/websphere.h"
#include "featureextractors/aws/ec2/ec2.h"
#include "featureextractors/aws/rds/rds.h"
#include "featureextractors/azure/azure.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/powershell/db.h"
#include "featureextractors/ldst/ldstvm/ldstvm.h"
#include "featureextractors/powershell/extractor.h"
#include "featureextractors/powershell/iis.h"
#include "featureextractors/rvtools/rvtools.h"
#include "featureextractors/vclp/hvxvm/hvxvm.h"
#include "featureextractors/vsphere/guestos.h"
#include "featureextractors/vsphere/esxinfo/esxinfo.h"
#include "featureextractors/vsphere/vcenterinfo/vcenterinfo.h"
#include "featureextractors/vsphere/vmdata/vmdata.h"
#include "fitassessment/assess/evaluators.h"
#include "fitassessment/rules/rules.h"
#include "reports/html/day1/common/common.h"
#include "reports/utils/utils.h"
#include "shared/collect/aws/url/url.h"
#include "shared/collect/ssh/ssh.h"
#include "shared/collect/ssh/url/url.h"
#include "shared/collect/vcenter/collector.h"
#include "shared/collect/vcenter/guest/collector.h"
#include "shared/collect/vcenter/url.h"
#include "shared/collect/wmi/collector.h"
#include "shared/collect/wmi/url.h"

namespace kavet::service {

namespace {

void registerAll() {
  // The rule catalogue loads first: later registrations may look rules up.
  rules::Register();
  // The reports: the shared journey list sorted by rank (highest first) and the journey codes
  // built from it, then the vCenter link version and the format registry.
  day1::common::Register();
  utils::Register();
  common::Register();
  // The evaluator table follows the catalogue and is read-only from here on.
  assess::RegisterEvaluators();
  // The example tables, whose version texts must parse before any example report.
  examples::Register();

  // URL kinds.
  sshurl::Register();
  vcenter::Register();
  awsurl::Register();
  wmiurl::Register();
  featureextractors::bash::RegisterApacheURLs();
  featureextractors::bash::RegisterTomcatURLs();
  featureextractors::jboss::Register();
  featureextractors::websphere::Register();

  // Collectors.
  ssh::Register();
  vcenter::RegisterInventoryCollector();
  vmguestcollector::Register();
  wmi::Register();

  // Guest OS tables, before the vSphere extractors that read them.
  featureextractors::vsphere::InitGuestOSTables();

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
  featureextractors::powershell::RegisterDB();
  // iisFeatureExtractor:
  featureextractors::powershell::RegisterIIS();
  // Extractor:
  featureextractors::powershell::Register();
  // vSphere: the VM data, ESX host and vCenter extractors, each after its tables are filled.
  featureextractors::vmdata::Register();
  featureextractors::esxinfo::Register();
  featureextractors::vcenterinfo::Register();
  // Cloud inventory records: EC2, RDS, Azure, HVX and LDST, each after its tables are filled.
  featureextractors::ec2::Register();
  featureextractors::rds::Register();
  featureextractors::azure::Register();
  featureextractors::hvxvm::Register();
  featureextractors::ldstvm::Register();
  // RVTools workbooks, after the sheet table is filled.
  featureextractors::rvtools::Register();

  // Provider tables.
}

}  // namespace

void RegisterComponents() {
  static std::once_flag once;
  std::call_once(once, registerAll);
}

}  // namespace kavet::service
