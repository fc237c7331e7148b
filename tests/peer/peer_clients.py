"""The real clients the peer tests drive: paho-mqtt clients, and Debian's
mosquitto_sub with its output read line by line."""
import queue
import shutil
import subprocess
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions
import pytest

needs_mosquitto_clients = pytest.mark.skipif(
    not (shutil.which("mosquitto_pub") and shutil.which("mosquitto_sub")),
    reason="mosquitto-clients is not installed")


def paho_client(client_id, protocol=mqtt.MQTTv5, **kw):
    """A paho client of this protocol level (MQTT 5 unless told)."""
    return mqtt.Client(client_id=client_id, protocol=protocol, **kw)


class QueuedPeer:
    """A paho client (MQTT 5 unless told) on its own network thread, past its
    CONNACK, with its messages and SUBACK codes queued."""

    def __init__(self, port, client_id, protocol=mqtt.MQTTv5, connect_properties=None, wait=5.0):
        self.wait = wait
        self.messages = queue.Queue()
        self.subacks = queue.Queue()
        self.client = paho_client(client_id, protocol)
        self.client.on_message = lambda c, u, m: self.messages.put(m)
        self.client.on_subscribe = lambda c, u, mid, codes, props=None: self.subacks.put(
            [getattr(g, "value", g) for g in codes])
        connected = queue.Queue()
        self.client.on_connect = lambda c, u, flags, rc, props=None: connected.put(rc)
        self.client.connect("127.0.0.1", port, properties=connect_properties)
        self.client.loop_start()
        assert connected.get(timeout=wait) == 0

    def subscribe(self, topic, qos=0, identifier=None, **options):
        """SUBSCRIBE with a Subscription Identifier and MQTT 5 subscription
        options when given; returns the SUBACK's codes."""
        props = None
        if identifier is not None:
            props = Properties(PacketTypes.SUBSCRIBE)
            props.SubscriptionIdentifier = identifier
        if options:
            self.client.subscribe(topic, options=SubscribeOptions(qos=qos, **options),
                                  properties=props)
        else:
            self.client.subscribe(topic, qos, properties=props)
        return self.subacks.get(timeout=self.wait)

    def next_message(self):
        return self.messages.get(timeout=self.wait)

    def drain(self, settle=0.5):
        """Every message that arrives until none has for `settle` seconds."""
        got = []
        try:
            while True:
                got.append(self.messages.get(timeout=settle))
        except queue.Empty:
            return got

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


class MosquittoSub:
    """mosquitto_sub -d with these arguments, its output lines queued by a
    reader thread. -d: "Subscribed" tells when publishing may start; debug
    lines all start with "Client "."""

    def __init__(self, args, wait):
        self.wait = wait
        self.process = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-d"] + args,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(
            target=lambda: [self.lines.put(x.rstrip("\n")) for x in self.process.stdout],
            daemon=True)
        self.reader.start()

    def wait_subscribed(self):
        while not self.lines.get(timeout=self.wait).startswith("Subscribed"):
            pass

    def stop(self):
        """Kills it if it still runs, and lets the reader finish."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=self.wait)
        self.reader.join(timeout=self.wait)

    def messages(self):
        """The lines it printed that are not debug output."""
        got = []
        while not self.lines.empty():
            line = self.lines.get()
            if not line.startswith(("Client ", "Subscribed ")):
                got.append(line)
        return got
