// The HTTP side of brelvane-mqttd (--http): the dashboard page, the
// Prometheus metrics, the library's JSON reports and the dashboard's four
// actions (disconnect a client, delete a retained message, discard a stored
// session, publish), which need a token, on one port.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace bvm::mqttd {

class broker_events;

// The bounds on slow and idle HTTP clients (http_guard.h).
struct http_limits {
  size_t workers = 1;      // threads serving connections, at most
  size_t per_address = 0;  // connections of one address served at once; 0: no bound
  int timeout_ms = 5000;   // to receive a whole request, and to send a whole response
};

class http_service {
 public:
  http_service();
  ~http_service();
  http_service(const http_service&) = delete;
  http_service& operator=(const http_service&) = delete;

  // Listens on address:port (a numeric address); the actions need token;
  // slow and idle clients are bounded by limits (http_guard.h). The metrics
  // count connections from events (which outlives the service). Returns an
  // empty text, or why the port cannot be opened. Connections wait in the
  // backlog until start().
  std::string open(const std::string& address, int port, const std::string& token,
                   const http_limits& limits, const broker_events* events);

  // Serves on a thread of its own (and the HTTP library's worker threads),
  // and samples the broker's counters every second for the rate chart on
  // another; both inherit the caller's signal mask. False when a thread
  // could not be created.
  bool start();

  // Stops accepting, closes the connections waiting for a request, lets
  // the requests being answered finish (within the limits' deadline) and
  // joins every thread. Safe to call more than once, and without a start.
  void stop();

  // "127.0.0.1:8080", "[::1]:8080".
  std::string endpoint() const;
  // "http://127.0.0.1:8080/".
  std::string url() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace bvm::mqttd
