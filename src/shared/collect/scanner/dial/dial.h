// The TCP reachability check of IP range scans and of the SSH connectivity diagnosis: opens
// one TCP connection to a port and closes it again at once. The timeout belongs to each call,
// so one dialer serves any number of tasks at the same time.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"  // Duration

namespace kavet::dial {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // No error when a connection to address:port opened within the timeout (and the context);
  // otherwise the connection's error.
  virtual Status CheckAvailability(const Context& ctx, const std::string& address,
                                   const std::string& port, Duration dialTimeout) = 0;
};

class NetDialer final : public Dialer {
 public:
  Status CheckAvailability(const Context& ctx, const std::string& address,
                           const std::string& port, Duration dialTimeout) override;
};

// address:port, or [address]:port when the address holds ":" (an IPv6 literal).
std::string dialTarget(std::string_view address, std::string_view port);

}  // namespace kavet::dial
