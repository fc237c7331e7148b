#include "message/subscription.h"

#include <atomic>
#include <cstring>

#include "base/alloc.h"
#include "base/text.h"

namespace bvm {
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

subscription* subscription_find(subscription* head, const char* filter) noexcept {
  for (subscription* s = head; s != nullptr; s = s->next) {
    if (std::strcmp(s->filter_text(), filter) == 0) return s;
  }
  return nullptr;
}

bool subscription_remove(subscription** head, const char* filter) noexcept {
  for (subscription** link = head; *link != nullptr; link = &(*link)->next) {
    subscription* s = *link;
    if (std::strcmp(s->filter_text(), filter) == 0) {
      *link = s->next;
      destroy(s);
      routing_changed();
      return true;
    }
  }
  return false;
}

void subscription_free_all(subscription** head) noexcept {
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

}  // namespace bvm
