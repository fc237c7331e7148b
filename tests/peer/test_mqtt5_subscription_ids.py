"""Subscription Identifiers and topic aliases towards the client with paho-mqtt
(protocol=MQTTv5) against a broker in full protocol mode: the identifiers of
every matching subscription on one delivery, an identifier replaced by a new
SUBSCRIBE, and a client with a Topic Alias Maximum receiving many messages on
a few topics (paho hands over aliased messages as they come, so the test
resolves the aliases as a client must)."""
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

WAIT = 5.0


def identifiers(message):
    got = getattr(message.properties, "SubscriptionIdentifier", [])
    return sorted(got if isinstance(got, list) else [got])


def test_paho_sees_the_identifiers_of_every_matching_subscription(full_broker, full_peers):
    sub = full_peers("si-sub")
    assert sub.subscribe("si/#", 1, identifier=42) == [1]
    assert sub.subscribe("si/+/x", 1, identifier=268435455) == [1]
    assert sub.subscribe("si/other", 1) == [1]
    for topic, expected in [("si/a/x", [42, 268435455]), ("si/other", [42]), ("si/b", [42])]:
        assert full_broker.publish(topic, "m", 1) == 0
        m = sub.next_message()
        assert (m.topic, identifiers(m)) == (topic, expected)


def test_paho_identifier_replaced_by_a_new_subscribe(full_broker, full_peers):
    sub = full_peers("si-again")
    for identifier, expected in [(5, [5]), (6, [6]), (None, [])]:
        assert sub.subscribe("again", 0, identifier=identifier) == [0]
        assert full_broker.publish("again", "m", 0) == 0
        assert identifiers(sub.next_message()) == expected


def test_paho_with_a_topic_alias_maximum_gets_every_message_on_its_topic(full_broker, full_peers):
    allow = Properties(PacketTypes.CONNECT)
    allow.TopicAliasMaximum = 2
    sub = full_peers("ta-sub", connect_properties=allow)
    assert sub.subscribe("ta/#", 0) == [0]
    pub = full_peers("ta-pub")
    topics = ["ta/one", "ta/two", "ta/three"]
    sent = [topics[i % 3] for i in range(60)]
    for i, topic in enumerate(sent):
        pub.client.publish(topic, str(i), qos=1).wait_for_publish(WAIT)
    aliases = {}
    resolved = []
    for i in range(len(sent)):
        m = sub.next_message()
        alias = getattr(m.properties, "TopicAlias", None)
        topic = m.topic
        if alias is not None:
            assert 1 <= alias <= 2
            if topic:
                aliases[alias] = topic
            else:
                topic = aliases[alias]
        resolved.append((topic, m.payload.decode()))
    assert resolved == [(t, str(i)) for i, t in enumerate(sent)]
    # The first two topics got aliases; the third went by name every time.
    assert aliases == {1: "ta/one", 2: "ta/two"}
