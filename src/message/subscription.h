// Subscription lists: one per connection, or per detached session.
//
// A list holds each filter text once; new entries go to the head, and the
// order matters: the fan-out takes the first entry of a list whose filter
// matches a topic.
#pragma once

#include <cstdint>
#include <memory>

#include "config/settings.h"
#include "message/subscription_index.h"
#include "state/state.h"

namespace bvm {

// Options a level 5 client may set on a subscription, as the bits of its
// SUBSCRIBE options byte. They are stored only in full protocol mode and
// act only there; everywhere else an entry's options are 0.
inline constexpr uint8_t SUB_NO_LOCAL = 0x04;             // not the subscriber's own messages
inline constexpr uint8_t SUB_RETAIN_AS_PUBLISHED = 0x08;  // RETAIN as the publisher set it
inline constexpr uint8_t SUB_STORED_OPTIONS = SUB_NO_LOCAL | SUB_RETAIN_AS_PUBLISHED;

// The largest Subscription Identifier (the largest variable byte integer).
inline constexpr uint32_t SUBSCRIPTION_IDENTIFIER_MAX = 268'435'455;

struct subscription {
  subscription() = default;
  subscription(const subscription&) = delete;
  subscription& operator=(const subscription&) = delete;
  // Keeps the count of shared-form entries (shared_form_count) true.
  ~subscription();

  // The filter's first 255 bytes, all of it for most filters; what the
  // default mode keeps. filter_text() is the whole filter, unique within its
  // list.
  char filter[256] = {};
  // A filter longer than 255 bytes subscribed in full protocol mode, whole;
  // null for every other.
  std::unique_ptr<char[]> long_filter;
  int32_t qos = 0;      // granted QoS, 0 or 1 (2 in full protocol mode)
  uint8_t options = 0;  // SUB_NO_LOCAL, SUB_RETAIN_AS_PUBLISHED
  // Where FILTER begins when the text has the shared form
  // "$share/NAME/FILTER" (NAME not empty and free of '/', '+' and '#',
  // FILTER not empty); 0 otherwise. Set by subscription_set_filter. Whether
  // the entry acts as a shared subscription depends on the mode as well
  // (subscription_is_shared).
  uint16_t share_at = 0;
  // The Subscription Identifier a level 5 client gave the SUBSCRIBE (full
  // protocol mode), 1..268,435,455; 0 for none. Set through
  // subscription_set_identifier, which keeps the broker-wide count true.
  uint32_t identifier = 0;
  subscription* next = nullptr;
  // The entry before this one; kept by the list functions below, so that an
  // indexed entry is unlinked without a walk.
  subscription* prev = nullptr;
  // Where the fan-out's index (routing/route_index.cpp) filed the entry, so
  // that one removal is taken out without a search; the index's own
  // bookkeeping, checked against the index before it is trusted.
  mutable uint32_t route_entry = UINT32_MAX;

  const char* filter_text() const noexcept { return long_filter ? long_filter.get() : filter; }
};

// True when the entry is a shared subscription: a shared-form text in full
// protocol mode. In the default mode "$share/..." is an ordinary filter.
inline bool subscription_is_shared(const subscription& s) noexcept REQUIRES(s_mutex) {
  return s.share_at != 0 && s_settings.full_protocol;
}

// Copies the filter text, cut at 255 bytes, and notes whether it has the
// shared form.
void subscription_set_filter(subscription* s, const char* filter) noexcept;
// The same keeping a longer text whole when `whole` (full protocol mode).
// False when memory for it is short: the entry then holds no filter and the
// caller frees it.
[[nodiscard]] bool subscription_set_filter(subscription* s, const char* filter,
                                           bool whole) noexcept;
// Where FILTER begins in a "$share/NAME/FILTER" text, or 0 when the text
// does not have that form (whether FILTER is a valid filter is not checked).
uint16_t share_filter_offset(const char* filter) noexcept;
// True when the text starts with "$share/": in full protocol mode such a
// filter is a shared subscription or refused.
bool has_share_prefix(const char* filter) noexcept;
// How many entries, in all lists, have the shared form. Routing asks it
// once per message, so a broker without shared subscriptions pays nothing
// more. Any thread.
int64_t shared_form_count() noexcept;

// Sets (or with 0 clears) the entry's Subscription Identifier.
void subscription_set_identifier(subscription* s, uint32_t identifier) noexcept;
// How many entries, in all lists, have a Subscription Identifier. Routing
// asks it once per message: without any, deliveries take no extra walk.
// Any thread.
int64_t subscription_identifier_count() noexcept;

// A list is its head and its index (subscription_index.h); the functions
// below keep both exact. A null index stands for a list built entry by entry
// (tests and benchmarks): it is walked.

// The entry with exactly this (whole) filter text, or null.
subscription* subscription_find(subscription* head, const subscription_index& index,
                                const char* filter) noexcept;
// Links `s` (its filter set, not in any list) at the head of the list.
void subscription_push_front(subscription** head, subscription_index* index,
                             subscription* s) noexcept;
// Links `s` after `after`, or at the head when `after` is null.
void subscription_insert_after(subscription** head, subscription_index* index, subscription* after,
                               subscription* s) noexcept;
// Makes room in the index for `more` entries about to be added, so that
// adding them costs no rehashing of those already there (a request of many
// filters handled in slices pays for its growth once, up front).
void subscription_reserve(subscription* head, subscription_index* index, size_t more) noexcept;
// Unlinks and frees the entry with exactly this filter text; true if found.
bool subscription_remove(subscription** head, subscription_index* index,
                         const char* filter) noexcept;
bool subscription_remove(subscription** head, const char* filter) noexcept;
// Frees every entry; *head becomes null and the index empty.
void subscription_free_all(subscription** head, subscription_index* index) noexcept;
void subscription_free_all(subscription** head) noexcept;
// How many entries the index is built from: below it a walk is as fast.
inline constexpr size_t SUBSCRIPTION_INDEX_FROM = 32;

// routing_changed() (state/state.h) goes with every change to a list.

}  // namespace bvm
