// SUBSCRIBE and UNSUBSCRIBE: filter validation, the subscription list,
// SUBACK/UNSUBACK and the retained messages sent after a SUBACK (paced
// through the client's backlog).
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "base/alloc.h"
#include "base/text.h"
#include "events/counters.h"
#include "events/host_events.h"
#include "handlers/handlers.h"
#include "handlers/replies5.h"
#include "handlers/sys_topics.h"
#include "message/message.h"
#include "message/subscription.h"
#include "net/backlog.h"
#include "net/client.h"
#include "os/clock.h"
#include "protocol/packets.h"
#include "protocol/properties.h"
#include "protocol/spilled_codes.h"
#include "routing/retained.h"
#include "routing/routing_change.h"
#include "security/security.h"
#include "session/outgoing.h"
#include "session/publish_limits.h"
#include "session/subscription_ids.h"
#include "state/last_error.h"
#include "storage/storage.h"
#include "topic/subscription_match.h"

namespace bvm {
namespace {

// The filters one request has answered in place. In the default mode the
// filters past them are neither handled nor answered; full protocol mode
// answers them too, from the heap (protocol/spilled_codes.h).
constexpr size_t MAX_FILTERS_PER_PACKET = 32;

// The identifier, then, at level 5, the property section. False when the
// request is too short for an identifier, which is then ignored unanswered.
bool read_request_start(const mqtt_client* c, packet_reader& r, uint16_t* packet_id) noexcept {
  if (!r.read_u16(packet_id)) return false;
  if (c->protocol_level == 5) r.skip_properties();
  return true;
}

// A filter's options byte (0 when missing): the requested maximum QoS in
// bits 0-1, and at level 5 No Local (bit 2), Retain As Published (bit 3)
// and Retain Handling (bits 4-5).
uint8_t read_options(packet_reader& r) noexcept {
  uint8_t options = 0;
  (void)r.read_u8(&options);
  return options;
}

// What a SUBSCRIBE asked for one filter.
struct subscribe_request {
  int qos = 0;
  uint32_t identifier = 0;     // the SUBSCRIBE's Subscription Identifier, 0 for none
  uint8_t stored_options = 0;  // SUB_NO_LOCAL, SUB_RETAIN_AS_PUBLISHED
  int retain_handling = 0;     // 0 send retained, 1 only for a new subscription, 2 never
};

// The options act only in full protocol mode and only at level 5 (level 4
// has no such bits, and the default mode has always read the QoS alone).
subscribe_request parse_request(const mqtt_client* c, uint8_t options) noexcept REQUIRES(s_mutex) {
  subscribe_request req;
  req.qos = options & 0x03;
  if (s_settings.full_protocol && c->protocol_level == 5) {
    req.stored_options = options & SUB_STORED_OPTIONS;
    req.retain_handling = (options >> 4) & 0x03;
  }
  return req;
}

// Full protocol mode: a "$share/..." filter must be a shared subscription
// with a valid filter after its name; any other filter as always.
bool filter_acceptable(const char* filter) noexcept REQUIRES(s_mutex) {
  if (!s_settings.full_protocol || !has_share_prefix(filter)) return topic_filter_valid(filter);
  const uint16_t at = share_filter_offset(filter);
  return at != 0 && topic_filter_valid(filter + at);
}

// True when the client holds as many filters as the host allows
// (max_subscriptions_per_client; 0 sets no limit).
bool at_subscription_limit(const mqtt_client* c) noexcept REQUIRES(s_mutex) {
  const int64_t limit = s_settings.max_subscriptions_per_client;
  if (limit == 0) return false;
  return c->subs_index.count >= static_cast<uint64_t>(limit);
}

// Full protocol mode: true when the request names more filters than one
// request may (max_filters_per_subscribe; 0 sets no limit). Counted before
// any filter is handled, so a refused request changes nothing.
bool too_many_filters(packet_reader r, bool with_options) noexcept REQUIRES(s_mutex) {
  const int64_t limit = s_settings.max_filters_per_subscribe;
  if (!s_settings.full_protocol || limit == 0) return false;
  topic_text text;
  int64_t n = 0;
  while (r.read_whole_text(&text, true)) {
    if (with_options) (void)read_options(r);
    if (++n > limit) return true;
  }
  return false;
}

// A request past that limit breaks the broker's rules, not the protocol's
// syntax: a level 5 client is told the limit was exceeded (quota exceeded),
// a level 4 connection is closed.
int refuse_too_many_filters(mqtt_client* c) noexcept REQUIRES(s_mutex) {
  ++s_subscribe_filters_refused;
  if (c->protocol_level == 5) {
    return disconnect_and_close(c, static_cast<uint8_t>(reason::quota_exceeded));
  }
  mark_closing(c, close_reason::protocol_error);
  return -1;
}

// A refusal: level 5 clients in full protocol mode are told why.
uint8_t refusal(const mqtt_client* c, reason why) noexcept REQUIRES(s_mutex) {
  return full_level5(c) ? static_cast<uint8_t>(why) : SUBACK_FAILURE;
}

// The result of storing one subscription: the SUBACK code (the QoS granted,
// at most 1, or 2 in full protocol mode; or a failure for an invalid filter
// or a new filter past the client's limit), and whether the filter was new
// to the client's list.
struct subscribe_outcome {
  uint8_t code = SUBACK_FAILURE;
  bool is_new = false;
};

subscribe_outcome subscribe_one(mqtt_client* c, const char* filter,
                                const subscribe_request& req) noexcept REQUIRES(s_mutex) {
  if (!filter_acceptable(filter)) return {refusal(c, reason::topic_filter_invalid), false};
  int granted = req.qos >= 1 ? 1 : 0;
  if (req.qos >= 2 && s_settings.full_protocol) granted = 2;
  subscription* existing = subscription_find(c->subs, c->subs_index, filter);
  if (existing != nullptr) {
    // The same filter again replaces the subscription's QoS and options.
    existing->qos = granted;
    existing->options = req.stored_options;
    // A SUBSCRIBE without an identifier clears the one it had.
    subscription_set_identifier(existing, req.identifier);
  } else if (at_subscription_limit(c)) {
    return {refusal(c, reason::quota_exceeded), false};
  } else {
    subscription* s = try_new<subscription>();
    if (s != nullptr && !subscription_set_filter(s, filter, s_settings.full_protocol)) {
      destroy(s);
      s = nullptr;
    }
    if (s == nullptr) {
      // Out of memory: nothing is stored. Full protocol mode says so (a
      // failure code, 0x83 at level 5); the default mode answers with the
      // granted QoS all the same.
      if (s_settings.full_protocol)
        return {refusal(c, reason::implementation_specific_error), false};
      return {static_cast<uint8_t>(granted), true};
    }
    // Filed with the route index once the request is through
    // (handle_subscribe).
    s->qos = granted;
    s->options = req.stored_options;
    subscription_set_identifier(s, req.identifier);
    subscription_push_front(&c->subs, &c->subs_index, s);
    routing_changed();
  }
  return {static_cast<uint8_t>(granted), existing == nullptr};
}

// Whether the retained messages matching a filter just granted go out:
// never for a shared subscription (they would reach one member of the group
// at random, and again for every member joining), and at level 5 as the
// Retain Handling option says.
bool wants_retained(const char* filter, const subscribe_request& req, bool is_new) noexcept
    REQUIRES(s_mutex) {
  if (s_settings.full_protocol && has_share_prefix(filter)) return false;
  if (req.retain_handling == 2) return false;
  if (req.retain_handling == 1) return is_new;
  return true;
}

// A retained message as the PUBLISH a subscriber gets: RETAIN set, the topic
// as the store keeps it, the identifiers of the client's matching
// subscriptions. It leaves ahead of packets queued since, so it never
// carries a topic alias; one larger than the client takes is skipped.
bool encode_retained(mqtt_client* c, const message& m, int qos, uint16_t pid,
                     byte_buf* out) noexcept REQUIRES(s_mutex) {
  if (!build_delivery_packet(c, m, qos, 0x01, pid, out)) return false;
  if (!publish_needs_limits(c)) return true;
  byte_buf unused;
  return fit_publish(c, out->view(), false, &unused) != publish_fit::too_large;
}

// Queues the matching retained messages in the client's backlog, which
// feeds them into its output as the socket drains: a subscriber to "#"
// receives any amount of retained data at its own pace, and whatever is sent
// to it meanwhile follows the retained messages. Identifiers are drawn now,
// in store order.
void send_retained(mqtt_client* c, const char* filter, int granted) noexcept REQUIRES(s_mutex) {
  const auto send = [c, filter, granted](const message_ref& msg, int stored_qos) REQUIRES(s_mutex) {
    if (mqtt_topic_matches(filter, msg->topic_c()) == 0) return;
    if (!acl_permits(c, msg->topic(), acl_operation::read)) return;
    // Its expiry passed (full protocol mode).
    if (s_settings.full_protocol && msg->expired(os::mono_millis())) return;
    int qos = granted < stored_qos ? granted : stored_qos;
    uint16_t pid = qos > 0 ? next_packet_id_for(c) : 0;
    backlog_push_message(c, encode_retained, msg, qos, pid);
    c->conn_msgs_out += 1;
    s_messages_delivered += 1;
  };
  for (retained_message* m = s_retained; m != nullptr; m = m->next) send(m->msg, m->qos);
  // The broker's status topics, kept apart from the store; only a filter
  // that begins with "$" can match them.
  if (filter[0] != '$') return;
  size_t count = 0;
  const message_ref* status = sys_topics_store(&count);
  for (size_t i = 0; i < count; ++i) {
    if (status[i]) send(status[i], 0);
  }
}

// Full protocol mode, level 5: the SUBSCRIBE's property section, checked,
// for its Subscription Identifier (*identifier, 0 without one). False when
// the section breaks the rules: the connection is then closing.
bool read_subscribe_properties(mqtt_client* c, packet_reader& r, uint32_t* identifier) noexcept
    REQUIRES(s_mutex) {
  property_set props;
  const property_error bad = props.parse(r, property_place::subscribe);
  if (bad != property_error::none) {
    (void)disconnect_and_close(c, static_cast<uint8_t>(bad));
    return false;
  }
  *identifier = props.number_or(property_id::subscription_identifier, 0);
  return true;
}

// Sends a SUBACK or level 5 UNSUBACK: `ack` as it is when no filter went
// past the first 32, else joined with the codes past them. False when memory
// is short for the joined reply.
bool send_codes(mqtt_client* c, const uint8_t* ack, size_t ack_len,
                const spilled_codes& spilled) noexcept REQUIRES(s_mutex) {
  if (spilled.empty()) {
    send_reply(c, ack, ack_len);
    return true;
  }
  byte_buf reply;
  if (!spilled.join(ack, ack_len, &reply)) return false;
  send_reply(c, reply.data(), reply.size());
  return true;
}

// Out of memory for the codes of a long request: it cannot be answered
// whole, and a reply missing codes would leave the client guessing which
// filters it holds, so the connection ends as one whose output failed.
int close_unanswered(mqtt_client* c) noexcept REQUIRES(s_mutex) {
  set_last_error("Out of memory");
  mark_closing(c, close_reason::slow_consumer);
  return -1;
}

// A request handled a slice at a time (net/client_task.h): where the next
// filter starts in the packet, the codes so far, and, once the SUBACK is
// out, where the retained phase has got to. It holds no pointer into the
// broker's state, so the client may go at any point between slices.
struct request_progress final : client_task {
  uint16_t packet_id = 0;
  uint32_t identifier = 0;  // SUBSCRIBE: the Subscription Identifier, 0 for none
  size_t first_filter = 0;  // packet offset of the first filter
  size_t next_filter = 0;   // packet offset of the next filter to handle
  size_t n = 0;             // filters handled
  bool filters_done = false;
  size_t retained_next = 0;  // SUBSCRIBE: the next filter whose retained messages go out
  size_t retained_at = 0;    // and its packet offset
  uint8_t codes[MAX_FILTERS_PER_PACKET] = {};
  bool retained_wanted[MAX_FILTERS_PER_PACKET] = {};
  // Full protocol mode: the codes past the first 32.
  spilled_codes spilled;
};

// Filters handled per loop iteration, and the retained messages looked at
// per iteration after a SUBACK: either keeps one iteration to a few
// milliseconds (bench/subscribe_flood), so that a request of any size delays
// the other clients by no more than that.
size_t g_filters_per_slice = 2000;
constexpr size_t RETAINED_VISITS_PER_SLICE = 200000;

// Filters a request is counted for when room is made for it: a request
// repeating a few filters many times makes no more room than this.
constexpr size_t MOST_FILTERS_RESERVED = size_t{1} << 20;

// Makes room for a SUBSCRIBE longer than one slice before its first slice:
// the client's list index and the route index then grow once, up front,
// rather than doubling part-way through, a step that costs what they already
// hold and would stall the slice it falls in.
// True when room was made: the request is longer than one slice.
bool reserve_for_request(mqtt_client* c, packet_reader r) noexcept REQUIRES(s_mutex) {
  routing_growth growth;
  const uint8_t* text = nullptr;
  size_t len = 0;
  bool fits = false;
  while (growth.entries < MOST_FILTERS_RESERVED && r.read_str(&text, &len, &fits) && fits) {
    (void)read_options(r);
    growth.entries += 1;
    bool wild = false;
    size_t levels = 1;
    for (size_t i = 0; i < len; ++i) {
      wild = wild || text[i] == '+' || text[i] == '#';
      levels += text[i] == '/' ? 1 : 0;
    }
    if (wild) {
      growth.wildcard += 1;
      growth.levels += std::min<size_t>(levels, 4);
    } else {
      growth.exact += 1;
    }
  }
  if (growth.entries <= g_filters_per_slice) return false;
  subscription_reserve(c->subs, &c->subs_index, growth.entries);
  const routing_change change = routing_change_begin();
  routing_change_reserve(change, growth);
  routing_change_end(change, nullptr, nullptr);
  return true;
}

// Leaves the request for the next loop iteration: the packet stays in the
// input and the client is serviced again without waiting for its socket.
// False when memory for the progress is short; the caller then carries on
// in this iteration.
bool park(mqtt_client* c, request_progress& local) noexcept REQUIRES(s_mutex) {
  if (c->task == nullptr) {
    std::unique_ptr<request_progress> kept(try_new<request_progress>());
    if (kept == nullptr) return false;
    *kept = std::move(local);
    c->task = std::move(kept);
  }
  // Its own long request is activity: its keep-alive does not run out.
  c->last_activity = os::mono_millis();
  c->resume = 1;
  client_mark(c);
  return true;
}

// The request is through: its packet is consumed when the handler returns 1.
int finish(mqtt_client* c) noexcept REQUIRES(s_mutex) {
  if (c->task != nullptr) {
    c->task.reset();
    c->resume = 0;
  }
  return 1;
}

// The SUBACK or level 5 UNSUBACK of everything handled.
bool send_all_codes(mqtt_client* c, packet_type type, const request_progress& p) noexcept
    REQUIRES(s_mutex) {
  ack_with_codes<MAX_FILTERS_PER_PACKET> ack(
      type, p.packet_id, type == packet_type::UNSUBACK || c->protocol_level == 5);
  for (size_t i = 0; i < p.n && i < MAX_FILTERS_PER_PACKET; ++i) ack.add_code(p.codes[i]);
  return send_codes(c, ack.data(), ack.size(), p.spilled);
}

// The next filter of a request's slice, read into *text; false when the
// slice's budget is spent or the filters end (p.filters_done tells which).
// The default mode answers the first 32 filters and no more; a filter that
// runs past the packet ends the list without an error. Full protocol mode
// reads filters whole (up to 65,535 bytes); the default mode cuts them at
// 255 bytes.
bool next_filter_in_slice(packet_reader& r, request_progress& p, size_t* budget,
                          topic_text* text) noexcept REQUIRES(s_mutex) {
  if (p.n == MAX_FILTERS_PER_PACKET && !s_settings.full_protocol) {
    p.filters_done = true;
    return false;
  }
  if ((*budget)-- == 0) {
    p.filters_done = r.at_end();
    return false;
  }
  if (!r.read_whole_text(text, s_settings.full_protocol)) {
    p.filters_done = true;
    return false;
  }
  return true;
}

// Handles up to one slice of a SUBSCRIBE's filters; false when memory for
// their codes ran short (the caller closes the connection).
bool subscribe_slice(mqtt_client* c, packet_reader& r, request_progress& p) noexcept
    REQUIRES(s_mutex) {
  topic_text text;
  // The route index files what this slice added, not the client's whole
  // list: a request of many filters costs in proportion to them.
  const routing_change change = routing_change_begin();
  const size_t held_before = c->subs_index.count;
  bool ok = true;
  size_t budget = g_filters_per_slice;
  r.pos = p.next_filter;
  while (next_filter_in_slice(r, p, &budget, &text)) {
    const char* filter = text.c_str();
    subscribe_request req = parse_request(c, read_options(r));
    req.identifier = p.identifier;
    const subscribe_outcome out = subscribe_one(c, filter, req);
    const bool wanted = out.code < SUBACK_FAILURE && wants_retained(filter, req, out.is_new);
    if (out.code < SUBACK_FAILURE) event_subscribed(c, filter, out.code);
    if (p.n < MAX_FILTERS_PER_PACKET) {
      p.codes[p.n] = out.code;
      p.retained_wanted[p.n] = wanted;
    } else if (!p.spilled.add(out.code, wanted)) {
      ok = false;
      break;
    }
    ++p.n;
    p.next_filter = r.pos;
  }
  routing_change_file_head(change, c, c->subs_index.count - held_before);
  routing_change_end(change, nullptr, nullptr);
  return ok;
}

// Sends the retained messages of the granted filters, from where the last
// slice stopped, for at most a slice of filters and until the slice's share
// of the store is looked at (each filter read counts as one visit, one that
// wants its retained messages as one more per message stored). True when
// every filter is through.
bool retained_slice(mqtt_client* c, packet_reader& r, request_progress& p) noexcept
    REQUIRES(s_mutex) {
  const bool whole = s_settings.full_protocol;
  const size_t per_filter = static_cast<size_t>(retained_count()) + 1;
  size_t visits = 0;
  size_t filters = 0;
  topic_text text;
  r.pos = p.retained_at;
  while (p.retained_next < p.n) {
    if (visits >= RETAINED_VISITS_PER_SLICE || filters++ == g_filters_per_slice) return false;
    const size_t i = p.retained_next;
    const bool read = r.read_whole_text(&text, whole);
    (void)read_options(r);
    const bool wanted = i < MAX_FILTERS_PER_PACKET
                            ? p.retained_wanted[i]
                            : p.spilled.retained_wanted(i - MAX_FILTERS_PER_PACKET);
    const uint8_t code =
        i < MAX_FILTERS_PER_PACKET ? p.codes[i] : p.spilled.code(i - MAX_FILTERS_PER_PACKET);
    visits += 1;
    if (read && wanted) {
      send_retained(c, text.c_str(), code);
      visits += per_filter;
    }
    p.retained_next += 1;
    p.retained_at = r.pos;
  }
  return true;
}

}  // namespace

void test_request_slice(size_t filters) noexcept {
  g_filters_per_slice = filters != 0 ? filters : 2000;
}

int handle_subscribe(mqtt_client* c, packet_reader r) noexcept {
  if (c->session != nullptr) mark_sessions_dirty();
  request_progress local;
  request_progress& p = c->task != nullptr ? static_cast<request_progress&>(*c->task) : local;
  if (c->task == nullptr) {
    if (full_level5(c)) {
      if (!r.read_u16(&p.packet_id)) return 1;
      if (!read_subscribe_properties(c, r, &p.identifier)) return -1;
    } else if (!read_request_start(c, r, &p.packet_id)) {
      return 1;
    }
    if (too_many_filters(r, true)) return refuse_too_many_filters(c);
    p.first_filter = r.pos;
    p.next_filter = r.pos;
    // Only full protocol mode handles more than 32 filters. Making room
    // takes this iteration; the filters start in the next.
    if (s_settings.full_protocol && reserve_for_request(c, r) && park(c, p)) return 0;
  }
  while (!p.filters_done) {
    if (!subscribe_slice(c, r, p)) {
      (void)finish(c);
      return close_unanswered(c);
    }
    if (p.filters_done) {
      if (!send_all_codes(c, packet_type::SUBACK, p)) {
        (void)finish(c);
        return close_unanswered(c);
      }
      // Retained messages go out after the SUBACK, for the filters just granted.
      p.retained_at = p.first_filter;
      break;
    }
    if (park(c, p)) return 0;
  }
  while (!retained_slice(c, r, p)) {
    if (park(c, p)) return 0;
  }
  // What fits in flight goes out with this loop iteration.
  backlog_feed(c);
  return finish(c);
}

int handle_unsubscribe(mqtt_client* c, packet_reader r) noexcept {
  if (c->session != nullptr) mark_sessions_dirty();
  request_progress local;
  request_progress& p = c->task != nullptr ? static_cast<request_progress&>(*c->task) : local;
  if (c->task == nullptr) {
    if (!read_request_start(c, r, &p.packet_id)) return 1;
    if (too_many_filters(r, false)) return refuse_too_many_filters(c);
    p.first_filter = r.pos;
    p.next_filter = r.pos;
  }
  // Level 4 has no reason codes: the codes past the first 32 are kept only
  // for a level 5 reply.
  const bool keep_spilled = c->protocol_level == 5;
  topic_text text;
  while (!p.filters_done) {
    // Each removal is taken out of the route index on its own, as for
    // SUBSCRIBE's additions.
    const routing_change change = routing_change_begin();
    size_t budget = g_filters_per_slice;
    bool ok = true;
    r.pos = p.next_filter;
    while (next_filter_in_slice(r, p, &budget, &text)) {
      const char* filter = text.c_str();
      const subscription* found = subscription_find(c->subs, c->subs_index, filter);
      if (found != nullptr) routing_change_unfile(change, c, found);
      const bool existed =
          found != nullptr && subscription_remove(&c->subs, &c->subs_index, filter);
      if (existed) event_unsubscribed(c, filter);
      const uint8_t code = existed ? UNSUBACK_SUCCESS : UNSUBACK_NO_SUBSCRIPTION_EXISTED;
      if (p.n < MAX_FILTERS_PER_PACKET) {
        p.codes[p.n] = code;
      } else if (keep_spilled && !p.spilled.add(code)) {
        ok = false;
        break;
      }
      ++p.n;
      p.next_filter = r.pos;
    }
    routing_change_end(change, nullptr, nullptr);
    if (!ok) {
      (void)finish(c);
      return close_unanswered(c);
    }
    if (!p.filters_done && park(c, p)) return 0;
  }
  // Level 4 has no reason codes: the identifier alone acknowledges.
  if (c->protocol_level == 5) {
    if (!send_all_codes(c, packet_type::UNSUBACK, p)) {
      (void)finish(c);
      return close_unanswered(c);
    }
  } else {
    send_reply(c, id_ack(packet_type::UNSUBACK, p.packet_id));
  }
  return finish(c);
}

}  // namespace bvm
