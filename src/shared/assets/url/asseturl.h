// Asset identities: a MultiPartURL is a chain of typed URL parts from the outermost system to
// the asset (a vCenter, a VM in it, a Tomcat server in that guest). Part kinds are owned by the
// subsystems that understand them and registered by scheme name in a process-wide registry.
// The text form joins the parts with "|"; the JSON form (what the store keeps and searches by
// its exact bytes) is [{"scheme":...,"object":...},...] built from credential-free copies.
// The registry is filled during single-threaded start-up and only read afterwards. URLs are
// immutable after construction apart from UnmarshalJSON on a fresh value.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavet::asseturl {

class AssetURL {
 public:
  virtual ~AssetURL() = default;

  // The part kind's scheme; the same for every value of a kind.
  virtual std::string Scheme() const = 0;
  virtual std::string String() const = 0;
  // A copy with every credential (user with password, key, secret) cleared.
  virtual std::shared_ptr<const AssetURL> WithoutCredentials() const = 0;

  // The part's own JSON form, and back into a fresh value of the kind.
  virtual void EncodeJSONPart(JsonWriter& w) const = 0;
  virtual Status DecodeJSONPart(std::string_view json) = 0;
};

// A part kind whose JSON form is its KAVET_JSON_FIELDS table: derive `class X : public
// JSONPart<X>` and declare the table for X.
template <class Self>
class JSONPart : public AssetURL {
 public:
  void EncodeJSONPart(JsonWriter& w) const override { w.Value(static_cast<const Self&>(*this)); }
  Status DecodeJSONPart(std::string_view json) override {
    return FromJSON(json, static_cast<Self&>(*this));
  }
};

// Makes an empty value of a registered part kind.
using Factory = std::function<std::shared_ptr<AssetURL>()>;

// Registers a kind under its Scheme() and the additional names; a name registered again
// replaces the earlier entry. `kind_name` names the kind in error texts. A factory that makes
// no value is entered under the additional names only, and reading such a part fails.
// Start-up only.
void RegisterURL(Factory factory, std::string kind_name,
                 std::vector<std::string> additional_schemes = {});

template <class T>
void RegisterURL(std::vector<std::string> additional_schemes = {}) {
  RegisterURL([] { return std::make_shared<T>(); }, fmtinternal::TypeName<T>(),
              std::move(additional_schemes));
}

// The registered kind, or "URL scheme not registered: %s".
Result<Factory> URLType(std::string_view scheme);

class MultiPartURL {
 public:
  MultiPartURL() = default;
  explicit MultiPartURL(std::vector<std::shared_ptr<const AssetURL>> parts)
      : Parts(std::move(parts)) {}

  // Every part's text joined with "|"; empty without parts.
  std::string String() const;
  // The last part's scheme; empty without parts.
  std::string Scheme() const;
  // The last part, or nullptr.
  std::shared_ptr<const AssetURL> LastPart() const;
  std::vector<std::string> Schemes() const;
  // A new URL with this one's parts followed by `part`; this one is unchanged.
  std::shared_ptr<MultiPartURL> Join(std::shared_ptr<const AssetURL> part) const;
  std::shared_ptr<MultiPartURL> WithoutCredentials() const;

  // Compact JSON of the credential-free parts; an encoding error of a part is returned.
  Result<std::string> MarshalJSON() const;
  // Replaces the parts with those read from the JSON form (null gives none). On error the
  // parts read before it are kept; callers discard the URL.
  Status UnmarshalJSON(std::string_view json);

  std::vector<std::shared_ptr<const AssetURL>> Parts;  // outermost first
};

std::shared_ptr<MultiPartURL> NewMultiPartURL(std::vector<std::shared_ptr<const AssetURL>> parts);

template <class... P>
std::shared_ptr<MultiPartURL> NewMultiPartURL(std::shared_ptr<P>... parts) {
  return NewMultiPartURL(std::vector<std::shared_ptr<const AssetURL>>{std::move(parts)...});
}

// None for no URL.
std::shared_ptr<MultiPartURL> WithoutCredentials(const MultiPartURL* url);

// Records that hold a URL encode and decode it through these (so credentials never reach a
// stored or sent URL).
void EncodeJSON(JsonWriter& w, const MultiPartURL& url);
Status DecodeJSON(JsonReader& r, MultiPartURL& url);

}  // namespace kavet::asseturl
