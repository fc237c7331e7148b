// Message flows in full protocol mode as raw packet sequences: bytes in,
// bytes (or the close) out, a table of cases per behaviour. Where the default
// mode behaves otherwise, its behaviour is tested beside full mode's or
// where that mode is tested.
#include <algorithm>
#include <string>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/full_mode.h"
#include "integration/support/mqtt5.h"
#include "integration/support/properties_seen.h"
#include "integration/support/test_client.h"

namespace bvt {
namespace {

using namespace v5;

bytes id_packet(uint8_t first, uint16_t id) {
  return bytes{first, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF)};
}
bytes id_packet(uint8_t first, uint16_t id, uint8_t code) {
  return bytes{first, 0x03, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF), code};
}

class FullFlows : public full_mode_test {};

// The acknowledgements the broker sends at level 5 with reason 0 and no
// properties take the short form, as at level 4: bytes in, bytes out.
TEST_F(FullFlows, SuccessfulAcknowledgementsTakeTheShortForm) {
  test_client c = connected("acks");
  struct {
    bytes in;
    bytes out;
  } const steps[] = {
      {v5::publish_packet("a", "1", 1, 7, bytes{0x00}), id_packet(0x40, 7)},
      {v5::publish_packet("a", "2", 2, 8, bytes{0x00}), id_packet(0x50, 8)},
      {id_packet(0x62, 8), id_packet(0x70, 8)},
      {id_packet(0x62, 8, 0x00), id_packet(0x70, 8, 0x92)},  // released already
  };
  for (const auto& s : steps) {
    c.send(s.in);
    c.expect(s.out);
  }
}

constexpr uint8_t NO_LOCAL = 0x04;

std::vector<uint32_t> ids_of(const publish5& p) {
  properties_seen seen = read_properties(p.props);
  EXPECT_TRUE(seen.readable) << to_hex(p.props);
  std::sort(seen.subscription_ids.begin(), seen.subscription_ids.end());
  return seen.subscription_ids;
}

// A client publishes on a topic its own subscriptions match. Its No Local
// subscriptions neither deliver the message nor name themselves in the copy
// another subscription delivers, nor raise its QoS; a client that did not
// publish gets every identifier.
struct no_local_sub {
  const char* filter;
  uint8_t options;  // QoS | No Local
  uint32_t id;
};
struct no_local_case {
  const char* name;
  std::vector<no_local_sub> subs;
  std::vector<uint32_t> own_ids;  // empty: the publisher gets no copy
  int own_qos;
  std::vector<uint32_t> other_ids;
};

class NoLocalIds : public FullFlows, public ::testing::WithParamInterface<no_local_case> {};

TEST_P(NoLocalIds, OnlyDeliveringSubscriptionsNameThemselves) {
  const no_local_case& k = GetParam();
  test_client me = connected("me");
  test_client other = connected("other");
  uint16_t packet_id = 1;
  for (const no_local_sub& s : k.subs) {
    for (test_client* c : {&me, &other}) {
      c->send(subscribe_with_ids(packet_id, s.filter, s.options, {s.id}));
      c->expect(bytes{0x90, 0x04, 0x00, static_cast<uint8_t>(packet_id), 0x00,
                      static_cast<uint8_t>(s.options & 0x03)});
    }
    ++packet_id;
  }
  me.send(v5::publish_packet("t/nl", "own", 1, 9, bytes{0x00}));
  if (!k.own_ids.empty()) {
    const publish5 got = parse_publish(me.read_packet());
    EXPECT_EQ(ids_of(got), k.own_ids);
    EXPECT_EQ(got.qos, k.own_qos);
    if (got.qos == 1) me.send(id_packet(0x40, got.id));
  }
  me.expect(id_packet(0x40, 9));
  me.ping();  // one copy at most
  const publish5 seen = parse_publish(other.read_packet());
  EXPECT_EQ(ids_of(seen), k.other_ids);
  if (seen.qos == 1) other.send(id_packet(0x40, seen.id));
  other.ping();
}

