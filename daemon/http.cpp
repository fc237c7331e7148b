// The HTTP side of brelvane-mqttd, on cpp-httplib: the dashboard's files,
// /metrics, the library's JSON reports and the documents the dashboard reads,
// for GET and HEAD; the dashboard's actions for POST.
//
// Reading needs nothing but access, so the defences are about who may read:
// the server listens on loopback unless told otherwise, and on a loopback
// address answers only requests whose Host names localhost or an address,
// since a page of another site that got its DNS name pointed at 127.0.0.1
// would otherwise read every topic and payload through the visitor's
// browser. The actions change the broker, so they also need the token, in a
// header: a page of another origin cannot send a custom header without a
// CORS preflight, which this server never grants, and cannot read the token
// either (it is never served). Every response forbids scripts from anywhere
// but this server and inline handlers, so that a topic or payload the page
// failed to escape could still not run as script.
#include "http.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "api.h"
#include "brelvane_mqtt.h"
#include "dashboard_assets.h"
#include "events.h"
#include "http_guard.h"
#include "journal.h"
#include "metrics.h"
#include "options.h"
#include "process_metrics.h"
#include "render.h"
#include "reports.h"
#include "sampler.h"

namespace bvm::mqttd {
namespace {

constexpr const char* JSON_TYPE = "application/json";
constexpr const char* TEXT_TYPE = "text/plain; charset=utf-8";

// Only the actions take a body; a publish carries its payload, in hex at
// worst twice its size.
constexpr size_t MAX_BODY = size_t{2} << 20;

constexpr int MAX_MESSAGES = 500;

constexpr const char* API_PATHS[] = {
    "/api/stats",    "/api/topics",  "/api/messages", "/api/storage",
    "/api/overview", "/api/clients", "/api/sessions", "/api/history",
    "/api/message",  "/api/rates",   "/api/config",
};
constexpr const char* ACTION_PATHS[] = {"/api/publish", "/api/disconnect", "/api/retained/delete",
                                        "/api/sessions/discard"};
constexpr const char* TOKEN_HEADER = "X-Brelvane-Token";

// Where the page's first data goes: index.html holds this comment, and the
// page is served with the overview in its place, so the first paint shows
// the broker as it is instead of empty tables.
constexpr std::string_view INITIAL_STATE_MARK = "<!--initial-state-->";

const char* content_type_of(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// The URL path of a dashboard file; the page itself is the root.
std::string path_of(std::string_view name) {
  return name == "index.html" ? std::string("/") : "/" + std::string(name);
}

bool is_loopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// True when a Host header names this machine in a way no other site's DNS
// name can: an address, localhost or a name under .localhost. An absent
// Host (HTTP/1.0) is fine too.
bool host_names_loopback(const std::string& host_header) {
  if (host_header.empty()) return true;
  std::string host = host_header;
  if (host.front() == '[') {
    auto end = host.find(']');
    if (end == std::string::npos) return false;
    host = host.substr(1, end - 1);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  }
  if (auto colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (host.ends_with('.')) host.pop_back();
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
  return host == "localhost" || host.ends_with(".localhost");
}

// Why address:port cannot be listened on, found by trying it the way the
// server does; the HTTP library reports only that it failed.
std::string listen_problem(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return gai_strerror(rc);
  }
  std::string why = "unknown error";
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    why = std::generic_category().message(errno);
  } else {
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 1) != 0) {
      why = std::generic_category().message(errno);
    }
    close(fd);
  }
  freeaddrinfo(found);
  return why;
}

// SO_REUSEADDR only. The library's default also sets SO_REUSEPORT, which
// lets a second program bind the same port without an error and then
// receive a share of the connections.
void socket_options(socket_t sock) {
  int one = 1;
  (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// A whole number from the query, or fallback when the parameter is absent.
bool parse_param(const httplib::Request& req, const char* name, int64_t min_value,
                 int64_t max_value, int64_t fallback, int64_t* out) {
  if (!req.has_param(name)) {
    *out = fallback;
    return true;
  }
  const std::string text = req.get_param_value(name);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() &&
         *out >= min_value && *out <= max_value;
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool same_token(const std::string& given, const std::string& token) {
  if (token.empty()) return false;
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ token[i % token.size()]);
  }
  return diff == 0;
}

bool is_action_path(const std::string& path) {
  for (const char* p : ACTION_PATHS) {
    if (path == p) return true;
  }
  return false;
}

bool parse_limit(const std::string& text, int* out) {
  const char* first = text.data();
  const char* last = first + text.size();
  auto [end, ec] = std::from_chars(first, last, *out);
  return !text.empty() && ec == std::errc() && end == last && *out >= 0 && *out <= MAX_MESSAGES;
}

void reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", TEXT_TYPE);
}

