// Injection-safe shell command formatting. Every command line sent to a guest's shell with
// values the program did not write itself is built here: SprintfLang formats like Sprintf, then
// renders the format again with every text argument replaced by the placeholder word, parses
// both as Bash and accepts the result only when its tree has the baseline's shape and its texts
// differ only where a placeholder stood. Refusals are the fixed errors ErrShInjection() and
// ErrInvalidShTemplate(); no text is returned with an error.
// Thread safety: every function is reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace kavet::shellformat {

// Who reads the command. Both are parsed with the Bash grammar, so the structure check is the
// same; they differ in what bash alone would change inside double quotes.
enum class LangVariant {
  // Run by bash (the Linux guests): a backslash before \, ", $, ` or a line break inside double
  // quotes is removed by bash, so a value holding one is refused there.
  kBash,
  // Read by cmd.exe and PowerShell (the Windows guests), which keep backslashes: Windows paths
  // such as C:\x or \\server\share stay accepted.
  kWindows,
};

// "Invalid Shell Template": the template itself does not parse once filled with placeholders.
Error ErrInvalidShTemplate();
// "Shell Injection Detected": an argument changed the command's structure.
Error ErrShInjection();

// The word that stands for every text argument in the baseline rendering.
inline constexpr std::string_view kPlaceholder = "REPLACEABLE";

// Thrown by MustSprintf; Error() is ErrShInjection() or ErrInvalidShTemplate().
class ShellFormatError : public std::runtime_error {
 public:
  explicit ShellFormatError(kavet::Error err)
      : std::runtime_error(err.Message()), err_(std::move(err)) {}
  const kavet::Error& Error() const { return err_; }

 private:
  kavet::Error err_;
};

// ---------------------------------------------------------------------------------------------
// DeepCopyMutateStrings(v, f): a deep copy of v with every text reached through it replaced by
// f(text). Texts are std::string and named text types (a class convertible to std::string_view
// and constructible from std::string). Vectors and arrays are copied element by element; maps
// keep their keys and copy their values (a value that copies to nothing drops its key);
// optionals and shared pointers copy their target (empty ones stay empty). A record declared
// with KAVET_JSON_FIELDS is rebuilt from a default one with only its declared members copied.
// Anything else is copied unchanged. Views (std::string_view, const char*) own no text to
// replace, so they are refused at compile time; SprintfLang turns them into std::string first.
// ---------------------------------------------------------------------------------------------

using TextMapper = std::string (*)(std::string_view, void* ctx);

namespace internal {

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
concept TextView = std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
    std::is_same_v<T, char*>;
template <class T>
concept NamedText =
    !std::is_same_v<T, std::string> && !TextView<T> &&
    std::is_convertible_v<const T&, std::string_view> && std::is_constructible_v<T, std::string>;
template <class T>
concept JsonRecord = jsoninternal::Record<T>;

struct Mapper {
  TextMapper fn;
  void* ctx;
  std::string operator()(std::string_view s) const { return fn(s, ctx); }
};

// The declared members of a record at `dst`, copied from `src` (both of the record's type).
void CopyRecordFields(const jsoninternal::RecordInfo& info, void* dst, const void* src,
                      const Mapper& f);

template <class T>
T Copy(const T& v, const Mapper& f) {
  using U = std::remove_cvref_t<T>;
  static_assert(!TextView<U>, "DeepCopyMutateStrings: a view owns no text; pass std::string");
  if constexpr (std::is_same_v<U, std::string>) {
    return f(v);
  } else if constexpr (NamedText<U>) {
    return U(f(std::string_view(v)));
  } else if constexpr (fmtinternal::IsVector<U>::value) {
    U out;
    out.reserve(v.capacity());
    for (const auto& e : v) out.push_back(Copy(e, f));
    return out;
  } else if constexpr (IsStdArray<U>::value) {
    U out{};
    for (size_t i = 0; i < v.size(); ++i) out[i] = Copy(v[i], f);
    return out;
  } else if constexpr (fmtinternal::IsMap<U>::value) {
    U out;
    for (const auto& [k, val] : v) {
      auto copied = Copy(val, f);
      if constexpr (fmtinternal::IsOptional<typename U::mapped_type>::value ||
                    IsSharedPtr<typename U::mapped_type>::value) {
        if (!copied) continue;
      }
      out.emplace(k, std::move(copied));
    }
    return out;
  } else if constexpr (fmtinternal::IsOptional<U>::value) {
    if (!v) return v;
    return U(Copy(*v, f));
  } else if constexpr (IsSharedPtr<U>::value) {
    if (!v) return v;
    using E = typename U::element_type;
    if constexpr (std::is_copy_constructible_v<E> && !std::is_abstract_v<E>) {
      return std::make_shared<E>(Copy(*v, f));
    } else {
      return v;
    }
  } else if constexpr (JsonRecord<U>) {
    U out{};
    CopyRecordFields(jsoninternal::RecordOf<U>(), &out, &v, f);
    return out;
  } else {
    return v;
  }
}

}  // namespace internal

