// loadgen: the project's MQTT load generator. One invocation is one run;
// it prints one JSON line on stdout and a readable table on stderr.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bystanders.h"
#include "engine.h"
#include "stats.h"
#include "wire.h"

namespace {

using bvm::bench::load_mode;
using bvm::bench::run_config;
using bvm::bench::run_result;
using bvm::bench::scenario;
using bvm::bench::transport;

// main returns these codes: 0 when the run ended with r.ok, 1 when it did not, and 2 from
// usage_error for any command-line or descriptor-limit problem.
constexpr int EXIT_OK = 0;
constexpr int EXIT_CHECK_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// Caps the per-scenario counts (publishers, subscribers, pairs) and --connect-concurrency. After
// the loop, parse also holds each scenario's total against it, subscriber or publisher included,
// but without bystanders.
constexpr int MAX_CONNECTIONS = 10000;
// A storm may go further: it holds idle connections only.
constexpr int MAX_STORM_CLIENTS = 200000;
// Bystanders are idle too, but each holds subscriptions.
constexpr int MAX_BYSTANDERS = 200000;
// Together with MAX_BYSTANDERS this allows up to 200000 × 1000 bystander subscriptions in one run.
constexpr int MAX_BYSTANDER_FILTERS = 1000;

// Printed on stdout for --help, with exit status 0. The ranges and defaults it states are enforced
// separately in parse and in run_config's initialisers, so a change to one must be made in the
// other too.
const char USAGE[] =
    "loadgen - MQTT load generator (loopback only)\n"
    "\n"
    "usage: loadgen --port N [options]\n"
    "\n"
    "Scenario\n"
    "  --scenario S         fan-in (N publishers -> 1 subscriber, one topic),\n"
    "                       fan-out (1 publisher -> M subscribers, one topic),\n"
    "                       p2p (K pairs, each on its own topic), or\n"
    "                       storm (N idle clients connect; connect rate and broker RSS)\n"
    "                       [fan-in]\n"
    "  --publishers N       fan-in publishers [100]\n"
    "  --subscribers M      fan-out subscribers [100]\n"
    "  --pairs K            p2p pairs (2K connections) [100]\n"
    "  --clients N          storm clients [1000]\n"
    "  --qos Q              0, 1 or 2, for the PUBLISHes and the subscriptions; at 2 both\n"
    "                       sides do the whole PUBREC/PUBREL/PUBCOMP exchange [0]\n"
    "  --payload B          payload bytes, 16 to 1048576; a k suffix multiplies by 1024 [16]\n"
    "  --mqtt V             protocol level: 4 (3.1.1) or 5 [4]\n"
    "\n"
    "Transport\n"
    "  --host A             IPv4 loopback address (127.0.0.0/8) [127.0.0.1]\n"
    "  --port N             broker port (TCP, or the WebSocket listener)\n"
    "  --transport T        tcp, ws, or ws-deflate (WebSocket with permessage-deflate;\n"
    "                       client frames are masked, and compressed with context takeover\n"
    "                       unless the broker asks otherwise) [tcp]\n"
    "  --ws-path P          request path of the upgrade [/mqtt]\n"
    "  --deflate-level L    zlib level of the client's compressed frames, 0-9 [1]\n"
    "  --tls                TLS under MQTT (or under the WebSocket upgrade); the handshake\n"
    "                       counts into the connect time; every connection does a full one\n"
    "  --cafile F           CAs (PEM) the broker's certificate must chain to; it must name\n"
    "                       the --host address (subjectAltName IP); required with --tls\n"
    "  --ciphersuites S     TLS 1.3 suites to offer, OpenSSL's syntax (one pins it)\n"
    "  --ciphers S          TLS 1.2 ciphers to offer, OpenSSL's syntax (one pins it)\n"
    "  --tls-version V      1.2 or 1.3 pins the version; default: either\n"
    "\n"
    "Load\n"
    "  --mode M             closed: each publisher keeps --window messages in flight end to\n"
    "                       end (throughput); open: --rate messages/s in total, whatever the\n"
    "                       broker does (latency from the time each message was due) [closed]\n"
    "  --rate R             open loop: messages per second, all publishers together [10000]\n"
    "  --window W           closed loop: messages per publisher not yet delivered to all\n"
    "                       their subscribers [32]\n"
    "  --inflight W         QoS 1 and 2: PUBLISHes per publisher not yet acknowledged\n"
    "                       (PUBACK, PUBCOMP) [32]\n"
    "  --count N            messages per publisher at most; 0 = time bounds only [0]\n"
    "\n"
    "Time bounds (seconds)\n"
    "  --warmup S           publish before measuring [1]\n"
    "  --duration S         measurement window [5]\n"
    "  --drain S            longest wait for messages still in flight at the end [5]\n"
    "  --setup-timeout S    longest wait for all clients to be connected [30]\n"
    "  --idle S             storm: idle time before the broker's RSS is read [1]\n"
    "  --connect-concurrency N  connections being set up at once [64]\n"
    "  --connect-threads N  storm: threads setting the connections up, sharing the\n"
    "                       clients and the concurrency; the client's side of a\n"
    "                       loopback TCP handshake costs more CPU than the broker's,\n"
    "                       so one thread can be the limit of the connect rate [1]\n"
    "  --source-addresses N loopback source addresses the connections are spread over\n"
    "                       (127.0.0.2 on), for more ephemeral ports than one address\n"
    "                       has; 0 = the kernel's choice, one per 20,000 clients beyond\n"
    "                       the first 20,000 [0]\n"
    "  --keep-alive S       MQTT keep-alive; PINGREQ every S/2; 0 = off [60]\n"
    "\n"
    "Reporting\n"
    "  --broker-pid PID     read the broker's CPU time, CPU wait and VmRSS from /proc/PID\n"
    "  --label TEXT         copied into the JSON line (a broker name, say)\n"
    "  --topic-prefix T     topics start with T [bench/<pid>]\n"
    "  --quiet              no table on stderr, only the JSON line on stdout\n"
    "  --help               this text\n"
    "\n"
    "Every delivery is checked per publisher for order, gaps and duplicates; the\n"
    "payload carries the publisher, a sequence number and the due time. The run\n"
    "stops by itself: set-up, warm-up, duration and drain are each bounded, and a\n"
    "watchdog ends the process if they are ever overrun.\n"
    "\n"
    "Exit status: 0 run complete and every check passed; 1 a check failed or clients\n"
    "could not connect (the JSON line says why); 2 bad command line.\n";

// Returns EXIT_USAGE so that main can write `return usage_error(...)` and end with status 2 in one
// step.
int usage_error(const std::string& msg) {
  std::fprintf(stderr, "loadgen: %s\nTry 'loadgen --help'.\n", msg.c_str());
  return EXIT_USAGE;
}

// Base-10 whole-string parse: from_chars rejects a leading '+' or whitespace, reports overflow as
// an error code, and stops at the first non-digit, so "12k" leaves end short of the string and
// fails. On any failure out is left untouched.
bool parse_int(std::string_view s, long long lo, long long hi, long long& out) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
    return false;
  out = v;
  return true;
}

