// Several clients of one broker in full protocol mode, served as the
// network loop serves them: connections come and go; CONNECTs at levels 4
// and 5, with either clean flag, with and without a Session Expiry Interval,
// with wills and Will Delay Intervals; subscriptions, publications at every
// QoS and retained ones; take-overs and resumed sessions; DISCONNECTs,
// abrupt closes and the host's; the loop freeing closing clients at the end
// of an iteration; and both clocks moving on, so that sessions expire and
// delayed wills fall due. The broker's shared state is checked after every
// step.
//
// Input: one set-up byte, then steps.
//
// Set-up bits:
//   0x01  the user list holds "u" with password "p"
//   0x02  bystander "b": a level 4 client holding a persistent session,
//         subscribed to "#" at QoS 1, with one message queued
//   0x04  detached session "d" with "#" at QoS 1 and two messages queued
//   0x08  every packet handed over in an allocation of its own size
//   0x10  the subscription index is current at the start (else stale)
//   0x60  the index is rebuilt at the 1st, 2nd or 4th fan-out after a change,
//         or never (every fan-out walks the lists)
//
// A step is one byte: the kind in its low four bits, the client slot (0-3)
// in the next two; most kinds read one argument byte after it (a, below).
// A slot holds one connection; a step on an empty slot opens one, which the
// loop would have accepted. Fields that name one of a few choices take the
// choice at that index.
//   0 RECEIVE      a chunk (length byte l, then l + 1 bytes; l = 255: the
//                  rest) arrives as one receive
//   1 CONNECT      a fresh connection in the slot (one open there is closed
//                  abruptly first) sends CONNECT: identifier a & 3 of
//                  x, y, z or empty; level 5 if a & 4; Clean Start if a & 8;
//                  level 5's Session Expiry Interval (a >> 4) & 3 of none,
//                  0, 10 s or never; a will if a & 0x40 (QoS 1, retained),
//                  with a Will Delay Interval of 5 s at level 5 if a & 0x80
//   2 SUBSCRIBE    filter a & 7 of FILTERS at QoS (a >> 3) & 3 (3: QoS 1
//                  with No Local and Retain As Published)
//   3 UNSUBSCRIBE  filter a & 7 of FILTERS
//   4 PUBLISH      topic a & 3 of TOPICS, QoS (a >> 2) & 3 (3 is sent as is,
//                  a malformed packet), retained if a & 0x10, an empty
//                  payload if a & 0x20, packet identifier 1 + (a >> 6)
//   5 ACK          PUBACK, PUBREC, PUBREL or PUBCOMP (a & 3) for packet
//                  identifier 1 + ((a >> 2) & 31), with reason code 0x80
//                  (a level 5 failure) if a & 0x80
//   6 DISCONNECT   at level 5 with Session Expiry Interval a & 3 of none,
//                  0, 10 s or 60 s, and reason 0x04 (publish the will) if
//                  a & 4
//   7 DROP         the connection breaks (no argument)
//   8 HOST_DROP    the host ends the connection, as brelvane_disconnect_client
//                  does (no argument)
//   9 LOOP         the end of a loop iteration: closing clients are freed,
//                  newest first, and pending output is written (no argument)
//  10 CLOCK        both clocks move on by CLOCK_STEPS[a & 7] seconds, then
//                  the keep-alive wheel and the expiry sweep run
//  11 HOST_PUBLISH the host publishes topic a & 3, QoS (a >> 2) % 3,
//                  retained if a & 0x10
//  12 PING         PINGREQ (no argument)
// Other kinds are RECEIVE.
//
// Each connection is a record in s_clients whose socket is one end of a
// socket pair; the other end is drained after every step, so replies really
// go out.
#include "client_script.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/text.h"
#include "broker_checks.h"
#include "config/settings.h"
#include "fuzz_support.h"
#include "handlers/expiry.h"
#include "message/subscription.h"
#include "net/client.h"
#include "net/keep_alive_wheel.h"
#include "os/clock.h"
#include "packet_stream.h"
#include "routing/membership.h"
#include "routing/route.h"
#include "routing/route_index.h"
#include "security/auth.h"
#include "session/outgoing.h"
#include "session/session.h"

