// Which network cards of a Linux guest are physical, from the two /sys/class/net listings of
// its collection archive. Used by the Linux machine extractor for the NICs feature. Pure
// function over its arguments, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavet::assess::bash {

// The cards of the link listing (one `find /sys/class/net/* -type l -ls` line per card) that are
// not under /devices/virtual and have a line "/sys/class/net/NAME/operstate:STATE" in the
// state listing, in link-listing order. Cards whose state is "down" are left out unless
// includeDown is set; a card without a state line is always left out.
std::vector<std::string> PhysicalNICNames(std::string_view symlinks, std::string_view operstate,
                                          bool includeDown);

}  // namespace kavet::assess::bash