template <class T, class F>
T DeepCopyMutateStrings(const T& v, F&& f) {
  using Fn = std::decay_t<F>;
  Fn fn(std::forward<F>(f));
  internal::Mapper m{[](std::string_view s, void* ctx) -> std::string {
                       return std::string((*static_cast<Fn*>(ctx))(s));
                     },
                     &fn};
  return internal::Copy(v, m);
}

// ---------------------------------------------------------------------------------------------
// Formatting.
// ---------------------------------------------------------------------------------------------

// The layer under SprintfLang, for callers with a run-time argument list: `args` are the
// caller's arguments and `baseline` the same arguments after DeepCopyMutateStrings with the
// placeholder (same length and order).
Result<std::string> SprintfLangArgs(std::string_view format, LangVariant dialect,
                                    std::span<const fmtinternal::Arg> args,
                                    std::span<const fmtinternal::Arg> baseline);

namespace internal {
std::string ToPlaceholder(std::string_view, void*);

// What the baseline copy of an argument is held as: views become owning texts.
template <class T>
auto Owning(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_array_v<U> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    return std::string(v);
  } else if constexpr (TextView<U>) {
    return std::string(v == nullptr ? "" : v);
  } else {
    return v;
  }
}
inline std::string Owning(std::string_view v) { return std::string(v); }

// A value that prints caller-controlled text without being a text or a record (an error, raw
// bytes, a class with its own String()) would reach the baseline unreplaced if copied, and
// then pass the comparison whatever it holds; its baseline is the placeholder instead.
template <class T>
concept PrintsOwnText = std::is_same_v<T, Error> || std::is_same_v<T, Bytes> ||
    (std::is_class_v<T> && !JsonRecord<T> && !NamedText<T> &&
     (fmtinternal::MemberStringer<T> || fmtinternal::FreeStringer<T>));

template <class T>
auto BaselineOf(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Error>) {
    return NewError(std::string(kPlaceholder));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return Bytes(kPlaceholder.begin(), kPlaceholder.end());
  } else if constexpr (PrintsOwnText<U>) {
    return std::string(kPlaceholder);
  } else {
    return Copy(Owning(v), Mapper{&ToPlaceholder, nullptr});
  }
}
}  // namespace internal

// Formats like Sprintf and proves the arguments did not change the command's shape (see the
// file comment), nor the words they land in: a value in an unquoted word may not start with "~"
// (tilde expansion) nor start or end with a blank (it would go with the word's separators), and
// with kBash a value in double quotes may not hold a backslash that bash removes. Returns the
// formatted text, or ErrInvalidShTemplate() / ErrShInjection().
template <class... Args>
Result<std::string> SprintfLang(std::string_view format, LangVariant dialect, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfLangArgs(format, dialect, {}, {});
  } else {
    const auto base = std::make_tuple(internal::BaselineOf(args)...);
    const fmtinternal::Arg real[] = {fmtinternal::MakeArg(args)...};
    return std::apply(
        [&](const auto&... b) {
          const fmtinternal::Arg baseline[] = {fmtinternal::MakeArg(b)...};
          return SprintfLangArgs(format, dialect, real, baseline);
        },
        base);
  }
}

// SprintfLang in the Bash dialect for formats whose arguments the program made itself; a
// refusal is a programming fault and throws ShellFormatError. Callers that must carry on
// (a diagnosis check, say) catch it.
template <class... Args>
std::string MustSprintf(std::string_view format, const Args&... args) {
  Result<std::string> r = SprintfLang(format, LangVariant::kBash, args...);
  if (!r) throw ShellFormatError(r.error());
  return *std::move(r);
}

}  // namespace kavet::shellformat
