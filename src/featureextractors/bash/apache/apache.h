// The Apache extractor of "GuestLinux" items: finds the Apache servers running on the guest
// (root httpd/apache2 processes of the ps listing), follows each server's configuration files
// through their Include lines, and adds one "ApacheServer" item per server, one
// "ApacheVirtualHost" item per virtual host and one "WordPressSite" item per document root
// that holds a WordPress installation, with their relations. Guest text is untrusted: Include
// arguments become RE2 expressions under a memory budget, never a backtracking engine.
// Stateless; safe from any thread.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dataitem/dataitem.h"
#include "featureextractors/featureextractors.h"
#include "featureextractors/bash/tarfiles/tarfiles.h"
#include "fitassessment/features/linux_artifacts.h"
#include "logging/applogger/applogger.h"

namespace kavet::featureextractors::bash {

using FileMap = tarfiles::FileMap;

// The registered extractor ("ApacheFeatureExtractor").
Status ApacheFeatureExtractor(const Context& ctx, const dataitem::RawDataItem& rdi,
                              ExtractionResult& result);

// The root Apache processes of the archive's ps listing, by PID (a worker, whose parent is
// another Apache process, is not a server).
std::vector<features::ProcessInfo> extractApacheServersFromPS(const FileMap& files,
                                                              const applogger::Logger& log);

// Fills the server's fields from its process and the archive, step by step; the first failing
// step ends it and the fields it did not reach stay empty.
Status populateApacheServerData(features::ApacheServer& server, const FileMap& files,
                                const applogger::Logger& log);

// The archive entries of the configuration files the server loads, main file first, breadth
// first through Include/IncludeOptional, each once. An Include argument that does not compile
// ends the walk with what was found. Fails when the main file was not collected.
Result<std::vector<std::string>> getAllLoadedConfigurationFiles(
    const features::ApacheServer& server, const FileMap& files);

// The virtual hosts defined in one configuration file, in file order.
std::vector<features::ApacheVirtualHost> existingVirtualHostFromFile(std::string_view content,
                                                                     std::string_view filename,
                                                                     const applogger::Logger& log);

// The archive entry of the WordPress version file of a document root.
std::string wordpressVersionFile(std::string_view documentRoot);

// Go's path.Clean and path.Join, which the archive's entry names follow.
std::string cleanPath(std::string_view p);
std::string joinPath(std::initializer_list<std::string_view> elems);

}  // namespace kavet::featureextractors::bash
