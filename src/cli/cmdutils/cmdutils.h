// The command tree of a command-line run and the path of names that an argument list selects
// in it, which the analytics collector joins to name a command. A `Command` owns its
// sub-commands; build the tree once, then read it from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavet::cmdutils {

// One flag of a command: its long name (without dashes), its value as text and whether the
// user set it. An enumeration flag (EnumFlag) accepts only one of its choices.
struct Flag {
  enum class Kind { kValue, kBool, kEnum };
  std::string Name;
  Kind kind = Kind::kValue;
  std::string Value;
  std::vector<std::string> Choices;  // kEnum only
  bool Changed = false;
};

// The flags of one command, in the order they were added. Parse follows the conventions of the
// developer driver: "--name VALUE" or "--name=VALUE", boolean flags take no value, "--" ends
// the flags; other arguments are left as positional ones.
class FlagSet {
 public:
  void AddValue(std::string name, std::string def = "");
  void AddBool(std::string name);
  void AddEnum(std::string name, std::vector<std::string> choices, std::string def);
  bool Has(std::string_view name) const;
  // Sets the flags the arguments give; an unknown flag, a missing value or a value outside an
  // enumeration's choices fails.
  Status Parse(std::span<const std::string> args);
  const std::vector<Flag>& Flags() const { return flags_; }

 private:
  Flag* find(std::string_view name);
  std::vector<Flag> flags_;
};

class Command {
 public:
  explicit Command(std::string name);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Name() const { return name_; }
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  bool HasSubCommands() const { return !commands_.empty(); }

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  // Adds a sub-command owned by this one and returns it.
  Command& AddCommand(std::string name);

  // The names from the root down to this command, joined with spaces.
  std::string Path() const;

  // The command that `args` (without the program name) select: each argument that is not a
  // flag (flags start with "-"; "--" ends the search) names the next sub-command. Also gives
  // the arguments left after the selected command's name. Fails with "unknown command %q for
  // %q" when the selected command has sub-commands and a further argument names none of them.
  Result<std::pair<const Command*, std::vector<std::string>>> Find(
      std::span<const std::string> args) const;

 private:
  std::string name_;
  const Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  FlagSet flags_;
};

// The names of the commands from `root` to the one that `args` (program name first) select.
Result<std::vector<std::string>> CommandPath(const Command& root,
                                             std::span<const std::string> args);

}  // namespace kavet::cmdutils
