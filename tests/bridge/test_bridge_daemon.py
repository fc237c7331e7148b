"""The program's side of bridges: a --bridges file, /api/bridges and the
bridge lines of /metrics, with mosquitto as the upstream."""
import json
import os
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import REPO_ROOT, Recorder, free_port, rule, wait_port


def daemon_path():
    env = os.environ.get("BV_DAEMON")
    return Path(env) if env else REPO_ROOT / "build" / "release" / "daemon" / "brelvane-mqttd"


def get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
        return r.read().decode()


@pytest.mark.skipif(not daemon_path().exists(), reason="brelvane-mqttd is not built")
def test_bridges_file_runs_the_bridges_and_the_program_shows_them(tmp_path, upstream, cleanup):
    bridges = tmp_path / "bridges.json"
    bridges.write_text(json.dumps([{"name": "site", "addresses": ["127.0.0.1:%d" % upstream.port],
                                    "rules": [rule("out", "s/#", remote="d/")]}]))
    port, http = free_port(), free_port()
    proc = subprocess.Popen([str(daemon_path()), "-p", str(port), "--ws-port", "0",
                             "--http", str(http), "--storage", str(tmp_path / "store"),
                             "--bridges", str(bridges)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        wait_port(http)
        rec = Recorder(upstream.port, ["d/#"])
        cleanup.append(rec)
        deadline = time.monotonic() + 10
        while not json.loads(get(http, "/api/bridges"))[0]["connected"]:
            assert time.monotonic() < deadline
            time.sleep(0.1)
        from test_bridge_mosquitto import publish_raw
        publish_raw(port, "s/a", "hello")
        assert rec.wait_for(1) == [("d/s/a", "hello")]
        report = json.loads(get(http, "/api/bridges"))
        assert report[0]["queue"] == "disk"
        assert (tmp_path / "store" / "bridges" / "site").is_dir()
        # Counted once the upstream's PUBACK is in, a moment after delivery.
        want = 'brelvane_bridge_sent_messages_total{bridge="site"} 1'
        deadline = time.monotonic() + 5
        while want not in get(http, "/metrics"):
            assert time.monotonic() < deadline, get(http, "/metrics")
            time.sleep(0.05)
        # The name it had before, for one release.
        assert 'brelvane_bridge_messages_out_total{bridge="site"} 1' in get(http, "/metrics")
        assert 'brelvane_bridge_connected{bridge="site"} 1' in get(http, "/metrics")
    finally:
        proc.terminate()
        proc.wait(timeout=15)


@pytest.mark.skipif(not daemon_path().exists(), reason="brelvane-mqttd is not built")
@pytest.mark.parametrize("content,says", [
    ("{}", "must hold a JSON array of bridges"),
    ("[{\"name\":\"x\"}]", "bridges[0].addresses"),
])
def test_a_wrong_bridges_file_stops_the_program_with_a_clear_error(tmp_path, content, says):
    bridges = tmp_path / "bridges.json"
    bridges.write_text(content)
    r = subprocess.run([str(daemon_path()), "-p", str(free_port()), "--ws-port", "0",
                        "--no-storage", "--bridges", str(bridges)],
                       capture_output=True, text=True, timeout=15)
    assert r.returncode != 0
    assert says in r.stderr + r.stdout
