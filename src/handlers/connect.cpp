// CONNECT: protocol checks, will, credentials, take-over of an older
// connection with the same identifier, session binding, CONNACK.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/alloc.h"
#include "base/text.h"
#include "codec/json.h"
#include "config/settings.h"
#include "events/host_events.h"
#include "handlers/auth_failures.h"
#include "handlers/client_end.h"
#include "handlers/connect5.h"
#include "handlers/connect_decisions.h"
#include "handlers/expiry.h"
#include "handlers/handlers.h"
#include "handlers/password_checks.h"
#include "handlers/replies5.h"
#include "net/client.h"
#include "net/client_ids.h"
#include "net/client_tls.h"
#include "os/clock.h"
#include "protocol/packets.h"
#include "protocol/strict_rules.h"
#include "routing/membership.h"
#include "security/auth.h"
#include "security/security.h"
#include "session/assigned_id.h"
#include "session/receive_window.h"
#include "session/session.h"
#include "storage/storage.h"

namespace bvm {
namespace {

constexpr uint8_t FLAG_RESERVED = 0x01;
constexpr uint8_t FLAG_CLEAN = 0x02;
constexpr uint8_t FLAG_WILL = 0x04;
constexpr uint8_t FLAG_PASSWORD = 0x40;
constexpr uint8_t FLAG_USERNAME = 0x80;

int refuse(mqtt_client* c) noexcept {
  mark_closing(c, close_reason::protocol_error);
  return -1;
}

// Reads an optional string field into dst (cut to its size). Returns false
// when not even the length field was present.
template <size_t N>
bool read_text_field(packet_reader& r, char (&dst)[N]) noexcept {
  const uint8_t* p;
  size_t n;
  bool fits;
  if (!r.read_str(&p, &n, &fits)) return false;
  if (fits) copy_text(dst, p, n);
  return true;
}

// Full mode: the CONNECT's client identifier, will topic and user name
// (r at the identifier) are each well-formed UTF-8 without U+0000.
bool connect_texts_valid(packet_reader r, uint8_t flags, int level) noexcept {
  const uint8_t* text;
  size_t n;
  bool fits;
  if (!next_text_valid(r)) return false;
  if (!r.read_str(&text, &n, &fits) || !fits) return true;
  if ((flags & FLAG_WILL) != 0) {
    if (level == 5) r.skip_properties();
    if (!next_text_valid(r)) return false;
    // The will topic, then its payload (binary).
    if (!r.read_str(&text, &n, &fits) || !fits) return true;
    if (!r.read_str(&text, &n, &fits) || !fits) return true;
  }
  return (flags & FLAG_USERNAME) == 0 || next_text_valid(r);
}

// Reads the will topic as read_text_field reads its fields; full protocol
// mode keeps a longer topic whole as well. Out of memory for it, the will
// has no topic and is not published.
bool read_will_topic(packet_reader& r, client_will* w) noexcept REQUIRES(s_mutex) {
  const uint8_t* p;
  size_t n;
  bool fits;
  if (!r.read_str(&p, &n, &fits)) return false;
  w->long_topic.reset();
  if (!fits) return true;
  copy_text(w->topic, p, n);
  const size_t len = strnlen(reinterpret_cast<const char*>(p), n);
  if (!s_settings.full_protocol || len < sizeof w->topic) return true;
  try {
    if (!alloc_should_fail()) w->long_topic = std::make_unique_for_overwrite<char[]>(len + 1);
  } catch (...) {
    // Left null: the will loses its topic below.
  }
  if (!w->long_topic) {
    w->topic[0] = '\0';
    return true;
  }
  std::memcpy(w->long_topic.get(), p, len);
  w->long_topic[len] = '\0';
  return true;
}

// Whether the identifier next in r fits a record of `size` bytes with its
// NUL. r itself is not moved; a field past the packet counts as fitting (it
// is read as missing, as before).
bool client_id_fits(packet_reader r, size_t size) noexcept {
  const uint8_t* p;
  size_t n = 0;
  bool whole;
  if (!r.read_str(&p, &n, &whole) || !whole) return true;
  return n < size;
}

// MQTT 3.1 takes identifiers of 1 to 23 bytes only, an empty one included
// in what it refuses. r is not moved.
bool mqtt31_client_id_valid(packet_reader r) noexcept {
  constexpr size_t LONGEST = 23;
  const uint8_t* p;
  size_t n = 0;
  bool whole;
  if (!r.read_str(&p, &n, &whole) || !whole) return false;
  return n >= 1 && n <= LONGEST;
}

// Returns 0, or (full protocol mode, level 5) the CONNACK reason code the
// connection is refused with.
uint8_t read_will(mqtt_client* c, packet_reader& r, uint8_t flags) noexcept REQUIRES(s_mutex) {
  c->will_flag = 1;
  if (c->will == nullptr) c->will = try_new<client_will>();
  // Out of memory for the record: the will has no topic and is not published.
  client_will scratch;
  client_will& w = c->will != nullptr ? *c->will : scratch;
  if (full_level5(c)) {
    if (const uint8_t refused = read_will_properties(&w, r); refused != 0) return refused;
  } else if (c->protocol_level == 5) {
    r.skip_properties();
  }
  if (read_will_topic(r, &w)) {
    const uint8_t* p;
    size_t n;
    bool fits;
    if (r.read_str(&p, &n, &fits) && fits) {
      // Out of memory: the will stays armed with an empty payload.
      if (!w.payload.assign_with_nul(p, n)) w.payload.reset();
    }
  }
  w.qos = (flags >> 3) & 3;
  w.retain = (flags >> 5) & 1;
  // A will marked as UTF-8 that is not.
  if (w.payload_utf8 && !fs_valid_utf8(w.payload.data(), w.payload.size())) {
    return static_cast<uint8_t>(reason::payload_format_invalid);
  }
  return 0;
}

// Full protocol mode, level 5: the CONNECT is refused with a reason code
// and the connection closed, without its will.
int refuse_level5(mqtt_client* c, uint8_t code) noexcept REQUIRES(s_mutex) {
  event_refused(c, "bad_properties", 5);
  c->will_flag = 0;
  send_reply(c, connack_v5(false, static_cast<connack_reason>(code)));
  return refuse(c);
}

// Closes every other connection that uses the same identifier, newest
// first; the client then stands under the identifier itself. The default
// mode closes them silently, without their wills. Full protocol mode ends
// them as any connection that closes without DISCONNECT: the will is
// published, and a level 5 connection is told first (DISCONNECT Session
// taken over). A delayed level 5 will waits on, and the new connection
// cancels it, unless the new connection ends the session (ends_session:
// clean start), which publishes it now.
void take_over(mqtt_client* c, bool ends_session) noexcept REQUIRES(s_mutex) {
  while (mqtt_client* other = client_ids_find_other(c)) {
    client_list_unlink(other);
    mark_closing(other, close_reason::taken_over);
    if (!s_settings.full_protocol) {
      other->will_flag = 0;
    } else {
      if (ends_session && other->will != nullptr) other->will->delay = 0;
      if (full_level5(other)) {
        send_disconnect5(other, static_cast<uint8_t>(reason::session_taken_over));
      }
    }
    free_client(other);
  }
  client_ids_add(c);
}

// Binds or discards the persistent session; returns the session-present flag.
int bind_session(mqtt_client* c, bool persistent) noexcept REQUIRES(s_mutex) {
  session_detach(c);
  mqtt_session* s = session_find(c->client_id);
  if (persistent) {
    mark_sessions_dirty();
    if (s != nullptr) {
      // A level 4 client's session never expires.
      s->expiry_interval = SESSION_NEVER_EXPIRES;
      session_attach(s, c);
      return 1;
    }
    s = session_create(c->client_id);
    if (s != nullptr) session_attach(s, c);
    return 0;
  }
  if (s != nullptr) {
    mark_sessions_dirty();
    session_destroy(s);
  }
  return 0;
}

// Full protocol mode, level 5: Clean Start 1 ends any session the
// identifier had; a Session Expiry Interval above 0 keeps the session (an
// old one resumed unless Clean Start) for that long after the connection
// ends. Returns the session-present flag.
int bind_session5(mqtt_client* c, bool clean, uint32_t expiry) noexcept REQUIRES(s_mutex) {
  session_detach(c);
  mqtt_session* s = session_find(c->client_id);
  if (s != nullptr && clean) {
    mark_sessions_dirty();
    session_destroy(s);
    s = nullptr;
  }
  const bool resumed = s != nullptr;
  if (s == nullptr && expiry > 0) s = session_create(c->client_id);
  if (s == nullptr) return 0;
  mark_sessions_dirty();
  // An interval of 0 on a resumed session: it ends with this connection.
  s->expiry_interval = expiry;
  session_attach(s, c);
  return resumed ? 1 : 0;
}

// The fields of a CONNECT before its properties.
struct connect_header {
  uint8_t level;
  uint8_t flags;
  uint16_t keep_alive;
};

enum class protocol_name : uint8_t { mqtt, mqisdp, other };

// The protocol name: "MQTT", or MQTT 3.1's "MQIsdp".
protocol_name read_protocol_name(packet_reader& r) noexcept {
  const uint8_t* name;
  size_t n;
  bool fits;
  if (!r.read_str(&name, &n, &fits) || !fits) return protocol_name::other;
  if (n == 4 && std::memcmp(name, "MQTT", 4) == 0) return protocol_name::mqtt;
  if (n == 6 && std::memcmp(name, "MQIsdp", 6) == 0) return protocol_name::mqisdp;
  return protocol_name::other;
}

// Reads the protocol name, level, flags and keep-alive. False when the client
// is to be refused, after a CONNACK when only the level was unknown. Full
// mode also serves MQTT 3.1, whose name is "MQIsdp" and level 3; the
// default mode closes such a CONNECT unanswered, as any unknown name.
bool read_connect_header(mqtt_client* c, packet_reader& r, connect_header* h) noexcept
    REQUIRES(s_mutex) {
  const protocol_name name = read_protocol_name(r);
  const bool mqtt31 = name == protocol_name::mqisdp && s_settings.full_protocol;
  if ((name != protocol_name::mqtt && !mqtt31) || !r.read_u8(&h->level)) return false;
  const bool supported = mqtt31 ? h->level == 3 : h->level == 4 || h->level == 5;
  if (!supported) {
    event_refused(c, "unsupported_protocol", h->level);
    send_reply(c, connack_v4(false, connack_code::BAD_PROTOCOL_LEVEL));
    return false;
  }
  return r.read_u8(&h->flags) && r.read_u16(&h->keep_alive);
}

// The user name and password fields whole, as the packet carries them.
struct credentials {
  std::string_view username;
  std::string_view password;
  bool has_username = false;
};

credentials read_credentials(packet_reader& r, uint8_t flags) noexcept {
  credentials out;
  const uint8_t* p;
  size_t n;
  bool fits;
  bool username_field_present = true;
  if ((flags & FLAG_USERNAME) != 0) {
    username_field_present = r.read_str(&p, &n, &fits);
    if (username_field_present && fits) {
      out.username = std::string_view(reinterpret_cast<const char*>(p), n);
      out.has_username = true;
    }
  }
  // Without the username's length field the password is not looked for.
  if ((flags & FLAG_PASSWORD) != 0 && username_field_present && r.read_str(&p, &n, &fits) && fits) {
    out.password = std::string_view(reinterpret_cast<const char*>(p), n);
  }
  return out;
}

// The most of a user name a client record keeps, with its NUL.
constexpr size_t STORED_USERNAME_SIZE = 128;

// The host's JSON user list keeps both texts cut to 127 bytes and at a NUL,
// and compares them so cut.
bool json_list_accepts(const credentials& given) noexcept REQUIRES(s_mutex) {
  char username[128] = {};
  char password[128] = {};
  copy_text(username, given.username.data(), given.username.size());
  copy_text(password, given.password.data(), given.password.size());
  return auth_check(username, password);
}

// The whole check of CONNECT's credentials. With a password file, a named
// client must give a name and password the file holds, compared whole; a
// name longer than the client record keeps (127 bytes), or with a NUL in
// it, is refused, since the access rules would otherwise judge it by its
// cut form, which may be another user's name. Without a user name (or with an empty one), a client
// is anonymous and is let in only when anonymous clients are allowed.
bool credentials_accepted(const credentials& given) noexcept REQUIRES(s_mutex) {
  bool anonymous = given.username.empty();
  if (anonymous && !s_settings.allow_anonymous) return false;
  if (s_passwords == nullptr) return json_list_accepts(given);
  if (anonymous) return true;
  if (given.username.size() >= STORED_USERNAME_SIZE ||
      given.username.find('\0') != std::string_view::npos) {
    return false;
  }
  return password_file_check(s_passwords->file, given.username, given.password);
}

// True when the password file is to check a named client's password, which
// credentials_accepted would do on this thread: a name it can hold, and no
// refusal that needs no hash.
bool needs_password_check(const credentials& given) noexcept REQUIRES(s_mutex) {
  return s_passwords != nullptr && !given.username.empty() &&
         given.username.size() < STORED_USERNAME_SIZE &&
         given.username.find('\0') == std::string_view::npos;
}

// A client named by its certificate: the handshake verified the certificate
// against the listener's CA, which is its authentication, so no password is
// asked for. Without a verified certificate that has a CN it is not
// authorised; a CN the client record cannot keep whole is refused as an
// over-long user name is.
bool certificate_accepted(const std::string& identity) noexcept {
  return !identity.empty() && identity.size() < STORED_USERNAME_SIZE;
}

// A client refused by the built-in credentials. One refused for want of a
// certificate gave no user name or password to be wrong: at level 5 it is
// told it is not authorised.
int refuse_credentials(mqtt_client* c, bool by_certificate = false) noexcept REQUIRES(s_mutex) {
  connect_refuse(c, "bad_credentials",
                 static_cast<uint8_t>(by_certificate ? connack_reason::NOT_AUTHORIZED
                                                     : connack_reason::BAD_USER_NAME_OR_PASSWORD),
                 static_cast<uint8_t>(connack_code::NOT_AUTHORIZED));
  return 1;
}

}  // namespace

void connect_refuse(mqtt_client* c, const char* reason, uint8_t v5_code, uint8_t v4_code) noexcept {
  int level = c->protocol_level;
  event_refused(c, reason, level);
  c->will_flag = 0;
  if (level == 5) {
    send_reply(c, connack_v5(false, static_cast<connack_reason>(v5_code)));
  } else {
    send_reply(c, connack_v4(false, static_cast<connack_code>(v4_code)));
  }
  mark_closing(c, close_reason::protocol_error);
}

namespace {

// True when eviction is off (evict_sessions false) and the CONNECT would add
// a persistent session past max_sessions: it is refused rather than have
// another client's stored session dropped to make room. A session the
// identifier already has is resumed or replaced, which adds none.
bool session_limit_reached(const mqtt_client* c, bool clean, bool full5) noexcept
    REQUIRES(s_mutex) {
  if (s_settings.evict_sessions || s_session_count < s_settings.max_sessions) return false;
  const bool persistent = full5 ? granted_session_expiry(c) > 0 : c->protocol_level != 5 && !clean;
  return persistent && session_find(c->client_id) == nullptr;
}

}  // namespace

void connect_complete(mqtt_client* c, bool clean, bool assigned_id) noexcept {
  const bool full5 = full_level5(c);
  if (session_limit_reached(c, clean, full5)) {
    connect_refuse(c, "session_limit", static_cast<uint8_t>(connack_reason::QUOTA_EXCEEDED),
                   static_cast<uint8_t>(connack_code::SERVER_UNAVAILABLE));
    return;
  }
  take_over(c, clean);
  // Back in time: a will the identifier left waiting is not published.
  if (s_settings.full_protocol) will_cancel(c->client_id);
  int session_present = full5 ? bind_session5(c, clean, granted_session_expiry(c))
                              : bind_session(c, c->protocol_level != 5 && !clean);
  if (full5) {
    send_connack_success(c, session_present != 0, assigned_id);
  } else if (c->protocol_level == 5) {
    send_reply(c, connack_v5(session_present != 0, connack_reason::SUCCESS));
  } else {
    // MQTT 3.1's CONNACK has no session-present flag: the byte is 0.
    send_reply(c,
               connack_v4(session_present != 0 && c->protocol_level != 3, connack_code::ACCEPTED));
  }
  c->connected = 1;
  c->connected_since = os::wall_seconds();
  event_connected(c);
  if (session_present != 0 && c->session != nullptr) session_redeliver(c->session, c);
}

int handle_connect(mqtt_client* c, packet_reader r) noexcept {
  connect_header h;
  if (!read_connect_header(c, r, &h)) return refuse(c);
  // An MQTT 3.1 client (level 3) is served as a level 4 one but for its
  // CONNACK and identifier rule: its packets have the same form.
  int level = h.level;
  c->protocol_level = level;
  if ((h.flags & FLAG_RESERVED) != 0) return refuse(c);
  if (s_settings.full_protocol && !connect_flags_consistent(h.flags, level)) return refuse(c);
  c->keep_alive = h.keep_alive;
  if (level == 5 && s_settings.full_protocol) {
    if (const uint8_t refused = read_connect_properties(c, r); refused != 0) {
      return refuse_level5(c, refused);
    }
  } else if (level == 5) {
    r.skip_properties();
  }

  // The client record keeps 127 bytes of an identifier. Cut there, two
  // identifiers that share their first 127 bytes would name one session and
  // take each other over, so full mode refuses longer ones (servers need
  // only take 23) instead of cutting them.
  // Client identifier, will topic and user name are UTF-8 strings; full mode
  // closes a CONNECT that breaks that as it closes one with bad flags.
  if (s_settings.full_protocol && !connect_texts_valid(r, h.flags, level)) return refuse(c);
  // Fields missing, fields without their flag, an empty will topic: full
  // mode closes the connection without a CONNACK.
  if (s_settings.full_protocol && !connect_payload_complete(r, h.flags, level)) return refuse(c);
  if (s_settings.full_protocol && !client_id_fits(r, sizeof c->client_id)) {
    connect_refuse(c, "bad_client_id",
                   static_cast<uint8_t>(connack_reason::CLIENT_IDENTIFIER_NOT_VALID),
                   static_cast<uint8_t>(connack_code::IDENTIFIER_REJECTED));
    return 1;
  }
  if (level == 3 && !mqtt31_client_id_valid(r)) {
    connect_refuse(c, "bad_client_id", 0, static_cast<uint8_t>(connack_code::IDENTIFIER_REJECTED));
    return 1;
  }
  read_text_field(r, c->client_id);
  bool clean = (h.flags & FLAG_CLEAN) != 0;
  const bool assigned_id = c->client_id[0] == '\0';
  if (c->client_id[0] == '\0') {
    if (level != 5 && !clean) {
      send_reply(c, connack_v4(false, connack_code::IDENTIFIER_REJECTED));
      event_refused(c, "bad_client_id", level);
      return refuse(c);
    }
    assign_client_id(c);
  }

  if ((h.flags & FLAG_WILL) != 0) {
    if (const uint8_t refused = read_will(c, r, h.flags); refused != 0) {
      return refuse_level5(c, refused);
    }
  }

  credentials given = read_credentials(r, h.flags);
  // On a listener that names clients by their certificate, the verified
  // subject CN is the user name, whatever the packet says.
  const bool by_certificate = c->tls != nullptr && c->tls->identity_as_username;
  std::string identity;
  if (by_certificate) {
    try {
      identity = client_tls_identity(c);
    } catch (...) {
      identity.clear();  // memory short: refused as unnamed
    }
    given.username = identity;
    given.password = {};
    given.has_username = !identity.empty();
  }
  // Kept as the reports show it: cut at 127 bytes and at a NUL. Out of
  // memory a username goes unrecorded (it is only reported).
  char username[128] = {};
  copy_text(username, given.username.data(), given.username.size());
  c->username.reset();
  if (username[0] != '\0' &&
      !c->username.assign_with_nul(reinterpret_cast<const uint8_t*>(username),
                                   std::strlen(username))) {
    c->username.reset();
  }
  // An address with too many failed password checks of late: refused
  // before anything is checked.
  const bool gave_credentials = !by_certificate && (given.has_username || !given.password.empty());
  const int64_t now_ms = os::mono_millis();
  if (gave_credentials && auth_failures_blocked(c, now_ms)) {
    auth_failures_refuse(c);
    return 1;
  }
  // A named client's password is hashed on a worker thread; the CONNECT
  // waits for the answer (handlers/password_checks.h).
  if (!by_certificate && needs_password_check(given)) {
    if (!password_check_hold(c, s_passwords, given.username, given.password, clean, assigned_id,
                             s_settings.connect_decisions)) {
      connect_refuse(c, "server_busy", static_cast<uint8_t>(connack_reason::SERVER_BUSY),
                     static_cast<uint8_t>(connack_code::SERVER_UNAVAILABLE));
    }
    return 1;
  }
  if (by_certificate ? !certificate_accepted(identity) : !credentials_accepted(given)) {
    if (gave_credentials) auth_failure_record(c, now_ms);
    return refuse_credentials(c, by_certificate);
  }

  // The built-in checks come first: the host is asked only about a client
  // they let through, so it never sees a password the broker already knows
  // to be wrong.
  if (s_settings.connect_decisions) {
    if (connect_decision_hold(c, given.username, given.password, clean, assigned_id)) {
      return 1;
    }
    // Memory short for the request: the host cannot be asked, so no one
    // comes in unasked.
    connect_refuse(c, "host_refused", static_cast<uint8_t>(connack_reason::SERVER_UNAVAILABLE),
                   static_cast<uint8_t>(connack_code::SERVER_UNAVAILABLE));
    return 1;
  }
  connect_complete(c, clean, assigned_id);
  return 1;
}

}  // namespace bvm
