#include "net/connect_holds.h"

#include <unordered_map>

#include "base/no_destructor.h"
#include "net/client.h"

namespace bvm {
namespace {

struct open_requests {
  std::unordered_map<uint64_t, mqtt_client*> by_id;
  uint64_t last_id = 0;
};

open_requests& requests() REQUIRES(s_mutex) {
  static no_destructor<open_requests> r;
  return *r;
}

}  // namespace

uint64_t connect_hold_open(mqtt_client* c) noexcept {
  open_requests& r = requests();
  uint64_t id = r.last_id + 1;
  try {
    r.by_id.emplace(id, c);
  } catch (...) {
    return 0;
  }
  r.last_id = id;
  c->decision.request_id = id;
  c->decision.answer = DECISION_PENDING;
  return id;
}

mqtt_client* connect_hold_find(uint64_t request_id) noexcept {
  if (request_id == 0) return nullptr;
  auto& by_id = requests().by_id;
  auto it = by_id.find(request_id);
  return it != by_id.end() ? it->second : nullptr;
}

void connect_hold_close(mqtt_client* c) noexcept {
  if (c->decision.request_id == 0) return;
  requests().by_id.erase(c->decision.request_id);
  c->decision.request_id = 0;
}

void connect_hold_expire(mqtt_client* c) noexcept {
  if (c->decision.request_id == 0 || c->decision.answer != DECISION_PENDING) return;
  c->decision.answer = DECISION_TIMED_OUT;
  c->resume = 1;
  client_mark(c);
}

}  // namespace bvm