INSTANTIATE_TEST_SUITE_P(
    Filters, NoLocalIds,
    ::testing::Values(
        no_local_case{"NoLocalFirst", {{"t/nl", NO_LOCAL | 1, 1}, {"#", 0, 2}}, {2}, 0, {1, 2}},
        no_local_case{"NoLocalLast", {{"#", 0, 2}, {"t/nl", NO_LOCAL | 1, 1}}, {2}, 0, {1, 2}},
        no_local_case{"OnlyNoLocal", {{"t/nl", NO_LOCAL | 1, 1}}, {}, 0, {1}},
        no_local_case{"TwoNoLocal",
                      {{"t/+", NO_LOCAL | 1, 1}, {"t/nl", NO_LOCAL | 1, 3}, {"t/#", 1, 4}},
                      {4},
                      1,
                      {1, 3, 4}}),
    [](const ::testing::TestParamInfo<no_local_case>& i) { return std::string(i.param.name); });

// A level 5 CONNECT keeping its session an hour.
connect5 kept5(const std::string& id, bool clean = true) {
  connect5 o;
  o.client_id = id;
  o.clean = clean;
  o.props = section({u32_prop(SESSION_EXPIRY, 3600)});
  return o;
}

// A second connection takes the identifier over: the older one's will is
// published as for any connection that ends without DISCONNECT, and a
// level 5 one hears why first. A delayed will waits while the session goes
// on (the new connection then cancels it) and is published at once when
// the new connection starts clean, ending the session.
struct take_over_case {
  const char* name;
  int level;  // the older connection's
  uint32_t will_delay;
  bool new_clean;
  const char* older_hears;  // before the close
  bool will_published;
};

class TakeOver : public FullFlows, public ::testing::WithParamInterface<take_over_case> {};

TEST_P(TakeOver, TheOlderConnectionEndsWithItsWill) {
  const take_over_case& k = GetParam();
  test_client watcher(port_);
  watcher.handshake(opts("watcher"));
  watcher.subscribe_to("#");
  const auto connect_older = [&] {
    if (k.level == 5) {
      connect5 o = kept5("dev");
      o.will = true;
      o.will_topic = "will/dev";
      o.will_payload = "gone";
      if (k.will_delay > 0) o.will_props = section({u32_prop(WILL_DELAY, k.will_delay)});
      return connected(o);
    }
    connect_opts o = opts("dev");
    o.will = true;
    o.will_topic = "will/dev";
    o.will_payload = "gone";
    test_client c(port_);
    c.handshake(o);
    return c;
  };
  test_client older = connect_older();
  test_client newer(port_);
  newer.send(connect_packet(kept5("dev", k.new_clean)));
  newer.expect(full_connack(k.level == 5 && !k.new_clean));
  older.expect_close_after(k.older_hears);
  if (k.will_published) watcher.expect_publish("will/dev", "gone");
  expect_only_marker(watcher);
  newer.ping();
}

INSTANTIATE_TEST_SUITE_P(
    Connections, TakeOver,
    ::testing::Values(take_over_case{"Level4", 4, 0, true, "", true},
                      take_over_case{"Level5", 5, 0, false, "e0 01 8e", true},
                      take_over_case{"Level5DelayedSessionGoesOn", 5, 60, false, "e0 01 8e", false},
                      take_over_case{"Level5DelayedCleanStart", 5, 60, true, "e0 01 8e", true}),
    [](const ::testing::TestParamInfo<take_over_case>& i) { return std::string(i.param.name); });

// A subscriber with a session answers a delivery with PUBREC. At QoS 2 a
// success asks for the release; a failure reason ends the delivery (nothing
// follows, nothing is resent after a reconnect). At QoS 1 a PUBREC breaks
// the protocol.
struct pubrec_case {
  const char* name;
  int level;
  int qos;       // of the delivery
  int code;      // the PUBREC's reason code; -1: the 2-byte form
  bool release;  // PUBREL follows
  bool closes;
  const char* before_close;
};

class Pubrec : public FullFlows, public ::testing::WithParamInterface<pubrec_case> {};