// strtod needs a NUL-terminated string, hence the copy. errno is cleared so an ERANGE from strtod
// can be seen. isfinite rejects the "inf" and "nan" that strtod accepts. Leading whitespace is
// skipped by strtod and passes. Also used for --rate, which is not in seconds.
bool parse_seconds(std::string_view s, double lo, double hi, double& out) {
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  if (t.empty() || errno != 0 || end != t.c_str() + t.size() || !std::isfinite(v) || v < lo ||
      v > hi) {
    return false;
  }
  out = v;
  return true;
}

// Fills cfg from argv; returns an empty text or what is wrong.
std::string parse(int argc, char** argv, run_config& cfg, bool& help, bool& quiet) {
  // Flags that take no value are matched first and only in their bare form. Every other option
  // takes its value either as "--opt=value" or from the next argument.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view val;
    // Help does not stop parsing: later errors are still returned, and main reports them before it
    // looks at help.
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    if (arg == "--tls") {
      cfg.tls.on = true;
      continue;
    }
    // Any single-dash or bare argument ends parsing with an error, except "-h", which is matched
    // above.
    if (!arg.starts_with("--")) return "unexpected argument '" + std::string(arg) + "'";
    // The split is at the first '=', so "--label=a=b" yields the value "a=b". The separate form
    // takes the next argument whatever it looks like, so "--label --quiet" sets the label to
    // "--quiet".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      val = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else {
      // An option given last with no value has nothing to consume, so it fails here rather than
      // reading past argv.
      if (i + 1 >= argc) return "option '" + std::string(arg) + "' needs a value";
      val = argv[++i];
    }
    // Built once before the option is identified, so that every branch below can reject its value
    // with the same message.
    std::string bad = "invalid value '" + std::string(val) + "' for " + std::string(arg);
    long long n = 0;
    double d = 0;
    // The command line spells the scenarios with hyphens, while the enum uses underscores. Unknown
    // names are rejected, not defaulted.
    if (arg == "--scenario") {
      if (val == "fan-in") {
        cfg.kind = scenario::fan_in;
      } else if (val == "fan-out") {
        cfg.kind = scenario::fan_out;
      } else if (val == "p2p") {
        cfg.kind = scenario::p2p;
      } else if (val == "storm") {
        cfg.kind = scenario::storm;
      } else {
        return bad;
      }
    } else if (arg == "--transport") {
      if (val == "tcp") {
        cfg.via = transport::tcp;
      } else if (val == "ws") {
        cfg.via = transport::ws;
      } else if (val == "ws-deflate") {
        cfg.via = transport::wsd;
      } else {
        return bad;
      }
    } else if (arg == "--mode") {
      if (val == "closed") {
        cfg.mode = load_mode::closed;
      } else if (val == "open") {
        cfg.mode = load_mode::open;
      } else {
        return bad;
      }
    } else if (arg == "--host") {
      // The host is stored before it is checked, but a rejection returns the error and main then
      // exits, so the stored value is never used.
      cfg.host = val;
      if (!bvm::bench::is_loopback(cfg.host))
        return "--host must be an IPv4 loopback address (127.x.x.x)";
    } else if (arg == "--port") {
      if (!parse_int(val, 1, 65535, n)) return bad;
      cfg.port = static_cast<int>(n);
    } else if (arg == "--ws-path") {
      // The path must start with '/' and hold no space, CR or LF. Any of those would break the
      // HTTP request line of the upgrade.
      if (val.empty() || val[0] != '/' || val.find_first_of(" \r\n") != std::string_view::npos) {
        return bad;
      }
      cfg.ws_path = val;
    } else if (arg == "--publishers" || arg == "--subscribers" || arg == "--pairs" ||
               arg == "--clients") {
      // --clients (storm) may go up to MAX_STORM_CLIENTS, the others to MAX_CONNECTIONS. Totals
      // such as publishers+1 are checked only after the loop, because --scenario may come later on
      // the line.
      if (!parse_int(val, 1, arg == "--clients" ? MAX_STORM_CLIENTS : MAX_CONNECTIONS, n)) {
        return bad;
      }
      int v = static_cast<int>(n);
      // All four counts are accepted whatever the scenario; only the one the chosen scenario uses
      // matters.
      if (arg == "--publishers") cfg.publishers = v;
      if (arg == "--subscribers") cfg.subscribers = v;
      if (arg == "--pairs") cfg.pairs = v;
      if (arg == "--clients") cfg.clients = v;
    } else if (arg == "--bystanders") {
      // 0 is allowed and means no bystanders. The clash with storm is checked after the loop.
      if (!parse_int(val, 0, MAX_BYSTANDERS, n)) return bad;
      cfg.bystanders = static_cast<int>(n);
    } else if (arg == "--bystander-filters") {
      if (!parse_int(val, 1, MAX_BYSTANDER_FILTERS, n)) return bad;
      cfg.bystander_filters = static_cast<int>(n);
    } else if (arg == "--qos") {
      if (!parse_int(val, 0, 2, n)) return bad;
      cfg.qos = static_cast<int>(n);
    } else if (arg == "--payload") {
      // An optional k or K suffix multiplies by 1024. For example, "4k" becomes digits "4" × 1024
      // = 4096, and "1024k" is exactly the 1048576 maximum. "1025k" and "8" fail the 16–1048576
      // bound. Since n is at most 1048576, n * mult cannot overflow a long long.
      std::string_view digits = val;
      long long mult = 1;
      if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) {
        mult = 1024;
        digits.remove_suffix(1);
      }
      if (!parse_int(digits, 1, 1048576, n) || n * mult < 16 || n * mult > 1048576) return bad;
      cfg.payload = static_cast<size_t>(n * mult);
    } else if (arg == "--mqtt") {
      // Only the exact strings "4" and "5" are accepted; "04" or "5.0" is rejected.
      if (val != "4" && val != "5") return bad;
      cfg.level = val == "4" ? 4 : 5;
    } else if (arg == "--rate") {
      if (!parse_seconds(val, 1, 1e8, d)) return bad;
      cfg.rate = d;
    } else if (arg == "--window" || arg == "--inflight") {
      // The conditional yields an lvalue, so the one assignment lands in whichever field the
      // option names. Both share the range 1 to 60000.
      if (!parse_int(val, 1, 60000, n)) return bad;
      (arg == "--window" ? cfg.window : cfg.inflight) = static_cast<int>(n);
    } else if (arg == "--count") {
      // 0 means no per-publisher cap, leaving only the time bounds.
      if (!parse_int(val, 0, 4000000000LL, n)) return bad;
      cfg.count = static_cast<uint64_t>(n);
    } else if (arg == "--warmup") {
      // Warm-up, drain and idle may be 0, but duration and setup timeout must be at least 0.1 s,
      // so the measurement window is never empty.
      if (!parse_seconds(val, 0, 600, d)) return bad;
      cfg.warmup_s = d;
    } else if (arg == "--duration") {
      if (!parse_seconds(val, 0.1, 3600, d)) return bad;
      cfg.duration_s = d;
    } else if (arg == "--drain") {
      if (!parse_seconds(val, 0, 600, d)) return bad;
      cfg.drain_s = d;
    } else if (arg == "--setup-timeout") {
      if (!parse_seconds(val, 0.1, 600, d)) return bad;
      cfg.setup_timeout_s = d;
    } else if (arg == "--idle") {
      if (!parse_seconds(val, 0, 600, d)) return bad;
      cfg.storm_idle_s = d;
    } else if (arg == "--source-addresses") {
      // 0 leaves the choice to the run, as described under --source-addresses in USAGE.
      if (!parse_int(val, 0, 250, n)) return bad;
      cfg.source_addresses = static_cast<int>(n);
    } else if (arg == "--connect-concurrency") {
      if (!parse_int(val, 1, MAX_CONNECTIONS, n)) return bad;
      cfg.connect_concurrency = static_cast<int>(n);
    } else if (arg == "--connect-threads") {
      // Storm connection set-up may use 1 to 16 threads.
      if (!parse_int(val, 1, 16, n)) return bad;
      cfg.connect_threads = static_cast<int>(n);
    } else if (arg == "--keep-alive") {
      // The range matches MQTT's two-byte keep-alive field; 0 disables PINGREQs.
      if (!parse_int(val, 0, 65535, n)) return bad;
      cfg.keep_alive = static_cast<int>(n);
    } else if (arg == "--deflate-level") {
      if (!parse_int(val, 0, 9, n)) return bad;
      cfg.deflate_level = static_cast<int>(n);
    } else if (arg == "--broker-pid") {
      // 4194304 is the largest pid_max Linux allows.
      if (!parse_int(val, 1, 4194304, n)) return bad;
      cfg.broker_pid = static_cast<int>(n);
    } else if (arg == "--cafile") {
      // Empty TLS values are rejected, because an empty string is how tls_detail below tells that
      // an option was not given.
      if (val.empty()) return bad;
      cfg.tls.cafile = val;
    } else if (arg == "--ciphersuites") {
      if (val.empty()) return bad;
      cfg.tls.ciphersuites = val;
    } else if (arg == "--ciphers") {
      if (val.empty()) return bad;
      cfg.tls.ciphers = val;
    } else if (arg == "--tls-version") {
      if (val != "1.2" && val != "1.3") return bad;
      // Stored as 12 or 13. The untouched 0 means either version may be negotiated, and tls_detail
      // reads it that way.
      cfg.tls.version = val == "1.2" ? 12 : 13;
    } else if (arg == "--label") {
      // Any text is taken; print_json quotes it through json_quote.
      cfg.label = val;
    } else if (arg == "--topic-prefix") {
      // The prefix may not contain the MQTT wildcards + or #, since topics are built from it.
      // Empty is rejected here because an empty field means the default "bench/<pid>".
      if (val.empty() || val.find_first_of("+#") != std::string_view::npos) return bad;
      cfg.topic_prefix = val;
    } else {
      return "unknown option '" + std::string(arg) + "'";
    }
  }
  // True when any TLS-only option was given; the two checks below require it and --tls to go
  // together.
  bool tls_detail = !cfg.tls.cafile.empty() || !cfg.tls.ciphersuites.empty() ||
                    !cfg.tls.ciphers.empty() || cfg.tls.version != 0;
  if (!cfg.tls.on && tls_detail)
    return "--cafile, --ciphers, --ciphersuites and --tls-version need --tls";
  if (cfg.tls.on && cfg.tls.cafile.empty()) return "--tls needs --cafile";
  // Only the chosen scenario's count is checked, so --pairs 6000 passes with fan-in. pairs is at
  // most 10000 at this point, so pairs*2 cannot overflow, and the effective limit is 5000 pairs.
  if (cfg.kind == scenario::p2p && cfg.pairs * 2 > MAX_CONNECTIONS) {
    return "--pairs: at most " + std::to_string(MAX_CONNECTIONS / 2);
  }
  // The +1 is the single subscriber, so fan-in allows at most 9999 publishers; fan-out is treated
  // the same way for its one publisher.
  if (cfg.kind == scenario::fan_in && cfg.publishers + 1 > MAX_CONNECTIONS)
    return "--publishers: too many";
  if (cfg.kind == scenario::fan_out && cfg.subscribers + 1 > MAX_CONNECTIONS) {
    return "--subscribers: too many";
  }
  if (cfg.bystanders > 0 && cfg.kind == scenario::storm) return "--bystanders: not with storm";
  // Bystander subscriptions are meant never to match the measured traffic, so with bystanders the
  // prefix may not have a level starting with BYSTANDER_MARK.
  if (cfg.bystanders > 0 && bvm::bench::prefix_has_mark(cfg.topic_prefix)) {
    return std::string("--topic-prefix: no level may start with '") + bvm::bench::BYSTANDER_MARK +
           "' with --bystanders";
  }
  // An empty string is the success value that main tests for.
  return {};
}

