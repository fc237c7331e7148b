#include "os/connect.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <memory>

namespace bvm::os {
namespace {

struct addrinfo_free {
  void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};

std::string numeric_text(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  char serv[NI_MAXSERV] = {};
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return std::string("[") + host + "]:" + serv;
  return std::string(host) + ":" + serv;
}

}  // namespace

std::vector<resolved_address> resolve_stream(const std::string& host, uint16_t port,
                                             std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, addrinfo_free> list(raw);
  std::vector<resolved_address> out;
  if (rc != 0) {
    *error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
    return out;
  }
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    resolved_address r;
    r.family = a->ai_family;
    const auto* bytes = reinterpret_cast<const uint8_t*>(a->ai_addr);
    r.sockaddr_bytes.assign(bytes, bytes + a->ai_addrlen);
    r.text = numeric_text(a->ai_addr, a->ai_addrlen);
    out.push_back(std::move(r));
  }
  if (out.empty()) *error = "cannot resolve " + host + ": no IPv4 or IPv6 address";
  return out;
}

unique_fd connect_start(const resolved_address& address, int* err) noexcept {
  unique_fd fd(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    *err = errno;
    return {};
  }
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage sa{};
  size_t len = address.sockaddr_bytes.size();
  if (len > sizeof sa) len = sizeof sa;
  memcpy(&sa, address.sockaddr_bytes.data(), len);
  for (;;) {
    int rc =
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), static_cast<socklen_t>(len));
    if (rc == 0 || errno == EINPROGRESS) return fd;
    if (errno == EINTR) continue;
    *err = errno;
    return {};
  }
}

int connect_outcome(int fd) noexcept {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return errno;
  return value;
}

}  // namespace bvm::os
