// The record of the host keys that SSH servers presented, kept in one file in OpenSSH's
// known_hosts line format ("[host]:port type base64", or "host type base64" for port 22). The
// first key an address presents is recorded; a different key later is refused. Lookups and
// updates of all clients of the process go through one lock; the file is rewritten atomically
// (a temporary file renamed over it), its folder made with mode 0700 and the file with 0600.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavet::embedded::internal {

// The host pattern of an address as known_hosts writes it.
std::string HostPattern(std::string_view host, int port);

// "SHA256:" and the unpadded base64 of the key blob's SHA-256, as OpenSSH shows it; the text
// itself when it is not base64.
std::string Fingerprint(std::string_view key_base64);

struct HostKey {
  std::string type;    // e.g. "ssh-ed25519"
  std::string base64;  // the public key blob
};

// Accepts the key when the file records it for the address, or records it when the file holds
// no key for the address. A different recorded key gives an error that names the address,
// both fingerprints and the file.
Status CheckHostKey(const std::string& file, std::string_view host, int port, const HostKey& key);

}  // namespace kavet::embedded::internal
