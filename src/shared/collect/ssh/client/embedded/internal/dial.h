// TCP connections for the built-in SSH client: a direct dial, or a CONNECT through a SOCKS5
// proxy without authentication. Every wait (name lookup, connect, proxy exchange) ends when the
// context ends; the result is a connected, non-blocking socket that the caller owns.
// Reentrant.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"  // Duration

namespace kavet::embedded::internal {

// host:port, with brackets around an IPv6 literal.
std::string JoinHostPort(std::string_view host, int port);
// Splits host:port or [host]:port; the port must be a number from 0 to 65535.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);

// A socket connected to address (host:port) within timeout (zero: no limit but the context).
Result<int> DialTCP(const Context& ctx, const std::string& address, Duration timeout);

// A socket to proxy (host:port) on which the proxy has connected to address.
Result<int> DialSOCKS5(const Context& ctx, const std::string& proxy, const std::string& address);

}  // namespace kavet::embedded::internal
