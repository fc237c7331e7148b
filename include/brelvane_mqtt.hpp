// brelvane-mqtt for C++20 hosts: a thin, header-only layer over the C calls
// of brelvane_mqtt.h.
//
//   brelvane::broker broker(R"({"listeners":[{"transport":"tcp",
//                              "address":"127.0.0.1","port":0}]})");
//   std::printf("listening on %d\n", broker.port());
//   broker.subscribe_events("sensors/#");
//   broker.on_event([](const brelvane::event& e) { ... });
//   broker.publish("sensors/t", "21.5");
//
// The broker starts in the constructor (a failure throws brelvane::error with
// the library's reason) and stops in the destructor. One loaded library is
// one broker, so one broker object at a time owns it: a second constructor
// throws rather than stop the first one's broker when it ends.
//
// Texts the library returns are copied into std::string at once. An event
// is a view: its topic, payload and texts point into the library, valid
// until this thread takes the next event or, in a callback, until the
// callback returns; copy what you keep (event::copy()).
#ifndef BRELVANE_MQTT_HPP
#define BRELVANE_MQTT_HPP

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brelvane_mqtt.h"

namespace brelvane {

// A failed call; what() is "<call>: <the library's last-error text>".
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class event_kind : unsigned {
  message = BRELVANE_EVENT_MESSAGE,
  connected = BRELVANE_EVENT_CONNECTED,
  disconnected = BRELVANE_EVENT_DISCONNECTED,
  subscribed = BRELVANE_EVENT_SUBSCRIBED,
  unsubscribed = BRELVANE_EVENT_UNSUBSCRIBED,
  connect_refused = BRELVANE_EVENT_CONNECT_REFUSED,
  storage_warning = BRELVANE_EVENT_STORAGE_WARNING,
  connect_request = BRELVANE_EVENT_CONNECT_REQUEST,
  bridge_up = BRELVANE_EVENT_BRIDGE_UP,
  bridge_down = BRELVANE_EVENT_BRIDGE_DOWN,
};

// Masks of broker events for select_events: connected | disconnected.
constexpr unsigned operator|(event_kind a, event_kind b) noexcept {
  return static_cast<unsigned>(a) | static_cast<unsigned>(b);
}
constexpr unsigned operator|(unsigned a, event_kind b) noexcept {
  return a | static_cast<unsigned>(b);
}

// A socket the running broker listens on, with the port actually bound.
struct listener {
  std::string transport;  // "tcp" or "ws"
  std::string address;
  int port = 0;
  friend bool operator==(const listener&, const listener&) = default;
};

struct owned_event;

// One event as the library hands it over (see the lifetime note above).
struct event {
  event_kind kind{};
  uint64_t dropped = 0;  // events the full queue lost just before this one
  int64_t timestamp_ms = 0;
  int64_t message_id = 0;
  std::string_view topic;  // may hold zero bytes
  std::span<const std::byte> payload;
  int qos = 0;
  bool retain = false;
  std::string_view client_id;
  std::string_view username;
  std::string_view address;
  int port = 0;
  std::string_view transport;
  int protocol_level = 0;
  std::string_view reason;
  uint64_t request_id = 0;  // connect request: answer it with broker::connect_decide
  std::string_view certificate_subject;

  static event from(const brelvane_event& e) noexcept {
    event out;
    out.kind = static_cast<event_kind>(e.kind);
    out.dropped = e.dropped;
    out.timestamp_ms = e.timestamp_ms;
    out.message_id = e.message_id;
    out.topic = span_text(e.topic, e.topic_len);
    out.payload = {static_cast<const std::byte*>(e.payload), e.payload ? e.payload_len : 0};
    out.qos = e.qos;
    out.retain = e.retain != 0;
    out.client_id = span_text(e.client_id, e.client_id_len);
    out.username = text(e.username);
    out.address = text(e.address);
    out.port = e.port;
    out.transport = text(e.transport);
    out.protocol_level = e.protocol_level;
    out.reason = text(e.reason);
    out.request_id = e.request_id;
    out.certificate_subject = text(e.certificate_subject);
    return out;
  }

  // The payload as characters (a message's text, a storage warning).
  std::string_view payload_text() const noexcept {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }

  owned_event copy() const;

