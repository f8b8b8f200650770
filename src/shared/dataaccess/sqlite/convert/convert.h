// Shared pieces of the conversions between domain records and the rows of the installed-mode
// tables, used by every store of the sqlite package: times as the store writes them, optional
// texts and IDs (empty in memory, NULL in rows), errors as nullable texts, the error-type filter,
// IPv4 addresses as integers, string lists as JSON texts, decryption of encrypted columns, and
// asset frames as gzip-compressed, encrypted JSON. Reentrant free functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "shared/dataaccess/model/encrypted_string.h"

namespace kavet::trevanta {
struct AssetFrame;
}  // namespace kavet::trevanta

namespace kavet::convert {

// The form every time the store writes takes: the same instant in UTC, so that the stored
// texts (offset +00:00) compare in time order. Bind condition times through it too.
Time StoreTime(const Time& t);
std::optional<Time> StoreTime(const std::optional<Time>& t);

// Empty gives NULL; NULL gives empty.
std::optional<std::string> NullIfEmpty(const std::string& s);
std::string EmptyIfNull(const std::optional<std::string>& s);

// An error as its message text (none: NULL), and back (`SQLNullStringToError`): a stored text
// becomes an error whose message is exactly that text.
std::optional<std::string> ErrorToNullString(const Error& err);
Error SQLNullStringToError(const std::optional<std::string>& s);

// Only "AuthenticationError" survives; every other error type becomes empty.
std::string FilterErrorType(std::string_view error_type);

// `ipToInt32`: a dotted IPv4 address or an IPv4-mapped IPv6 address gives its number (first
// octet most significant); anything else gives 0.
uint32_t IPToInt32(std::string_view ip);

// `stringsArrayToString`: an empty list (or an encoding failure) gives NULL, otherwise the JSON
// array text. `stringToStringArray`: NULL, or a text that is not a JSON array of strings, gives
// no list.
std::optional<std::string> StringsArrayToString(const std::vector<std::string>& list);
std::vector<std::string> StringToStringArray(const std::optional<std::string>& text);

// The plaintext of an encrypted column.
Result<std::string> DecryptText(const model::EncryptedString& v,
                                const model::EncryptionSettings& enc);
Result<Bytes> DecryptBytes(const model::EncryptedString& v, const model::EncryptionSettings& enc);

// `frameToEncryptedString`: no frame gives an empty body and size 0; otherwise the frame's JSON,
// gzip-compressed, with the JSON's length as size.
struct EncodedFrame {
  model::EncryptedString Body;
  uint32_t SizeBytes = 0;
};
Result<EncodedFrame> FrameToEncryptedString(const std::shared_ptr<trevanta::AssetFrame>& frame);
// `encryptedStringToFrame`: decrypts, gunzips and decodes; an empty plaintext gives no frame.
Result<std::shared_ptr<trevanta::AssetFrame>> EncryptedStringToFrame(
    const model::EncryptedString& body, const model::EncryptionSettings& enc);

}  // namespace kavet::convert
