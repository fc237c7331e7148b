// Sockets: the only code that makes socket system calls.
//
// All sockets are non-blocking and close-on-exec. Sends never raise SIGPIPE
// (the library leaves the host's signal handling alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bvm::os {

// Owns one file descriptor.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

enum class listen_error { none, socket_failed, bind_failed, listen_failed };

struct listen_result {
  unique_fd fd;
  listen_error error = listen_error::none;
  int err = 0;  // errno of the failed step
};

// An IPv4 stream listener on 0.0.0.0:port with SO_REUSEADDR.
listen_result tcp_listen(uint16_t port, int backlog) noexcept;

// True when text is a numeric IPv4 ("127.0.0.1") or IPv6 ("::1") address.
bool ip_literal_valid(const char* text) noexcept;

// A stream listener on the numeric address (IPv4 or IPv6) and port, with
// SO_REUSEADDR; an IPv6 one is IPv6 only, so "::" and "0.0.0.0" can both be
// bound on one port.
listen_result tcp_listen_on(const char* address, uint16_t port, int backlog) noexcept;

// The address a socket is bound to, as numeric text, and its port; false
// (addr empty, *port 0) when it cannot be read.
bool local_address(int fd, char* addr, size_t addr_size, int* port) noexcept;

// How many descriptors this process may have open (the soft
// RLIMIT_NOFILE); -1 when there is no limit or it cannot be read.
long long open_file_limit() noexcept;

// Accepts one pending connection as a non-blocking socket; invalid when
// there is none or accept failed. *out_of_descriptors, when given, tells a
// failure for want of descriptors (the connection then still waits).
unique_fd tcp_accept(int listen_fd, bool* out_of_descriptors = nullptr) noexcept;

// A descriptor kept in reserve (on /dev/null), so that a process out of
// descriptors can still take a waiting connection off a listener and close
// it; invalid when none could be opened.
unique_fd reserve_descriptor() noexcept;

// A second descriptor of fd's socket (close-on-exec), sharing its state and
// flags; invalid when none could be made.
unique_fd duplicate(int fd) noexcept;

// Grows the process's descriptor table to hold `count` descriptors now (at
// most the soft descriptor limit). The kernel grows it by doubling as
// descriptors open, and in a process with several threads each growth waits
// for an RCU grace period, 10-20 ms: paid once at start instead of by the
// clients of a connection burst. The table never shrinks, so one descriptor
// duplicated at the top and closed again leaves it grown. `open_fd` is any
// open descriptor.
void grow_descriptor_table(int open_fd, int64_t count) noexcept;

// TCP_NODELAY on an accepted socket; failures are ignored.
void set_nodelay(int fd) noexcept;

// Shuts the socket down for both directions (the peer sees the close at
// once, even if another descriptor still refers to the socket).
void shutdown_both(int fd) noexcept;

// True when bytes the peer sent wait to be received (or the socket cannot
// say: an error counts as waiting input, which the receive then reports).
bool input_waiting(int fd) noexcept;

// Result of one receive: bytes > 0; 0 = orderly close by the peer;
// IO_WOULD_BLOCK = nothing to read now; IO_ERROR = the connection broke.
inline constexpr long IO_WOULD_BLOCK = -2;
inline constexpr long IO_ERROR = -1;
long recv_some(int fd, uint8_t* buf, size_t n) noexcept;

// Writes what the socket takes now: the count written (0 when it would
// block), or IO_ERROR when the connection broke.
long send_some(int fd, const uint8_t* bytes, size_t n) noexcept;

// One piece of a gathered write.
struct io_piece {
  const uint8_t* data;
  size_t len;
};

// Writes what the socket takes now from the pieces, in order, in one system
// call: the count written (0 when it would block), or IO_ERROR when the
// connection broke. At most 64 pieces are offered.
long send_pieces(int fd, const io_piece* pieces, size_t n) noexcept;

// The local port a socket is bound to, or -1.
int local_port(int fd) noexcept;

// The address of a connected socket's peer: numeric host text ("127.0.0.1",
// "::1") and port. Fills addr (addr_size bytes, NUL-terminated) and *port;
// false, with addr empty and *port 0, when the socket has no peer (closed,
// not connected) or the address is not IPv4 or IPv6. Never blocks.
inline constexpr size_t PEER_ADDR_MAX = 46;  // INET6_ADDRSTRLEN
bool peer_address(int fd, char* addr, size_t addr_size, int* port) noexcept;

// Text of an errno value, thread-safe.
std::string error_text(int err);

}  // namespace bvm::os
