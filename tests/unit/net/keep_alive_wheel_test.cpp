// The keep-alive wheel and the identifier index, on records that are never
// connected to a socket: deadlines as the loop's sweep applied them, and
// take-over lookups.
#include "net/keep_alive_wheel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "net/client.h"
#include "net/client_ids.h"

namespace bvm {
namespace {

// A record whose limit starts at `since` (the accept, or the last receive).
struct record_case {
  const char* name;
  bool connected;
  int32_t keep_alive;  // seconds
  int64_t limit_ms;    // when the record is closed, counted from `since`
};

// Sweeps every millisecond from `from` to `to`; the first time c is closing.
int64_t closed_at(mqtt_client* c, int64_t from, int64_t to) REQUIRES(s_mutex) {
  for (int64_t t = from; t <= to; ++t) {
    keep_alive_sweep(t);
    if (c->closing != 0) return t;
  }
  return -1;
}

TEST(KeepAliveWheel, ClosesJustPastTheLimitAndNotBefore) {
  const record_case cases[] = {
      {"keep-alive 1 s", true, 1, 1500},
      {"keep-alive 2 s", true, 2, 3000},
      {"keep-alive 7 s (past one turn)", true, 7, 10500},
      {"no CONNECT", false, 0, 10000},
  };
  lock_guard lock(s_mutex);
  for (const record_case& k : cases) {
    SCOPED_TRACE(k.name);
    const int64_t since = 1000000;
    mqtt_client c;
    c.connected = k.connected ? 1 : 0;
    c.keep_alive = k.keep_alive;
    c.accepted_at = since;
    c.last_activity = since;
    keep_alive_sweep(since);
    keep_alive_schedule(&c, since);
    int64_t at = closed_at(&c, since, since + k.limit_ms + 100);
    ASSERT_GT(at, since + k.limit_ms) << "closed at its limit, not past it";
    EXPECT_LE(at, since + k.limit_ms + 8) << "a slot is checked within 4 ms of its deadline";
    EXPECT_EQ(c.why_closing,
              k.connected ? close_reason::keep_alive : close_reason::connect_deadline);
  }
}

TEST(KeepAliveWheel, ActivityMovesTheDeadlineAndNoKeepAliveHasNone) {
  lock_guard lock(s_mutex);
  const int64_t since = 2000000;
  mqtt_client pinging;
  pinging.connected = 1;
  pinging.keep_alive = 1;
  pinging.last_activity = since;
  mqtt_client unlimited;
  unlimited.connected = 1;
  unlimited.keep_alive = 0;
  unlimited.last_activity = since;
  keep_alive_sweep(since);
  keep_alive_schedule(&pinging, since);
  keep_alive_schedule(&unlimited, since);
  // A receive every second keeps a 1 s keep-alive open for 10 s.
  for (int64_t t = since; t <= since + 10000; ++t) {
    if ((t - since) % 1000 == 999) pinging.last_activity = t;
    keep_alive_sweep(t);
    ASSERT_EQ(pinging.closing, 0) << "at +" << t - since << " ms";
  }
  EXPECT_EQ(unlimited.closing, 0);
  EXPECT_EQ(unlimited.timer_slot, -1);
}

TEST(KeepAliveWheel, ClockJumpsChecksEverySlotOnce) {
  lock_guard lock(s_mutex);
  const int64_t since = 3000000;
  mqtt_client soon;
  soon.connected = 1;
  soon.keep_alive = 1;
  soon.last_activity = since;
  mqtt_client later;
  later.connected = 1;
  later.keep_alive = 100;
  later.last_activity = since;
  keep_alive_sweep(since);
  keep_alive_schedule(&soon, since);
  keep_alive_schedule(&later, since);
  keep_alive_sweep(since + 60000);  // a test seam moved the clock a minute on
  EXPECT_EQ(soon.closing, 1);
  EXPECT_EQ(later.closing, 0);
  keep_alive_sweep(since + 100);  // and back: nothing is closed for it
  EXPECT_EQ(later.closing, 0);
  keep_alive_sweep(since + 150000);
  EXPECT_EQ(later.closing, 0);
  keep_alive_sweep(since + 150008);  // the slot after its deadline
  EXPECT_EQ(later.closing, 1);
}

TEST(ClientIds, FindsTheNewestOtherRecordWithTheIdentifier) {
  lock_guard lock(s_mutex);
  constexpr int N = 600;  // past the first table size: it grows
  std::vector<std::unique_ptr<mqtt_client>> recs;
  for (int i = 0; i < N; ++i) {
    recs.push_back(std::make_unique<mqtt_client>());
    std::snprintf(recs.back()->client_id, sizeof recs.back()->client_id, "id-%d", i % (N / 2));
    recs.back()->serial = static_cast<uint64_t>(i + 1);
  }
  for (int i = 0; i < N / 2; ++i) client_ids_add(recs[static_cast<size_t>(i)].get());
  for (int i = 0; i < N / 2; ++i) {
    mqtt_client* newcomer = recs[static_cast<size_t>(i + N / 2)].get();
    EXPECT_EQ(client_ids_find_other(newcomer), recs[static_cast<size_t>(i)].get());
  }
  client_ids_add(recs[N / 2].get());  // same identifier as recs[0], newer
  EXPECT_EQ(client_ids_find_other(recs[0].get()), recs[N / 2].get());
  client_ids_remove(recs[N / 2].get());
  recs[0].reset();  // a destroyed record leaves the index
  EXPECT_EQ(client_ids_find_other(recs[N / 2].get()), nullptr);
  mqtt_client stranger;
  std::snprintf(stranger.client_id, sizeof stranger.client_id, "nobody");
  EXPECT_EQ(client_ids_find_other(&stranger), nullptr);
}

}  // namespace
}  // namespace bvm
