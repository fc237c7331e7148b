// Telling the service manager how the program is doing, in systemd's
// notification protocol (sd_notify(3)): one datagram of "KEY=VALUE" lines
// to the AF_UNIX socket $NOTIFY_SOCKET names (a path, or an abstract
// address when it starts with '@'). Written here rather than linked from
// libsystemd: the program needs these few lines only.
//
// Without $NOTIFY_SOCKET (started by hand, by another manager, or with
// Type=exec) every call does nothing.
#pragma once

#include <chrono>
#include <string>

namespace bvm::mqttd {

class service_notifier {
 public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID.
  service_notifier();
  ~service_notifier();
  service_notifier(const service_notifier&) = delete;
  service_notifier& operator=(const service_notifier&) = delete;

  bool active() const { return !address_.empty(); }

  // READY=1 with a STATUS= line: every listener is open.
  void ready(const std::string& status);
  // RELOADING=1 (with the monotonic time newer managers ask for), at the
  // start of a reload; ready() ends it.
  void reloading();
  // STOPPING=1: the stop has begun.
  void stopping();

  // The watchdog: enabled when the manager set WATCHDOG_USEC for this
  // process. A ping is due every half of the timeout.
  bool watchdog_enabled() const { return watchdog_interval_.count() > 0; }
  std::chrono::microseconds watchdog_interval() const { return watchdog_interval_; }
  void watchdog();

  // Why the last message could not be sent; empty when it was (or none was
  // due). The program reports it once, as a manager waiting for READY=1
  // would otherwise time out without a word.
  const std::string& error() const { return error_; }

 private:
  void send(const std::string& message);

  std::string address_;  // as in $NOTIFY_SOCKET
  int fd_ = -1;
  std::chrono::microseconds watchdog_interval_{0};
  std::string error_;
};

}  // namespace bvm::mqttd
