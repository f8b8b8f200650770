/*
 * Parses long flags into a FlagSet and walks a tree of Commands to the one an argument list
 * selects. Each Command owns its children through unique_ptr and points back to its parent; Path
 * and CommandPath follow that pointer upward. Find walks downward, erasing each matched
 * sub-command name so the leftover arguments keep their order.
 */
#include "cli/cmdutils/cmdutils.h"

#include <algorithm>

#include "base/format.h"

namespace kavet::cmdutils {
namespace {

// A lone "-" counts as a positional argument, since a flag needs at least one character after the
// dash.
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

void FlagSet::AddValue(std::string name, std::string def) {
  flags_.push_back(Flag{std::move(name), Flag::Kind::kValue, std::move(def), {}, false});
}

void FlagSet::AddBool(std::string name) {
  flags_.push_back(Flag{std::move(name), Flag::Kind::kBool, "false", {}, false});
}

void FlagSet::AddEnum(std::string name, std::vector<std::string> choices, std::string def) {
  flags_.push_back(Flag{std::move(name), Flag::Kind::kEnum, std::move(def), std::move(choices),
                        false});
}

bool FlagSet::Has(std::string_view name) const {
  return std::any_of(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.Name == name; });
}

Flag* FlagSet::find(std::string_view name) {
  auto it = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.Name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") break;
    // Only arguments starting with "--" are parsed; single-dash ones and positionals are skipped,
    // so "-v" neither sets a flag nor fails.
    if (!arg.starts_with("--")) continue;
    std::string_view body = arg.substr(2);
    // The name is everything before the first '='; for "--out=a=b" the name is "out" and the value
    // is "a=b".
    std::string name(body.substr(0, body.find('=')));
    Flag* f = find(name);
    if (f == nullptr) return Errorf("unknown flag: --%s", name);
    const size_t eq = body.find('=');
    if (f->kind == Flag::Kind::kBool) {
      if (eq != std::string_view::npos) return Errorf("flag --%s takes no value", name);
      f->Value = "true";
      f->Changed = true;
      continue;
    }
    std::string value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // Without '=', the following argument is the value even when it starts with a dash, and i
      // moves past it so it is not parsed as a flag.
      value = args[++i];
    } else {
      return Errorf("flag needs an argument: --%s", name);
    }
    if (f->kind == Flag::Kind::kEnum &&
        std::find(f->Choices.begin(), f->Choices.end(), value) == f->Choices.end()) {
      return Errorf("invalid argument %q for \"--%s\" flag", value, name);
    }
    f->Value = std::move(value);
    f->Changed = true;
  }
  return Ok();
}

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
      // A leaf ends the search and keeps the unmatched word as a positional argument; only a
      // command with sub-commands rejects it.
      if (cmd->HasSubCommands()) {
        return Errorf("unknown command %q for %q", *next, cmd->Path());
      }
      break;
    }
    cmd = it->get();
    // The matched name is erased by its index, so flags before it stay; for "collect --fast guest
    // host1" the rest becomes "--fast host1".
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return std::pair<const Command*, std::vector<std::string>>(cmd, std::move(rest));
}

Result<std::vector<std::string>> CommandPath(const Command& root,
                                             std::span<const std::string> args) {
  if (args.empty()) return NewError("no args");
  // The first element is the program name and is skipped, so the root's own name is reported
  // instead of it.
  auto found = root.Find(args.subspan(1));
  if (!found) return found.error();
  std::vector<std::string> names;
  for (const Command* c = found->first; c != nullptr; c = c->Parent()) names.push_back(c->Name());
  std::reverse(names.begin(), names.end());
  return names;
}

}  // namespace kavet::cmdutils
