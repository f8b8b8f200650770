// Test helper: tar streams in exactly the layout the Windows collection scripts' own tar writer
// produces (ustar headers with "\" separators, mode 000777, zero ids and times, the checksum as
// six octal digits and two NULs, no folder entries, 1024 closing NUL bytes), so that readers can
// be tested against what a guest without zip support sends. Test-only; throws on bad input.
#pragma once

#include <string>
#include <string_view>

#include "featureextractors/powershell/testing/winarch_builder.h"

namespace kavet::featureextractors::powershell::testing {

// The 512-byte header of one file. A name of more than 100 characters is split at the first "\"
// within its last 100 characters, that "\" dropped: the part after it goes into the name field,
// the part before it into the prefix field. Throws std::invalid_argument with "NAME is too long
// a name to be stored in a tar" when no such "\" exists or the prefix exceeds 155 characters.
std::string WindowsTarHeader(std::string_view relativeName, size_t size);

// The whole tar stream: each entry's header, its bytes, NUL bytes up to the next multiple of
// 512, then 1024 NUL bytes. Names are stored as given (the scripts store "\" separators).
std::string WindowsTar(const Entries& entries);

// data as one gzip member (what the scripts' compression step makes of the tar).
std::string Gzip(std::string_view data);

}  // namespace kavet::featureextractors::powershell::testing
