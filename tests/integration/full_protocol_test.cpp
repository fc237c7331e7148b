// Full protocol mode ("full_protocol": true): QoS 2 end to end. A client's
// QoS 2 PUBLISH is routed once however often it is resent before its
// PUBREL; a subscriber granted QoS 2 gets PUBLISH, PUBREL, and the flow
// survives a reconnect and a restart from the session snapshot. The default
// mode's refusal of QoS 2 is covered where the default mode is tested.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/full_mode.h"
#include "integration/support/mqtt5.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

bytes id_packet(uint8_t first, uint16_t id) {
  return bytes{first, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
}
bytes pubrec(uint16_t id) { return id_packet(0x50, id); }
bytes pubrel(uint16_t id) { return id_packet(0x62, id); }
bytes pubcomp(uint16_t id) { return id_packet(0x70, id); }

bytes with_dup(bytes publish) {
  publish[0] |= 0x08;
  return publish;
}

using v5::parse_publish;

class FullProtocol : public full_mode_test {};

TEST_F(FullProtocol, TheReportListsTheMode) {
  EXPECT_NE(std::string(brelvane_config_json()).find("\"full_protocol\":true"), std::string::npos);
}

// A QoS 2 PUBLISH is routed on arrival and answered with PUBREC; resent
// with DUP before its PUBREL it is answered again but not routed again;
// after PUBREL/PUBCOMP the identifier starts a new message.
struct inbound_case {
  const char* name;
  int level;
  bool session;
};

class InboundQos2 : public FullProtocol, public ::testing::WithParamInterface<inbound_case> {};

TEST_P(InboundQos2, RoutedOnceUntilReleased) {
  const inbound_case& k = GetParam();
  test_client sub(port_);
  sub.handshake(opts("sub"));
  subscribe(sub, "t", 0, 0);

  test_client pub(port_);
  pub.handshake(k.session ? persistent("pub", k.level) : opts("pub", k.level));
  const bytes first = publish_packet("t", "once", 2, 7, false, k.level);
  pub.send(first);
  pub.expect(pubrec(7));
  sub.expect_publish("t", "once", 0);

  pub.send(with_dup(first));
  pub.expect(pubrec(7));
  pub.send(with_dup(first));
  pub.expect(pubrec(7));
  pub.send(pubrel(7));
  pub.expect(pubcomp(7));
  sub.ping();  // nothing was routed for the resends

  pub.send(publish_packet("t", "again", 2, 7, false, k.level));
  pub.expect(pubrec(7));
  sub.expect_publish("t", "again", 0);
  pub.send(pubrel(7));
  pub.expect(pubcomp(7));
}

INSTANTIATE_TEST_SUITE_P(Clients, InboundQos2,
                         ::testing::Values(inbound_case{"Level4", 4, false},
                                           inbound_case{"Level5", 5, false},
                                           inbound_case{"Level4Session", 4, true},
                                           inbound_case{"Level5Session", 5, true}),
                         [](const ::testing::TestParamInfo<inbound_case>& i) {
                           return std::string(i.param.name);
                         });

// Every message is delivered at the lower of its QoS and the subscriber's
// granted QoS; QoS 2 is granted as requested.
struct downgrade_case {
  int requested;
  int published;
  int delivered;
};

class Downgrade : public FullProtocol, public ::testing::WithParamInterface<downgrade_case> {};

TEST_P(Downgrade, DeliveredAtTheLowerQos) {
  const downgrade_case& k = GetParam();
  test_client sub(port_);
  sub.handshake(opts("sub"));
  subscribe(sub, "d", k.requested, k.requested);
  test_client pub(port_);
  pub.handshake(opts("pub"));
  pub.send(publish_packet("d", "m", k.published, k.published > 0 ? 3 : 0));
  if (k.published == 1) pub.expect(id_packet(0x40, 3));
  if (k.published == 2) pub.expect(pubrec(3));
  v5::publish5 got = parse_publish(sub.read_packet(), 4);
  EXPECT_EQ(got.qos, k.delivered);
  EXPECT_EQ(got.payload, "m");
  EXPECT_EQ(got.id != 0, k.delivered > 0);
}

INSTANTIATE_TEST_SUITE_P(Grants, Downgrade,
                         ::testing::Values(downgrade_case{0, 2, 0}, downgrade_case{1, 2, 1},
                                           downgrade_case{2, 2, 2}, downgrade_case{2, 1, 1},
                                           downgrade_case{2, 0, 0}));

// The whole outbound flow, from a client's and from the host's publish, at
// both levels: PUBLISH, PUBREC, PUBREL, PUBCOMP.
TEST_F(FullProtocol, OutboundFlowToAQos2Subscriber) {
  for (int level : {4, 5}) {
    SCOPED_TRACE(level);
    test_client sub(port_);
    sub.handshake(opts("sub" + std::to_string(level), level));
    subscribe(sub, "o", 2, 2, level);
    test_client pub(port_);
    pub.handshake(opts("pub" + std::to_string(level)));
    pub.send(publish_packet("o", "from-client", 2, 1));
    pub.expect(pubrec(1));
    ASSERT_EQ(mqtt_publish("o", "from-host", 2, 0), 0);
    // Both arrive before any release is asked for: the flows overlap.
    std::vector<v5::publish5> deliveries;
    for (const char* payload : {"from-client", "from-host"}) {
      deliveries.push_back(parse_publish(sub.read_packet(), level));
      EXPECT_EQ(deliveries.back().qos, 2);
      EXPECT_FALSE(deliveries.back().dup);
      EXPECT_EQ(deliveries.back().payload, payload);
    }
    EXPECT_NE(deliveries[0].id, deliveries[1].id);
    for (const v5::publish5& got : deliveries) {
      sub.send(pubrec(got.id));
      sub.expect(pubrel(got.id));
      sub.send(pubcomp(got.id));
    }
    sub.ping();
    pub.send(pubrel(1));
    pub.expect(pubcomp(1));
  }
}

// A persistent session keeps both directions' QoS 2 state over a reconnect:
// an unanswered delivery is resent with DUP, one past PUBREC gets its PUBREL
// again, and the publisher's resend of an unreleased message is not routed.
TEST_F(FullProtocol, PersistentSessionKeepsInFlightStateAcrossReconnect) {
  test_client watcher(port_);
  watcher.handshake(opts("watcher"));
  subscribe(watcher, "in", 0, 0);

  uint16_t unanswered = 0;
  uint16_t received = 0;
  {
    test_client sub(port_);
    sub.handshake(persistent("sub"));
    subscribe(sub, "out", 2, 2);
    ASSERT_EQ(mqtt_publish("out", "one", 2, 0), 0);
    ASSERT_EQ(mqtt_publish("out", "two", 2, 0), 0);
    unanswered = parse_publish(sub.read_packet(), 4).id;
    received = parse_publish(sub.read_packet(), 4).id;
    sub.send(pubrec(received));
    sub.expect(pubrel(received));
  }
  const bytes inbound = publish_packet("in", "exactly-once", 2, 42);
  {
    test_client pub(port_);
    pub.handshake(persistent("pub"));
    pub.send(inbound);
    pub.expect(pubrec(42));
    watcher.expect_publish("in", "exactly-once", 0);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 1; }));

  test_client sub(port_);
  sub.handshake(persistent("sub"), /*session_present=*/true);
  sub.expect_publish("out", "one", 2, unanswered, false, 4, /*dup=*/true);
  sub.expect(pubrel(received));
  sub.send(pubrec(unanswered));
  sub.expect(pubrel(unanswered));
  sub.send(pubcomp(unanswered));
  sub.send(pubcomp(received));

  test_client pub(port_);
  pub.handshake(persistent("pub"), /*session_present=*/true);
  pub.send(with_dup(inbound));
  pub.expect(pubrec(42));
  pub.send(pubrel(42));
  pub.expect(pubcomp(42));
  watcher.ping();  // the resend was not routed again

  // Completed: nothing is left to resend.
  sub.close();
  ASSERT_TRUE(eventually([] { return broker_client_count() == 2; }));
  test_client again(port_);
  again.handshake(persistent("sub"), /*session_present=*/true);
  again.ping();
}