// Counts the sockets the run opens, for the descriptor check. For example, fan-in with 100
// publishers and 20 bystanders gives 100 + 1 + 20 = 121. Storm adds no bystanders because parse
// refuses them there.
int connection_count(const run_config& cfg) {
  switch (cfg.kind) {
    case scenario::fan_in:
      return cfg.publishers + 1 + cfg.bystanders;
    case scenario::fan_out:
      return cfg.subscribers + 1 + cfg.bystanders;
    case scenario::p2p:
      return 2 * cfg.pairs + cfg.bystanders;
    case scenario::storm:
      return cfg.clients;
  }
  return 0;
}

// Raises the descriptor limit to what the run needs, within the hard limit.
// Raises the soft descriptor limit to the hard one, and the hard one too
// where it is short of the run and the process may raise it.
bool ensure_descriptors(int needed) {
  // If the limit cannot even be read, this returns true and lets the run go ahead with whatever
  // limit is in force.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return true;
  // 64 spare descriptors beyond the connections; for example, 121 connections want 185.
  auto want = static_cast<rlim_t>(needed + 64);
  // When the hard limit is finite and too low, both limits are set to exactly want. On Linux this
  // succeeds only for a process allowed to raise its hard limit. A failure returns false, and main
  // reports it as a usage error.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) {
    rlimit raised{want, want};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
    return false;
  }
  // Otherwise the hard limit suffices, and the soft limit is raised all the way to it rather than
  // just to want.
  if (rl.rlim_cur == rl.rlim_max) return true;
  rl.rlim_cur = rl.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Compact shape for the JSON "shape" key and the table title, such as "100->1", "1->100", "100
