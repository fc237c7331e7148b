// Outbound TCP connections: name resolution and a non-blocking connect that
// the caller's poll loop completes, so a thread that connects can still be
// told to stop while the connection is under way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/socket.h"

namespace bvm::os {

// One resolved address, kept opaque to the layers above.
struct resolved_address {
  int family = 0;
  std::vector<uint8_t> sockaddr_bytes;
  std::string text;  // numeric host and port, "127.0.0.1:1883" or "[::1]:1883"
};

// Resolves host (a name or a numeric IPv4/IPv6 address) for a stream
// connection to port. Empty, with *error set, when nothing was found.
// Resolution of a name may block; a numeric address never does.
std::vector<resolved_address> resolve_stream(const std::string& host, uint16_t port,
                                             std::string* error);

// Starts a non-blocking, close-on-exec connection with TCP_NODELAY. Invalid,
// with *err set to the errno, when the connection failed at once;
// otherwise the socket becomes writable when the connection is complete or
// has failed (connect_outcome tells which).
unique_fd connect_start(const resolved_address& address, int* err) noexcept;

// 0 when the connection the socket made is established, else its errno.
int connect_outcome(int fd) noexcept;

}  // namespace bvm::os
