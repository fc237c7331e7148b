#!/usr/bin/env python3
"""A small host program around the broker library, used as an edge broker.

    edge_host.py LIB PORT CONFIG_JSON [STORAGE_DIR]

Configures the broker with CONFIG_JSON (the brelvane_configure object),
sets the storage directory when given, starts on PORT and then answers one
line per command read from stdin:
    bridges         -> the brelvane_bridges_json text
    publish T P Q   -> publishes payload P on topic T at QoS Q, prints "ok"
    stop            -> stops the broker and exits
It prints "ready" once the broker runs, or "error: <text>" and exits 1.
"""
import ctypes
import sys


def main():
    lib_path, port, config = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    storage = sys.argv[4] if len(sys.argv) > 4 else ""
    lib = ctypes.CDLL(lib_path)
    lib.mqtt_last_error.restype = ctypes.c_char_p
    lib.brelvane_bridges_json.restype = ctypes.c_char_p
    lib.brelvane_configure.argtypes = [ctypes.c_char_p]
    lib.mqtt_set_storage_dir.argtypes = [ctypes.c_char_p]
    lib.mqtt_broker_start.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
    lib.brelvane_publish.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                     ctypes.c_size_t, ctypes.c_int, ctypes.c_int]
    if lib.brelvane_configure(config.encode()) != 0:
        print("error: " + lib.mqtt_last_error().decode(), flush=True)
        return 1
    if storage and lib.mqtt_set_storage_dir(storage.encode()) != 0:
        print("error: " + lib.mqtt_last_error().decode(), flush=True)
        return 1
    if lib.mqtt_broker_start(port, 0, None) != 0:
        print("error: " + lib.mqtt_last_error().decode(), flush=True)
        return 1
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "bridges":
            print(lib.brelvane_bridges_json().decode(), flush=True)
        elif words[0] == "publish":
            topic, payload, qos = words[1].encode(), words[2].encode(), int(words[3])
            rc = lib.brelvane_publish(topic, len(topic), payload, len(payload), qos, 0)
            print("ok" if rc == 0 else "error", flush=True)
        elif words[0] == "stop":
            break
    lib.mqtt_broker_stop()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