// Gives a body to what no handler answered (unknown paths, malformed
// requests).
httplib::Server::HandlerResponse answer_error(const httplib::Request&, httplib::Response& res) {
  if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  reply(res, res.status, res.status == 404 ? "not found" : "error " + std::to_string(res.status));
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

struct http_service::impl {
  guarded_server server;
  std::thread thread;
  std::atomic<bool> finished{false};
  std::string address;
  int port = 0;
  bool opened = false;
  std::string token;
  broker_sampler sampler;
  const broker_events* events = nullptr;

  void add_routes();
  void add_reads();
  void add_actions();
  bool known_path(const std::string& path) const;
  // Answers 403 and returns false unless the request carries the token.
  bool authorised(const httplib::Request& req, httplib::Response& res) const;
  std::string page(const dashboard_asset& index) const;
};

bool http_service::impl::known_path(const std::string& path) const {
  if (path == "/metrics") return true;
  for (const char* p : API_PATHS) {
    if (path == p) return true;
  }
  for (size_t i = 0; i < DASHBOARD_ASSET_COUNT; ++i) {
    if (path == path_of(DASHBOARD_ASSETS[i].name)) return true;
  }
  return false;
}

std::string http_service::impl::page(const dashboard_asset& index) const {
  std::string html(reinterpret_cast<const char*>(index.data), index.size);
  const size_t mark = html.find(INITIAL_STATE_MARK);
  if (mark == std::string::npos) return html;
  html.replace(mark, INITIAL_STATE_MARK.size(),
               "<script type=\"application/json\" id=\"initial-state\">" +
                   json_for_html(overview_document(sampler, -1, 0)) + "</script>");
  return html;
}

bool http_service::impl::authorised(const httplib::Request& req, httplib::Response& res) const {
  if (req.has_header(TOKEN_HEADER) && same_token(req.get_header_value(TOKEN_HEADER), token)) {
    return true;
  }
  reply(res, 403,
        std::string(req.has_header(TOKEN_HEADER) ? "wrong token" : "this action needs the token") +
            " (header " + TOKEN_HEADER + ")");
  return false;
}

void http_service::impl::add_reads() {
  for (size_t i = 0; i < DASHBOARD_ASSET_COUNT; ++i) {
    const dashboard_asset& asset = DASHBOARD_ASSETS[i];
    if (std::string_view(asset.name) == "index.html") {
      server.Get("/", [this, &asset](const httplib::Request&, httplib::Response& res) {
        res.set_content(page(asset), content_type_of(asset.name));
      });
      continue;
    }
    server.Get(path_of(asset.name), [&asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                      content_type_of(asset.name));
    });
  }
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    std::string text;
    const std::string stats = stats_report();
    const std::string storage = storage_report();
    if (!render_metrics(stats, storage, listeners_report(), mqtt_version(), &text)) {
      reply(res, 500, "the broker's stats report could not be read");
      return;
    }
    render_derived_metrics(sampler.figures(), stats, storage, counters_report(), sessions_report(),
                           &text);
    if (events != nullptr && events->counting()) {
      render_connection_metrics(events->counts(), &text);
    }
    render_limit_metrics(config_report(), &text);
    render_bridge_metrics(bridges_report(), &text);
    render_process_metrics(text);
    res.set_content(text, METRICS_CONTENT_TYPE);
  });
  server.Get("/api/bridges", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(bridges_report(), JSON_TYPE);
  });
  server.Get("/api/stats", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(stats_document(), JSON_TYPE);
  });
  server.Get("/api/topics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(topics_report(), JSON_TYPE);
  });
  server.Get("/api/messages", [](const httplib::Request& req, httplib::Response& res) {
    int limit = 0;
    if (req.has_param("limit") && !parse_limit(req.get_param_value("limit"), &limit)) {
      reply(res, 400, "limit must be a whole number from 0 (all) to 500");
      return;
    }
    res.set_content(messages_report(limit), JSON_TYPE);
  });
  server.Get("/api/storage", [](const httplib::Request&, httplib::Response& res) {
    std::string text = storage_report();
    // The library gives the empty text when it cannot build the report.
    if (text.empty()) {
      reply(res, 500, "the storage status report could not be built");
      return;
    }
    res.set_content(text, JSON_TYPE);
  });
  server.Get("/api/clients", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(clients_report(), JSON_TYPE);
  });
  server.Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(config_report(), JSON_TYPE);
  });
  server.Get("/api/sessions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(sessions_report(), JSON_TYPE);
  });
  server.Get("/api/rates", [this](const httplib::Request& req, httplib::Response& res) {
    int64_t since = 0;
    if (!parse_param(req, "since", 0, INT64_MAX, 0, &since)) {
      reply(res, 400, "since must be a time in milliseconds since 1970");
      return;
    }
    res.set_content(sampler.samples_json(since), JSON_TYPE);
  });
  server.Get("/api/history", [](const httplib::Request& req, httplib::Response& res) {
    int64_t after = 0;
    int64_t limit = 0;
    if (!parse_param(req, "after", 0, INT64_MAX, -1, &after) ||
        !parse_param(req, "limit", 0, MAX_MESSAGES, HISTORY_PAGE, &limit)) {
      reply(res, 400, "after must be a message id (0 or more), limit a number from 0 to 500");
      return;
    }
    res.set_content(history_document(after, static_cast<int>(limit)), JSON_TYPE);
  });
  server.Get("/api/message", [](const httplib::Request& req, httplib::Response& res) {
    int64_t id = 0;
    if (!parse_param(req, "id", 1, INT64_MAX, 0, &id) || id == 0) {
      reply(res, 400, "id must be a message id");
      return;
    }
    std::string text = message_document(id);
    if (text.empty()) {
      reply(res, 404, "the history no longer holds that message");
      return;
    }
    res.set_content(text, JSON_TYPE);
  });
  server.Get("/api/overview", [this](const httplib::Request& req, httplib::Response& res) {
    int64_t after = 0;
    int64_t since = 0;
    // Without "after": the newest messages, as the page's first look.
    if (!parse_param(req, "after", 0, INT64_MAX, -1, &after) ||
        !parse_param(req, "since", 0, INT64_MAX, 0, &since)) {
      reply(res, 400, "after must be a message id, since a time in milliseconds");
      return;
    }
    res.set_content(overview_document(sampler, after, since), JSON_TYPE);
  });
}

