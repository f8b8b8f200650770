// Compiled route templates of the REST gateway: "/" and segments, each a literal or a variable
// "{field.path}" that captures one whole segment, with an optional custom verb after ":" on the
// last segment ("/assets:list", "/assets/{asset.id}"). A Pattern is immutable once compiled and
// may be matched from any number of threads at once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavet::gateway {

// The path parameters of one match: variable name and the segment's text, in template order.
class Params {
 public:
  void Set(std::string_view name, std::string value);
  // The value of `name`, or none.
  const std::string* Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class Pattern {
 public:
  // One step per segment: require the literal pool_[operand], or capture any one segment under
  // the variable name pool_[operand].
  struct Op {
    enum class Kind { kLiteral, kCapture };
    Kind kind;
    int operand;
  };

  // Compiles `tmpl`. Errors name the template and what is wrong with it.
  static Result<Pattern> Compile(std::string_view tmpl);

  // The parameters when the segments (with the verb already split off the last one) and the
  // verb match; none otherwise. Literals compare case-sensitively; a variable takes any single
  // segment, an empty one included.
  std::optional<Params> Match(std::span<const std::string> components,
                              std::string_view verb) const;
  // The same with `last` standing for the last component (the text before its ":verb").
  std::optional<Params> Match(std::span<const std::string> components, std::string_view last,
                              std::string_view verb) const;

  const std::string& Verb() const { return verb_; }
  const std::vector<Op>& Ops() const { return ops_; }
  // The literals and variable names the steps refer to, each once, in order of appearance.
  const std::vector<std::string>& Pool() const { return pool_; }
  // The variable names, in template order.
  std::vector<std::string> Variables() const;
  // The template as compiled.
  const std::string& String() const { return template_; }

 private:
  std::vector<Op> ops_;
  std::vector<std::string> pool_;
  std::string verb_;
  std::string template_;
};

}  // namespace kavet::gateway
