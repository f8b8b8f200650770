// The application folder as the guest collectors see it (the built-in SSH client keeps its
// known_hosts there; a local collection script is accepted only from below it), and the one
// safe way to read such a script. Set once at start-up or by a test; thread-safe.
#pragma once

#include <string>

#include "base/error.h"

namespace kavet::appfolder {

// Replaces the folder; an empty text goes back to the default.
void SetApplicationFolder(std::string dir);

// The folder set, else $KAVET_APP_DIR, else $ProgramData/Velmora/kavet; empty when none is
// known.
std::string ApplicationFolder();

// A local collection script: only an absolute path to a regular file below the application
// folder (or below its real path), opened so that no link leads elsewhere. The script runs
// with the guest login's rights on every guest.
Result<std::string> ReadCollectScript(const std::string& path);

}  // namespace kavet::appfolder