void http_service::impl::add_actions() {
  const auto done = [](httplib::Response& res) { res.set_content("{\"ok\":true}", JSON_TYPE); };
  server.Post("/api/publish", [this, done](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    publish_request p;
    if (std::string why = parse_publish(req.body, &p); !why.empty()) {
      reply(res, 400, why);
      return;
    }
    if (brelvane_publish(p.topic.data(), p.topic.size(), p.payload.data(), p.payload.size(), p.qos,
                         p.retain ? 1 : 0) != 0) {
      reply(res, 400, mqtt_last_error());
      return;
    }
    done(res);
  });
  server.Post("/api/disconnect", [this, done](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    std::string client_id;
    if (std::string why = parse_text_member(req.body, "client_id", &client_id); !why.empty()) {
      reply(res, 400, why);
      return;
    }
    if (brelvane_disconnect_client(client_id.c_str()) != 0) {
      reply(res, 404, mqtt_last_error());
      return;
    }
    report(priority::notice, "%s: dashboard: disconnected client %s (from %s)\n", PROGRAM,
           render_label(client_id).c_str(), req.remote_addr.c_str());
    done(res);
  });
  server.Post(
      "/api/retained/delete", [this, done](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string topic;
        if (std::string why = parse_text_member(req.body, "topic", &topic); !why.empty()) {
          reply(res, 400, why);
          return;
        }
        if (brelvane_delete_retained(topic.c_str()) != 0) {
          reply(res, 404, mqtt_last_error());
          return;
        }
        report(priority::notice, "%s: dashboard: deleted the retained message of %s (from %s)\n",
               PROGRAM, render_label(topic).c_str(), req.remote_addr.c_str());
        done(res);
      });
  server.Post(
      "/api/sessions/discard", [this, done](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::string client_id;
        if (std::string why = parse_text_member(req.body, "client_id", &client_id); !why.empty()) {
          reply(res, 400, why);
          return;
        }
        if (brelvane_discard_session(client_id.c_str()) != 0) {
          const std::string why = mqtt_last_error();
          // A session whose client is connected exists: the request
          // conflicts with its state rather than naming nothing.
          reply(res, why == "No such session" ? 404 : 409, why);
          return;
        }
        report(priority::notice, "%s: dashboard: discarded the session of %s (from %s)\n", PROGRAM,
               render_label(client_id).c_str(), req.remote_addr.c_str());
        done(res);
      });
}

