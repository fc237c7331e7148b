/*
 * Implements the socket calls declared in os/socket.h over POSIX and Linux system calls. Every
 * socket is created or accepted with SOCK_NONBLOCK and SOCK_CLOEXEC, and every send passes
 * MSG_NOSIGNAL. Listener setup returns a listen_result that names the failed step and closes the
 * descriptor on failure. Reading a socket's own or peer address goes through one shared formatter.
 * The receive and send loops retry on EINTR and turn EAGAIN into a no-progress value rather than
 * an error.
 */
#include "os/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace bvm::os {
namespace {

// Numeric host text and port of an IPv4 or IPv6 socket address; false, with
// addr empty, for another family or a buffer too small.
bool address_text(const sockaddr_storage& ss, char* addr, size_t addr_size, int* port) noexcept {
  const void* host = nullptr;
  int p = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    host = &a->sin_addr;
    p = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    host = &a->sin6_addr;
    p = ntohs(a->sin6_port);
  } else {
    return false;
  }
  // inet_ntop takes a socklen_t, so a buffer size above UINT32_MAX is refused instead of being cut
  // short by the cast.
  if (addr_size > UINT32_MAX ||
      ::inet_ntop(ss.ss_family, host, addr, static_cast<socklen_t>(addr_size)) == nullptr) {
    // On failure the text is emptied but *port is not written; the public callers have already
    // zeroed it.
    if (addr_size > 0) addr[0] = '\0';
    return false;
  }
  *port = p;
  return true;
}

}  // namespace

void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

listen_result tcp_listen(uint16_t port, int backlog) noexcept {
  listen_result r;
  // When socket() fails it returns -1, which unique_fd holds as invalid, so the !r.fd check below
  // catches it.
  r.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!r.fd) {
    r.error = listen_error::socket_failed;
    return r;
  }
  int one = 1;
  ::setsockopt(r.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(r.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Closing here means a failed result never carries an open descriptor.
    r.fd.reset();
    r.error = listen_error::bind_failed;
    return r;
  }
  if (::listen(r.fd.get(), backlog) != 0) {
    r.fd.reset();
    r.error = listen_error::listen_failed;
  }
  return r;
}

bool ip_literal_valid(const char* text) noexcept {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, text, &a4) == 1 || ::inet_pton(AF_INET6, text, &a6) == 1;
}

listen_result tcp_listen_on(const char* address, uint16_t port, int backlog) noexcept {
  listen_result r;
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // IPv4 is tried first. For example, "::1" fails as IPv4 and is then parsed as IPv6, which sets
  // the family, port and length for bind.
  if (::inet_pton(AF_INET, address, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    len = sizeof *a4;
  } else if (::inet_pton(AF_INET6, address, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(port);
    len = sizeof *a6;
  } else {
    // Text that is neither kind of address reports bind_failed with EINVAL, and no socket is made.
    r.error = listen_error::bind_failed;
    r.err = EINVAL;
    return r;
  }
  r.fd.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!r.fd) {
    r.error = listen_error::socket_failed;
    r.err = errno;
    return r;
  }
  int one = 1;
  ::setsockopt(r.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6 &&
      ::setsockopt(r.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    // errno is saved before reset(), because close() may overwrite it.
    r.err = errno;
    r.fd.reset();
    r.error = listen_error::socket_failed;
    return r;
  }
  if (::bind(r.fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    r.err = errno;
    r.fd.reset();
    r.error = listen_error::bind_failed;
    return r;
  }
  if (::listen(r.fd.get(), backlog) != 0) {
    r.err = errno;
    r.fd.reset();
    r.error = listen_error::listen_failed;
  }
  return r;
}

bool local_address(int fd, char* addr, size_t addr_size, int* port) noexcept {
  if (addr_size > 0) addr[0] = '\0';
  *port = 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return address_text(ss, addr, addr_size, port);
}

long long open_file_limit() noexcept {
  rlimit rl{};
  // An unlimited soft limit is reported as -1, the same as a failed read.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long long>(rl.rlim_cur);
}

unique_fd tcp_accept(int listen_fd, bool* out_of_descriptors) noexcept {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    // errno is read straight after accept4. On success fd >= 0, so the flag is false.
    if (out_of_descriptors != nullptr) {
      *out_of_descriptors = fd < 0 && (errno == EMFILE || errno == ENFILE);
    }
    return unique_fd(fd);
  }
}

unique_fd reserve_descriptor() noexcept {
  return unique_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

unique_fd duplicate(int fd) noexcept { return unique_fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

void grow_descriptor_table(int open_fd, int64_t count) noexcept {
  rlimit lim{};
  if (open_fd < 0 || ::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // Capping at INT32_MAX keeps the int cast passed to fcntl from overflowing. For example, with
  // count 10000 and a soft limit of 4096, top becomes 4096, so the duplicate lands at descriptor
  // 4095 or above.
  int64_t top = count < INT32_MAX ? count : INT32_MAX;
  if (lim.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(top) > lim.rlim_cur) {
    top = static_cast<int64_t>(lim.rlim_cur);
  }
  // Below 2 the duplicate would be asked for at descriptor 0 or lower, which cannot grow the
  // table.
  if (top < 2) return;
  // The lowest free descriptor at or above top - 1: never one in use.
  const int fd = ::fcntl(open_fd, F_DUPFD_CLOEXEC, static_cast<int>(top - 1));
  if (fd >= 0) ::close(fd);
}

void set_nodelay(int fd) noexcept {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void shutdown_both(int fd) noexcept {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool input_waiting(int fd) noexcept {
  int n = 0;
  // A failed ioctl counts as waiting input, so the next recv_some reports the error.
  return ::ioctl(fd, FIONREAD, &n) != 0 || n > 0;
}

long recv_some(int fd, uint8_t* buf, size_t n) noexcept {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    // Here "nothing now" must differ from 0, which recv uses for an orderly close. The send
    // functions have no such clash and return 0.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IO_WOULD_BLOCK;
    return IO_ERROR;
  }
}

long send_some(int fd, const uint8_t* bytes, size_t n) noexcept {
  for (;;) {
    ssize_t r = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return IO_ERROR;
  }
}

long send_pieces(int fd, const io_piece* pieces, size_t n) noexcept {
  constexpr size_t MAX = 64;
  iovec iov[MAX];
  // Pieces past the 64th are not offered. The count returned covers only the bytes sendmsg took
  // from the first 64.
  if (n > MAX) n = MAX;
  for (size_t i = 0; i < n; ++i) {
    iov[i].iov_base = const_cast<uint8_t*>(pieces[i].data);  // sendmsg does not write to it
    iov[i].iov_len = pieces[i].len;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  for (;;) {
    ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return IO_ERROR;
  }
}

int local_port(int fd) noexcept {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

bool peer_address(int fd, char* addr, size_t addr_size, int* port) noexcept {
  if (addr_size > 0) addr[0] = '\0';
  *port = 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return address_text(ss, addr, addr_size, port);
}

std::string error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  // strerror_r may return buf or a static string. Either way it is copied into the std::string
  // before buf goes out of scope.
  return text;
}

}  // namespace bvm::os
