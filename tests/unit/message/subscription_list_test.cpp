#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/alloc.h"
#include "message/subscription.h"

namespace bvm {
namespace {

// A list and its index next to the order the list must have: newest first,
// each filter once, as SUBSCRIBE keeps it.
struct indexed_list {
  subscription* head = nullptr;
  subscription_index index;
  std::vector<std::string> expected;

  ~indexed_list() { subscription_free_all(&head, &index); }

  // SUBSCRIBE's path: a filter the list holds stays where it is.
  void add(const std::string& filter) {
    if (subscription_find(head, index, filter.c_str()) != nullptr) return;
    subscription* s = try_new<subscription>();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(subscription_set_filter(s, filter.c_str(), true));
    subscription_push_front(&head, &index, s);
    expected.insert(expected.begin(), filter);
  }
  void remove(const std::string& filter) {
    const auto at = std::find(expected.begin(), expected.end(), filter);
    EXPECT_EQ(subscription_remove(&head, &index, filter.c_str()), at != expected.end()) << filter;
    if (at != expected.end()) expected.erase(at);
  }
  // A session's attach or detach: the list and its index change hands.
  void hand_over_to(indexed_list* to) {
    subscription_free_all(&to->head, &to->index);
    to->head = std::exchange(head, nullptr);
    to->index = std::move(index);
    to->expected = std::exchange(expected, {});
  }

  // The walk in both directions gives the expected order, every filter is
  // found as itself, and the count is true.
  void check(const std::vector<std::string>& absent) const {
    std::vector<std::string> forward;
    const subscription* prev = nullptr;
    for (const subscription* s = head; s != nullptr; prev = s, s = s->next) {
      EXPECT_EQ(s->prev, prev) << s->filter_text();
      forward.emplace_back(s->filter_text());
    }
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(index.count, expected.size());
    // Built once the list grows past the index size; kept as it shrinks.
    if (expected.size() >= SUBSCRIPTION_INDEX_FROM) {
      EXPECT_NE(index.by_filter, nullptr);
    }
    for (const std::string& f : expected) {
      const subscription* s = subscription_find(head, index, f.c_str());
      ASSERT_NE(s, nullptr) << f;
      EXPECT_EQ(s->filter_text(), f);
    }
    for (const std::string& f : absent) {
      EXPECT_EQ(subscription_find(head, index, f.c_str()), nullptr) << f;
    }
  }
};

std::string nth(int i) { return "f/" + std::to_string(i); }
// Longer than the 255 bytes the default mode keeps: these differ only past them.
std::string long_nth(int i) { return std::string(300, 'x') + "/" + std::to_string(i); }

enum class op { add_range, remove_range, add_long_range, hand_over, hand_back };
struct step {
  op what;
  int from = 0;
  int to = 0;  // exclusive
};
struct list_case {
  const char* name;
  std::vector<step> steps;
};

const list_case CASES[] = {
    {"few, resubscribed, removed",
     {{op::add_range, 0, 5}, {op::add_range, 2, 4}, {op::remove_range, 1, 3}}},
    {"grows past the index size", {{op::add_range, 0, 40}, {op::add_range, 10, 20}}},
    {"removal of head, middle and tail",
     {{op::add_range, 0, 50},
      {op::remove_range, 49, 50},
      {op::remove_range, 20, 25},
      {op::remove_range, 0, 1}}},
    {"shrinks below it and grows again",
     {{op::add_range, 0, 40}, {op::remove_range, 0, 35}, {op::add_range, 100, 140}}},
    {"unknown filters removed", {{op::add_range, 0, 40}, {op::remove_range, 1000, 1010}}},
    {"long filters whole",
     {{op::add_long_range, 0, 40}, {op::add_long_range, 0, 40}, {op::remove_range, -40, -30}}},
    {"detached and attached again",
     {{op::add_range, 0, 60},
      {op::hand_over},
      {op::add_range, 55, 70},
      {op::remove_range, 0, 10},
      {op::hand_back},
      {op::add_range, 0, 5}}},
    {"many", {{op::add_range, 0, 5000}, {op::remove_range, 1000, 4000}, {op::add_range, 0, 5000}}},
};

TEST(SubscriptionList, TheIndexStaysExactThroughEveryChange) {
  for (const list_case& tc : CASES) {
    SCOPED_TRACE(tc.name);
    indexed_list client;
    indexed_list session;
    indexed_list* current = &client;
    for (const step& st : tc.steps) {
      switch (st.what) {
        case op::add_range:
          for (int i = st.from; i < st.to; ++i) current->add(nth(i));
          break;
        case op::add_long_range:
          for (int i = st.from; i < st.to; ++i) current->add(long_nth(i));
          break;
        case op::remove_range:
          // Negative bounds name the long filters.
          for (int i = st.from; i < st.to; ++i) current->remove(i < 0 ? long_nth(-i - 1) : nth(i));
          break;
        case op::hand_over:
          client.hand_over_to(&session);
          current = &session;
          break;
        case op::hand_back:
          session.hand_over_to(&client);
          current = &client;
          break;
      }
      ASSERT_FALSE(HasFailure());
    }
    current->check({"f/-1", "f/99999", long_nth(99999), std::string(300, 'x')});
    const indexed_list* other = current == &client ? &session : &client;
    other->check({nth(0)});
  }
}

// A list linked by hand (as tests and benchmarks build them) is walked; the
// list functions count only what they link, so its index comes a little
// later, and is then exact: counted and every `prev` set.
TEST(SubscriptionList, AListLinkedByHandIsIndexedWhenItGrows) {
  indexed_list list;
  for (int i = 0; i < 10; ++i) {
    subscription* s = try_new<subscription>();
    ASSERT_NE(s, nullptr);
    subscription_set_filter(s, nth(i).c_str());
    s->next = list.head;
    list.head = s;
    list.expected.insert(list.expected.begin(), nth(i));
  }
  EXPECT_NE(subscription_find(list.head, list.index, "f/3"), nullptr);
  for (int i = 10; i < 60; ++i) list.add(nth(i));
  list.check({"f/60"});
  list.remove("f/0");
  list.remove("f/59");
  list.check({"f/0", "f/59"});
}

}  // namespace
}  // namespace bvm
