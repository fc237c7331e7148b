// Admission under the pending-socket limits: sockets that have not sent a
// CONNECT give way, oldest first, to a newcomer; connected clients never do.
#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

// A number from the counters report; -1 when the key is absent.
long long counter(const char* key) {
  const std::string json = brelvane_counters_json();
  const std::string needle = std::string("\"") + key + "\":";
  const size_t at = json.find(needle);
  return at == std::string::npos ? -1 : std::stoll(json.substr(at + needle.size()));
}

class admission_test : public broker_test {
 protected:
  admission_test() { auto_start_ = false; }
  void TearDown() override {
    broker_test::TearDown();
    EXPECT_EQ(brelvane_configure(nullptr), 0);
  }
};

TEST_F(admission_test, WithoutLimitsNothingIsCountedOrReported) {
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  EXPECT_EQ(counter("pending_connects_closed"), -1);
}

TEST_F(admission_test, TheOldestSilentSocketMakesRoomForANewcomer) {
  struct row {
    const char* config;
    const char* why;
  };
  // Each time: one connected client and four silent sockets, then a newcomer.
  const row rows[] = {
      {R"({"max_pending_connects":4})", "the total limit"},
      {R"({"max_pending_connects_per_address":4})", "the limit of one address"},
      {R"({"max_clients":5,"max_pending_connects":100})", "a full broker"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    ASSERT_EQ(brelvane_configure(r.config), 0) << mqtt_last_error();
    ASSERT_EQ(start(), 0) << mqtt_last_error();
    const long long closed_before = counter("pending_connects_closed");
    ASSERT_GE(closed_before, 0);
    test_client settled(port_);
    settled.handshake(opts("settled"));
    std::vector<test_client> silent;
    for (int i = 0; i < 4; ++i) silent.emplace_back(port_);
    ASSERT_TRUE(eventually([] { return broker_client_count() == 5; }));

    test_client newcomer(port_);
    newcomer.handshake(opts("newcomer"));
    EXPECT_TRUE(silent[0].closed_within(2000));
    for (size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i].silent_for(50)) << i;
    settled.ping();
    newcomer.ping();
    EXPECT_EQ(counter("pending_connects_closed"), closed_before + 1);
    EXPECT_EQ(mqtt_broker_stop(), 0);
  }
}

}  // namespace