TEST_P(Pubrec, AnsweredByItsReasonAndTheDeliverysQos) {
  const pubrec_case& k = GetParam();
  const auto attach = [&](bool present) {
    test_client c(port_);
    if (k.level == 4) {
      c.handshake(persistent("rec"), present);
    } else {
      c.send(connect_packet(kept5("rec", false)));
      c.expect(full_connack(present));
    }
    return c;
  };
  test_client sub = attach(false);
  subscribe(sub, "f", k.qos, k.qos, k.level);
  ASSERT_EQ(mqtt_publish("f", "m", k.qos, 0), 0);
  const publish5 got = parse_publish(sub.read_packet(), k.level);
  ASSERT_EQ(got.qos, k.qos);
  sub.send(k.code < 0 ? id_packet(0x50, got.id)
                      : id_packet(0x50, got.id, static_cast<uint8_t>(k.code)));
  if (k.closes) {
    sub.expect_close_after(k.before_close);
    return;
  }
  if (k.release) {
    sub.expect(id_packet(0x62, got.id));
    sub.send(id_packet(0x70, got.id));
  }
  sub.ping();
  sub.close();
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  test_client again = attach(true);
  again.ping();  // the delivery is over: nothing is resent
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Pubrec,
    ::testing::Values(pubrec_case{"Level4Qos2", 4, 2, -1, true, false, ""},
                      pubrec_case{"Level5Qos2", 5, 2, -1, true, false, ""},
                      pubrec_case{"Level5Qos2Success", 5, 2, 0x00, true, false, ""},
                      pubrec_case{"Level5Qos2Failure", 5, 2, 0x80, false, false, ""},
                      pubrec_case{"Level5Qos2NotAuthorized", 5, 2, 0x87, false, false, ""},
                      pubrec_case{"Level4Qos1", 4, 1, -1, false, true, ""},
                      pubrec_case{"Level5Qos1", 5, 1, -1, false, true, "e0 01 82"}),
    [](const ::testing::TestParamInfo<pubrec_case>& i) { return std::string(i.param.name); });

// A PUBREC for an identifier the session holds no delivery under: a level 5
// client is told with PUBREL 0x92 (Packet Identifier not found), a level 4
// one gets the plain release (it has no reason codes).
TEST_F(FullFlows, PubrecForAnUnknownIdentifierIsReleasedAsNotFound) {
  for (int level : {4, 5}) {
    SCOPED_TRACE("level " + std::to_string(level));
    test_client c(port_);
    if (level == 4) {
      c.handshake(persistent("unknown4"), false);
    } else {
      c.send(connect_packet(kept5("unknown5", false)));
      c.expect(full_connack(false));
    }
    c.send(id_packet(0x50, 77));
    c.expect(level == 5 ? id_packet(0x62, 77, 0x92) : id_packet(0x62, 77));
    c.ping();
  }
}

// One QoS 2 message more than the Receive Maximum the CONNACK announced
// closes the connection; a level 5 client is told why.
class ReceiveMaximum : public configured_broker_test, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    configured_broker_test::TearDown();
    EXPECT_EQ(mqtt_reset_state(), 0);
  }
};

TEST_P(ReceiveMaximum, OneMoreUnreleasedMessageCloses) {
  const int level = GetParam();
  configure_and_start("{\"full_protocol\":true,\"max_queued_messages\":3}");
  test_client c(port_);
  if (level == 5) {
    c.send(connect_packet(kept5("many")));
    c.expect(full_connack(false));  // announces Receive Maximum 3
  } else {
    c.handshake(opts("many"));
  }
  for (uint16_t id = 1; id <= 3; ++id) {
    c.send(level == 5 ? v5::publish_packet("q", "m", 2, id, bytes{0x00})
                      : bvt::publish_packet("q", "m", 2, id));
    c.expect(id_packet(0x50, id));
  }
  c.send(level == 5 ? v5::publish_packet("q", "m", 2, 4, bytes{0x00})
                    : bvt::publish_packet("q", "m", 2, 4));
  c.expect_close_after(level == 5 ? "e0 01 93" : "");
}

INSTANTIATE_TEST_SUITE_P(Levels, ReceiveMaximum, ::testing::Values(4, 5));

// Packet identifiers of deliveries: full protocol mode numbers each
// session's (or connection's, without a session) from 1, whatever other
// clients receive; a session's numbering goes on across a reconnect. The
// default mode draws every identifier from one broker-wide counter, which
// outlives a stop and start, so its figures are relative.
struct ids_case {
  const char* name;
  bool full;
  int level;
  bool session;
};

