/*
 * Implements the non-template parts of the error chain. Error forwards to its node and treats a
 * null node as nil. Leaves share one empty cause list. Join builds a node that holds several
 * causes and prints their messages one per line. IsErr walks the chain and compares each node to
 * the target.
 */
#include "base/error.h"

namespace kavet {
namespace {

// One shared empty vector lets Unwrap return a reference for both leaves and nil errors.
const std::vector<Error>& NoCauses() {
  static const std::vector<Error> none;
  return none;
}

class JoinError : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  const std::vector<Error>& Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

const std::vector<Error>& ErrorNode::Unwrap() const { return NoCauses(); }

std::string Error::Message() const { return node_ ? node_->Message() : "<nil>"; }

const std::vector<Error>& Error::Unwrap() const {
  return node_ ? node_->Unwrap() : NoCauses();
}

Error NewError(std::string message) { return MakeError<MessageError>(std::move(message)); }

Error WrapError(std::string message, std::vector<Error> causes) {
  return MakeError<WrappingError>(std::move(message), std::move(causes));
}

Error Join(std::vector<Error> errs) {
  // Nil entries are dropped first, so they add no blank lines, and all-nil input yields nil.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  return MakeError<JoinError>(std::move(errs));
}

bool IsErr(const Error& err, const Error& target) {
  // A nil target matches only a nil error.
  if (!target) return !err;
  return WalkChain(err, [&](const ErrorNode& n) {
    return &n == target.Node() || n.Matches(*target.Node());
  });
}

}  // namespace kavet
