#!/usr/bin/env python3
"""Checks that the folders under src/ depend downward only.

Each folder may include headers of the folders listed before it and of its
own, never of a folder listed after it. A new folder must be placed in
LAYERS, lowest first, before anything can include it.
"""
import pathlib
import re
import sys

LAYERS = [
    "base",      # buffers, allocation, reference counting, text fields, line reader
    "os",        # sockets, epoll, clocks, files, threads
    "codec",     # SHA-1, Base64, JSON
    "topic",     # topic names against filters: the subscription and the rule matcher
    "state",     # the broker lock and shared state, the last error
    "config",    # settings, bridge and TLS settings, server features
    "security",  # passwords and their hashes, access rules, auth, the security facade
    "message",   # the shared message value, the history ring, subscription lists
    "net",       # client records, sending, WebSocket, TLS sessions
    "events",    # the host's event queue and callback thread, host events, counters
    "storage",   # storage settings, the log queue and daily log files, forward queues
    "protocol",  # the wire format: packets, reader, properties, framing, strict rules
    "session",   # sessions and their queues, delivery limits, receive window
    "routing",   # route, route index and its list changes, shared groups, retained
    "handlers",  # one file per packet kind, the packet dispatch, a client's end, expiry
    "snapshot",  # state snapshots, the storage writer thread, storage start and stop
    "inspect",   # the host's JSON reports
    "bridge",    # links to upstream brokers: their threads, queues and report
    "loop",      # the network thread's loop
    "host",      # the host's start, stop, configure, reload, publish and admin calls
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in rank:
            problems.append(f"{path}: folder '{folder}' is not in the layer list")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target not in rank:
                problems.append(f"{path}: includes unknown folder '{target}'")
            elif rank[target] > rank[folder]:
                problems.append(f"{path}: '{folder}' includes '{target}', which sits above it")
    for p in problems:
        print(p)
    print(f"{len(problems)} layering problems in {src}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