class DeliveryIds : public configured_broker_test, public ::testing::WithParamInterface<ids_case> {
 protected:
  void TearDown() override {
    configured_broker_test::TearDown();
    EXPECT_EQ(mqtt_reset_state(), 0);
  }
  test_client attach(const ids_case& k, bool present) {
    test_client c(port_);
    if (k.level == 5) {
      connect5 o = k.session ? kept5("fresh", false) : connect5{};
      o.client_id = "fresh";
      c.send(connect_packet(o));
      c.expect(full_connack(present));
    } else {
      c.handshake(k.session ? persistent("fresh") : opts("fresh"), present);
    }
    return c;
  }
  // One QoS 1 delivery to c, acknowledged; returns its identifier.
  static uint16_t receive(test_client& c, int level) {
    const publish5 got = parse_publish(c.read_packet(), level);
    EXPECT_EQ(got.qos, 1);
    c.send(id_packet(0x40, got.id));
    return got.id;
  }
  // The host publishes one message to both; checks their identifiers.
  void both_receive(const ids_case& k, test_client& busy, test_client& other, uint16_t busy_id,
                    uint16_t other_id, uint16_t* last) {
    ASSERT_EQ(mqtt_publish("n", "m", 1, 0), 0);
    const uint16_t got_busy = receive(busy, 4);
    const uint16_t got_other = receive(other, k.level);
    if (k.full) {
      EXPECT_EQ(got_busy, busy_id);
      EXPECT_EQ(got_other, other_id);
    } else {
      // The next two of the one counter, in the order the copies went.
      EXPECT_EQ(std::min(got_busy, got_other), *last + 1);
      EXPECT_EQ(std::max(got_busy, got_other), *last + 2);
      *last = std::max(got_busy, got_other);
    }
  }
};

TEST_P(DeliveryIds, NumberedPerSessionInFullMode) {
  const ids_case& k = GetParam();
  configure_and_start(k.full ? "{\"full_protocol\":true}" : "{}");
  test_client busy(port_);
  busy.handshake(opts("busy"));
  busy.subscribe_to("n", 1);
  uint16_t last = 0;
  for (uint16_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(mqtt_publish("n", "m", 1, 0), 0);
    const uint16_t id = receive(busy, 4);
    if (k.full) {
      EXPECT_EQ(id, n);
    } else if (n > 1) {
      EXPECT_EQ(id, last + 1);
    }
    last = id;
  }
  test_client fresh = attach(k, false);
  subscribe(fresh, "n", 1, 1, k.level);
  both_receive(k, busy, fresh, 4, 1, &last);
  fresh.ping();
  fresh.close();
  ASSERT_TRUE(eventually([] { return broker_client_count() == 1; }));
  test_client back = attach(k, k.session);
  if (!k.session) subscribe(back, "n", 1, 1, k.level);
  both_receive(k, busy, back, 5, k.session ? 2 : 1, &last);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DeliveryIds,
    ::testing::Values(ids_case{"DefaultMode", false, 4, false},
                      ids_case{"DefaultModeSession", false, 4, true},
                      ids_case{"Level4", true, 4, false}, ids_case{"Level4Session", true, 4, true},
                      ids_case{"Level5", true, 5, false}, ids_case{"Level5Session", true, 5, true}),
    [](const ::testing::TestParamInfo<ids_case>& i) { return std::string(i.param.name); });

// A session restored from storage numbers its next delivery after the
// identifiers its queue holds: what was in flight is resent under its own.
class FullFlowsSnapshot : public full_mode_storage_test {};

TEST_F(FullFlowsSnapshot, IdentifiersGoOnAfterTheRestoredQueue) {
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  {
    test_client sub(port_);
    sub.handshake(persistent("keeper"));
    subscribe(sub, "s", 1, 1);
    ASSERT_EQ(mqtt_publish("s", "one", 1, 0), 0);
    ASSERT_EQ(mqtt_publish("s", "two", 1, 0), 0);
    sub.expect_publish("s", "one", 1, 1);
    sub.expect_publish("s", "two", 1, 2);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 0; }));
  ASSERT_EQ(mqtt_broker_stop(), 0);
  ASSERT_EQ(start(), 0) << mqtt_last_error();
  test_client sub(port_);
  sub.handshake(persistent("keeper"), /*session_present=*/true);
  sub.expect_publish("s", "one", 1, 1, false, 4, /*dup=*/true);
  sub.expect_publish("s", "two", 1, 2, false, 4, /*dup=*/true);
  ASSERT_EQ(mqtt_publish("s", "three", 1, 0), 0);
  sub.expect_publish("s", "three", 1, 3);
}

}  // namespace
}  // namespace bvt
