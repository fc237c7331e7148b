// Sessions whose lifetime changes while the fan-out's index follows the
// subscription lists: a connection ending frees its session (expiry 0), a
// take-over replaces one, a clean start discards one. Each sequence leaves
// the broker routing correctly afterwards; under AddressSanitizer a record
// read after it was freed fails the test.
#include <string>

#include "integration/support/full_mode.h"
#include "integration/support/mqtt5.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

using namespace v5;

class SessionLifetime : public full_mode_test {
 protected:
  // A subscriber to t/# and a publisher, and enough messages after the last
  // change for the fan-out to build its index, which then follows the
  // change the test makes.
  void start_traffic() {
    watcher_.connect(port_);
    watcher_.handshake(opts("watcher"));
    watcher_.subscribe_to("t/#");
    publisher_.connect(port_);
    publisher_.handshake(opts("publisher"));
    warm_up();
  }
  void warm_up() {
    for (int i = 0; i < 8; ++i) publish_and_see("warm-up");
  }
  void publish_and_see(const std::string& payload) {
    publisher_.send(publish_packet("t/x", payload));
    watcher_.expect_publish("t/x", payload);
  }
  test_client watcher_;
  test_client publisher_;
};

// A stored level 4 session resumed at level 5 without a Session Expiry
// Interval ends with its connection.
TEST_F(SessionLifetime, ResumedSessionWithoutExpiryEndsWithItsConnection) {
  {
    test_client x(port_);
    x.handshake(persistent("x"));
    x.subscribe_to("t/x", 1);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  test_client x(port_);
  connect5 o;
  o.client_id = "x";
  o.clean = false;
  x.send(v5::connect_packet(o));
  x.expect(full_connack(true));
  start_traffic();
  x.close();
  ASSERT_TRUE(eventually([] { return broker_client_count() == 2; }));
  publish_and_see("after");
  // The session is gone: a new connection finds none.
  test_client again(port_);
  again.send(v5::connect_packet(o));
  again.expect(full_connack(false));
}

// The same, for the connection a take-over closes and for a clean start
// that discards the stored session.
TEST_F(SessionLifetime, TakeOverAndCleanStartOfASessionThatIsFollowed) {
  start_traffic();
  test_client first(port_);
  first.handshake(persistent("y"));
  first.subscribe_to("t/x", 1);
  publisher_.send(publish_packet("t/x", "both"));
  watcher_.expect_publish("t/x", "both");
  first.expect_publish("t/x", "both");
  warm_up();
  test_client second(port_);
  connect5 o;
  o.client_id = "y";
  o.clean = false;
  second.send(v5::connect_packet(o));
  second.expect(full_connack(true));
  EXPECT_TRUE(first.closed_within(2000));
  warm_up();
  second.close();
  ASSERT_TRUE(eventually([] { return broker_client_count() == 2; }));
  publish_and_see("after take-over");
  test_client third(port_);
  third.handshake(persistent("y"));
  warm_up();
  test_client clean(port_);
  clean.handshake(opts("y"));
  publish_and_see("after clean start");
}

}  // namespace
}  // namespace bvt
