#!/usr/bin/env python3
"""python_host: brelvane-mqtt embedded in an asyncio program through the binding.

The broker gets one listener on 127.0.0.1 with port 0 and the program reads
the port it was given. It then starts a real MQTT client, mosquitto_pub in
line mode (one message per line of its input), feeds it COUNT lines, and
takes the messages with `async for message in broker.messages("burst/#")`,
which reads the library's event descriptor through the event loop. Once
every message is accounted for it lists the connected clients, ends the
client's input and waits for its disconnection, read through
`broker.events(EventKind.DISCONNECTED)`.

    host.py [--count N] [--slow]

Normally the event queue holds the whole burst and every message arrives,
in order. With --slow the program takes 1 ms per message with a small queue:
the library drops the oldest events and the next message counts them
(`message.dropped`); received + dropped is COUNT.

Run it with the binding importable and the library findable, for example
from an installed package under PREFIX:

    PYTHONPATH=bindings/python LD_LIBRARY_PATH=PREFIX/lib python3 host.py

(or set BRELVANE_MQTT_LIBRARY=/path/to/libbrelvane-mqtt.so instead of
LD_LIBRARY_PATH; with the Debian package installed neither is needed). It
needs mosquitto_pub (Debian: mosquitto-clients) on the PATH. Exits 1 when a
call fails or the burst did not arrive as expected.
"""
import argparse
import asyncio
import sys

from brelvane_mqtt import Broker, BrokerError, EventKind, Listener


async def feed(port, count):
    """mosquitto_pub publishing COUNT lines; returns the process, input open."""
    sender = await asyncio.create_subprocess_exec(
        "mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-i", "burst-sender",
        "-t", "burst/lines", "-l", stdin=asyncio.subprocess.PIPE)
    for start in range(0, count, 1000):
        chunk = "".join("message %d\n" % n for n in range(start, min(start + 1000, count)))
        sender.stdin.write(chunk.encode())
        await sender.stdin.drain()
    return sender


async def receive(messages, count, slow):
    received = dropped = in_order = 0
    async with messages:
        async for message in messages:
            dropped += message.dropped
            if message.payload == b"message %d" % (received + dropped):
                in_order += 1
            received += 1
            if slow:
                await asyncio.sleep(0.001)
            if received + dropped >= count:
                break
    return received, dropped, in_order


async def run(broker, count, slow):
    # Both streams take effect here, before the client exists.
    messages = broker.messages("burst/#")
    disconnections = broker.events(EventKind.DISCONNECTED)
    receiving = asyncio.create_task(receive(messages, count, slow))
    sender = await feed(broker.port, count)
    received, dropped, in_order = await asyncio.wait_for(receiving, 60)
    # Listed while the sender is still connected: its input is still open.
    for c in broker.clients():
        print("client: %s from %s:%d over %s, %d messages in" % (
            c.client_id, c.address, c.port, c.transport, c.messages_in))
    sender.stdin.close()
    async with disconnections:
        async for event in disconnections:
            print("event: %s disconnected (%s)" % (event.client, event.reason))
            break
    status = await asyncio.wait_for(sender.wait(), 20)
    return received, dropped, in_order, status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--slow", action="store_true")
    args = parser.parse_args()
    queue = 1000 if args.slow else args.count + 1000
    try:
        with Broker(listeners=[Listener("tcp", "127.0.0.1", 0)]) as broker:
            print("brelvane-mqtt %s listening on 127.0.0.1:%d" % (broker.library.version(),
                                                                  broker.port))
            broker.set_event_limits(max_events=queue)
            print("event queue: %d events%s" % (queue, " (slow mode: 1 ms per message)"
                                                if args.slow else ""))
            received, dropped, in_order, status = asyncio.run(run(broker, args.count, args.slow))
    except (BrokerError, OSError, asyncio.TimeoutError) as e:
        print("python_host: %r" % e, file=sys.stderr)
        return 1
    print("received %d of %d messages, dropped %d, %d in order" % (
        received, args.count, dropped, in_order))
    ok = (received + dropped == args.count if args.slow
          else received == in_order == args.count)
    if not ok or status != 0:
        print("python_host: the burst did not arrive as expected (sender status %d)" % status,
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