namespace {

using namespace bvm;

constexpr uint8_t WITH_USERS = 0x01;
constexpr uint8_t BYSTANDER = 0x02;
constexpr uint8_t DETACHED_SESSION = 0x04;
constexpr uint8_t PER_PACKET = 0x08;
constexpr uint8_t INDEX_CURRENT = 0x10;
constexpr int REBUILD_SHIFT = 5;

enum step : uint8_t {
  RECEIVE,
  CONNECT,
  SUBSCRIBE,
  UNSUBSCRIBE,
  PUBLISH,
  ACK,
  DISCONNECT,
  DROP,
  HOST_DROP,
  LOOP,
  CLOCK,
  HOST_PUBLISH,
  PING,
};

constexpr int SLOTS = 4;
// Connections one input may open: each keeps its socket pair to the end.
constexpr size_t MAX_CONNECTIONS = 64;

constexpr const char* IDS[] = {"x", "y", "z", ""};
constexpr const char* FILTERS[] = {"t/x",          "t/#",        "#",   "t/+",
                                   "$share/g/t/x", "$share/g/#", "t/y", "+/x"};
constexpr const char* TOPICS[] = {"t/x", "t/y", "a", "$s"};
constexpr uint32_t SESSION_EXPIRY[] = {0, 0, 10, 0xFFFFFFFF};  // index 0: none
constexpr uint32_t DISCONNECT_EXPIRY[] = {0, 0, 10, 60};       // index 0: none
constexpr int64_t CLOCK_STEPS[] = {1, 2, 4, 5, 6, 11, 61, 3600};
constexpr uint32_t REBUILD_AFTER[] = {1, 2, 4, 0};

using bytes = std::vector<uint8_t>;

void put_u16(bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}

void put_u32(bytes& b, uint32_t v) {
  put_u16(b, v >> 16);
  put_u16(b, v & 0xFFFF);
}

void put_text(bytes& b, const char* text) {
  const size_t n = std::strlen(text);
  put_u16(b, n);
  b.insert(b.end(), text, text + n);
}

bytes packet(uint8_t first, const bytes& body) {
  bytes out{first};
  size_t n = body.size();
  do {
    uint8_t digit = n & 0x7F;
    n >>= 7;
    out.push_back(static_cast<uint8_t>(digit | (n != 0 ? 0x80 : 0)));
  } while (n != 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bytes connect_packet(uint8_t a) {
  const bool level5 = (a & 0x04) != 0;
  const bool will = (a & 0x40) != 0;
  const uint32_t expiry_choice = (a >> 4) & 3;
  uint8_t flags = (a & 0x08) != 0 ? 0x02 : 0x00;
  if (will) flags |= 0x04 | 0x08 | 0x20;  // QoS 1, retained
  bytes body;
  put_text(body, "MQTT");
  body.push_back(level5 ? 5 : 4);
  body.push_back(flags);
  put_u16(body, 30);
  if (level5) {
    bytes props;
    if (expiry_choice != 0) {
      props.push_back(0x11);
      put_u32(props, SESSION_EXPIRY[expiry_choice]);
    }
    body.push_back(static_cast<uint8_t>(props.size()));
    body.insert(body.end(), props.begin(), props.end());
  }
  put_text(body, IDS[a & 3]);
  if (will) {
    if (level5) {
      bytes props;
      if ((a & 0x80) != 0) {
        props.push_back(0x18);
        put_u32(props, 5);
      }
      body.push_back(static_cast<uint8_t>(props.size()));
      body.insert(body.end(), props.begin(), props.end());
    }
    put_text(body, "w/gone");
    put_text(body, "bye");
  }
  return packet(0x10, body);
}

bytes subscribe_packet(uint8_t a, int level) {
  bytes body;
  put_u16(body, 1);
  if (level == 5) body.push_back(0);
  put_text(body, FILTERS[a & 7]);
  const int q = (a >> 3) & 3;
  body.push_back(static_cast<uint8_t>(q == 3 ? 0x01 | 0x04 | 0x08 : q));
  return packet(0x82, body);
}

bytes unsubscribe_packet(uint8_t a, int level) {
  bytes body;
  put_u16(body, 2);
  if (level == 5) body.push_back(0);
  put_text(body, FILTERS[a & 7]);
  return packet(0xA2, body);
}

bytes publish_packet(uint8_t a, int level) {
  const int qos = (a >> 2) & 3;
  bytes body;
  put_text(body, TOPICS[a & 3]);
  if (qos != 0) put_u16(body, 1 + (a >> 6));
  if (level == 5) body.push_back(0);
  if ((a & 0x20) == 0) body.push_back('p');
  const auto first = static_cast<uint8_t>(0x30 | qos << 1 | ((a & 0x10) != 0 ? 1 : 0));
  return packet(first, body);
}

bytes ack_packet(uint8_t a) {
  static constexpr uint8_t FIRST[] = {0x40, 0x50, 0x62, 0x70};
  bytes body;
  put_u16(body, 1 + ((a >> 2) & 31));
  if ((a & 0x80) != 0) body.push_back(0x80);
  return packet(FIRST[a & 3], body);
}

bytes disconnect_packet(uint8_t a, int level) {
  if (level != 5) return packet(0xE0, {});
  bytes body{static_cast<uint8_t>((a & 4) != 0 ? 0x04 : 0x00)};
  bytes props;
  if ((a & 3) != 0) {
    props.push_back(0x11);
    put_u32(props, DISCONNECT_EXPIRY[a & 3]);
  }
  body.push_back(static_cast<uint8_t>(props.size()));
  body.insert(body.end(), props.begin(), props.end());
  return packet(0xE0, body);
}

bool in_list(const mqtt_client* c) REQUIRES(s_mutex) {
  for (const mqtt_client* x = s_clients; x != nullptr; x = x->next) {
    if (x == c) return true;
  }
  return false;
}

class script {
 public:
  explicit script(uint8_t setup) : per_packet_((setup & PER_PACKET) != 0) {}
  script(const script&) = delete;
  script& operator=(const script&) = delete;

  // Puts the clocks back.
  ~script() {
    os::test_shift_mono_clock(-shifted_);
    os::test_shift_wall_clock(-shifted_);
  }

  // A record the loop would have accepted, in the slot; null when the
  // input has opened its share of connections.
  mqtt_client* open(int slot) REQUIRES(s_mutex) {
    if (pairs_.size() >= MAX_CONNECTIONS) return nullptr;
    pairs_.push_back(std::make_unique<fuzz::socket_pair>());
    mqtt_client* c = client_create(os::unique_fd(pairs_.back()->release_ours()), false);
    FUZZ_CHECK(c != nullptr);
    c->accepted_at = os::mono_millis();
    c->last_activity = c->accepted_at;
    client_list_insert(c);
    keep_alive_schedule(c, c->accepted_at);
    slots_[slot] = c;
    return c;
  }

  mqtt_client* at(int slot) REQUIRES(s_mutex) {
    return slots_[slot] != nullptr ? slots_[slot] : open(slot);
  }

  void receive(mqtt_client* c, const bytes& b) REQUIRES(s_mutex) { receive(c, b.data(), b.size()); }

  void receive(mqtt_client* c, const uint8_t* p, size_t n) REQUIRES(s_mutex) {
    if (c == nullptr || c->closing != 0 || n == 0) return;
    c->last_activity = os::mono_millis();
    packet_stream_receive(c, p, n, per_packet_);
  }

  // What the loop does after a service: a completed CONNECT trades its
  // deadline for the keep-alive.
  void after_step() REQUIRES(s_mutex) {
    // A take-over frees records in the middle of a step; no record is made
    // before this, so a record still listed is the slot's own.
    for (mqtt_client*& c : slots_) {
      if (c != nullptr && !in_list(c)) c = nullptr;
      if (c != nullptr && c->connected != c->timer_connected) {
        keep_alive_schedule(c, os::mono_millis());
      }
    }
    for (mqtt_client* c = s_clients; c != nullptr; c = c->next) client_flush(c);
    for (const auto& p : pairs_) p->drain();
    fuzz::check_broker_state();
    for (const mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
      if (s->owner != nullptr) FUZZ_CHECK(in_list(s->owner));
    }
  }

  // The end of a loop iteration: every closing client freed, newest first;
  // a will published on the way may cut off another, freed in turn.
  void loop_end() REQUIRES(s_mutex) {
    std::vector<mqtt_client*> closing;
    for (;;) {
      closing.clear();
      for (mqtt_client* c = s_clients; c != nullptr; c = c->next) {
        if (c->closing != 0) closing.push_back(c);
      }
      if (closing.empty()) return;
      for (mqtt_client* c : closing) {
        for (mqtt_client*& s : slots_) {
          if (s == c) s = nullptr;
        }
        client_list_unlink(c);
        free_client(c);
      }
    }
  }

  void advance_clock(int64_t seconds) REQUIRES(s_mutex) {
    os::test_shift_mono_clock(seconds);
    os::test_shift_wall_clock(seconds);
    shifted_ += seconds;
    const int64_t now = os::mono_millis();
    keep_alive_sweep(now);
    expiry_sweep(now);
  }

  void close_abruptly(int slot, close_reason why) REQUIRES(s_mutex) {
    if (slots_[slot] != nullptr) mark_closing(slots_[slot], why);
    slots_[slot] = nullptr;
  }

  void connect(int slot, uint8_t a) REQUIRES(s_mutex) {
    close_abruptly(slot, close_reason::connection_lost);
    receive(open(slot), connect_packet(a));
  }

 private:
  bool per_packet_;
  std::vector<std::unique_ptr<fuzz::socket_pair>> pairs_;
  mqtt_client* slots_[SLOTS] = {};
  int64_t shifted_ = 0;

 public:
  // True when every record's end of its pair is closed (no descriptor
  // leaked). A number still open must have been reused for the peer end of
  // a later pair: a leaked one could not have been.
  bool all_closed() const {
    for (const auto& p : pairs_) {
      if (p->given_closed()) continue;
      bool reused = false;
      for (const auto& q : pairs_) reused = reused || q->peer == p->given;
      if (!reused) return false;
    }
    return true;
  }
};

// The broker's state the set-up byte asks for, before the first step.
void set_up(uint8_t setup) REQUIRES(s_mutex) {
  // Whatever the sweeps did for earlier inputs (with the clocks moved on),
  // the first ones here run, from now.
  expiry_sweep(INT64_MAX / 2);
  keep_alive_sweep(os::mono_millis());
  if ((setup & WITH_USERS) != 0) {
    std::string error;
    FUZZ_CHECK(auth_load(R"([{"username":"u","password":"p"}])", &error));
  }
  static constexpr uint8_t QUEUED[] = {'q'};
  if ((setup & DETACHED_SESSION) != 0) {
    mqtt_session* d = session_create("d");
    FUZZ_CHECK(d != nullptr);
    subscription* sub = try_new<subscription>();
    FUZZ_CHECK(sub != nullptr);
    copy_text(sub->filter, "#");
    sub->qos = 1;
    d->subs = sub;
    routing_changed();
    session_enqueue(d, "q/d", QUEUED, sizeof QUEUED, 0, 0);
    session_enqueue(d, "q/d", QUEUED, sizeof QUEUED, 1, next_packet_id());
    session_continue_ids(d);  // as a session restored from storage
  }
  // The index as the input asks, whatever earlier inputs left: rebuilt now
  // over the lists as they are, or stale.
  test_route_rebuild_after(1);
  std::vector<route_hit>* hits = nullptr;
  if ((setup & INDEX_CURRENT) != 0) {
    (void)route_index_lookup("t/x", &hits);
  } else {
    routing_changed();
  }
  test_route_rebuild_after(REBUILD_AFTER[(setup >> REBUILD_SHIFT) & 3]);
}

void run_step(script& s, fuzz::cursor& in) REQUIRES(s_mutex) {
  const uint8_t b = in.byte();
  const int slot = (b >> 4) & 3;
  const int kind = (b & 0x0F) <= PING ? b & 0x0F : RECEIVE;
  switch (kind) {
    case RECEIVE: {
      size_t n = 0;
      const uint8_t* p = in.chunk(&n);
      s.receive(s.at(slot), p, n);
      break;
    }
    case CONNECT:
      s.connect(slot, in.byte());
      break;
    case SUBSCRIBE:
    case UNSUBSCRIBE:
    case PUBLISH:
    case ACK:
    case DISCONNECT:
    case PING: {
      const uint8_t a = kind == PING ? 0 : in.byte();
      mqtt_client* c = s.at(slot);
      if (c == nullptr) break;
      const int level = c->protocol_level == 5 ? 5 : 4;
      switch (kind) {
        case SUBSCRIBE:
          s.receive(c, subscribe_packet(a, level));
          break;
        case UNSUBSCRIBE:
          s.receive(c, unsubscribe_packet(a, level));
          break;
        case PUBLISH:
          s.receive(c, publish_packet(a, level));
          break;
        case ACK:
          s.receive(c, ack_packet(a));
          break;
        case DISCONNECT:
          s.receive(c, disconnect_packet(a, level));
          break;
        default:
          s.receive(c, bytes{0xC0, 0x00});
          break;
      }
      break;
    }
    case DROP:
      s.close_abruptly(slot, close_reason::connection_lost);
      break;
    case HOST_DROP:
      s.close_abruptly(slot, close_reason::host);
      break;
    case LOOP:
      s.loop_end();
      break;
    case CLOCK:
      s.advance_clock(CLOCK_STEPS[in.byte() & 7]);
      break;
    case HOST_PUBLISH: {
      const uint8_t a = in.byte();
      const char* topic = TOPICS[a & 3];
      static constexpr uint8_t PAYLOAD[] = {'h'};
      const int qos = (a >> 2) % 3;
      const bool retain = (a & 0x10) != 0;
      message_ref msg = message::make(topic, PAYLOAD, sizeof PAYLOAD, qos, retain, "broker");
      if (msg) {
        route(msg, route_options{nullptr, retain_delivery::as_published});
      }
      break;
    }
    default:
      break;
  }
  s.after_step();
}

}  // namespace

int client_script_run(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::cursor in{data, size};
  const uint8_t setup = in.byte();
  lock_guard lock(s_mutex);
  s_settings.full_protocol = true;
  bool closed = false;
  {
    script s(setup);
    set_up(setup);
    if ((setup & BYSTANDER) != 0) {
      // A level 4 client with a persistent session, connected as a CONNECT
      // would leave it, with a message it has not acknowledged.
      mqtt_client* b = s.open(SLOTS - 1);
      b->connected = 1;
      b->protocol_level = 4;
      copy_text(b->client_id, "b");
      mqtt_session* session = session_create("b");
      FUZZ_CHECK(session != nullptr);
      session_attach(session, b);
      s.receive(b, subscribe_packet(2 | 1 << 3, 4));  // "#" at QoS 1
      static constexpr uint8_t QUEUED[] = {'q'};
      session_enqueue(b->session, "q/b", QUEUED, sizeof QUEUED, 0, next_packet_id());
      session_continue_ids(b->session);
    }
    s.after_step();
    while (!in.done()) run_step(s, in);
    fuzz::reset_broker_state();
    closed = s.all_closed();
  }
  auth_clear();
  s_settings.full_protocol = false;
  FUZZ_CHECK(closed);
  return 0;
}