// pairs" or "1000 clients".
std::string shape(const run_config& cfg) {
  switch (cfg.kind) {
    case scenario::fan_in:
      return std::to_string(cfg.publishers) + "->1";
    case scenario::fan_out:
      return "1->" + std::to_string(cfg.subscribers);
    case scenario::p2p:
      return std::to_string(cfg.pairs) + " pairs";
    case scenario::storm:
      return std::to_string(cfg.clients) + " clients";
  }
  return {};
}

// Fixed-point text with the given decimals; for example, num(1234.56, 1) gives "1234.6". A value
// too long for the buffer is cut short by snprintf.
std::string num(double v, int decimals = 0) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// Nanoseconds to microseconds with one decimal; for example, 1234567 ns gives "1234.6".
std::string us(uint64_t ns) { return num(static_cast<double>(ns) / 1000.0, 1); }

// Writes the whole result as one JSON object on one stdout line and flushes it, so it is complete
// before the stderr table starts.
void print_json(const run_config& cfg, const run_result& r) {
  std::string j = "{\"tool\":\"loadgen\"";
  // Appends the value as raw JSON text, so callers must pass it already encoded: strings through
  // s, numbers through to_string or num, or the literal null.
  auto kv = [&](const char* k, const std::string& v) {
    j += ",\"";
    j += k;
    j += "\":";
    j += v;
  };
  auto s = [](const std::string& t) { return bvm::bench::json_quote(t); };
  auto u = [](uint64_t v) { return std::to_string(v); };
  // Negative values become null, since the -1 defaults in run_result mean not measured. Fields
  // that default to 0, such as connect_rate, print as numbers even when nothing was measured.
  auto f = [](double v, int d) {
    if (v < 0) return std::string("null");
    return num(v, d);
  };
  kv("label", s(cfg.label));
  kv("scenario", s(bvm::bench::scenario_name(cfg.kind)));
  kv("shape", s(shape(cfg)));
  kv("transport", s(bvm::bench::transport_name(cfg.via)));
  kv("mqtt", std::to_string(cfg.level));
  kv("port", std::to_string(cfg.port));
  // Without --tls both keys are null rather than empty strings.
  kv("tls", cfg.tls.on ? s(r.tls_version) : "null");
  kv("tls_cipher", cfg.tls.on ? s(r.tls_cipher) : "null");
  kv("ok", r.ok ? "true" : "false");
  kv("error", s(r.error));
  kv("connections", std::to_string(r.connections));
  kv("connect_failures", std::to_string(r.connect_failures));
  // Storm and message scenarios write different key sets, so consumers must check "scenario"
  // before reading figures.
  if (cfg.kind == scenario::storm) {
    kv("clients", std::to_string(cfg.clients));
    kv("connected", std::to_string(r.storm_connected));
    kv("connect_rate", f(r.connect_rate, 1));
    kv("connect_p50_ms", f(r.connect_p50_ms, 3));
    kv("connect_p99_ms", f(r.connect_p99_ms, 3));
    kv("connect_max_ms", f(r.connect_max_ms, 3));
    kv("rss_before_kib", r.rss_before_kib < 0 ? "null" : std::to_string(r.rss_before_kib));
    kv("rss_after_kib", r.rss_after_kib < 0 ? "null" : std::to_string(r.rss_after_kib));
    // Null unless both RSS readings exist and at least one client connected.
    kv("rss_per_client_bytes", r.rss_after_kib < 0 || r.rss_before_kib < 0 || r.storm_connected == 0
                                   ? "null"
                                   : num(r.rss_per_client_bytes, 0));
    kv("idle_cpu_pct", r.idle_cpu_pct < 0 ? "null" : f(r.idle_cpu_pct, 2));
    kv("connect_threads", std::to_string(cfg.connect_threads));
    kv("broker_cpu_us_per_connect", f(r.broker_cpu_us_per_connect, 2));
    kv("loadgen_cpu_us_per_connect", f(r.loadgen_cpu_us_per_connect, 2));
    kv("source_addresses", std::to_string(r.source_addresses));
  } else {
    // Fan-out has one publisher and p2p one per pair. The subscribers key below mirrors this:
    // fan-in has one subscriber and p2p one per pair.
    kv("publishers", std::to_string(cfg.kind == scenario::fan_in ? cfg.publishers
                                    : cfg.kind == scenario::p2p  ? cfg.pairs
                                                                 : 1));
    kv("subscribers", std::to_string(cfg.kind == scenario::fan_out ? cfg.subscribers
                                     : cfg.kind == scenario::p2p   ? cfg.pairs
                                                                   : 1));
    kv("qos", std::to_string(cfg.qos));
    kv("payload", std::to_string(cfg.payload));
    kv("mode", s(cfg.mode == load_mode::closed ? "closed" : "open"));
    // The rate is printed only in open mode. Window and inflight are printed in both modes,
    // whether or not they applied.
    kv("rate", cfg.mode == load_mode::open ? num(cfg.rate, 0) : "null");
    kv("window", std::to_string(cfg.window));
    kv("inflight", std::to_string(cfg.inflight));
    kv("measured_s", num(r.measured_s, 3));
    kv("msgs_per_s", num(r.deliver_rate, 1));
    kv("pub_per_s", num(r.pub_rate, 1));
    kv("mib_per_s", num(r.mib_per_s, 3));
    kv("lat_p50_us", us(r.lat_p50_ns));
    kv("lat_p99_us", us(r.lat_p99_ns));
    kv("lat_p999_us", us(r.lat_p999_ns));
    kv("lat_max_us", us(r.lat_max_ns));
    kv("sent", u(r.sent));
    kv("expected", u(r.expected));
    kv("received", u(r.received));
    kv("lost", u(r.lost));
    kv("duplicates", u(r.duplicates));
    kv("reordered", u(r.reordered));
    kv("gaps", u(r.gaps));
    // The key names differ from the field names: foreign becomes "misrouted" and bad_acks becomes
    // "stray_acks".
    kv("misrouted", u(r.foreign));
    kv("malformed", u(r.malformed));
    kv("unacked", u(r.unacked));
    kv("unreleased", u(r.unreleased));
    kv("refused", u(r.refused));
    kv("stray_acks", u(r.bad_acks));
    kv("dup_flags", u(r.dup_flags));
    kv("disconnects", u(r.disconnects));
    kv("broker_cpu_pct", f(r.broker_cpu_pct, 1));
    kv("broker_cpu_us_per_msg", f(r.broker_cpu_us_per_msg, 3));
    kv("loadgen_cpu_pct", f(r.loadgen_cpu_pct, 1));
    kv("broker_wait_pct", f(r.broker_wait_pct, 1));
    kv("loadgen_wait_pct", f(r.loadgen_wait_pct, 1));
    kv("broker_rss_kib", r.broker_rss_kib < 0 ? "null" : std::to_string(r.broker_rss_kib));
    // The bystander keys, set-up time and source-address count appear only when bystanders ran.
    if (cfg.bystanders > 0) {
      kv("bystanders", std::to_string(cfg.bystanders));
      kv("bystander_filters", std::to_string(cfg.bystander_filters));
      kv("bystander_subscriptions", u(r.bystander_subscriptions));
      kv("setup_s", num(r.setup_s, 3));
      kv("source_addresses", std::to_string(r.source_addresses));
    }
  }
  // The trailing newline ends the record, so one run produces exactly one line.
  j += "}\n";
  std::fputs(j.c_str(), stdout);
  std::fflush(stdout);
}

