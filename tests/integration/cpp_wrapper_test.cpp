// The C++ wrapper (brelvane_mqtt.hpp) against the real library: the broker's
// lifetime bound to an object, failures as exceptions with the library's
// reason, the bound port of a port-0 listener, binary publishing, and events
// by polling, by descriptor and by callback from a real client.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brelvane_mqtt.hpp"
#include "integration/support/test_client.h"

using namespace bvt;

namespace {

// Port 0 makes the system pick a free port; tests read it back through broker.port().
const char* const LOOPBACK_ANY_PORT =
    R"({"listeners":[{"transport":"tcp","address":"127.0.0.1","port":0}]})";

// Returns the message of a brelvane::error thrown by call. Any other exception type propagates out
// of the helper.
std::string what_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const brelvane::error& e) {
    return e.what();
  }
  return "(no exception)";
}

// Waits up to timeout_ms for the events descriptor to become readable. Returns nothing on timeout
// or poll failure, or if no event is queued despite the wakeup; otherwise it returns the event's
// copy().
std::optional<brelvane::owned_event> next_within(brelvane::broker& b, int timeout_ms) {
  pollfd p{b.events_fd(), POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  auto e = b.next_event();
  if (!e) return std::nullopt;
  return e->copy();
}

}  // namespace

// The broker lives only inside the block; the status check after it shows the destructor stopped
// it.
TEST(CppWrapper, StartsOnAnyPortAndStopsWithTheObject) {
  {
    brelvane::broker broker(LOOPBACK_ANY_PORT);
    ASSERT_TRUE(broker.running());
    int port = broker.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(broker.listeners(), (std::vector<brelvane::listener>{{"tcp", "127.0.0.1", port}}));
    EXPECT_NE(broker.config_json().find("\"running\":true"), std::string::npos);

    test_client c(port);
    c.handshake(opts("wrapped"));
    EXPECT_TRUE(eventually([&] {
      return broker.clients_json().find("\"client_id\":\"wrapped\"") != std::string::npos;
    }));

    // A second owner would stop this one's broker when it ends.
    EXPECT_EQ(what_of([] { brelvane::broker second(LOOPBACK_ANY_PORT); }),
              "mqtt_broker_start: the broker is already running");
    // The failed second construction left the first broker running.
    EXPECT_TRUE(broker.running());
  }
  EXPECT_EQ(mqtt_broker_status(), 0);
}

TEST(CppWrapper, FailuresThrowTheLibrarysReason) {
  EXPECT_EQ(what_of([] {
              // rfind(prefix, 0) == 0 tests that the message starts with the prefix; the rest of
              // the message varies.
              brelvane::broker::configure(R"({"max_clients":0})");
            }).rfind("brelvane_configure: Invalid configuration: max_clients: ", 0),
            0u);
  // A taken port: the constructor throws and nothing is left running.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed address binds to any interface on port 0, so the system picks a free port;
  // getsockname reads it back and ntohs converts it for the broker's port constructor.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  brelvane::broker::configure("");
  EXPECT_EQ(what_of([&] { brelvane::broker b(ntohs(a.sin_port)); }),
            "mqtt_broker_start: Failed to bind TCP port");
  EXPECT_EQ(mqtt_broker_status(), 0);
  ::close(taken);

  // A wildcard character such as + is refused in a publish topic.
  brelvane::broker broker(LOOPBACK_ANY_PORT);
  EXPECT_EQ(
      what_of([&] { broker.publish("a/+", "x"); }).rfind("brelvane_publish: Invalid topic name", 0),
      0u);
  EXPECT_EQ(what_of([&] { broker.disconnect_client("nobody"); }),
            "brelvane_disconnect_client: No such client");
  EXPECT_EQ(what_of([&] { brelvane::broker::configure("{}"); }),
            "brelvane_configure: Broker is running: stop it before configuring");
}

