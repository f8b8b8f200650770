// The command tree of a command-line run and the path of names that an argument list selects
// in it, which the analytics collector joins to name a command. A `Command` owns its
// sub-commands; build the tree once, then read it from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kavet::cmdutils {

class Command {
 public:
  explicit Command(std::string name);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Name() const { return name_; }
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  bool HasSubCommands() const { return !commands_.empty(); }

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
};

// The names of the commands from `root` to the one that `args` (program name first) select.
Result<std::vector<std::string>> CommandPath(const Command& root,
                                             std::span<const std::string> args);

}  // namespace kavet::cmdutils
