// The filters of one subscription list by their text, so that finding,
// adding and removing an entry costs the same in a list of 100,000 entries
// as in one of ten. A list and its index travel together: a client's list
// (`subs`, `subs_index`) and a detached session's.
#pragma once

#include <cstddef>
#include <memory>

namespace bvm {

struct subscription_filter_map;

struct subscription_index {
  subscription_index() noexcept;
  ~subscription_index();
  // Moving leaves the source empty, as its list becomes.
  subscription_index(subscription_index&& other) noexcept;
  subscription_index& operator=(subscription_index&& other) noexcept;

  // Entries in the list, kept by the list functions of message/subscription.h.
  size_t count = 0;
  // Whole filter text -> entry. Null while the list is short (a walk is as
  // fast, and an idle client pays nothing), and when memory for it was
  // short: lookups then walk the list.
  std::unique_ptr<subscription_filter_map> by_filter;
};

}  // namespace bvm
