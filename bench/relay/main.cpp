// bench-relay: the machine's limit for bench/compare. See relay.h: a
// measuring stick that forwards MQTT PUBLISH frames, not a broker.

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "relay.h"

namespace {

// sig_atomic_t is int here, which is what serve() polls.
volatile sig_atomic_t g_stop = 0;

// Only sets the flag. serve() reads it through the pointer passed at the end of main, and notices
// it within one 200 ms epoll_wait timeout, or sooner when the signal interrupts the wait.
void on_signal(int) { g_stop = 1; }

const char USAGE[] =
    "bench-relay - a plain MQTT forwarder that shows the machine's limit in benchmarks\n"
    "\n"
    "usage: bench-relay [--host A] [--port N] [--ws-port N]\n"
    "\n"
    "  --host A      IPv4 loopback address to listen on (127.0.0.0/8) [127.0.0.1]\n"
    "  --port N      MQTT over TCP; 0 picks a free port [1883]\n"
    "  --ws-port N   MQTT over WebSocket (no permessage-deflate); 0 = none [0]\n"
    "\n"
    "One thread, one epoll set. It answers CONNECT, SUBSCRIBE, UNSUBSCRIBE and\n"
    "PINGREQ, acknowledges QoS 1 PUBLISHes on arrival and forwards each PUBLISH\n"
    "to the connections subscribed to exactly its topic, with packet ids of its\n"
    "own for QoS 1 deliveries. No sessions, retained messages, wildcards, QoS 2,\n"
    "retries or limits: it is NOT a broker. SIGTERM or SIGINT stops it.\n";

// Accepts only a whole decimal string in 0..65535. "8080x" fails the end check, and "-1" parses
// but fails v < 0. 0 is allowed: it means a free port for --port and no listener for --ws-port.
bool parse_port(std::string_view s, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 65535) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bvm::bench::relay::relay_config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    // Every option except --help takes its value from the next argument, so a trailing option
    // without one ends the program with status 2.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bench-relay: '%s' needs a value (try --help)\n", argv[i]);
      return 2;
    }
    std::string_view val = argv[++i];
    bool ok = true;
    if (arg == "--host") {
      cfg.host = val;
      ok = bvm::bench::is_loopback(cfg.host);
    } else if (arg == "--port") {
      ok = parse_port(val, cfg.port);
    } else if (arg == "--ws-port") {
      ok = parse_port(val, cfg.ws_port);
    } else {
      // i already points at the value here, so argv[i - 1] is the option.
      std::fprintf(stderr, "bench-relay: unknown option '%s' (try --help)\n", argv[i - 1]);
      return 2;
    }
    if (!ok) {
      std::fprintf(stderr, "bench-relay: invalid value '%s' for %s\n", argv[i], argv[i - 1]);
      return 2;
    }
  }
  // sa_flags stays zero, so an interrupted epoll_wait fails with EINTR; serve() treats that as a
  // wakeup before it checks the flag.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A write to a peer that has closed then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  bvm::bench::relay::relay r(cfg);
  if (!r.error().empty()) {
    std::fprintf(stderr, "bench-relay: %s\n", r.error().c_str());
    return 1;
  }
  // r.port() is the bound port, which differs from cfg.port when --port 0 was given.
  if (r.ws_port() > 0) {
    std::fprintf(stderr, "bench-relay: MQTT on %s:%d, MQTT over WebSocket on %s:%d\n",
                 cfg.host.c_str(), r.port(), cfg.host.c_str(), r.ws_port());
  } else {
    std::fprintf(stderr, "bench-relay: MQTT on %s:%d\n", cfg.host.c_str(), r.port());
  }
  r.serve(&g_stop);
  return 0;
}
