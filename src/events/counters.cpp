#include "events/counters.h"

#include <cstring>

#include "events/host_events.h"

namespace bvm {

int64_t s_messages_delivered = 0;
constinit connection_counters s_connection_counters;
int64_t s_sessions_expired = 0;
int64_t s_subscribe_filters_refused = 0;
int64_t s_retained_refused = 0;
constinit std::atomic<int64_t> s_messages_refused_no_memory{0};

void count_refused(const char* reason) noexcept {
  // The host's refusals (and its silence), and credentials not checked for
  // their address's failures, are refusals of the client's credentials: the
  // report keeps its keys.
  if (std::strcmp(reason, "host_refused") == 0 || std::strcmp(reason, "decision_timeout") == 0 ||
      std::strcmp(reason, "auth_rate_limited") == 0) {
    count_refused(refusal::bad_credentials);
    return;
  }
  if (std::strcmp(reason, "session_limit") == 0) {
    count_refused(refusal::session_limit);
    return;
  }
  static constexpr const char* TEXTS[] = {"bad_credentials", "bad_client_id",
                                          "unsupported_protocol"};
  for (size_t i = 0; i < sizeof TEXTS / sizeof TEXTS[0]; ++i) {
    if (std::strcmp(reason, TEXTS[i]) == 0) {
      count_refused(static_cast<refusal>(i));
      return;
    }
  }
}

}  // namespace bvm