 private:
  static std::string_view text(const char* s) noexcept { return s ? std::string_view(s) : ""; }
  static std::string_view span_text(const char* s, size_t n) noexcept {
    return s ? std::string_view(s, n) : std::string_view();
  }
};

// An event that owns its bytes, for keeping beyond the view's lifetime.
struct owned_event {
  event_kind kind{};
  uint64_t dropped = 0;
  int64_t timestamp_ms = 0;
  int64_t message_id = 0;
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  std::string client_id;
  std::string username;
  std::string address;
  int port = 0;
  std::string transport;
  int protocol_level = 0;
  std::string reason;
  uint64_t request_id = 0;
  std::string certificate_subject;
};

inline owned_event event::copy() const {
  return {kind,
          dropped,
          timestamp_ms,
          message_id,
          std::string(topic),
          std::string(payload_text()),
          qos,
          retain,
          std::string(client_id),
          std::string(username),
          std::string(address),
          port,
          std::string(transport),
          protocol_level,
          std::string(reason),
          request_id,
          std::string(certificate_subject)};
}

namespace detail {

[[noreturn]] inline void fail(const char* call) {
  throw error(std::string(call) + ": " + mqtt_last_error());
}

inline void check(int rc, const char* call) {
  if (rc != 0) fail(call);
}

// The value of "key":"text" or "key":number starting the search at *at;
// enough for the listeners report, whose texts (transports, numeric
// addresses) hold no escapes.
inline std::string_view field(std::string_view json, std::string_view key, size_t* at) {
  std::string pattern = "\"" + std::string(key) + "\":";
  size_t start = json.find(pattern, *at);
  if (start == std::string_view::npos) throw error("report lacks the field " + std::string(key));
  start += pattern.size();
  size_t end;
  if (start < json.size() && json[start] == '"') {
    ++start;
    end = json.find('"', start);
    *at = end + 1;
  } else {
    end = json.find_first_of(",}", start);
    *at = end;
  }
  if (end == std::string_view::npos) throw error("malformed report");
  return json.substr(start, end - start);
}

inline std::vector<listener> parse_listeners(std::string_view json) {
  std::vector<listener> out;
  size_t at = 0;
  while ((at = json.find('{', at)) != std::string_view::npos) {
    listener l;
    l.transport = field(json, "transport", &at);
    l.address = field(json, "address", &at);
    l.port = std::stoi(std::string(field(json, "port", &at)));
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace detail

class broker {
 public:
  // Starts with the configuration as it stands (the defaults, unless
  // configure() was called): MQTT over TCP on tcp_port (< 1: 1883), over
  // WebSocket on ws_port when > 0; users_json "" lets every client in.
  broker() : broker(1883) {}
  explicit broker(int tcp_port, int ws_port = 0, std::string_view users_json = {}) {
    start(nullptr, tcp_port, ws_port, users_json);
  }
  // Configures first (config_json as brelvane_configure takes it; "" for
  // every default), then starts.
  explicit broker(std::string_view config_json, int tcp_port = 1883, int ws_port = 0,
                  std::string_view users_json = {}) {
    std::string config(config_json);
    start(&config, tcp_port, ws_port, users_json);
  }
  ~broker() {
    mqtt_broker_stop();
    // The callback would outlive the functions this object owns.
    if (callback_) brelvane_events_set_callback(nullptr, nullptr);
  }
  broker(const broker&) = delete;
  broker& operator=(const broker&) = delete;

  // Configures the next starts (only while the broker is stopped, so before
  // constructing one; a whole configuration each time, see the C header).
  static void configure(std::string_view config_json) {
    detail::check(brelvane_configure(std::string(config_json).c_str()), "brelvane_configure");
  }

  static std::string version() { return mqtt_version(); }
  static std::string last_error() { return mqtt_last_error(); }
  bool running() const noexcept { return mqtt_broker_status() == 1; }

  // ---- publishing ----

  void publish(std::string_view topic, std::span<const std::byte> payload, int qos = 0,
               bool retain = false) {
    detail::check(brelvane_publish(topic.data(), topic.size(), payload.data(), payload.size(), qos,
                                   retain ? 1 : 0),
                  "brelvane_publish");
  }
  void publish(std::string_view topic, std::string_view payload, int qos = 0, bool retain = false) {
    publish(topic, std::as_bytes(std::span(payload.data(), payload.size())), qos, retain);
  }
  void publish(std::string_view topic, const char* payload, int qos = 0, bool retain = false) {
    publish(topic, std::string_view(payload ? payload : ""), qos, retain);
  }

  void disconnect_client(std::string_view client_id) {
    detail::check(brelvane_disconnect_client(std::string(client_id).c_str()),
                  "brelvane_disconnect_client");
  }
  // Answers a connect request (configuration key connect_decisions):
  // BRELVANE_CONNECT_ALLOW or an MQTT 5 CONNACK refusal code.
  void connect_decide(uint64_t request_id, int decision) {
    detail::check(brelvane_connect_decide(request_id, decision), "brelvane_connect_decide");
  }
  void delete_retained(std::string_view topic) {
    detail::check(brelvane_delete_retained(std::string(topic).c_str()), "brelvane_delete_retained");
  }
  // Discards the stored session of a client that is not connected.
  void discard_session(std::string_view client_id) {
    detail::check(brelvane_discard_session(std::string(client_id).c_str()),
                  "brelvane_discard_session");
  }

  // ---- listeners and reports (copies of the library's JSON texts) ----

  std::vector<listener> listeners() const { return detail::parse_listeners(listeners_json()); }

  // The bound port of the first listener of this transport.
  int port(std::string_view transport = "tcp") const {
    for (const auto& l : listeners()) {
      if (l.transport == transport) return l.port;
    }
    throw error("brelvane_listeners_json: no " + std::string(transport) + " listener");
  }

  std::string listeners_json() const { return report(brelvane_listeners_json); }
  std::string config_json() const { return report(brelvane_config_json); }
  std::string stats_json() const { return report(mqtt_get_stats_json); }
  std::string topics_json() const { return report(mqtt_get_topics_json); }
  std::string clients_json() const { return report(brelvane_clients_json); }
  std::string sessions_json() const { return report(brelvane_sessions_json); }
  std::string bridges_json() const { return report(brelvane_bridges_json); }
  std::string storage_status_json() const { return report(mqtt_get_storage_status_json); }
  std::string messages_json(int limit = 0) const {
    std::lock_guard lock(report_mutex());
    return mqtt_poll_messages_json(limit);
  }
  std::string history_since_json(int64_t after_id, int limit = 0) const {
    std::lock_guard lock(report_mutex());
    return brelvane_history_since(after_id, limit);
  }

  // ---- events ----

  void subscribe_events(std::string_view filter) {
    detail::check(brelvane_events_subscribe(std::string(filter).c_str()),
                  "brelvane_events_subscribe");
  }
  void unsubscribe_events(std::string_view filter) {
    detail::check(brelvane_events_unsubscribe(std::string(filter).c_str()),
                  "brelvane_events_unsubscribe");
  }
  // A mask of broker event kinds (event_kind::connected | ...), 0 for none.
  void select_events(unsigned kinds) {
    detail::check(brelvane_events_select(kinds), "brelvane_events_select");
  }
  void select_events(event_kind kind) { select_events(static_cast<unsigned>(kind)); }
  void set_event_limits(size_t max_events, size_t max_bytes = 0) {
    detail::check(brelvane_events_set_limits(max_events, max_bytes), "brelvane_events_set_limits");
  }

  // Readable while events are pending; owned by the library (never close it).
  int events_fd() const {
    int fd = brelvane_events_fd();
    if (fd < 0) detail::fail("brelvane_events_fd");
    return fd;
  }

  // The oldest pending event, or nothing (always nothing while a callback
  // is set). The view lasts until this thread takes the next event.
  std::optional<event> next_event() {
    brelvane_event e{};
    if (brelvane_events_next(&e) != 1) return std::nullopt;
    return event::from(e);
  }

  using callback = std::function<void(const event&)>;

  // Calls cb for every event on the library's own thread; an empty cb
  // stops it. What cb throws is kept (take_callback_error) instead of
  // crossing into C; the events go on. Functions replaced here are kept
  // until the destructor, since the library may still be running the last
  // event through one.
  void on_event(callback cb) {
    if (!cb) {
      detail::check(brelvane_events_set_callback(nullptr, nullptr), "brelvane_events_set_callback");
      callback_ = nullptr;
      return;
    }
    auto holder = std::make_unique<callback_holder>();
    holder->function = std::move(cb);
    holder->owner = this;
    detail::check(brelvane_events_set_callback(&deliver, holder.get()),
                  "brelvane_events_set_callback");
    callback_ = holder.get();
    callbacks_.push_back(std::move(holder));
  }

  // The first exception the callback threw since the last call, if any.
  std::exception_ptr take_callback_error() {
    std::lock_guard lock(error_mutex_);
    return std::exchange(callback_error_, nullptr);
  }

 private:
  static void start(const std::string* config, int tcp_port, int ws_port,
                    std::string_view users_json) {
    if (mqtt_broker_status() != 0) {
      throw error("mqtt_broker_start: the broker is already running");
    }
    if (config) configure(*config);
    std::string users(users_json);
    detail::check(mqtt_broker_start(tcp_port, ws_port, users.empty() ? nullptr : users.c_str()),
                  "mqtt_broker_start");
  }

  struct callback_holder {
    callback function;
    broker* owner = nullptr;
  };

  static void deliver(const brelvane_event* e, void* user) noexcept {
    auto* holder = static_cast<callback_holder*>(user);
    try {
      holder->function(event::from(*e));
    } catch (...) {
      if (holder->owner) holder->owner->keep_callback_error(std::current_exception());
    }
  }

  void keep_callback_error(std::exception_ptr e) noexcept {
    std::lock_guard lock(error_mutex_);
    if (!callback_error_) callback_error_ = std::move(e);
  }

  // Each report call returns a buffer the next call of the same function
  // replaces: the call and the copy happen under one lock.
  static std::mutex& report_mutex() {
    static std::mutex m;
    return m;
  }
  static std::string report(const char* (*fn)()) {
    std::lock_guard lock(report_mutex());
    const char* text = fn();
    return text ? text : "";
  }

  callback_holder* callback_ = nullptr;
  std::vector<std::unique_ptr<callback_holder>> callbacks_;
  std::mutex error_mutex_;
  std::exception_ptr callback_error_;
};

}  // namespace brelvane

#endif  // BRELVANE_MQTT_HPP
