#include "net/client_ids.h"

#include <cstring>
#include <vector>

#include "base/no_destructor.h"
#include "net/client.h"

namespace bvm {
namespace {

struct id_table {
  std::vector<mqtt_client*> buckets;  // a power of two, or empty
  size_t count = 0;
};

id_table& table() REQUIRES(s_mutex) {
  static no_destructor<id_table> t;
  return *t;
}

// FNV-1a over the identifier.
uint32_t hash_of(const char* id) noexcept {
  uint32_t h = 2166136261u;
  for (const char* p = id; *p != '\0'; ++p) {
    h ^= static_cast<uint8_t>(*p);
    h *= 16777619u;
  }
  return h;
}

mqtt_client*& bucket_of(id_table& t, uint32_t hash) noexcept {
  return t.buckets[hash & (t.buckets.size() - 1)];
}

// Doubles the buckets when the table is full; keeps the old ones when memory
// is short.
void grow_if_full(id_table& t) noexcept {
  if (!t.buckets.empty() && t.count < t.buckets.size()) return;
  size_t size = t.buckets.empty() ? 256 : t.buckets.size() * 2;
  std::vector<mqtt_client*> next;
  try {
    next.assign(size, nullptr);
  } catch (...) {
    return;
  }
  for (mqtt_client* head : t.buckets) {
    while (head != nullptr) {
      mqtt_client* c = head;
      head = c->id_next;
      mqtt_client*& b = next[c->id_hash & (size - 1)];
      c->id_next = b;
      b = c;
    }
  }
  t.buckets.swap(next);
}

}  // namespace

void client_ids_add(mqtt_client* c) noexcept {
  client_ids_remove(c);
  id_table& t = table();
  grow_if_full(t);
  if (t.buckets.empty()) return;  // no memory for even the first buckets
  c->id_hash = hash_of(c->client_id);
  mqtt_client*& b = bucket_of(t, c->id_hash);
  c->id_next = b;
  b = c;
  c->id_indexed = 1;
  ++t.count;
}

void client_ids_remove(mqtt_client* c) noexcept {
  if (c->id_indexed == 0) return;
  id_table& t = table();
  for (mqtt_client** link = &bucket_of(t, c->id_hash); *link != nullptr; link = &(*link)->id_next) {
    if (*link == c) {
      *link = c->id_next;
      break;
    }
  }
  c->id_next = nullptr;
  c->id_indexed = 0;
  --t.count;
}

mqtt_client* client_ids_find_other(const mqtt_client* c) noexcept {
  return client_ids_find_other_with(c, c->client_id);
}

mqtt_client* client_ids_find_other_with(const mqtt_client* c, const char* id) noexcept {
  id_table& t = table();
  if (t.buckets.empty()) return nullptr;
  uint32_t hash = hash_of(id);
  mqtt_client* found = nullptr;
  for (mqtt_client* o = bucket_of(t, hash); o != nullptr; o = o->id_next) {
    if (o == c || o->id_hash != hash || std::strcmp(o->client_id, id) != 0) continue;
    if (found == nullptr || o->serial > found->serial) found = o;
  }
  return found;
}

}  // namespace bvm