// The readable counterpart of print_json, on stderr. Rows whose figure was not measured (negative)
// are left out instead of printed as null.
void print_table(const run_config& cfg, const run_result& r) {
  std::string title = std::string(bvm::bench::scenario_name(cfg.kind)) + " " + shape(cfg) + ", " +
                      bvm::bench::transport_name(cfg.via) + (cfg.tls.on ? " over TLS" : "");
  if (cfg.kind != scenario::storm) {
    title +=
        ", QoS " + std::to_string(cfg.qos) + ", " + std::to_string(cfg.payload) + " B, " +
        (cfg.mode == load_mode::closed ? "closed loop (window " + std::to_string(cfg.window) + ")"
                                       : "open loop at " + num(cfg.rate) + " msgs/s");
  }
  // The label, when given, leads the title so runs can be told apart in a log.
  if (!cfg.label.empty()) title = cfg.label + ": " + title;
  std::fprintf(stderr, "%s\n", title.c_str());
  // Keys are left-aligned in a 22-column field so the values line up.
  auto row = [](const char* k, const std::string& v) {
    std::fprintf(stderr, "  %-22s %s\n", k, v.c_str());
  };
  row("result", r.ok ? "ok" : "FAILED: " + r.error);
  if (cfg.tls.on) row("TLS", r.tls_version + " " + r.tls_cipher);
  // Storm prints only connection and RSS rows and returns before the message rows.
  if (cfg.kind == scenario::storm) {
    row("connected", std::to_string(r.storm_connected) + " of " + std::to_string(cfg.clients));
    row("connect rate", num(r.connect_rate) + " /s");
    row("connect p50/p99/max", num(r.connect_p50_ms, 2) + " / " + num(r.connect_p99_ms, 2) + " / " +
                                   num(r.connect_max_ms, 2) + " ms");
    if (r.broker_cpu_us_per_connect >= 0) {
      row("broker CPU", num(r.broker_cpu_us_per_connect, 1) + " us per connection");
    }
    if (r.loadgen_cpu_us_per_connect >= 0) {
      row("loadgen CPU", num(r.loadgen_cpu_us_per_connect, 1) + " us per connection (" +
                             std::to_string(cfg.connect_threads) + " thread" +
                             (cfg.connect_threads == 1 ? ")" : "s)"));
    }
    if (r.rss_after_kib >= 0) {
      row("broker RSS",
          std::to_string(r.rss_before_kib) + " -> " + std::to_string(r.rss_after_kib) + " KiB");
      row("RSS per idle client", num(r.rss_per_client_bytes) + " B");
    }
    if (r.idle_cpu_pct >= 0) row("broker CPU while idle", num(r.idle_cpu_pct, 2) + " % of a core");
    return;
  }
  if (cfg.bystanders > 0) {
    row("bystanders", std::to_string(cfg.bystanders) + " x " +
                          std::to_string(cfg.bystander_filters) + " filters, " +
                          std::to_string(r.bystander_subscriptions) + " granted, set-up " +
                          num(r.setup_s, 2) + " s");
  }
  // Rows follow the same rates, latencies and counts as the JSON line, rounded for reading.
  row("deliveries/s", num(r.deliver_rate));
  row("published/s", num(r.pub_rate));
  row("payload MiB/s", num(r.mib_per_s, 2));
  row("latency p50/p99/p99.9", us(r.lat_p50_ns) + " / " + us(r.lat_p99_ns) + " / " +
                                   us(r.lat_p999_ns) + " us (max " + us(r.lat_max_ns) + ")");
  row("sent/expected/received", std::to_string(r.sent) + " / " + std::to_string(r.expected) +
                                    " / " + std::to_string(r.received));
  row("lost/dup/reordered", std::to_string(r.lost) + " / " + std::to_string(r.duplicates) + " / " +
                                std::to_string(r.reordered));
  // The per-delivery CPU figure shares the broker CPU row, since both come from the broker's CPU
  // time over the window.
  if (r.broker_cpu_pct >= 0) {
    row("broker CPU",
        num(r.broker_cpu_pct, 1) + " % (" + num(r.broker_cpu_us_per_msg, 2) + " us per delivery)");
  }
  if (r.loadgen_cpu_pct >= 0) row("loadgen CPU", num(r.loadgen_cpu_pct, 1) + " %");
  // Time spent runnable without a CPU: the share the machine withheld.
  if (r.broker_wait_pct >= 0) row("broker CPU wait", num(r.broker_wait_pct, 1) + " %");
  if (r.loadgen_wait_pct >= 0) row("loadgen CPU wait", num(r.loadgen_wait_pct, 1) + " %");
  if (r.broker_rss_kib >= 0) row("broker RSS", std::to_string(r.broker_rss_kib) + " KiB");
  // Printed last: the window actually measured, which rates and latencies cover.
  row("window", num(r.measured_s, 2) + " s");
}

}  // namespace

