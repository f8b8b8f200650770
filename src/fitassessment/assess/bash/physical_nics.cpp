/*
 * Picks a Linux guest's physical network cards out of two text listings. Each line of the link
 * listing that is not under /devices/virtual yields the word after /sys/class/net/ as a card name,
 * and findState looks that name up in the state listing to decide whether the card is kept.
 */
#include "fitassessment/assess/bash/physical_nics.h"

namespace kavet::assess::bash {
namespace {

constexpr std::string_view kClassNet = "/sys/class/net/";

// The card's state in the state listing: the lower-case letters after the first
// "/sys/class/net/NAME/operstate:" (possibly none); false without such a line.
bool findState(std::string_view operstate, std::string_view name, std::string_view& state) {
  // Because the needle ends with "/operstate:", eth0 cannot match eth00's line; and since only the
  // first match is used, an earlier line wins over later ones.
  std::string needle(kClassNet);
  needle.append(name);
  needle.append("/operstate:");
  size_t at = operstate.find(needle);
  if (at == std::string_view::npos) return false;
  size_t begin = at + needle.size();
  size_t end = begin;
  while (end < operstate.size() && operstate[end] >= 'a' && operstate[end] <= 'z') ++end;
  // Stopping at the first character that is not a lower-case letter leaves out the line feed, and
  // it turns "DOWN" into an empty state, which is not "down" and so keeps the card.
  state = operstate.substr(begin, end - begin);
  return true;
}

}  // namespace

std::vector<std::string> PhysicalNICNames(std::string_view symlinks, std::string_view operstate,
                                          bool includeDown) {
  std::vector<std::string> names;
  size_t pos = 0;
  // Looping while pos is at most the size also reads a last line that has no line feed; after that
  // line, pos goes one past the end to stop the loop.
  while (pos <= symlinks.size()) {
    size_t nl = symlinks.find('\n', pos);
    std::string_view line =
        symlinks.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? symlinks.size() + 1 : nl + 1;

    if (line.find("/devices/virtual") != std::string_view::npos) continue;
    size_t at = line.find(kClassNet);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kClassNet.size());
    // The name runs up to the next space, for example "eth0" from "/sys/class/net/eth0 -> ...";
    // without a space it takes the rest of the line.
    std::string_view name = rest.substr(0, rest.find(' '));

    std::string_view state;
    if (!findState(operstate, name, state)) continue;
    if (state != "down" || includeDown) names.emplace_back(name);
  }
  return names;
}

}  // namespace kavet::assess::bash
