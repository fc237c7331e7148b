// bench-host: runs the broker through the public C API with chosen storage
// settings, so bench/compare can measure logging on and off whatever flags
// brelvane-mqttd offers, and with a host that takes every event matching a
// filter through the event descriptor (--events), so the cost of a draining
// host shows next to the cost of none. Stops on SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "brelvane_mqtt.h"

namespace {

const char USAGE[] =
    "usage: bench-host --port N [--ws-port N] [--storage DIR] [--log] [--no-persistence]\n"
    "                  [--max-clients N]\n"
    "  --port N          MQTT over TCP\n"
    "  --ws-port N       MQTT over WebSocket; 0 = none [0]\n"
    "  --storage DIR     storage directory (created if missing); without it storage is off\n"
    "  --log             turn the daily message log on (needs --storage)\n"
    "  --no-persistence  no snapshots of retained messages and sessions\n"
    "  --max-clients N   connections at once (brelvane_configure), 1..1000000; the\n"
    "                    descriptor limit is raised to match\n"
    "  --events FILTER   a host thread takes every message matching FILTER through the\n"
    "                    event descriptor\n";

int usage(const char* why) {
  std::fprintf(stderr, "bench-host: %s\n%s", why, USAGE);
  return 2;
}

bool to_port(const char* s, int min, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < min || v > 65535) return false;
  out = static_cast<int>(v);
  return true;
}

// Room for max_clients connections plus the broker's own descriptors: the
// soft limit up to the hard one, and the hard one too where the process may.
void raise_descriptor_limit(long max_clients) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  auto want = static_cast<rlim_t>(max_clients + 256);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
    rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Takes every event until stop is set; counts them and what was dropped.
void drain_events(const std::atomic<bool>& stop, uint64_t* taken, uint64_t* dropped) {
  pollfd p{brelvane_events_fd(), POLLIN, 0};
  while (!stop.load(std::memory_order_relaxed)) {
    if (::poll(&p, 1, 100) != 1) continue;
    brelvane_event e;
    while (brelvane_events_next(&e) == 1) {
      *taken += 1;
      *dropped += e.dropped;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int ws_port = 0;
  std::string storage;
  bool log = false;
  bool persist = true;
  long max_clients = 0;
  std::string events;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    bool has_next = i + 1 < argc;
    if (a == "--help") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--port" && has_next) {
      if (!to_port(argv[++i], 1, port)) return usage("bad --port");
    } else if (a == "--ws-port" && has_next) {
      if (!to_port(argv[++i], 0, ws_port)) return usage("bad --ws-port");
    } else if (a == "--storage" && has_next) {
      storage = argv[++i];
    } else if (a == "--log") {
      log = true;
    } else if (a == "--no-persistence") {
      persist = false;
    } else if (a == "--max-clients" && has_next) {
      char* end = nullptr;
      max_clients = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || max_clients < 1 || max_clients > 1000000) {
        return usage("bad --max-clients");
      }
    } else if (a == "--events" && has_next) {
      events = argv[++i];
    } else {
      return usage("bad arguments");
    }
  }
  if (port == 0) return usage("--port is required");
  if (log && storage.empty()) return usage("--log needs --storage");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the start so the broker's threads inherit the mask.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!storage.empty()) {
    if (mqtt_set_storage_dir(storage.c_str()) != 0 ||
        mqtt_set_persistence_enabled(persist ? 1 : 0) != 0) {
      std::fprintf(stderr, "bench-host: storage settings refused: %s\n", mqtt_last_error());
      return 1;
    }
    mqtt_set_log_enabled(log ? 1 : 0);
  }
  if (max_clients > 0) {
    raise_descriptor_limit(max_clients);
    std::string json = "{\"max_clients\":" + std::to_string(max_clients) + "}";
    if (brelvane_configure(json.c_str()) != 0) {
      std::fprintf(stderr, "bench-host: configuration refused: %s\n", mqtt_last_error());
      return 1;
    }
  }
  std::atomic<bool> stop_events{false};
  uint64_t events_taken = 0;
  uint64_t events_dropped = 0;
  std::thread drainer;
  if (!events.empty() && brelvane_events_subscribe(events.c_str()) != 0) {
    return usage("bad --events filter");
  }
  if (mqtt_broker_start(port, ws_port, nullptr) != 0) {
    std::fprintf(stderr, "bench-host: start failed: %s\n", mqtt_last_error());
    return 1;
  }
  if (!events.empty()) {
    drainer = std::thread(drain_events, std::cref(stop_events), &events_taken, &events_dropped);
  }
  std::printf("bench-host: running on %d (storage %s, log %s)\n", port,
              storage.empty() ? "off" : storage.c_str(), log ? "on" : "off");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  mqtt_broker_stop();
  if (drainer.joinable()) {
    stop_events = true;
    drainer.join();
    std::printf("bench-host: events taken %" PRIu64 ", dropped %" PRIu64 "\n", events_taken,
                events_dropped);
  }
  std::printf("bench-host: storage status %s\n", mqtt_get_storage_status_json());
  return 0;
}