// The per-session queue limit bounds the messages a client may leave
// unreleased: one past it closes the connection.
TEST_F(FullProtocol, UnreleasedMessagesAreBounded) {
  ASSERT_EQ(mqtt_broker_stop(), 0);
  ASSERT_EQ(brelvane_configure("{\"full_protocol\":true,\"max_queued_messages\":2}"), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  test_client pub(port_);
  pub.handshake(opts("pub"));
  for (uint16_t id = 1; id <= 2; ++id) {
    pub.send(publish_packet("b", "x", 2, id));
    pub.expect(pubrec(id));
  }
  pub.send(pubrel(1));
  pub.expect(pubcomp(1));
  pub.send(publish_packet("b", "x", 2, 3));
  pub.expect(pubrec(3));
  pub.send(publish_packet("b", "x", 2, 4));
  EXPECT_TRUE(pub.closed_within(3000));
}

// A level 5 client's Receive Maximum bounds what is in flight to it: the
// rest waits and follows, in order, as PUBACK or PUBCOMP free slots, with or
// without a session.
struct window_case {
  const char* name;
  int qos;
  bool session;
};

class ReceiveWindow : public FullProtocol, public ::testing::WithParamInterface<window_case> {};

bytes connect_with_receive_maximum(const std::string& client_id, bool clean, uint16_t max) {
  v5::connect5 o;
  o.client_id = client_id;
  o.clean = clean;
  o.props = v5::section({v5::u16_prop(v5::RECEIVE_MAXIMUM, max)});
  return v5::connect_packet(o);
}

TEST_P(ReceiveWindow, NoMoreInFlightThanTheClientTakes) {
  const window_case& k = GetParam();
  test_client sub(port_);
  sub.send(connect_with_receive_maximum("win", !k.session, 2));
  sub.expect(v5::full_connack(false));
  subscribe(sub, "w", k.qos, k.qos, 5);
  constexpr int COUNT = 7;
  for (int i = 0; i < COUNT; ++i) {
    ASSERT_EQ(mqtt_publish("w", std::to_string(i).c_str(), k.qos, 0), 0);
  }
  std::vector<v5::publish5> in_flight;
  for (int next = 0; next < COUNT;) {
    while (in_flight.size() < 2 && next + static_cast<int>(in_flight.size()) < COUNT) {
      in_flight.push_back(parse_publish(sub.read_packet(), 5));
      EXPECT_EQ(in_flight.back().payload,
                std::to_string(next + static_cast<int>(in_flight.size()) - 1));
      EXPECT_EQ(in_flight.back().qos, k.qos);
    }
    EXPECT_TRUE(sub.silent_for(100)) << "more than the window in flight";
    const v5::publish5 done = in_flight.front();
    in_flight.erase(in_flight.begin());
    if (k.qos == 1) {
      sub.send(puback_packet(done.id));
    } else {
      sub.send(pubrec(done.id));
      sub.expect(pubrel(done.id));
      sub.send(pubcomp(done.id));
    }
    ++next;
  }
  sub.ping();
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, ReceiveWindow,
    ::testing::Values(window_case{"Qos1", 1, false}, window_case{"Qos2", 2, false},
                      window_case{"Qos1Session", 1, true}, window_case{"Qos2Session", 2, true}),
    [](const ::testing::TestParamInfo<window_case>& i) { return std::string(i.param.name); });

// Snapshots: QoS 2 state written by a broker in full mode comes back after
// a restart; a file from before QoS 2 (no qos or release keys) still loads.
class FullProtocolSnapshot : public full_mode_storage_test {};

TEST_F(FullProtocolSnapshot, InFlightStateSurvivesARestart) {
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  uint16_t released = 0;
  {
    test_client sub(port_);
    sub.handshake(persistent("sub"));
    subscribe(sub, "s/#", 2, 2);
    ASSERT_EQ(mqtt_publish("s/a", "past-pubrec", 2, 0), 0);
    released = parse_publish(sub.read_packet(), 4).id;
    sub.send(pubrec(released));
    sub.expect(pubrel(released));
    test_client pub(port_);
    pub.handshake(persistent("pub"));
    pub.send(publish_packet("elsewhere", "held", 2, 9));
    pub.expect(pubrec(9));
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(mqtt_publish("s/b", "queued", 2, 0), 0);
  ASSERT_EQ(mqtt_broker_stop(), 0);
  const std::string file = read_file(dir_ + "/sessions.json");
  EXPECT_NE(file.find("\"released\":true"), std::string::npos) << file;
  EXPECT_NE(file.find("\"awaiting_release\":[9]"), std::string::npos) << file;

  ASSERT_EQ(mqtt_reset_state(), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  test_client sub(port_);
  sub.handshake(persistent("sub"), /*session_present=*/true);
  sub.expect(pubrel(released));
  v5::publish5 queued = parse_publish(sub.read_packet(), 4);
  EXPECT_EQ(queued.qos, 2);
  EXPECT_EQ(queued.payload, "queued");
  sub.send(pubcomp(released));
  sub.send(pubrec(queued.id));
  sub.expect(pubrel(queued.id));
  sub.send(pubcomp(queued.id));

  // The publisher's unreleased message is still known: its resend is only
  // acknowledged, the subscriber (granted QoS 2 again) gets nothing.
  subscribe(sub, "elsewhere", 2, 2);
  test_client pub(port_);
  pub.handshake(persistent("pub"), /*session_present=*/true);
  pub.send(with_dup(publish_packet("elsewhere", "held", 2, 9)));
  pub.expect(pubrec(9));
  sub.ping();
}

TEST_F(FullProtocolSnapshot, AFileWithoutQos2KeysLoads) {
  write_file(dir_ + "/sessions.json",
             "{\"format\":1,\"saved_ms\":1,\"next_pid\":5,\"sessions\":[{\"client_id\":\"old\","
             "\"subs\":[{\"filter\":\"q\",\"qos\":1}],\"queue\":[{\"topic\":\"q\","
             "\"payload_b64\":\"aGk=\",\"retain\":false,\"pid\":0}]}]}");
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  test_client c(port_);
  c.handshake(persistent("old"), /*session_present=*/true);
  v5::publish5 got = parse_publish(c.read_packet(), 4);
  EXPECT_EQ(got.qos, 1);
  EXPECT_EQ(got.payload, "hi");
  EXPECT_FALSE(got.dup);
  c.send(puback_packet(got.id));
  c.ping();
}

}  // namespace
}  // namespace bvt
