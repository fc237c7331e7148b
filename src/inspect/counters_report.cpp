// brelvane_counters_json: cumulative counters for a host's metrics.
//
// The stats report gives the traffic totals; what a metrics scraper also
// needs and cannot rebuild from reports of the moment is what only grows:
// copies handed to connections, connections accepted, refused and ended by
// reason, and the current size of the retained store in bytes.
#include <cstdint>
#include <string>

#include "base/no_destructor.h"
#include "brelvane_mqtt.h"
#include "codec/json.h"
#include "config/settings.h"
#include "events/counters.h"
#include "handlers/auth_failures.h"
#include "inspect/report_slot.h"
#include "inspect/report_text.h"
#include "net/admission.h"
#include "net/publish_rate.h"
#include "routing/retained.h"
#include "session/publish_limits.h"
#include "session/session.h"

namespace bvm {
namespace {

struct counters_cut {
  int64_t delivered = 0;
  int64_t session_dropped = 0;
  int64_t retained_refused = 0;
  int64_t retained_messages = 0;
  int64_t retained_bytes = 0;
  // Full protocol mode only (the key is absent otherwise): packets left out
  // because they were larger than the client's Maximum Packet Size.
  bool full_protocol = false;
  int64_t oversize_discarded = 0;
  // With an admission limit only (the key is absent otherwise).
  bool admission_limited = false;
  // With a publish rate limit only (the keys are absent otherwise).
  bool publish_rate_limited = false;
  // Full protocol mode with max_filters_per_subscribe set only.
  bool filters_limited = false;
  int64_t subscribe_filters_refused = 0;
  // With max_auth_failures_per_address set only.
  bool auth_failures_limited = false;
  int64_t auth_failures_refused = 0;
};

// A walk over the retained entries' sizes: one step per retained topic,
// nothing per payload byte.
counters_cut take_counters() EXCLUDES(s_mutex) {
  counters_cut cut;
  lock_guard lock(s_mutex);
  cut.delivered = s_messages_delivered;
  cut.session_dropped = s_session_dropped;
  cut.retained_refused = s_retained_refused;
  cut.full_protocol = s_settings.full_protocol;
  cut.oversize_discarded = oversize_discarded();
  cut.admission_limited = admission_limited();
  cut.publish_rate_limited = publish_rate_limited();
  cut.filters_limited = s_settings.full_protocol && s_settings.max_filters_per_subscribe > 0;
  cut.subscribe_filters_refused = s_subscribe_filters_refused;
  cut.auth_failures_limited = s_settings.max_auth_failures_per_address > 0;
  cut.auth_failures_refused = auth_failures_refused_total();
  for (const retained_message* m = s_retained; m != nullptr; m = m->next) {
    cut.retained_messages += 1;
    cut.retained_bytes += static_cast<int64_t>(m->msg->payload_size());
  }
  return cut;
}

constexpr const char* REFUSAL_NAMES[REFUSAL_KINDS] = {
    "bad_credentials", "bad_client_id", "unsupported_protocol", "server_full", "session_limit"};

// The reasons a connected client ends with, in the report's order. A close
// at the CONNECT deadline never ends a connected client, so it is absent.
struct ended_name {
  close_reason why;
  const char* name;
};
constexpr ended_name ENDED_NAMES[] = {
    {close_reason::clean, "clean"},
    {close_reason::keep_alive, "keep_alive"},
    {close_reason::protocol_error, "protocol_error"},
    {close_reason::slow_consumer, "slow_consumer"},
    {close_reason::taken_over, "taken_over"},
    {close_reason::connection_lost, "connection_lost"},
    {close_reason::host, "host"},
    {close_reason::broker_stop, "broker_stop"},
};

int64_t load(const std::atomic<int64_t>& n) { return n.load(std::memory_order_relaxed); }

bool build_counters(const counters_cut& cut, std::string* out) {
  const connection_counters& cc = s_connection_counters;
  rapidjson::StringBuffer sb;
  json_writer w(sb);
  w.StartObject();
  w.Key("messages_delivered");
  w.Int64(cut.delivered);
  w.Key("connections_accepted");
  w.Int64(load(cc.accepted));
  w.Key("connections_refused");
  w.StartObject();
  for (size_t i = 0; i < REFUSAL_KINDS; ++i) {
    w.Key(REFUSAL_NAMES[i]);
    w.Int64(load(cc.refused[i]));
  }
  w.EndObject();
  w.Key("disconnections");
  w.StartObject();
  for (const ended_name& e : ENDED_NAMES) {
    w.Key(e.name);
    w.Int64(load(cc.ended[static_cast<size_t>(e.why)]));
  }
  w.EndObject();
  w.Key("session_dropped");
  w.Int64(cut.session_dropped);
  w.Key("retained_refused");
  w.Int64(cut.retained_refused);
  w.Key("retained_messages");
  w.Int64(cut.retained_messages);
  w.Key("retained_bytes");
  w.Int64(cut.retained_bytes);
  w.Key("messages_refused_no_memory");
  w.Int64(load(s_messages_refused_no_memory));
  if (cut.full_protocol) {
    w.Key("oversize_discarded");
    w.Int64(cut.oversize_discarded);
  }
  if (cut.admission_limited) {
    w.Key("pending_connects_closed");
    w.Int64(load(cc.pending_closed));
  }
  if (cut.publish_rate_limited) {
    w.Key("publish_rate_pauses");
    w.Int64(publish_rate_pauses_total());
    w.Key("publish_rate_paused_ms");
    w.Int64(publish_rate_paused_ms_total());
  }
  if (cut.filters_limited) {
    w.Key("subscribe_filters_refused");
    w.Int64(cut.subscribe_filters_refused);
  }
  if (cut.auth_failures_limited) {
    w.Key("auth_failures_refused");
    w.Int64(cut.auth_failures_refused);
  }
  w.EndObject();
  return take_document(w, sb, out);
}

}  // namespace
}  // namespace bvm

extern "C" BV_EXPORT const char* brelvane_counters_json(void) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce([](std::string* text) { return build_counters(take_counters(), text); },
                       "{}");
}
