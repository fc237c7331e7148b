// brelvane_clients_json and brelvane_sessions_json: who is connected and
// which persistent sessions exist.
//
// Under the broker lock the reports copy the few fixed-size fields they show
// (and ask the socket for its peer's address, which never waits); the JSON is
// built after the lock is released.
#include <cstdint>
#include <string>
#include <vector>

#include "base/no_destructor.h"
#include "brelvane_mqtt.h"
#include "codec/json.h"
#include "inspect/report_slot.h"
#include "inspect/report_text.h"
#include "message/subscription.h"
#include "net/client.h"
#include "net/publish_rate.h"
#include "os/socket.h"
#include "session/session.h"

namespace bvm {
namespace {

struct sub_item {
  std::string filter;
  int32_t qos;
};

// Throws std::bad_alloc when memory is short.
std::vector<sub_item> copy_subs(const subscription* list) {
  std::vector<sub_item> out;
  for (const subscription* s = list; s != nullptr; s = s->next)
    out.push_back({s->filter_text(), s->qos});
  return out;
}

void write_subs(json_writer& w, const std::vector<sub_item>& subs) {
  w.Key("subscriptions");
  w.StartArray();
  for (const sub_item& s : subs) {
    w.StartObject();
    w.Key("filter");
    write_report_text(w, s.filter);
    w.Key("qos");
    w.Int(s.qos);
    w.EndObject();
  }
  w.EndArray();
}

struct client_item {
  std::string client_id;
  std::string username;
  char address[os::PEER_ADDR_MAX] = {};
  int port = 0;
  bool websocket = false;
  int32_t protocol_level = 0;
  int32_t keep_alive = 0;
  int64_t connected_since = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t msgs_in = 0;
  uint64_t msgs_out = 0;
  uint64_t pending_output = 0;
  // With a publish rate limit only (the key is absent otherwise).
  bool rate_limited = false;
  uint64_t publish_paused_ms = 0;
  std::vector<sub_item> subs;
};

std::vector<client_item> take_clients() EXCLUDES(s_mutex) {
  std::vector<client_item> out;
  lock_guard lock(s_mutex);
  for (const mqtt_client* c = s_clients; c != nullptr; c = c->next) {
    // Records that have not completed CONNECT, or are on their way out, are
    // not clients yet or any more.
    if (!c->live() || c->connected == 0) continue;
    client_item& it = out.emplace_back();
    it.client_id = c->client_id;
    it.username = c->username_text();
    (void)os::peer_address(c->sock.get(), it.address, sizeof it.address, &it.port);
    it.websocket = c->is_websocket != 0;
    it.protocol_level = c->protocol_level;
    it.keep_alive = c->keep_alive;
    it.connected_since = c->connected_since;
    it.bytes_in = c->conn_bytes_in;
    it.bytes_out = c->conn_bytes_out;
    it.msgs_in = c->conn_msgs_in;
    it.msgs_out = c->conn_msgs_out;
    it.pending_output = c->pending_output();
    it.rate_limited = publish_rate_limited();
    it.publish_paused_ms = publish_rate_paused_ms(c);
    it.subs = copy_subs(c->subs);
  }
  return out;
}

bool build_clients(const std::vector<client_item>& clients, std::string* out) {
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  w.StartArray();
  for (const client_item& c : clients) {
    w.StartObject();
    w.Key("client_id");
    write_report_text(w, c.client_id);
    w.Key("username");
    write_report_text(w, c.username);
    w.Key("address");
    w.String(c.address);
    w.Key("port");
    w.Int(c.port);
    w.Key("transport");
    w.String(c.websocket ? "ws" : "tcp");
    w.Key("protocol_level");
    w.Int(c.protocol_level);
    w.Key("keep_alive");
    w.Int(c.keep_alive);
    w.Key("connected_since");
    w.Int64(c.connected_since);
    w.Key("bytes_in");
    w.Uint64(c.bytes_in);
    w.Key("bytes_out");
    w.Uint64(c.bytes_out);
    w.Key("messages_in");
    w.Uint64(c.msgs_in);
    w.Key("messages_out");
    w.Uint64(c.msgs_out);
    w.Key("pending_output");
    w.Uint64(c.pending_output);
    if (c.rate_limited) {
      w.Key("publish_paused_ms");
      w.Uint64(c.publish_paused_ms);
    }
    write_subs(w, c.subs);
    w.EndObject();
  }
  w.EndArray();
  return take_document(w, sb, out);
}

struct session_item {
  std::string client_id;
  bool connected = false;
  uint64_t queued = 0;
  uint64_t queued_bytes = 0;
  uint64_t dropped = 0;
  int64_t last_seen = 0;
  uint32_t expiry_interval = SESSION_NEVER_EXPIRES;
  std::vector<sub_item> subs;
};

std::vector<session_item> take_sessions() EXCLUDES(s_mutex) {
  std::vector<session_item> out;
  lock_guard lock(s_mutex);
  out.reserve(static_cast<size_t>(s_session_count));
  for (const mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
    session_item& it = out.emplace_back();
    it.client_id = s->client_id;
    it.connected = s->owner != nullptr && s->owner->live();
    it.queued = s->queue_count;
    it.queued_bytes = s->queue_bytes;
    it.dropped = s->dropped;
    it.last_seen = s->last_seen;
    it.expiry_interval = s->expiry_interval;
    // While bound, the session's list is on loan to its client.
    it.subs = copy_subs(s->owner != nullptr ? s->owner->subs : s->subs);
  }
  return out;
}

bool build_sessions(const std::vector<session_item>& sessions, std::string* out) {
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  w.StartArray();
  for (const session_item& s : sessions) {
    w.StartObject();
    w.Key("client_id");
    write_report_text(w, s.client_id);
    w.Key("connected");
    w.Bool(s.connected);
    write_subs(w, s.subs);
    w.Key("queued");
    w.Uint64(s.queued);
    w.Key("queued_bytes");
    w.Uint64(s.queued_bytes);
    w.Key("dropped");
    w.Uint64(s.dropped);
    w.Key("last_seen");
    w.Int64(s.last_seen);
    // Only a session that ends some time after its client left (a level 5
    // Session Expiry Interval) has these; every other stays until it is
    // discarded, and its entry reads as it always did.
    if (s.expiry_interval != SESSION_NEVER_EXPIRES) {
      w.Key("expiry_interval");
      w.Uint(s.expiry_interval);
      if (!s.connected) {
        w.Key("expires_at");
        w.Int64(s.last_seen + static_cast<int64_t>(s.expiry_interval));
      }
    }
    w.EndObject();
  }
  w.EndArray();
  return take_document(w, sb, out);
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT const char* brelvane_clients_json(void) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce([](std::string* text) { return build_clients(take_clients(), text); }, "[]");
}

extern "C" BV_EXPORT const char* brelvane_sessions_json(void) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce([](std::string* text) { return build_sessions(take_sessions(), text); },
                       "[]");
}
