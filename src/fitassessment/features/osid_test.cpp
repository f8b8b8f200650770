#include "fitassessment/features/osid.h"

#include <gtest/gtest.h>

namespace kavet::features {
namespace {

TEST(DetectOSIDTest, Signatures) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Red Hat Enterprise Linux 8 (64-bit)", "RedHat"},
      {"RHEL", "RedHat"},
      {"rhel", "RedHat"},
      {"rhel8", "RedHat"},
      {"Red Hat Fedora (64-bit)", "RedHat"},
      {"UBUNTU", "Ubuntu"},
      {"0001-com-ubuntu-server-jammy", "Ubuntu"},
      {"amzn", "AmazonLinux"},
      {"Amazon Linux 2", "AmazonLinux"},
      {"sles-15-sp3", "SUSE"},
      {"openSUSE", "SUSE"},
      {"opensuse-leap", "SUSE"},
      {"Rocky Linux", "RockyLinux"},
      {"Oracle Linux Server", "OracleLinux"},
      {"CentOS 7 (64-bit)", "CentOS"},
      {"debian", "Debian"},
      {"ol", ""},
      {"Fedora", ""},
      {"Windows Server 2019", ""},
      {"Photon", ""},
      {"", ""},
      {"RedHat", ""},          // no blank: neither "rhel" nor "red hat"
      {"Ubüntu", ""},          // marks count
      {"Red\tHat", ""},        // the blank of the signature is a blank
      // Several signatures: the table order decides, always the same way.
      {"CentOS Linux (Red Hat based)", "CentOS"},
      {"Oracle Linux (RHEL compatible)", "OracleLinux"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectOSID(c.text).String(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kavet::features
