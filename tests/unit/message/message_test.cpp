#include "message/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "base/shared_bytes.h"

namespace bvm {
namespace {

TEST(Message, KeepsTopicOriginPayloadAndFlags) {
  const uint8_t bytes[] = {'o', 'n', 0, 'x'};
  message_ref m = message::make("plant/pump", bytes, sizeof bytes, 1, true, "sensor-1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic(), "plant/pump");
  EXPECT_EQ(m->origin(), "sensor-1");
  EXPECT_EQ(m->payload_size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->payload()), 4), std::string("on\0x", 4));
  EXPECT_STREQ(m->payload_text(), "on");  // a C text ends at the first NUL
  EXPECT_EQ(m->payload()[4], 0);          // and one always follows the bytes
  EXPECT_EQ(m->qos(), 1);
  EXPECT_TRUE(m->retain());
}

TEST(Message, EmptyAndNullPayloadsAreEmptyTexts) {
  message_ref m = message::make("t", nullptr, 0, 0, false, nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload_size(), 0u);
  EXPECT_STREQ(m->payload_text(), "");
  EXPECT_EQ(m->origin(), "");
}

TEST(Message, StoredFormsCutAsFixedFieldsDid) {
  std::string topic(300, 't');
  std::string origin(200, 'c');
  message_ref m = message::make(topic.c_str(), nullptr, 0, 0, false, origin.c_str());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic().size(), 300u);
  EXPECT_EQ(m->stored_topic().size(), 255u);
  EXPECT_EQ(m->stored_origin().size(), 127u);
}

TEST(Message, AllocationFailureGivesNull) {
  test_fail_nth_alloc(1);
  message_ref m = message::make("t", nullptr, 0, 0, false, "c");
  test_fail_nth_alloc(0);
  EXPECT_FALSE(m);
}

TEST(Message, ReferencesFromManyThreadsFreeOnce) {
  message_ref m = message::make("t", nullptr, 0, 0, false, "c");
  ASSERT_TRUE(m);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([m] {
      for (int i = 0; i < 10000; ++i) {
        message_ref copy = m;
        copy.reset();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m->use_count(), 1u);
}

// Level 5 extras sit behind the payload: the texts and payload read as
// before, the extras come back as given, and a message without them has
// none and never expires.
TEST(Message, ExtrasKeptBehindThePayload) {
  const uint8_t props[] = {0x03, 0x00, 0x01, 'x', 0x26, 0x00, 0x00, 0x00, 0x00};
  message_extras e;
  e.properties = props;
  e.expires = true;
  e.expires_at_ms = 123456789;
  e.expiry_interval = 60;
  const uint8_t payload[] = {'p', 0x00, 'q'};
  message_ref m = message::make("a/b", payload, 1, true, "pub", e);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->topic(), "a/b");
  EXPECT_EQ(m->origin(), "pub");
  ASSERT_EQ(m->payload_size(), 3u);
  EXPECT_EQ(m->payload()[2], 'q');
  EXPECT_EQ(m->payload()[3], 0);  // the NUL after the payload stays
  ASSERT_TRUE(m->has_extras());
  const message_extras got = m->extras();
  EXPECT_TRUE(
      std::equal(got.properties.begin(), got.properties.end(), std::begin(props), std::end(props)));
  EXPECT_EQ(got.properties.size(), sizeof props);
  EXPECT_TRUE(got.expires);
  EXPECT_EQ(got.expires_at_ms, 123456789);
  EXPECT_EQ(got.expiry_interval, 60u);
  EXPECT_FALSE(m->expired(123456788));
  EXPECT_TRUE(m->expired(123456789));

  message_ref plain = message::make("a/b", payload, 3, 1, true, "pub");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_extras());
  EXPECT_TRUE(plain->extras().properties.empty());
  EXPECT_FALSE(plain->expired(INT64_MAX));

  // Extras with nothing in them still say so (an expiry without properties).
  message_extras only_expiry;
  only_expiry.expires = true;
  message_ref bare = message::make(std::string_view("t"), {}, 0, false, "", only_expiry);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->has_extras());
  EXPECT_TRUE(bare->extras().properties.empty());
}

TEST(SharedBytes, CopyAndWritable) {
  const uint8_t bytes[] = {1, 2, 3};
  shared_bytes_ref b = shared_bytes::copy_of(bytes);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 3u);
  EXPECT_EQ(b->data()[2], 3);
  shared_bytes::writable w = shared_bytes::make(0);
  ASSERT_TRUE(w.ref);
  EXPECT_EQ(w.ref->size(), 0u);
}

}  // namespace
}  // namespace bvm
