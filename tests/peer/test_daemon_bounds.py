"""brelvane-mqttd's bounds on its defaults, with mosquitto's own clients: the
limits it sets where the library has none, a persistent session past
--max-sessions refused without evicting a stored one, and a retained
message past the store's limit refused to a level 5 publisher; each
refusal counted in /metrics.
"""
import shutil
import subprocess

import pytest

from mqttpkt import wait_until
from test_daemon import WAIT
from test_http import scrape, served  # noqa: F401 (served is a fixture)

if not all(shutil.which(t) for t in ("mosquitto_pub", "mosquitto_sub")):
    pytest.skip("mosquitto-clients are not installed", allow_module_level=True)


def client(tool, port, *args):
    return subprocess.run([tool, "-h", "127.0.0.1", "-p", str(port), *args],
                          capture_output=True, text=True, timeout=WAIT)


def value(m, name, **labels):
    return next(v for lab, v in m[name] if all(lab.get(k) == x for k, x in labels.items()))


@pytest.mark.parametrize("args, limits", [
    ([], {"max_retained_messages": 100000, "max_retained_bytes": 268435456,
          "max_subscriptions_per_client": 1000, "max_sessions": 10000}),
    (["--max-retained-messages", "0", "--max-subscriptions-per-client", "5"],
     {"max_retained_messages": 0, "max_retained_bytes": 268435456,
      "max_subscriptions_per_client": 5}),
])
def test_the_program_bounds_what_the_library_leaves_open(served, args, limits):
    d = served("--no-storage", *args)
    m = scrape(d)
    for key, expected in limits.items():
        assert value(m, "brelvane_limit_" + key) == expected, key


def test_a_session_past_the_limit_is_refused_and_the_stored_ones_stay(served):
    d = served("--no-storage", "--max-sessions", "2")
    for client_id in ("s1", "s2"):
        r = client("mosquitto_sub", d.port, "-i", client_id, "-c", "-q", "1", "-t", "q",
                   "-W", "1", "-V", "mqttv5", "-x", "600")
        assert r.returncode in (0, 27), r.stderr  # 27: -W's time-out
    assert client("mosquitto_pub", d.port, "-t", "q", "-q", "1", "-m", "kept").returncode == 0
    for version, refusal in (("mqttv5", "quota exceeded"), ("mqttv311", "unavailable")):
        r = client("mosquitto_sub", d.port, "-i", "s3", "-c", "-q", "1", "-t", "q", "-W", "2",
                   "-V", version, *(["-x", "600"] if version == "mqttv5" else []))
        assert r.returncode != 0 and refusal in r.stderr.lower(), (version, r.stderr)
    # The stored sessions kept their message.
    for client_id in ("s1", "s2"):
        r = client("mosquitto_sub", d.port, "-i", client_id, "-c", "-q", "1", "-t", "q",
                   "-C", "1", "-W", "5", "-V", "mqttv5", "-x", "600")
        assert r.stdout.strip() == "kept", r.stderr
    wait_until(lambda: value(scrape(d), "brelvane_connections_refused_total",
                             reason="session_limit") == 2, what="the refusals counted")


def test_a_retained_message_without_room_is_refused_to_a_level_5_publisher(served):
    d = served("--no-storage", "--max-retained-messages", "1")
    ok = client("mosquitto_pub", d.port, "-V", "mqttv5", "-q", "1", "-r", "-t", "r/a", "-m", "1")
    assert ok.returncode == 0, ok.stderr
    refused = client("mosquitto_pub", d.port, "-V", "mqttv5", "-q", "1", "-r", "-t", "r/b",
                     "-m", "2", "-d")
    assert "received PUBACK (Mid: 1, RC:151)" in refused.stdout, refused.stdout
    assert "Quota exceeded" in refused.stderr, refused.stderr
    # The one stored is the first; the refusal is counted.
    got = client("mosquitto_sub", d.port, "-t", "r/#", "-C", "1", "-W", "2", "-v")
    assert got.stdout.strip() == "r/a 1"
    assert value(scrape(d), "brelvane_retained_refused_total") == 1
