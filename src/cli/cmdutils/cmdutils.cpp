#include "cli/cmdutils/cmdutils.h"

#include <algorithm>

#include "base/format.h"

namespace kavet::cmdutils {
namespace {

bool IsFlag(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The first argument that is not a flag, or nullptr when "--" or the end comes first.
const std::string* FirstNonFlag(std::span<const std::string> args, size_t* index) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") return nullptr;
    if (!IsFlag(args[i])) {
      *index = i;
      return &args[i];
    }
  }
  return nullptr;
}

}  // namespace

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::AddCommand(std::string name) {
  auto cmd = std::make_unique<Command>(std::move(name));
  cmd->parent_ = this;
  commands_.push_back(std::move(cmd));
  return *commands_.back();
}

std::string Command::Path() const {
  if (parent_ == nullptr) return name_;
  return parent_->Path() + " " + name_;
}

Result<std::pair<const Command*, std::vector<std::string>>> Command::Find(
    std::span<const std::string> args) const {
  const Command* cmd = this;
  std::vector<std::string> rest(args.begin(), args.end());
  for (;;) {
    size_t index = 0;
    const std::string* next = FirstNonFlag(rest, &index);
    if (next == nullptr) break;
    auto it = std::find_if(cmd->commands_.begin(), cmd->commands_.end(),
                           [&](const auto& sub) { return sub->name_ == *next; });
    if (it == cmd->commands_.end()) {
      if (cmd->HasSubCommands()) {
        return Errorf("unknown command %q for %q", *next, cmd->Path());
      }
      break;
    }
    cmd = it->get();
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return std::pair<const Command*, std::vector<std::string>>(cmd, std::move(rest));
}

Result<std::vector<std::string>> CommandPath(const Command& root,
                                             std::span<const std::string> args) {
  if (args.empty()) return NewError("no args");
  auto found = root.Find(args.subspan(1));
  if (!found) return found.error();
  std::vector<std::string> names;
  for (const Command* c = found->first; c != nullptr; c = c->Parent()) names.push_back(c->Name());
  std::reverse(names.begin(), names.end());
  return names;
}

}  // namespace kavet::cmdutils
