// Stored forms of the collection store shared by its write and read sides: asset URLs as JSON
// and raw data items read back from their rows. Internal to the sqlite package; stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "dataitem/dataitem.h"
#include "shared/dataaccess/model/encrypted_string.h"
#include "shared/dataaccess/sqlite/conn.h"

namespace kavet::sqlite::collectionrows {

inline constexpr std::string_view kInProgress = "IN_PROGRESS";
inline constexpr std::string_view kSuccess = "SUCCESS";
inline constexpr std::string_view kError = "ERROR";
// A collection that ran with too few rights on the guest: kept beside the last complete one,
// which only a complete collection replaces.
inline constexpr std::string_view kPartial = "PARTIAL";

// The URL's JSON form ("null" for none).
Result<std::string> URLToJSON(const dataitem::URLPtr& url);
// The URL of a stored JSON form ("null" gives none).
Result<dataitem::URLPtr> URLFromJSON(std::string_view json);

// A raw item from a row with id, type, url and data (decrypted with `enc`); not a dummy.
Result<dataitem::RawDataItemPtr> RawDataItemFromRow(const Row& row,
                                                    const model::EncryptionSettings& enc);

// `text` as a LIKE pattern that matches it literally anywhere, for "LIKE ? ESCAPE '\'".
std::string ContainsPattern(std::string_view text);

}  // namespace kavet::sqlite::collectionrows
