/*
 * Finds the command that a command line selects, parses that command's flags on a copy, and
 * reports the flags the parse marked as changed. A second function turns such a list into one
 * sorted, comma-joined text.
 */
#include "migration_shared/cmdintrospection/cmdintrospection.h"

#include <algorithm>

namespace kavet::cmdintrospection {

Result<std::vector<cmdutils::Flag>> GetProvidedFlags(const cmdutils::Command& root,
                                                     std::span<const std::string> args) {
  // args[0] is the program path, so only the rest goes to Find; found holds the command and the
  // arguments left over for it.
  auto found = root.Find(args.empty() ? args : args.subspan(1));
  if (!found) return found.error();
  // A copy: parsing marks flags as set, and the tree stays as it was.
  cmdutils::FlagSet flags = found->first->Flags();
  // Adds help when the command lacks it, so "--help" parses as a reported flag instead of failing
  // as unknown.
  if (!flags.Has("help")) flags.AddBool("help");
  if (Status st = flags.Parse(found->second); !st) return st.error();
  std::vector<cmdutils::Flag> out;
  for (const cmdutils::Flag& f : flags.Flags()) {
    if (f.Changed) out.push_back(f);
  }
  return out;
}

std::string GetFlagAndValuesString(std::vector<cmdutils::Flag> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const cmdutils::Flag& a, const cmdutils::Flag& b) { return a.Name < b.Name; });
  std::string out;
  for (const cmdutils::Flag& f : flags) {
    if (!out.empty()) out += ",";
    out += f.Name;
    // Only enumeration flags carry their value, e.g. "format=json,output,verbose".
    if (f.kind == cmdutils::Flag::Kind::kEnum) out += "=" + f.Value;
  }
  return out;
}

}  // namespace kavet::cmdintrospection
