#include "net/admission.h"

#include <string>
#include <unordered_map>

#include "base/no_destructor.h"
#include "config/settings.h"
#include "net/client.h"
#include "os/socket.h"

namespace bvm {

// The pending sockets of one source address, oldest first.
struct admission_peer {
  const std::string* address = nullptr;  // the map's key
  mqtt_client* oldest = nullptr;
  mqtt_client* newest = nullptr;
  size_t count = 0;
};

namespace {

struct pending_set {
  // Every pending socket, oldest first, linked through pending_older/newer.
  mqtt_client* oldest = nullptr;
  mqtt_client* newest = nullptr;
  size_t count = 0;
  // Nodes of an unordered_map keep their address, which the records point to.
  std::unordered_map<std::string, admission_peer> peers;
};

pending_set& pending() REQUIRES(s_mutex) {
  static no_destructor<pending_set> set;
  return *set;
}

}  // namespace

bool admission_limited() noexcept {
  return s_settings.max_pending_connects > 0 || s_settings.max_pending_connects_per_address > 0;
}

namespace {

// How far past the oldest a choice looks for a silent socket.
constexpr int SILENT_SEARCH = 64;

// From the oldest on (along pending_newer, or peer_newer within one
// address): the first socket with no input waiting, else the oldest. A
// socket whose CONNECT has arrived but is not read yet (it came while the
// loop was accepting) is not closed while silent ones remain.
mqtt_client* oldest_silent(mqtt_client* oldest, bool same_address) noexcept {
  mqtt_client* c = oldest;
  for (int i = 0; c != nullptr && i < SILENT_SEARCH; ++i) {
    if (!os::input_waiting(c->sock.get())) return c;
    c = same_address ? c->peer_newer : c->pending_newer;
  }
  return oldest;
}

}  // namespace

mqtt_client* admission_victim(const char* address) noexcept {
  pending_set& p = pending();
  const int64_t per_address = s_settings.max_pending_connects_per_address;
  if (per_address > 0) {
    try {
      auto it = p.peers.find(address);
      if (it != p.peers.end() && static_cast<int64_t>(it->second.count) >= per_address) {
        return oldest_silent(it->second.oldest, true);
      }
    } catch (...) {
      // The key's copy failed (memory short): the address is judged by the total alone.
    }
  }
  const int64_t total = s_settings.max_pending_connects;
  if (total > 0 && static_cast<int64_t>(p.count) >= total) return oldest_silent(p.oldest, false);
  return nullptr;
}

mqtt_client* admission_oldest() noexcept { return oldest_silent(pending().oldest, false); }

bool admission_enter(mqtt_client* c, const char* address) noexcept {
  pending_set& p = pending();
  admission_peer* peer = nullptr;
  try {
    auto [it, added] = p.peers.try_emplace(address);
    peer = &it->second;
    if (added) peer->address = &it->first;
  } catch (...) {
    return false;
  }
  c->pending_peer = peer;
  c->pending_older = p.newest;
  c->pending_newer = nullptr;
  if (p.newest != nullptr) {
    p.newest->pending_newer = c;
  } else {
    p.oldest = c;
  }
  p.newest = c;
  ++p.count;
  c->peer_older = peer->newest;
  c->peer_newer = nullptr;
  if (peer->newest != nullptr) {
    peer->newest->peer_newer = c;
  } else {
    peer->oldest = c;
  }
  peer->newest = c;
  ++peer->count;
  return true;
}

void admission_leave(mqtt_client* c) noexcept {
  admission_peer* peer = c->pending_peer;
  if (peer == nullptr) return;
  pending_set& p = pending();
  (c->pending_older != nullptr ? c->pending_older->pending_newer : p.oldest) = c->pending_newer;
  (c->pending_newer != nullptr ? c->pending_newer->pending_older : p.newest) = c->pending_older;
  --p.count;
  (c->peer_older != nullptr ? c->peer_older->peer_newer : peer->oldest) = c->peer_newer;
  (c->peer_newer != nullptr ? c->peer_newer->peer_older : peer->newest) = c->peer_older;
  c->pending_peer = nullptr;
  c->pending_older = c->pending_newer = nullptr;
  c->peer_older = c->peer_newer = nullptr;
  if (--peer->count == 0) {
    auto it = p.peers.find(*peer->address);
    if (it != p.peers.end()) p.peers.erase(it);
  }
}

size_t admission_pending() noexcept { return pending().count; }

}  // namespace bvm
