// ICMP echo probes for the IP range sweep: one raw IPv4 ICMP socket per sweep, one task
// sending the fixed echo request and another reading whatever ICMP arrives, by source address
// only (replies are not matched to requests). Opening the socket needs the raw-socket right.
// A Pinger supports one sender and one reader at a time; Close may be called while either is
// blocked, and wakes it with ErrClosed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kavet::ping {

using IPv4 = std::array<uint8_t, 4>;

// The one echo request every Ping sends: type 8, code 0, checksum, identifier = the low 16
// bits of the process ID, sequence 1, data "hi" (10 bytes, fields big-endian). Built once.
const std::array<uint8_t, 10>& pingMessage();

// The ICMP checksum (ones' complement of the ones' complement sum of 16-bit words).
uint16_t icmpChecksum(const uint8_t* data, size_t len);

// "failed to establish ICMP connection: %s": the socket could not be opened for a reason
// other than missing rights.
class FailedToEstablishICMPConnection : public ErrorNode {
 public:
  explicit FailedToEstablishICMPConnection(Error rc) : RC(std::move(rc)), causes_{RC} {}
  std::string Message() const override;
  const std::vector<Error>& Unwrap() const override { return causes_; }
  Error RC;

 private:
  std::vector<Error> causes_;
};

// A failed read or write on the socket. Timeout: the deadline passed; Closed: the pinger was
// closed; Errno: the system error behind any other failure (ENOBUFS, say).
class NetError : public ErrorNode {
 public:
  NetError(std::string message, int errnum, bool timeout, bool closed)
      : message_(std::move(message)), errno_(errnum), timeout_(timeout), closed_(closed) {}
  std::string Message() const override { return message_; }
  int Errno() const { return errno_; }
  bool Timeout() const { return timeout_; }
  bool Closed() const { return closed_; }

 private:
  std::string message_;
  int errno_;
  bool timeout_;
  bool closed_;
};

// Whether the chain holds a NetError of a passed deadline / of a closed pinger.
bool IsTimeout(const Error& err);
bool IsClosed(const Error& err);

class Pinger {
 public:
  virtual ~Pinger() = default;
  // Closes the socket; a blocked Ping or ReadResponse returns a closed error.
  virtual Status Close() = 0;
  // Sends the echo request to addr, waiting for the socket until the deadline.
  virtual Status Ping(const Context& ctx, const IPv4& addr, const Time& deadline) = 0;
  // The source address of the next ICMP packet that arrives before the deadline.
  virtual Result<IPv4> ReadResponse(const Context& ctx, const Time& deadline) = 0;
};

class PingerFactory {
 public:
  virtual ~PingerFactory() = default;
  virtual Result<std::shared_ptr<Pinger>> Create(const Context& ctx) = 0;
};

// Opens a raw IPv4 ICMP socket on all local addresses. No right to: "failed to establish ICMP
// connection, please run the session as administor: %v"; any other failure: a
// FailedToEstablishICMPConnection.
class PingerFactoryImpl final : public PingerFactory {
 public:
  Result<std::shared_ptr<Pinger>> Create(const Context& ctx) override;
};

}  // namespace kavet::ping