void http_service::impl::add_routes() {
  add_reads();
  add_actions();

  const bool guard_host = is_loopback(address);
  server.set_pre_routing_handler(
      [this, guard_host](const httplib::Request& req, httplib::Response& res) {
        using handled = httplib::Server::HandlerResponse;
        if (guard_host && !host_names_loopback(req.get_header_value("Host"))) {
          reply(res, 403, "this server answers only requests for localhost or an IP address");
          return handled::Handled;
        }
        const bool action = is_action_path(req.path);
        if (action ? req.method == "POST" : (req.method == "GET" || req.method == "HEAD")) {
          return handled::Unhandled;
        }
        if (action) {
          res.set_header("Allow", "POST");
          reply(res, 405, "actions are POST only");
        } else if (known_path(req.path)) {
          res.set_header("Allow", "GET, HEAD");
          reply(res, 405, "only GET and HEAD are served here");
        } else {
          reply(res, 404, "not found");
        }
        // A body the request may carry is not read: the connection ends.
        res.set_header("Connection", "close");
        return handled::Handled;
      });
  server.set_error_handler(httplib::Server::HandlerWithResponse(answer_error));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) { reply(res, 500, "internal error"); });
}

http_service::http_service() : impl_(std::make_unique<impl>()) {}

http_service::~http_service() { stop(); }

std::string http_service::open(const std::string& address, int port, const std::string& token,
                               const http_limits& limits, const broker_events* events) {
  impl& s = *impl_;
  s.events = events;
  s.address = address;
  s.port = port;
  s.token = token;
  s.server.set_socket_options(socket_options);
  // The deadlines, the bound per address and the workers (http_guard.h);
  // a stop waits no longer than the deadline for a request in progress.
  s.server.set_limits(limits);
  s.server.set_payload_max_length(MAX_BODY);
  s.server.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  });
  s.add_routes();
  if (!s.server.bind_to_port(address, port)) return listen_problem(address, port);
  s.opened = true;
  return {};
}

bool http_service::start() {
  impl& s = *impl_;
  if (!s.opened || s.thread.joinable()) return s.opened;
  // Before the server: the page it serves first embeds a sample.
  if (!s.sampler.start()) return false;
  try {
    s.thread = std::thread([&s] {
      (void)s.server.listen_after_bind();
      s.finished.store(true);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void http_service::stop() {
  impl& s = *impl_;
  if (!s.opened) return;
  s.opened = false;
  // Never started: the listening socket closes with the process.
  if (!s.thread.joinable()) return;
  // The library's stop only acts once its loop has begun; called before,
  // it would be lost and the join would wait forever.
  while (!s.server.is_running() && !s.finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!s.finished.load()) {
    s.server.stop();
    s.server.close_waiting();
  }
  s.thread.join();
  s.sampler.stop();
}

std::string http_service::endpoint() const {
  const impl& s = *impl_;
  const bool v6 = s.address.find(':') != std::string::npos;
  return (v6 ? "[" + s.address + "]" : s.address) + ":" + std::to_string(s.port);
}

std::string http_service::url() const { return "http://" + endpoint() + "/"; }

}  // namespace bvm::mqttd