// Order: parse, help, port check, descriptor limit, then the run under a watchdog, then output.
// Only the run's own result can produce exit status 1.
int main(int argc, char** argv) {
  run_config cfg;
  bool help = false;
  bool quiet = false;
  // run_config already has a default port, so parse cannot tell whether --port was given; this raw
  // scan over argv records it.
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" || a.starts_with("--port=")) port_given = true;
  }
  // Parse errors win over --help, so "--help --bogus" exits with 2 without printing the help.
  if (std::string err = parse(argc, argv, cfg, help, quiet); !err.empty()) return usage_error(err);
  if (help) {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  // The port must be given explicitly, though --help alone works without it.
  if (!port_given) return usage_error("--port is required");
  // A descriptor limit that cannot be raised far enough is reported with status 2, before any
  // connection is attempted.
  if (!ensure_descriptors(connection_count(cfg))) {
    return usage_error("the descriptor limit (ulimit -n) is below the " +
                       std::to_string(connection_count(cfg)) + " connections of this run");
  }
  // With SIGPIPE ignored, writing to a connection the broker has closed returns an error instead
  // of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Watchdog: every phase is bounded, but should one ever overrun (a bug),
  // the process still ends on its own.
  double bound =
      cfg.setup_timeout_s + cfg.warmup_s + cfg.duration_s + cfg.drain_s + cfg.storm_idle_s + 30;
  alarm(static_cast<unsigned>(bound));
  run_result r = bvm::bench::run(cfg);
  // Cancelled before output, so slow printing cannot trip the watchdog.
  alarm(0);
  print_json(cfg, r);
  if (!quiet) print_table(cfg, r);
  // A run that is not ok still printed its JSON line with the error, then exits 1.
  return r.ok ? EXIT_OK : EXIT_CHECK_FAILED;
}
