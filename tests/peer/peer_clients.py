"""The real clients the peer tests drive: paho-mqtt clients, and Debian's
mosquitto_sub with its output read line by line."""
import queue
import shutil
import subprocess
import threading

import paho.mqtt.client as mqtt
import pytest

needs_mosquitto_clients = pytest.mark.skipif(
    not (shutil.which("mosquitto_pub") and shutil.which("mosquitto_sub")),
    reason="mosquitto-clients is not installed")


def paho_client(client_id, protocol=mqtt.MQTTv5, **kw):
    """A paho client of this protocol level (MQTT 5 unless told)."""
    return mqtt.Client(client_id=client_id, protocol=protocol, **kw)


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
