// systemd's notification protocol: a datagram to $NOTIFY_SOCKET.
#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace bvm::mqttd {
namespace {

// A whole number from the environment, or nothing.
bool env_number(const char* name, uint64_t& out) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  const std::string_view t(text);
  // The whole text must be digits: an empty value, a sign, spaces or a number past uint64_t all
  // give false.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

}  // namespace

service_notifier::service_notifier() {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  // A path ("/run/systemd/notify") or an abstract address ("@...").
  if (socket_name != nullptr && (socket_name[0] == '/' || socket_name[0] == '@') &&
      std::strlen(socket_name) < sizeof(sockaddr_un::sun_path)) {
    address_ = socket_name;
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // address_ stays set, so active() is true, but send() does nothing and error() gives the
    // reason.
    if (fd_ < 0) error_ = std::generic_category().message(errno);
  }
  // The watchdog is this process's when WATCHDOG_PID is absent or names it.
  uint64_t usec = 0;
  uint64_t pid = 0;
  if (active() && env_number("WATCHDOG_USEC", usec) && usec > 0 &&
      (!env_number("WATCHDOG_PID", pid) || pid == static_cast<uint64_t>(getpid()))) {
    // Half the timeout: WATCHDOG_USEC=30000000 gives a ping every 15 s.
    watchdog_interval_ = std::chrono::microseconds(static_cast<int64_t>(usec / 2));
  }
}

service_notifier::~service_notifier() {
  if (fd_ >= 0) (void)close(fd_);
}

void service_notifier::send(const std::string& message) {
  if (!active() || fd_ < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the length check in the constructor leaves at least one byte spare, so a
  // path ends with a NUL.
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // An abstract address is the name with its '@' replaced by a leading NUL byte.
  if (address_[0] == '@') addr.sun_path[0] = '\0';
  // A path's length includes its terminating NUL; an abstract name's does not, as every byte
  // counts as part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                             (address_[0] == '@' ? 0 : 1));
  // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE.
  if (sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&addr), length) < 0) {
    error_ = "cannot notify " + address_ + ": " + std::generic_category().message(errno);
  } else {
    // Cleared on success, so error() describes only the latest send.
    error_.clear();
  }
}

void service_notifier::ready(const std::string& status) {
  send("READY=1\nSTATUS=" + status + "\n");
}

void service_notifier::reloading() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  // Example: 5 s and 250000000 ns give 5250000 µs.
  const int64_t usec = int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) + "\n");
}

void service_notifier::stopping() { send("STOPPING=1\n"); }

void service_notifier::watchdog() { send("WATCHDOG=1\n"); }

}  // namespace bvm::mqttd
