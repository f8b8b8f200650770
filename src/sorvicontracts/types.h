// The text types that name payload kinds, extractor sub-types and asset kinds across the
// system, and the asset types that are assessed. Their values are owned by package dataitem.
// Constants only; safe to read from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kavet::sorvicontracts {

using RawDataType = std::string;
using ParsedDataType = std::string;
using AssetType = std::string;
using AssetID = std::string;

// The assessed asset types, in this order.
inline constexpr std::array<std::string_view, 15> AssessableTypes = {
    "VCenter",      "ESX",          "VM",          "Database",
    "TomcatServer", "TomcatApp",    "IISSite",     "IISApp",
    "InstalledSoftware",            "ApacheServer",
    "ApacheVirtualHost",            "WordPressSite",
    "JBossServer",  "JBossApp",     "WebSphereAppServer",
};

}  // namespace kavet::sorvicontracts
