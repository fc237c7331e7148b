#include "session/assigned_id.h"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/client.h"
#include "net/client_ids.h"
#include "session/session.h"

namespace bvm {
namespace {

// Held: by a connection indexed under it (connected, not c) or by a
// session, attached or stored.
bool id_held(const mqtt_client* c, const char* id) noexcept REQUIRES(s_mutex) {
  return client_ids_find_other_with(c, id) != nullptr || session_find(id) != nullptr;
}

// K of an identifier of the form base + "_K" (decimal, no leading zero),
// or 0.
size_t variant_number(std::string_view id, std::string_view base) noexcept {
  if (id.size() <= base.size() + 1 || !id.starts_with(base) || id[base.size()] != '_') return 0;
  std::string_view digits = id.substr(base.size() + 1);
  if (digits.front() == '0') return 0;
  size_t k = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), k);
  return error == std::errc() && end == digits.data() + digits.size() ? k : 0;
}

void mark_variant(std::vector<bool>* held, std::string_view id, std::string_view base) {
  size_t k = variant_number(id, base);
  if (k >= 2 && k < held->size()) (*held)[k] = true;
}

// Which K from 2 up have base_K held, found in one walk over the connections
// and the sessions: n names hold at most n variants, so one of 2 .. n + 2 is
// unmarked. Empty when memory is short.
std::vector<bool> held_variants(const mqtt_client* c, std::string_view base) noexcept
    REQUIRES(s_mutex) {
  try {
    size_t names = static_cast<size_t>(s_session_count > 0 ? s_session_count : 0);
    for (const mqtt_client* o = s_clients; o != nullptr; o = o->next) ++names;
    std::vector<bool> held(names + 3, false);
    for (const mqtt_client* o = s_clients; o != nullptr; o = o->next) {
      if (o != c && o->id_indexed != 0) mark_variant(&held, o->client_id, base);
    }
    for (const mqtt_session* s = s_sessions; s != nullptr; s = s->next) {
      mark_variant(&held, s->client_id, base);
    }
    return held;
  } catch (...) {
    return {};
  }
}

}  // namespace

void assign_client_id(mqtt_client* c) noexcept {
  char base[32];
  (void)std::snprintf(base, sizeof base, "client_%u",
                      static_cast<unsigned>(c->sock.get() & 0xFFFF));
  if (!id_held(c, base)) {
    (void)std::snprintf(c->client_id, sizeof c->client_id, "%s", base);
    return;
  }
  // The walk's answer is checked against the index and the sessions, which
  // also serves when memory was short for it: the loop ends, as only so
  // many names are held.
  const std::vector<bool> held = held_variants(c, base);
  char variant[48];
  for (size_t k = 2;; ++k) {
    if (k < held.size() && held[k]) continue;
    (void)std::snprintf(variant, sizeof variant, "%s_%zu", base, k);
    if (!id_held(c, variant)) break;
  }
  (void)std::snprintf(c->client_id, sizeof c->client_id, "%s", variant);
}

}  // namespace bvm
