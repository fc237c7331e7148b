#include "os/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace bvm::os {

void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

listen_result tcp_listen(uint16_t port, int backlog) noexcept {
  listen_result r;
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

unique_fd tcp_accept(int listen_fd) noexcept {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return unique_fd(fd);
  }
}

void set_nodelay(int fd) noexcept {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void shutdown_both(int fd) noexcept {
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

long recv_some(int fd, uint8_t* buf, size_t n) noexcept {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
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
  if (addr_size > UINT32_MAX ||
      ::inet_ntop(ss.ss_family, host, addr, static_cast<socklen_t>(addr_size)) == nullptr) {
    if (addr_size > 0) addr[0] = '\0';
    return false;
  }
  *port = p;
  return true;
}

std::string error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

}  // namespace bvm::os
