// Error values in the style the rest of the code base is written in: an `Error` is a cheap,
// immutable, shareable handle to one node of an error chain (nil when empty). Nodes carry a
// message, the errors they wrap, and a kind given by their C++ type; `Is<K>` and `As<K>` walk
// the whole chain. `Result<T>` is std::expected<T, Error> that can also be built straight from
// an `Error`, so `return Errorf(...)` works in any function returning a Result.
// Thread safety: Error handles may be copied and read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavet {

class Error;

// One node of an error chain. Subclass it to make a kind; the subclass type is the kind.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps, in order (empty for a leaf).
  virtual const std::vector<Error>& Unwrap() const;
  // Custom equality used by IsErr(err, target) in addition to identity.
  virtual bool Matches(const ErrorNode& target) const { return this == &target; }
};

class Error {
 public:
  Error() = default;  // nil
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }
  // The error's text; "<nil>" for a nil error.
  std::string Message() const;
  const ErrorNode* Node() const { return node_.get(); }
  const std::vector<Error>& Unwrap() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain message, like a freshly made error with no cause.
Error NewError(std::string message);

// An error with its own text that wraps the given causes (what Errorf with %w builds).
Error WrapError(std::string message, std::vector<Error> causes);

// Joins the non-nil errors; their texts are joined with "\n". All nil gives nil.
Error Join(std::vector<Error> errs);

// Makes an error of kind K (a subclass of ErrorNode) from its constructor arguments.
template <class K, class... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorNode, K>);
  return Error(std::make_shared<const K>(std::forward<Args>(args)...));
}

// Calls f on every node of the chain, depth first, the error itself first. Stops when f
// returns true; returns whether any call did.
template <class F>
bool WalkChain(const Error& err, F&& f) {
  if (!err) return false;
  if (f(*err.Node())) return true;
  for (const Error& cause : err.Unwrap()) {
    if (WalkChain(cause, f)) return true;
  }
  return false;
}

// The first node in the chain of kind K, or nullptr.
template <class K>
const K* As(const Error& err) {
  const K* found = nullptr;
  WalkChain(err, [&](const ErrorNode& n) {
    found = dynamic_cast<const K*>(&n);
    return found != nullptr;
  });
  return found;
}

// Whether any node in the chain is of kind K.
template <class K>
bool Is(const Error& err) {
  return As<K>(err) != nullptr;
}

// Whether any node in the chain is the target itself or matches it (sentinel comparison).
bool IsErr(const Error& err, const Error& target);

// A leaf error with a fixed message; the base of simple kinds.
class MessageError : public ErrorNode {
 public:
  explicit MessageError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// An error with its own message that wraps causes; the base of wrapping kinds.
class WrappingError : public ErrorNode {
 public:
  WrappingError(std::string message, std::vector<Error> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}
  std::string Message() const override { return message_; }
  const std::vector<Error>& Unwrap() const override { return causes_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
};

// std::expected<T, Error> that converts from an Error, so `return err;` reads like Go.
template <class T>
class Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Error& e) : Base(std::unexpect, e) {}  // NOLINT: implicit by design
  // A non-const Error must pick this too, not std::expected's converting constructor: for
  // Result<bool> that one would turn the error into the value true.
  Result(Error& e) : Base(std::unexpect, e) {}  // NOLINT
  Result(Error&& e) : Base(std::unexpect, std::move(e)) {}  // NOLINT
  Result(Base b) : Base(std::move(b)) {}  // NOLINT

  // The error, or nil on success.
  Error err() const { return this->has_value() ? Error() : this->error(); }
};

// Result<void>: success, or an error. Built from a nil Error it is a success.
template <>
class Result<void> : public std::expected<void, Error> {
  using Base = std::expected<void, Error>;

 public:
  using Base::Base;
  Result(const Error& e) : Base() {  // NOLINT
    if (e) *this = Base(std::unexpect, e);
  }
  Result(Error& e) : Result(static_cast<const Error&>(e)) {}  // NOLINT
  Result(Error&& e) : Base() {  // NOLINT
    if (e) *this = Base(std::unexpect, std::move(e));
  }
  Result(Base b) : Base(std::move(b)) {}  // NOLINT

  Error err() const { return has_value() ? Error() : error(); }
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace kavet
