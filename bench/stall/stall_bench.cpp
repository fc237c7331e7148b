// stall-bench: how long the broker stops answering while the host reads its
// reports, and how much memory a retained megabyte costs.
//
// Stall mode (the default) runs the broker inside this process, fills the
// message history and the retained store with large messages, then for a
// fixed time lets one host thread call every report in a loop while
//   - a TCP client on loopback times one probe at a time (PUBLISH QoS 1 ->
//     PUBACK, or PINGREQ -> PINGRESP), on a fixed schedule, and
//   - another host thread times each mqtt_publish call.
// RSS mode (--rss) publishes retained messages into a fresh broker and reports
// the growth of this process's resident memory per retained megabyte.
// Every phase is bounded; a watchdog ends the process if one is overrun.
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "brelvane_mqtt.h"
#include "broker_setup.h"
#include "probe_client.h"
#include "samples.h"

namespace {

using namespace bvm::bench;
using clock_type = std::chrono::steady_clock;

// Printed on stdout for --help, and on stderr after the error for a bad command line; the
// bracketed defaults match the initial values in options.
const char USAGE[] =
    "usage: stall-bench [options]\n"
    "\n"
    "Stall mode (default): fill the history and the retained store, then for --seconds\n"
    "loop over the reports (topics, poll, stats, storage status) on one host thread while\n"
    "a loopback TCP client and a second host thread time their requests.\n"
    "  --seconds S            measurement window [10]\n"
    "  --history N            history fill: N non-retained messages [500]\n"
    "  --retained N           retained fill: N retained topics [200]\n"
    "  --msg-bytes B          payload of every fill message; k/m suffixes [1m]\n"
    "  --storage              storage on with snapshots (a temporary directory), so the\n"
    "                         writer's snapshot passes run during the window\n"
    "  --storage-parent DIR   where that directory is made [/dev/shm, else $TMPDIR or /tmp]\n"
    "  --poll-limit N         the limit passed to mqtt_poll_messages_json [500]\n"
    "  --no-reports           leave the report thread out (the reference figures)\n"
    "  --probe P              publish (QoS 1 PUBLISH -> PUBACK) or ping\n"
    "                         (PINGREQ -> PINGRESP, touches no state) [publish]\n"
    "  --probe-bytes B        payload of a probe PUBLISH [16]\n"
    "  --probe-interval-ms T  one probe due every T ms [10]\n"
    "  --publish-interval-ms T  one mqtt_publish every T ms on the publishing thread [10]\n"
    "  --publish-bytes B      payload of those publishes [= --msg-bytes]\n"
    "  --retain-every K       every K-th of them replaces a retained message, which keeps\n"
    "                         the store dirty (a snapshot pass every 250 ms with\n"
    "                         --storage); 0 = never [10]\n"
    "\n"
    "RSS mode:\n"
    "  --rss                  start the broker, publish --retained retained messages of\n"
    "                         --msg-bytes, print the RSS growth per retained MB\n"
    "  --sessions N           before that, N persistent sessions subscribe to them (QoS 1)\n"
    "                         and go offline, so each queues what its limits allow [0]\n"
    "\n"
    "  --json                 also print one JSON line with every figure\n"
    "  --help                 this text\n";

// Filled in by parse; once parsing is done, publish_bytes is never 0 and retain_every is 0
// whenever retained is 0.
struct options {
  double seconds = 10;
  int history = 500;
  int retained = 200;
  size_t msg_bytes = 1 << 20;
  bool storage = false;
  std::string storage_parent;
  int poll_limit = 500;
  bool reports = true;
  probe_kind probe = probe_kind::publish;
  size_t probe_bytes = 16;
  int probe_interval_ms = 10;
  int publish_interval_ms = 10;
  size_t publish_bytes = 0;  // 0: msg_bytes
  int retain_every = 10;
  bool rss = false;
  int sessions = 0;
  bool json = false;
};

// Exit status 2 marks a bad command line, apart from a run's own 1 and the watchdog's 3.
int usage(const std::string& why) {
  std::fprintf(stderr, "stall-bench: %s\n%s", why.c_str(), USAGE);
  return 2;
}

// Accepts only a whole decimal string within lo..hi. "12x", an empty string or an out-of-range
// value fails and leaves *out unchanged.
bool parse_long(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Bytes with an optional k or m suffix (powers of 1024), at most 64 MiB.
bool parse_bytes(const char* s, size_t* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  // A value with no digits, or a negative one, is refused before any suffix is read.
  if (end == s || v < 0) return false;
  long mult = 1;
  if (*end == 'k' || *end == 'K') {
    mult = 1024;
    ++end;
  } else if (*end == 'm' || *end == 'M') {
    mult = 1024 * 1024;
    ++end;
  }
  // Comparing v with the limit divided by mult avoids overflowing v * mult. "64m" passes as
  // 67108864 bytes, while "65m" and "65537k" fail, as does anything after a single suffix letter.
  if (*end != '\0' || v > (64L << 20) / mult) return false;
  *out = static_cast<size_t>(v * mult);
  return true;
}

// Returns the first error as text, or an empty string once every argument is taken. --help only
// sets *help, and main checks that flag before the error.
std::string parse(int argc, char** argv, options* o, bool* help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    long n = 0;
    // Turns a validity check into the message returned for this option, which is empty when the
    // check holds.
    auto need = [&](bool ok) { return ok ? std::string() : "bad value for " + std::string(a); };
    std::string bad;
    if (a == "--help") {
      *help = true;
      continue;
    } else if (a == "--storage") {
      o->storage = true;
      continue;
    } else if (a == "--no-reports") {
      o->reports = false;
      continue;
    } else if (a == "--rss") {
      o->rss = true;
      continue;
    } else if (a == "--json") {
      o->json = true;
      continue;
    }
    static constexpr std::string_view VALUE_OPTIONS[] = {"--seconds",
                                                         "--history",
                                                         "--retained",
                                                         "--msg-bytes",
                                                         "--storage-parent",
                                                         "--poll-limit",
                                                         "--probe",
                                                         "--probe-bytes",
                                                         "--probe-interval-ms",
                                                         "--publish-interval-ms",
                                                         "--publish-bytes",
                                                         "--sessions",
                                                         "--retain-every"};
    bool known = false;
    // Value options are recognised before their value is looked at, so an unknown name is reported
    // as unknown even when it is the last argument.
    for (std::string_view name : VALUE_OPTIONS) known = known || name == a;
    if (!known) return "unknown option " + std::string(a);
    if (v == nullptr) return "option " + std::string(a) + " needs a value";
    // Steps past the value so the next iteration sees the next option.
    ++i;
    if (a == "--seconds") {
      char* end = nullptr;
      o->seconds = std::strtod(v, &end);
      // A seconds value must be a finite number in (0, 600]; "inf", "nan" and "1.5s" all fail.
      bad = need(end != v && *end == '\0' && std::isfinite(o->seconds) && o->seconds > 0 &&
                 o->seconds <= 600);
    } else if (a == "--history") {
      bad = need(parse_long(v, 0, 100000, &n));
      o->history = static_cast<int>(n);
    } else if (a == "--retained") {
      bad = need(parse_long(v, 0, 100000, &n));
      o->retained = static_cast<int>(n);
    } else if (a == "--msg-bytes") {
      bad = need(parse_bytes(v, &o->msg_bytes) && o->msg_bytes > 0);
    } else if (a == "--storage-parent") {
      o->storage_parent = v;
    } else if (a == "--poll-limit") {
      bad = need(parse_long(v, 0, 100000, &n));
      o->poll_limit = static_cast<int>(n);
    } else if (a == "--probe") {
      std::string_view p = v;
      bad = need(p == "publish" || p == "ping");
      o->probe = p == "ping" ? probe_kind::ping : probe_kind::publish;
    } else if (a == "--probe-bytes") {
      // Unlike --msg-bytes and --publish-bytes, a probe payload of 0 bytes is allowed.
      bad = need(parse_bytes(v, &o->probe_bytes));
    } else if (a == "--probe-interval-ms") {
      bad = need(parse_long(v, 1, 10000, &n));
      o->probe_interval_ms = static_cast<int>(n);
    } else if (a == "--publish-interval-ms") {
      bad = need(parse_long(v, 1, 10000, &n));
      o->publish_interval_ms = static_cast<int>(n);
    } else if (a == "--publish-bytes") {
      bad = need(parse_bytes(v, &o->publish_bytes) && o->publish_bytes > 0);
    } else if (a == "--sessions") {
      bad = need(parse_long(v, 0, 1000, &n));
      o->sessions = static_cast<int>(n);
    } else if (a == "--retain-every") {
      bad = need(parse_long(v, 0, 1000000, &n));
      o->retain_every = static_cast<int>(n);
    } else {
      return "unknown option " + std::string(a);
    }
    if (!bad.empty()) return bad;
  }
  // Applied after the loop, so an unset --publish-bytes follows --msg-bytes wherever that option
  // appears.
  if (o->publish_bytes == 0) o->publish_bytes = o->msg_bytes;
  // With no retained topics there is nothing to replace, and publish_loop takes an index modulo
  // retained, which would then be modulo zero.
  if (o->retain_every > 0 && o->retained == 0) o->retain_every = 0;
  return {};
}

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Ends the process if the run overruns its bound (a report that never
// returns, a broker that never answers), so the benchmark always stops.
class watchdog {
 public:
  // The thread checks every 100 ms, so it notices an overrun up to 100 ms late. std::_Exit ends
  // the process without running destructors or waiting for other threads, which lets it end a run
  // stuck inside a report.
  explicit watchdog(double limit_s)
      : thread_([this, limit_s] {
          auto until = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                               std::chrono::duration<double>(limit_s));
          while (!done_.load()) {
            if (clock_type::now() >= until) {
              std::fprintf(stderr, "stall-bench: overran its %.0f s bound; giving up\n", limit_s);
              std::_Exit(3);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  // Setting done_ lets the loop end within one 100 ms sleep, and the jthread member then joins it.
  ~watchdog() { done_.store(true); }
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::jthread thread_;  // declared last: joined before done_ goes away
};

// ---- RSS mode ---------------------------------------------------------------

// Leaves `count` persistent sessions subscribed to rss/# at QoS 1 with no
// client, and waits until the broker has seen every one go.
bool offline_sessions(int port, int count, std::string* error) {
  // Each client connects with clean_session false, subscribes to rss/# at QoS 1 and disconnects,
  // leaving a stored session behind; the destructor then finds the socket already closed.
  for (int i = 0; i < count; ++i) {
    probe_client c;
    if (!c.connect(port, "rss-session-" + std::to_string(i), std::chrono::seconds(10), error,
                   false) ||
        !c.subscribe("rss/#", 1, std::chrono::seconds(10), error)) {
      return false;
    }
    c.disconnect();
  }
  if (count == 0) return true;
  auto until = clock_type::now() + std::chrono::seconds(10);
  while (clock_type::now() < until) {
    // Checks every 20 ms for the exact text "active_clients":0, in the stats JSON, so this wait
    // depends on that text keeping its layout.
    if (std::strstr(mqtt_get_stats_json(), "\"active_clients\":0,") != nullptr) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "the session clients were still connected after 10 s";
  return false;
}

int run_rss(const options& o) {
  // RSS mode gets a fixed 300 s bound.
  watchdog guard(300);
  std::string error;
  // An empty storage path starts the broker without storage, as run_stall does when --storage is
  // absent. A port of 0 means the start failed.
  int port = start_broker("", &error);
  if (port == 0) {
    std::fprintf(stderr, "stall-bench: %s\n", error.c_str());
    return 1;
  }
  if (!offline_sessions(port, o.sessions, &error)) {
    std::fprintf(stderr, "stall-bench: %s\n", error.c_str());
    mqtt_broker_stop();
    return 1;
  }
  // QoS 1, so that offline sessions queue the messages. The payload is made
  // before the first reading so only the broker's copies count.
  std::string payload = make_payload(o.msg_bytes, 'r');
  // rss_kib gives a negative value when no reading is available; that is checked below, once the
  // broker has stopped.
  int64_t before = rss_kib();
  auto t0 = clock_type::now();
  bool ok = publish_many("rss/retained", o.retained, payload, 1, true, &error);
  double took = seconds_since(t0);
  int64_t after = rss_kib();
  // Read while the broker is still running; the copy outlives mqtt_broker_stop.
  std::string stats = mqtt_get_stats_json();
  mqtt_broker_stop();
  // Checked only after mqtt_broker_stop, so every path out of this function stops a broker that
  // started.
  if (!ok || before < 0 || after < 0) {
    std::fprintf(stderr, "stall-bench: %s\n", ok ? "no VmRSS in /proc/self/status" : error.c_str());
    return 1;
  }
  // With 200 retained messages of 1 MiB, retained_mb is 200, and a VmRSS growth of 300 MiB gives
  // 1.50 MiB per retained MiB. No retained messages give 0 rather than a division by zero.
  double retained_mb = static_cast<double>(o.msg_bytes) * o.retained / (1024.0 * 1024.0);
  double grown_mb = static_cast<double>(after - before) / 1024.0;
  double per_mb = retained_mb > 0 ? grown_mb / retained_mb : 0;
  std::printf("rss: %d retained x %zu B = %.1f MiB published in %.2f s\n", o.retained, o.msg_bytes,
              retained_mb, took);
  std::printf("rss: VmRSS %.1f MiB -> %.1f MiB, +%.1f MiB: %.2f MiB per retained MiB\n",
              static_cast<double>(before) / 1024.0, static_cast<double>(after) / 1024.0, grown_mb,
              per_mb);
  std::printf("rss: stats %s\n", stats.c_str());
  if (o.json) {
    std::printf(
        "{\"mode\":\"rss\",\"retained\":%d,\"sessions\":%d,\"msg_bytes\":%zu,"
        "\"rss_before_kib\":%" PRId64 ",\"rss_after_kib\":%" PRId64
        ",\"rss_per_retained_mb\":%.3f}\n",
        o.retained, o.sessions, o.msg_bytes, before, after, per_mb);
  }
  return 0;
}

// ---- Stall mode ---------------------------------------------------------------

struct report_figures {
  // The min fields start at SIZE_MAX so the first note_size call sets them.
  samples topics, poll, stats, storage;
  int64_t loops = 0;
  size_t topics_bytes_min = SIZE_MAX, topics_bytes_max = 0;
  size_t poll_bytes_min = SIZE_MAX, poll_bytes_max = 0;
};

void note_size(size_t n, size_t* lo, size_t* hi) {
  if (n < *lo) *lo = n;
  if (n > *hi) *hi = n;
}

// Calls every report in turn until stopped; the sizes of the texts show how
// much history and retained payload each pass had to write.
void report_loop(const options& o, const std::atomic<bool>& stop, report_figures* f) {
  // Times only the report call; the strlen of its text is taken after the clock stops and is
  // returned for note_size.
  auto timed = [](samples* s, auto call) {
    auto t = clock_type::now();
    const char* text = call();
    s->add_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t).count());
    return std::strlen(text);
  };
  while (!stop.load()) {
    note_size(timed(&f->topics, [] { return mqtt_get_topics_json(); }), &f->topics_bytes_min,
              &f->topics_bytes_max);
    // Checking stop between reports keeps a stop that arrives during a slow topics report from
    // starting another long one. loops counts only passes that reached the end.
    if (stop.load()) break;
    note_size(timed(&f->poll, [&o] { return mqtt_poll_messages_json(o.poll_limit); }),
              &f->poll_bytes_min, &f->poll_bytes_max);
    (void)timed(&f->stats, [] { return mqtt_get_stats_json(); });
    (void)timed(&f->storage, [] { return mqtt_get_storage_status_json(); });
    f->loops += 1;
  }
}

// One mqtt_publish every interval; every retain_every-th replaces a retained
// message of the fill (same size), the others go to the history topics, so
// the history keeps holding large messages while the window runs.
void publish_loop(const options& o, const std::atomic<bool>& stop, samples* calls, int64_t* count) {
  // Both payloads are built once, before any timing, so each timed interval covers only
  // mqtt_publish.
  std::string history_payload = make_payload(o.publish_bytes, 'h');
  std::string retained_payload = make_payload(o.publish_bytes, 'R');
  auto interval = std::chrono::milliseconds(o.publish_interval_ms);
  auto next = clock_type::now();
  for (int64_t k = 0; !stop.load(); ++k) {
    std::this_thread::sleep_until(next);
    // With retain_every 10, calls k = 9, 19 and 29 retain and replace stall/retained/0, /1 and /2
    // in turn, wrapping at retained. The other calls cycle through the history topics, and a
    // history of 0 keeps the modulo at 1.
    bool retain = o.retain_every > 0 && k % o.retain_every == o.retain_every - 1;
    std::string topic =
        retain ? "stall/retained/" + std::to_string((k / o.retain_every) % o.retained)
               : "stall/history/" + std::to_string(k % (o.history > 0 ? o.history : 1));
    const std::string& payload = retain ? retained_payload : history_payload;
    // Only the mqtt_publish call is timed, with QoS 0 and the retain flag; its result is not
    // checked.
    auto t = clock_type::now();
    (void)mqtt_publish(topic.c_str(), payload.c_str(), 0, retain ? 1 : 0);
    calls->add_ns(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t).count());
    *count = k + 1;
    // run_stall reads count only after joining this thread. A schedule that has fallen behind
    // restarts from now instead of sending a burst of late calls.
    next += interval;
    if (next < clock_type::now()) next = clock_type::now();
  }
}

int run_stall(const options& o) {
  // Fill and stop are bounded by the sizes; a generous allowance on top of
  // the window covers a slow machine, the watchdog everything beyond it.
  watchdog guard(o.seconds + 600);
  // Declared before the broker starts, so it is destroyed when run_stall returns, after
  // mqtt_broker_stop on every path that started the broker.
  std::unique_ptr<temp_dir> dir;
  if (o.storage) {
    dir = std::make_unique<temp_dir>(o.storage_parent.empty() ? default_temp_parent()
                                                              : o.storage_parent);
    if (!dir->ok()) {
      std::fprintf(stderr, "stall-bench: cannot make a storage directory\n");
      return 1;
    }
  }
  std::string error;
  int port = start_broker(dir ? dir->path() : "", &error);
  if (port == 0) {
    std::fprintf(stderr, "stall-bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("stall: broker on 127.0.0.1:%d, storage %s\n", port,
              dir ? dir->path().c_str() : "off");

  auto t0 = clock_type::now();
  // One fill payload is shared by every fill message: retained topics are filled first, then
  // history, and the history fill is skipped if the retained fill fails.
  std::string fill = make_payload(o.msg_bytes, 'f');
  bool filled = publish_many("stall/retained", o.retained, fill, 0, true, &error) &&
                publish_many("stall/history", o.history, fill, 0, false, &error);
  // Printed even after a failed fill; the error itself is reported just below.
  std::printf("stall: filled %d retained + %d history messages of %zu B in %.2f s\n", o.retained,
              o.history, o.msg_bytes, seconds_since(t0));

  probe_client probe;
  // The probe connects only after the fill, with a 60 s allowance for the CONNACK.
  if (!filled || !probe.connect(port, "stall-probe", std::chrono::seconds(60), &error)) {
    std::fprintf(stderr, "stall-bench: %s\n", error.c_str());
    mqtt_broker_stop();
    return 1;
  }

  // Written by the worker threads and the probe loop, and read only after the inner block has
  // joined the threads.
  std::atomic<bool> stop{false};
  report_figures reports;
  samples publish_calls;
  int64_t publishes = 0;
  samples probe_raw, probe_slots;
  std::string probe_error;
  double probing = 0;
  auto start = clock_type::now();
  auto end = start + std::chrono::duration_cast<clock_type::duration>(
                         std::chrono::duration<double>(o.seconds));
  {
    std::jthread reporter;
    // A default-constructed jthread holds no thread, so with --no-reports its destructor has
    // nothing to join.
    if (o.reports) reporter = std::jthread([&] { report_loop(o, stop, &reports); });
    // Leaving this block destroys publisher and then reporter, each jthread joining its thread.
    // stop is already set by then, so both loops end after their current call.
    std::jthread publisher([&] { publish_loop(o, stop, &publish_calls, &publishes); });

    auto interval = std::chrono::milliseconds(o.probe_interval_ms);
    auto interval_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count();
    // next starts at start, so the first probe goes out at once and later ones follow every
    // interval after it.
    auto next = start;
    while (clock_type::now() < end) {
      std::this_thread::sleep_until(next);
      // A probe sent near the end may wait out a long stall: up to 5 minutes.
      int64_t ns = probe.round_trip(o.probe, "stall/probe", o.probe_bytes,
                                    clock_type::now() + std::chrono::minutes(5), &probe_error);
      // A failed probe ends probing early; its message stays in probe_error and makes the exit
      // status 1.
      if (ns < 0) break;
      probe_raw.add_ns(ns);
      // probe_raw keeps one sample per probe, while probe_slots also counts the slots a slow probe
      // covered. For example, 250 ms at a 100 ms interval adds 250, 150 and 50 ms.
      probe_slots.add_ns_with_missed(ns, interval_ns);
      next += interval;
      // Missed slots are not sent late in a burst: they are counted above.
      if (next < clock_type::now()) next = clock_type::now();
    }
    // Taken before stop is set; window, measured below, also includes the wait for the threads to
    // finish their current calls.
    probing = seconds_since(start);
    stop.store(true);
  }
  double window = seconds_since(start);
  auto stop_t = clock_type::now();
  mqtt_broker_stop();
  // Time taken by mqtt_broker_stop alone.
  double stop_s = seconds_since(stop_t);

  // A report still running when the window closes is waited for: the second
  // figure is when every thread had stopped.
  std::printf(
      "stall: probes ran %.2f s (asked %.1f s), all threads done after %.2f s; reports %s, "
      "probe %s, broker stop took %.2f s\n",
      probing, o.seconds, window, o.reports ? "on" : "off",
      o.probe == probe_kind::ping ? "PINGREQ->PINGRESP" : "PUBLISH q1->PUBACK", stop_s);
  // Its "snapshots" counter says how many snapshot passes ran.
  if (o.storage) std::printf("stall: storage status %s\n", mqtt_get_storage_status_json());
  // Set only when a probe failed.
  if (!probe_error.empty()) std::printf("stall: probe stopped early: %s\n", probe_error.c_str());
  std::printf("probe rtt (each probe)            %s\n",
              format_summary(probe_raw.summarise()).c_str());
  std::printf("probe rtt (per %d ms slot)         %s\n", o.probe_interval_ms,
              format_summary(probe_slots.summarise()).c_str());
  std::printf("mqtt_publish call (%zu B)     %s\n", o.publish_bytes,
              format_summary(publish_calls.summarise()).c_str());
  if (o.reports) {
    std::printf("report loops: %" PRId64 "\n", reports.loops);
    std::printf("  mqtt_get_topics_json          %s\n",
                format_summary(reports.topics.summarise()).c_str());
    std::printf("  mqtt_poll_messages_json(%d)  %s\n", o.poll_limit,
                format_summary(reports.poll.summarise()).c_str());
    std::printf("  mqtt_get_stats_json           %s\n",
                format_summary(reports.stats.summarise()).c_str());
    std::printf("  mqtt_get_storage_status_json  %s\n",
                format_summary(reports.storage.summarise()).c_str());
    // Sizes are shown only once a report has run, since the min fields otherwise still hold
    // SIZE_MAX.
    if (reports.topics.size() > 0) {
      std::printf("  topics text %.1f-%.1f MB\n",
                  static_cast<double>(reports.topics_bytes_min) / 1e6,
                  static_cast<double>(reports.topics_bytes_max) / 1e6);
    }
    if (reports.poll.size() > 0) {
      std::printf("  poll text %.1f-%.1f MB\n", static_cast<double>(reports.poll_bytes_min) / 1e6,
                  static_cast<double>(reports.poll_bytes_max) / 1e6);
    }
  }
  if (o.json) {
    // Prints one JSON object on one line; the stats and storage report timings appear above but
    // are not included here.
    std::printf(
        "{\"mode\":\"stall\",\"seconds\":%.2f,\"storage\":%s,\"reports\":%s,\"probe\":\"%s\","
        "\"history\":%d,\"retained\":%d,\"msg_bytes\":%zu,\"probe_rtt\":%s,"
        "\"probe_rtt_per_slot\":%s,\"publish_call\":%s,\"publishes\":%" PRId64
        ",\"report_loops\":%" PRId64 ",\"topics_call\":%s,\"poll_call\":%s}\n",
        window, o.storage ? "true" : "false", o.reports ? "true" : "false",
        o.probe == probe_kind::ping ? "ping" : "publish", o.history, o.retained, o.msg_bytes,
        json_summary(probe_raw.summarise()).c_str(), json_summary(probe_slots.summarise()).c_str(),
        json_summary(publish_calls.summarise()).c_str(), publishes, reports.loops,
        json_summary(reports.topics.summarise()).c_str(),
        json_summary(reports.poll.summarise()).c_str());
  }
  // Returns 1 if a probe failed, otherwise 0.
  return probe_error.empty() ? 0 : 1;
}

}  // namespace

// --help takes precedence over an error only when it comes before that error, since parse stops at
// the first bad argument.
int main(int argc, char** argv) {
  options o;
  bool help = false;
  std::string bad = parse(argc, argv, &o, &help);
  if (help) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  if (!bad.empty()) return usage(bad);
  // Line buffering makes each line appear as soon as it is printed, even when stdout is a pipe or
  // a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Output piped into a program that exits early must not end the run
  // before the temporary storage directory is removed.
  std::signal(SIGPIPE, SIG_IGN);
  // Exactly one mode runs, and its result becomes the exit status.
  return o.rss ? run_rss(o) : run_stall(o);
}
