#include "message/subscription.h"

#include <atomic>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/alloc.h"
#include "base/text.h"

namespace bvm {

// Keys view the entries' own filter text, which lives as long as they do.
struct subscription_filter_map {
  std::unordered_map<std::string_view, subscription*> entries;
};

namespace {

constexpr char SHARE_PREFIX[] = "$share/";
constexpr size_t SHARE_PREFIX_LEN = sizeof SHARE_PREFIX - 1;
constexpr size_t STORED_FILTER_MAX = sizeof(subscription::filter) - 1;

constinit std::atomic<int64_t> g_shared_form_count{0};
constinit std::atomic<int64_t> g_identifier_count{0};

}  // namespace

subscription::~subscription() {
  if (share_at != 0) g_shared_form_count.fetch_sub(1, std::memory_order_relaxed);
  if (identifier != 0) g_identifier_count.fetch_sub(1, std::memory_order_relaxed);
}

bool has_share_prefix(const char* filter) noexcept {
  return std::strncmp(filter, SHARE_PREFIX, SHARE_PREFIX_LEN) == 0;
}

uint16_t share_filter_offset(const char* filter) noexcept {
  if (!has_share_prefix(filter)) return 0;
  size_t i = SHARE_PREFIX_LEN;
  for (; filter[i] != '\0' && filter[i] != '/'; ++i) {
    if (filter[i] == '+' || filter[i] == '#') return 0;
  }
  // An empty NAME, no '/' after it, or nothing after that '/'.
  if (i == SHARE_PREFIX_LEN || filter[i] != '/' || filter[i + 1] == '\0') return 0;
  // A filter is an MQTT string, at most 65,535 bytes; a longer text is not one.
  if (i + 1 > UINT16_MAX) return 0;
  return static_cast<uint16_t>(i + 1);
}

void subscription_set_filter(subscription* s, const char* filter) noexcept {
  (void)subscription_set_filter(s, filter, false);
}

bool subscription_set_filter(subscription* s, const char* filter, bool whole) noexcept {
  copy_text(s->filter, filter);
  s->long_filter.reset();
  const size_t len = whole && filter != nullptr ? std::strlen(filter) : 0;
  bool stored = true;
  if (len > STORED_FILTER_MAX) {
    try {
      if (!alloc_should_fail()) s->long_filter = std::make_unique_for_overwrite<char[]>(len + 1);
    } catch (...) {
      // Left null: reported below.
    }
    if (s->long_filter) {
      std::memcpy(s->long_filter.get(), filter, len + 1);
    } else {
      s->filter[0] = '\0';
      stored = false;
    }
  }
  const uint16_t at = share_filter_offset(s->filter_text());
  if (s->share_at != 0) g_shared_form_count.fetch_sub(1, std::memory_order_relaxed);
  if (at != 0) g_shared_form_count.fetch_add(1, std::memory_order_relaxed);
  s->share_at = at;
  return stored;
}

void subscription_set_identifier(subscription* s, uint32_t identifier) noexcept {
  if (s->identifier != 0) g_identifier_count.fetch_sub(1, std::memory_order_relaxed);
  if (identifier != 0) g_identifier_count.fetch_add(1, std::memory_order_relaxed);
  s->identifier = identifier;
}

int64_t subscription_identifier_count() noexcept {
  return g_identifier_count.load(std::memory_order_relaxed);
}

int64_t shared_form_count() noexcept { return g_shared_form_count.load(std::memory_order_relaxed); }

subscription_index::subscription_index() noexcept = default;
subscription_index::~subscription_index() = default;

subscription_index::subscription_index(subscription_index&& other) noexcept
    : count(std::exchange(other.count, 0)), by_filter(std::move(other.by_filter)) {}

subscription_index& subscription_index::operator=(subscription_index&& other) noexcept {
  count = std::exchange(other.count, 0);
  by_filter = std::move(other.by_filter);
  return *this;
}

namespace {

// Files an entry in the index; a failed insertion drops the index (walks
// are then exact, merely slower) until the list grows again.
void index_add(subscription_index* index, subscription* s) noexcept {
  if (!index->by_filter) return;
  try {
    index->by_filter->entries.emplace(std::string_view(s->filter_text()), s);
  } catch (...) {
    index->by_filter.reset();
  }
}

// Builds the index once the list is long enough for walks to cost; the walk
// that builds it also counts the list and sets every entry's `prev`, so a
// list linked by hand is exact from here on.
void index_build(subscription* head, subscription_index* index) noexcept {
  try {
    auto built = std::make_unique<subscription_filter_map>();
    size_t count = 0;
    subscription* prev = nullptr;
    for (subscription* s = head; s != nullptr; prev = s, s = s->next) {
      s->prev = prev;
      built->entries.emplace(std::string_view(s->filter_text()), s);
      ++count;
    }
    index->count = count;
    index->by_filter = std::move(built);
  } catch (...) {
    // Left unbuilt: lookups walk.
  }
}

void index_build_if_due(subscription* head, subscription_index* index) noexcept {
  if (index->by_filter || index->count < SUBSCRIPTION_INDEX_FROM) return;
  index_build(head, index);
}

subscription* walk_find(subscription* head, const char* filter) noexcept {
  for (subscription* s = head; s != nullptr; s = s->next) {
    if (std::strcmp(s->filter_text(), filter) == 0) return s;
  }
  return nullptr;
}

// Unlinks `s`, whose `prev` is exact, and frees it.
void unlink_and_free(subscription** head, subscription_index* index, subscription* s) noexcept {
  if (s->prev != nullptr) {
    s->prev->next = s->next;
  } else {
    *head = s->next;
  }
  if (s->next != nullptr) s->next->prev = s->prev;
  if (index != nullptr) {
    if (index->by_filter) index->by_filter->entries.erase(std::string_view(s->filter_text()));
    if (index->count > 0) index->count -= 1;
  }
  destroy(s);
  routing_changed();
}

}  // namespace

subscription* subscription_find(subscription* head, const subscription_index& index,
                                const char* filter) noexcept {
  if (!index.by_filter) return walk_find(head, filter);
  const auto& entries = index.by_filter->entries;
  auto it = entries.find(std::string_view(filter));
  return it != entries.end() ? it->second : nullptr;
}

void subscription_push_front(subscription** head, subscription_index* index,
                             subscription* s) noexcept {
  subscription_insert_after(head, index, nullptr, s);
}

void subscription_insert_after(subscription** head, subscription_index* index, subscription* after,
                               subscription* s) noexcept {
  subscription** link = after != nullptr ? &after->next : head;
  s->prev = after;
  s->next = *link;
  if (s->next != nullptr) s->next->prev = s;
  *link = s;
  index->count += 1;
  index_add(index, s);
  index_build_if_due(*head, index);
}

void subscription_reserve(subscription* head, subscription_index* index, size_t more) noexcept {
  if (index->count + more < SUBSCRIPTION_INDEX_FROM) return;
  if (!index->by_filter) index_build(head, index);
  if (!index->by_filter) return;
  try {
    index->by_filter->entries.reserve(index->count + more);
  } catch (...) {
    // Grows entry by entry instead.
  }
}

bool subscription_remove(subscription** head, subscription_index* index,
                         const char* filter) noexcept {
  if (index != nullptr && index->by_filter) {
    subscription* s = subscription_find(*head, *index, filter);
    if (s == nullptr) return false;
    unlink_and_free(head, index, s);
    return true;
  }
  // Unindexed: the walk finds the entry and sets the `prev` it unlinks by.
  subscription* prev = nullptr;
  for (subscription* s = *head; s != nullptr; prev = s, s = s->next) {
    if (std::strcmp(s->filter_text(), filter) == 0) {
      s->prev = prev;
      unlink_and_free(head, index, s);
      return true;
    }
  }
  return false;
}

bool subscription_remove(subscription** head, const char* filter) noexcept {
  return subscription_remove(head, nullptr, filter);
}

void subscription_free_all(subscription** head, subscription_index* index) noexcept {
  if (index != nullptr) {
    index->by_filter.reset();
    index->count = 0;
  }
  subscription* s = *head;
  *head = nullptr;
  // Also for an empty list: a client record is freed through here, and a
  // list changes hands (session attach and detach) through here.
  routing_changed();
  while (s != nullptr) {
    subscription* next = s->next;
    destroy(s);
    s = next;
  }
}

void subscription_free_all(subscription** head) noexcept { subscription_free_all(head, nullptr); }

}  // namespace bvm
