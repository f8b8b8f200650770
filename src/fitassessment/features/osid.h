// Identification of a Linux distribution from the words a source uses for it (an os-release
// "ID", a cloud image offer, a vCenter guest name). DetectOSID walks a fixed signature table in
// a fixed order, so the same text always gives the same answer. Thread-safe, no state.
#pragma once

#include <string>
#include <string_view>

#include "fitassessment/features/named.h"

namespace kavet::features {

KAVET_FEATURES_TEXT_TYPE(OSID);

inline const OSID kOSIDCentOS{"CentOS"};
inline const OSID kOSIDDebian{"Debian"};
inline const OSID kOSIDOracleLinux{"OracleLinux"};
inline const OSID kOSIDRedHat{"RedHat"};
inline const OSID kOSIDSUSE{"SUSE"};
inline const OSID kOSIDUbuntu{"Ubuntu"};
inline const OSID kOSIDAmazonLinux{"AmazonLinux"};
inline const OSID kOSIDRockyLinux{"RockyLinux"};

// The identifier whose signature occurs first (table order: CentOS, Debian, OracleLinux,
// RedHat, SUSE, Ubuntu, AmazonLinux, RockyLinux) anywhere in text, letters compared without
// regard to case; the empty OSID when none occurs.
OSID DetectOSID(std::string_view text);

}  // namespace kavet::features
