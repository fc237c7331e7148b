// The set of QoS 2 identifiers awaiting release: kept sorted and unique,
// bounded by the limit the caller passes, and a failed allocation refuses
// the identifier instead of throwing.
#include "base/packet_id_set.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/alloc.h"

namespace bvm {
namespace {

TEST(PacketIdSet, KeepsIdentifiersSortedAndOnce) {
  packet_id_set s;
  for (int id : {7, 3, 65535, 3, 1}) EXPECT_TRUE(s.insert(static_cast<uint16_t>(id), 10));
  EXPECT_EQ(s.ids(), (std::vector<uint16_t>{1, 3, 7, 65535}));
  EXPECT_TRUE(s.contains(65535));
  EXPECT_TRUE(s.erase(3));
  EXPECT_FALSE(s.erase(3));
  EXPECT_FALSE(s.contains(3));
  EXPECT_EQ(s.size(), 3u);
}

TEST(PacketIdSet, TheLimitRefusesNewIdentifiersOnly) {
  packet_id_set s;
  EXPECT_TRUE(s.insert(1, 2));
  EXPECT_TRUE(s.insert(2, 2));
  EXPECT_FALSE(s.insert(3, 2));
  EXPECT_TRUE(s.insert(2, 2));  // already held: nothing new to store
  EXPECT_EQ(s.size(), 2u);
}

TEST(PacketIdSet, AFailedAllocationRefusesTheIdentifier) {
  packet_id_set s;
  test_fail_nth_alloc(1);
  EXPECT_FALSE(s.insert(5, 10));
  test_fail_nth_alloc(0);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.insert(5, 10));
}

}  // namespace
}  // namespace bvm
