// A client's receive size in full protocol mode follows what it sends.
#include "net/receive_size.h"

#include <gtest/gtest.h>

namespace {

using bvm::next_receive_size;
using bvm::RECEIVE_ADAPTIVE_MAX;
using bvm::RECEIVE_START;

TEST(ReceiveSize, FollowsWhatTheClientSends) {
  struct step_case {
    const char* name;
    size_t current, asked, received, ceiling, next;
  };
  const size_t k = 1024;
  const step_case cases[] = {
      {"a filled receive doubles", 8 * k, 8 * k, 8 * k, 64 * k, 16 * k},
      {"up to the ceiling", 64 * k, 64 * k, 64 * k, 64 * k, 64 * k},
      {"a ceiling the host set below the size", 32 * k, 32 * k, 32 * k, 16 * k, 16 * k},
      {"a half-full receive keeps the size", 32 * k, 32 * k, 16 * k, 64 * k, 32 * k},
      {"a receive of little halves", 32 * k, 32 * k, 100, 64 * k, 16 * k},
      {"never below the start", 8 * k, 8 * k, 1, 64 * k, RECEIVE_START},
      {"a receive cut short by the input limit does not grow", 32 * k, 5 * k, 5 * k, 64 * k,
       32 * k},
      {"a start above a small ceiling", 8 * k, 8 * k, 8 * k, 4 * k, RECEIVE_START},
  };
  for (const step_case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(next_receive_size(tc.current, tc.asked, tc.received, tc.ceiling), tc.next);
  }
}

TEST(ReceiveSize, ABulkSenderReachesTheCeilingAndAQuietOneComesBack) {
  size_t size = RECEIVE_START;
  int steps = 0;
  while (size < RECEIVE_ADAPTIVE_MAX && steps++ < 10) {
    size = next_receive_size(size, size, size, RECEIVE_ADAPTIVE_MAX);
  }
  EXPECT_EQ(size, RECEIVE_ADAPTIVE_MAX);
  EXPECT_EQ(steps, 3);
  steps = 0;
  while (size > RECEIVE_START && steps++ < 10) size = next_receive_size(size, size, 40, size);
  EXPECT_EQ(size, RECEIVE_START);
  EXPECT_EQ(steps, 3);
}

}  // namespace
