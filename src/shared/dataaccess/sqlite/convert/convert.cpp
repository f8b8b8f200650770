/*
 * Implements the row conversions declared in the header as thin wrappers. Optional and error
 * values map to nullable texts, times to UTC, and string lists to JSON. Frames go to JSON, then
 * gzip, then an encrypted body, and come back in reverse order. Failures from the JSON, gzip and
 * decryption steps are passed on as errors. Parse failures of IPs and string lists fall back to 0
 * or an empty list instead.
 */
#include "shared/dataaccess/sqlite/convert/convert.h"

#include "base/json.h"
#include "cloud/trevanta/asset_frame.h"
#include "service/internal/collectionjobs/collectionjobs.h"
#include "shared/collect/scanner/ip/ip.h"
#include "shared/dataaccess/sqlite/convert/gzip.h"

namespace kavet::convert {

Time StoreTime(const Time& t) { return t.UTC(); }

std::optional<Time> StoreTime(const std::optional<Time>& t) {
  if (!t) return std::nullopt;
  return t->UTC();
}

std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::string EmptyIfNull(const std::optional<std::string>& s) { return s ? *s : std::string(); }

std::optional<std::string> ErrorToNullString(const Error& err) {
  if (!err) return std::nullopt;
  return err.Message();
}

Error SQLNullStringToError(const std::optional<std::string>& s) {
  if (!s) return Error();
  return NewError(*s);
}

// Keeps exactly two types, authentication error and partial collection; any other, for example a
// timeout type, is stored and read back as empty.
std::string FilterErrorType(std::string_view error_type) {
  if (error_type == collectionjobs::kAuthenticationError ||
      error_type == collectionjobs::kPartialCollection) {
    return std::string(error_type);
  }
  return "";
}

uint32_t IPToInt32(std::string_view text) {
  auto addr = ip::Parse(text);
  if (!addr) return 0;
  return addr->Uint32();
}

// An empty list and an encoding failure both give NULL, which StringToStringArray reads back as an
// empty list, so the two cases cannot be told apart once stored.
std::optional<std::string> StringsArrayToString(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  auto text = ToJSON(list);
  if (!text) return std::nullopt;
  return *text;
}

// Malformed or non-array JSON gives an empty list with no error, the same result as NULL.
std::vector<std::string> StringToStringArray(const std::optional<std::string>& text) {
  if (!text) return {};
  std::vector<std::string> out;
  if (!FromJSON(*text, out)) return {};
  return out;
}

Result<std::string> DecryptText(const model::EncryptedString& v,
                                const model::EncryptionSettings& enc) {
  return v.String(enc);
}

Result<Bytes> DecryptBytes(const model::EncryptedString& v, const model::EncryptionSettings& enc) {
  return v.Bytes(enc);
}

Result<EncodedFrame> FrameToEncryptedString(const std::shared_ptr<trevanta::AssetFrame>& frame) {
  if (!frame) return EncodedFrame{};
  auto json = trevanta::MarshalJSON(*frame);
  if (!json) return json.error();
  auto packed = CompressData(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json->data()), json->size()));
  if (!packed) return packed.error();
  EncodedFrame out;
  out.Body = model::EncryptedString::FromPlaintext(*packed);
  // SizeBytes is the uncompressed JSON length, not the length of the gzip body put in Body.
  out.SizeBytes = static_cast<uint32_t>(json->size());
  return out;
}

Result<std::shared_ptr<trevanta::AssetFrame>> EncryptedStringToFrame(
    const model::EncryptedString& body, const model::EncryptionSettings& enc) {
  auto plain = body.Bytes(enc);
  if (!plain) return plain.error();
  // An empty plaintext is answered before decompression because DecompressData fails on empty
  // input with an EOF error.
  if (plain->empty()) return std::shared_ptr<trevanta::AssetFrame>();
  auto json = DecompressData(*plain);
  if (!json) return json.error();
  auto frame = std::make_shared<trevanta::AssetFrame>();
  std::string_view text(reinterpret_cast<const char*>(json->data()), json->size());
  if (Status st = trevanta::UnmarshalJSON(text, *frame); !st) return st.error();
  return frame;
}

}  // namespace kavet::convert
