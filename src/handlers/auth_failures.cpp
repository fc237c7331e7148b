/*
 * Counts failed password checks per peer address in one table reached through table() under
 * s_mutex. auth_failure_record opens or reopens an address's window and adds a failure;
 * auth_failures_blocked compares that count with the limit while the window lasts;
 * auth_failures_refuse counts each refusal it makes. Both checks do nothing when the limit is 0,
 * and a full table is pruned of ended windows before it refuses a new address.
 */
#include "handlers/auth_failures.h"

#include <string>
#include <unordered_map>

#include "base/no_destructor.h"
#include "config/settings.h"
#include "handlers/handlers.h"
#include "net/client.h"
#include "os/socket.h"
#include "protocol/packets.h"

namespace bvm {
namespace {

// Addresses tracked at most: past it, addresses whose window has ended are
// dropped first, and a new address is not tracked while none has (its
// failures go uncounted rather than memory growing without bound).
constexpr size_t MAX_ADDRESSES = 65536;

struct address_window {
  int64_t opened_ms = 0;
  int64_t failures = 0;
};

struct failure_table {
  std::unordered_map<std::string, address_window> by_address;
  int64_t refused = 0;
};

failure_table& table() REQUIRES(s_mutex) {
  static no_destructor<failure_table> t;
  return *t;
}

bool limited() noexcept REQUIRES(s_mutex) { return s_settings.max_auth_failures_per_address > 0; }

// Half-open window: opened at 1000 ms with a 60000 ms window, it holds through 60999 ms and has
// ended at 61000.
bool window_open(const address_window& w, int64_t now_ms) noexcept REQUIRES(s_mutex) {
  return now_ms - w.opened_ms < s_settings.auth_failure_window_ms;
}

std::string address_of(const mqtt_client* c) {
  char address[os::PEER_ADDR_MAX] = {};
  int port = 0;
  (void)os::peer_address(c->sock.get(), address, sizeof address, &port);
  return address;
}

void drop_closed_windows(int64_t now_ms) REQUIRES(s_mutex) {
  auto& m = table().by_address;
  for (auto it = m.begin(); it != m.end();) {
    // erase hands back the next entry, so the loop visits each once while removing ended windows.
    it = window_open(it->second, now_ms) ? std::next(it) : m.erase(it);
  }
}

}  // namespace

bool auth_failures_blocked(const mqtt_client* c, int64_t now_ms) noexcept {
  if (!limited()) return false;
  try {
    const auto& m = table().by_address;
    auto it = m.find(address_of(c));
    return it != m.end() && window_open(it->second, now_ms) &&
           it->second.failures >= s_settings.max_auth_failures_per_address;
  } catch (...) {
    return false;  // memory short: checked as usual
  }
}

void auth_failure_record(const mqtt_client* c, int64_t now_ms) noexcept {
  if (!limited()) return;
  try {
    auto& m = table().by_address;
    std::string address = address_of(c);
    auto it = m.find(address);
    if (it == m.end()) {
      if (m.size() >= MAX_ADDRESSES) drop_closed_windows(now_ms);
      // Checked again after pruning: if every tracked window is still open, this address goes
      // uncounted.
      if (m.size() >= MAX_ADDRESSES) return;
      it = m.emplace(std::move(address), address_window{now_ms, 0}).first;
    } else if (!window_open(it->second, now_ms)) {
      // An ended window restarts here at zero, so this failure becomes the first of the new one.
      it->second = address_window{now_ms, 0};
    }
    ++it->second.failures;
  } catch (...) {
    // Memory short: this failure goes uncounted.
  }
}

void auth_failures_refuse(mqtt_client* c) noexcept {
  ++table().refused;
  connect_refuse(c, "auth_rate_limited", static_cast<uint8_t>(connack_reason::NOT_AUTHORIZED),
                 static_cast<uint8_t>(connack_code::NOT_AUTHORIZED));
}

int64_t auth_failures_refused_total() noexcept { return table().refused; }

void auth_failures_clear() noexcept { table().by_address.clear(); }

}  // namespace bvm