TEST(CppWrapper, EventsByPollingCarryEveryByte) {
  brelvane::broker broker(LOOPBACK_ANY_PORT);
  broker.subscribe_events("bin/#");
  // Message events come from the subscribe_events filter; this selects the connection kinds on top
  // of those.
  broker.select_events(brelvane::event_kind::connected | brelvane::event_kind::disconnected);

  // The payload holds NUL bytes, so comparisons use std::string built with an explicit length of
  // 4.
  const std::byte raw[] = {std::byte{0}, std::byte{0xff}, std::byte{'x'}, std::byte{0}};
  broker.publish("bin/host", raw, 1, false);
  auto host = next_within(broker, 3000);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->kind, brelvane::event_kind::message);
  EXPECT_EQ(host->topic, "bin/host");
  EXPECT_EQ(host->payload, std::string("\0\xffx\0", 4));
  // Events from host-side publishes carry "broker" as their client id.
  EXPECT_EQ(host->client_id, "broker");
  EXPECT_EQ(host->qos, 1);

  {
    test_client c(broker.port());
    c.handshake(opts("dev"));
    c.send(publish_packet("bin/dev", std::string("a\0b", 3)));
    // "elsewhere" does not match bin/#, so the next events are only the connect and the bin/dev
    // message.
    c.send(publish_packet("elsewhere", "no"));
    auto connected = next_within(broker, 3000);
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->kind, brelvane::event_kind::connected);
    EXPECT_EQ(connected->client_id, "dev");
    EXPECT_EQ((connected->address + ":" + connected->transport), "127.0.0.1:tcp");
    auto message = next_within(broker, 3000);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->topic, "bin/dev");
    EXPECT_EQ(message->payload, std::string("a\0b", 3));
    // Message ids follow in order: dev's message is the next after the host's.
    EXPECT_EQ(message->message_id, host->message_id + 1);
  }
  // The client closed with its scope without a DISCONNECT, giving the reason connection_lost; no
  // further event follows.
  auto gone = next_within(broker, 3000);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, brelvane::event_kind::disconnected);
  EXPECT_EQ(gone->reason, "connection_lost");
  EXPECT_FALSE(broker.next_event());
  broker.unsubscribe_events("bin/#");
  // Clears the event kind selection after the filter is removed.
  broker.select_events(0);
}

// The first callback invocation throws. Later events still reach the callback, and the exception
// is kept until take_callback_error hands it over, only once. The mutex guards payloads, which the
// callback fills while the test thread reads it.
TEST(CppWrapper, CallbackGetsEveryEventAndKeepsWhatItThrows) {
  brelvane::broker broker(LOOPBACK_ANY_PORT);
  broker.subscribe_events("cb/#");
  std::mutex m;
  std::vector<std::string> payloads;
  broker.on_event([&](const brelvane::event& e) {
    std::lock_guard lock(m);
    payloads.emplace_back(e.payload_text());
    if (payloads.size() == 1) throw std::runtime_error("the host's bug");
  });
  for (int i = 0; i < 3; ++i) broker.publish("cb/n", std::to_string(i));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return payloads.size() == 3;
  }));
  // While a callback is set, the poll queue stays empty.
  EXPECT_FALSE(broker.next_event());  // the callback takes them all
  // Without a callback, later events return to the poll queue, as cb/after shows.
  broker.on_event(nullptr);
  EXPECT_EQ(payloads, (std::vector<std::string>{"0", "1", "2"}));
  auto error = broker.take_callback_error();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the host's bug");
  }
  EXPECT_FALSE(broker.take_callback_error());

  broker.publish("cb/after", "");
  auto after = next_within(broker, 3000);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->topic, "cb/after");
}

// Covers an empty list, a single entry, and an IPv6 address beside a ws transport.
TEST(CppWrapper, ListenersReportParses) {
  using brelvane::listener;
  struct {
    const char* json;
    std::vector<listener> want;
  } cases[] = {
      {"[]", {}},
      {R"([{"transport":"tcp","address":"127.0.0.1","port":40123}])",
       {{"tcp", "127.0.0.1", 40123}}},
      {R"([{"transport":"tcp","address":"::1","port":1883},{"transport":"ws","address":"0.0.0.0","port":9001}])",
       {{"tcp", "::1", 1883}, {"ws", "0.0.0.0", 9001}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brelvane::detail::parse_listeners(c.json), c.want) << c.json;
}
