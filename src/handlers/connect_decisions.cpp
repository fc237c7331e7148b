// Host decisions on CONNECT: holding a CONNECT, the decide call, and
// applying an answer on the network thread.
#include "handlers/connect_decisions.h"

#include <memory>

#include "brelvane_mqtt.h"
#include "config/settings.h"
#include "events/host_events.h"
#include "handlers/auth_failures.h"
#include "handlers/handlers.h"
#include "net/client.h"
#include "net/connect_holds.h"
#include "net/keep_alive_wheel.h"
#include "net/wake.h"
#include "os/clock.h"
#include "protocol/packets.h"
#include "state/last_error.h"

namespace bvm {

bool connect_decision_valid(int decision) noexcept {
  switch (decision) {
    case BRELVANE_CONNECT_ALLOW:
    case 0x80:  // unspecified error
    case 0x81:  // malformed packet
    case 0x82:  // protocol error
    case 0x83:  // implementation specific error
    case 0x84:  // unsupported protocol version
    case 0x85:  // client identifier not valid
    case 0x86:  // bad user name or password
    case 0x87:  // not authorized
    case 0x88:  // server unavailable
    case 0x89:  // server busy
    case 0x8A:  // banned
    case 0x8C:  // bad authentication method
    case 0x90:  // topic name invalid
    case 0x95:  // packet too large
    case 0x97:  // quota exceeded
    case 0x99:  // payload format invalid
    case 0x9A:  // retain not supported
    case 0x9B:  // QoS not supported
    case 0x9C:  // use another server
    case 0x9D:  // server moved
    case 0x9F:  // connection rate exceeded
      return true;
    default:
      return false;
  }
}

uint8_t connect_refusal_v4_code(uint8_t v5_code) noexcept {
  switch (v5_code) {
    case 0x84:
      return static_cast<uint8_t>(connack_code::BAD_PROTOCOL_LEVEL);
    case 0x85:
      return static_cast<uint8_t>(connack_code::IDENTIFIER_REJECTED);
    case 0x88:
    case 0x89:
    case 0x9C:
    case 0x9D:
    case 0x9F:
      return static_cast<uint8_t>(connack_code::SERVER_UNAVAILABLE);
    case 0x86:
      return static_cast<uint8_t>(connack_code::BAD_USER_NAME_OR_PASSWORD);
    default:
      return static_cast<uint8_t>(connack_code::NOT_AUTHORIZED);
  }
}

bool connect_decision_hold(mqtt_client* c, std::string_view username, std::string_view password,
                           bool clean, bool assigned_id) noexcept {
  uint64_t id = connect_hold_open(c);
  if (id == 0) return false;
  c->decision.clean = clean ? 1 : 0;
  c->decision.assigned_id = assigned_id ? 1 : 0;
  int64_t now = os::mono_millis();
  c->decision.deadline_ms = now + s_settings.connect_decision_timeout_ms;
  keep_alive_schedule(c, now);
  queue_connect_request(c, id, username, password);
  return true;
}

bool connect_hold_answer(uint64_t request_id, int answer) noexcept {
  mqtt_client* c = connect_hold_find(request_id);
  if (c == nullptr || c->decision.answer != DECISION_PENDING) return false;
  c->decision.answer = answer;
  // Only the network thread may finish the CONNECT: the record is marked
  // to be serviced without waiting for input.
  c->resume = 1;
  client_mark(c);
  loop_wake();
  return true;
}

namespace {

// The password file's answer: in, on to the host's decision, or refused.
bool settle_password_check(mqtt_client* c) noexcept REQUIRES(s_mutex) {
  held_connect& d = c->decision;
  d.password_check = 0;
  std::unique_ptr<held_credentials> for_host = std::move(d.for_host);
  if (d.answer == BRELVANE_CONNECT_ALLOW) {
    if (!for_host) {
      connect_complete(c, d.clean != 0, d.assigned_id != 0);
      return c->closing == 0;
    }
    if (!connect_decision_hold(c, for_host->username, for_host->password, d.clean != 0,
                               d.assigned_id != 0)) {
      // Memory short for the request: no one comes in unasked.
      connect_refuse(c, "host_refused", static_cast<uint8_t>(connack_reason::SERVER_UNAVAILABLE),
                     static_cast<uint8_t>(connack_code::SERVER_UNAVAILABLE));
    }
    return false;
  }
  if (d.answer == DECISION_TIMED_OUT) {
    // The workers did not get to it before the CONNECT deadline.
    connect_refuse(c, "server_busy", static_cast<uint8_t>(connack_reason::SERVER_BUSY),
                   static_cast<uint8_t>(connack_code::SERVER_UNAVAILABLE));
    return false;
  }
  auth_failure_record(c, os::mono_millis());
  connect_refuse(c, "bad_credentials",
                 static_cast<uint8_t>(connack_reason::BAD_USER_NAME_OR_PASSWORD),
                 static_cast<uint8_t>(connack_code::NOT_AUTHORIZED));
  return false;
}

}  // namespace

bool connect_decision_settle(mqtt_client* c) noexcept {
  held_connect& d = c->decision;
  if (d.request_id == 0) return true;
  if (d.answer == DECISION_PENDING || c->closing != 0) return false;
  connect_hold_close(c);
  // Resumed to apply the answer; input left after it sets this again.
  c->resume = 0;
  if (d.password_check != 0) return settle_password_check(c);
  if (d.answer == BRELVANE_CONNECT_ALLOW) {
    connect_complete(c, d.clean != 0, d.assigned_id != 0);
    return c->closing == 0;
  }
  if (d.answer == DECISION_TIMED_OUT) {
    connect_refuse(c, "decision_timeout", static_cast<uint8_t>(connack_reason::NOT_AUTHORIZED),
                   static_cast<uint8_t>(connack_code::NOT_AUTHORIZED));
    return false;
  }
  auto code = static_cast<uint8_t>(d.answer);
  connect_refuse(c, "host_refused", code, connect_refusal_v4_code(code));
  return false;
}

}  // namespace bvm

extern "C" BV_EXPORT int brelvane_connect_decide(uint64_t request_id, int decision) {
  using namespace bvm;
  if (!connect_decision_valid(decision)) {
    set_last_error("Invalid connect decision");
    return -1;
  }
  {
    lock_guard lock(s_mutex);
    // A CONNECT held for the password check is not the host's to answer.
    mqtt_client* c = connect_hold_find(request_id);
    if (c != nullptr && c->decision.password_check == 0 &&
        connect_hold_answer(request_id, decision)) {
      return 0;
    }
  }
  set_last_error("No such connect request");
  return -1;
}
