"""brelvane-mqttd's status topics read with Debian's mosquitto_sub, as monitoring
tools read them: "$SYS/#" gets the tree at once and its updates, "#" never
sees it, the access rules decide who reads it, and no client can write it."""
import re
import shutil
import subprocess

import pytest

from test_daemon import WAIT, daemons, mosquitto_pub  # noqa: F401 (the fixture)

if not shutil.which("mosquitto_sub"):
    pytest.skip("mosquitto-clients is not installed", allow_module_level=True)


def sub(port, topic_filter, seconds, *args):
    """The lines mosquitto_sub -v prints for topic_filter within seconds."""
    r = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic_filter,
                        "-v", "-W", str(seconds), *args],
                       capture_output=True, text=True, timeout=seconds + WAIT)
    return r.stdout.splitlines()


# "-v" puts a space between topic and payload; one topic of the tree has a
# space of its own, as monitoring tools know it.
LINE = re.compile(r"^(\$SYS/broker/retained messages/\S+|\$SYS/\S+) (.*)$")


def tree(lines):
    """{topic: latest payload} of "$SYS" lines."""
    return {m.group(1): m.group(2) for m in map(LINE.match, lines) if m}


@pytest.mark.parametrize("version", ["mqttv311", "5"])
def test_sys_tree_with_mosquitto_sub(daemons, version):
    d = daemons("--no-storage", "--sys-interval", "1")
    assert mosquitto_pub(d.port, "-t", "plant/a", "-m", "on", "-r").returncode == 0
    got = tree(sub(d.port, "$SYS/#", 3, "-V", version))
    banner = subprocess.run([d.proc.args[0], "--version"], capture_output=True, text=True)
    assert got["$SYS/broker/version"] == "brelvane-mqtt version " + banner.stdout.split()[1]
    assert re.fullmatch(r"\d+ seconds", got["$SYS/broker/uptime"])
    # The subscriber itself, counted at the tick after it connected.
    assert got["$SYS/broker/clients/connected"] == "1"
    assert got["$SYS/broker/retained messages/count"] == "1"
    assert got["$SYS/broker/messages/received"] == "1"
    for window in ("1min", "5min", "15min"):
        assert re.fullmatch(r"\d+\.\d\d", got["$SYS/broker/load/messages/received/" + window])
    assert {"$SYS/broker/bytes/received", "$SYS/broker/bytes/sent",
            "$SYS/broker/subscriptions/count", "$SYS/broker/clients/maximum",
            "$SYS/broker/store/messages/count"} <= set(got)


def test_a_whole_tree_subscription_never_sees_sys(daemons):
    d = daemons("--no-storage", "--sys-interval", "1")
    assert mosquitto_pub(d.port, "-t", "plant/b", "-m", "kept", "-r").returncode == 0
    lines = sub(d.port, "#", 2)
    assert lines == ["plant/b kept"]


def test_clients_cannot_write_sys_and_the_interval_turns_it_off(daemons):
    d = daemons("--no-storage")  # the default interval: the tree is made at the start
    assert mosquitto_pub(d.port, "-t", "$SYS/broker/version", "-m", "forged", "-r",
                         "-q", "1").returncode == 0
    got = tree(sub(d.port, "$SYS/broker/version", 1))
    assert got["$SYS/broker/version"].startswith("brelvane-mqtt version ")

    off = daemons("--no-storage", "--sys-interval", "0")
    assert sub(off.port, "$SYS/#", 2) == []


def test_the_access_rules_decide_who_reads_sys(daemons, tmp_path):
    acl = tmp_path / "acl"
    # Anonymous clients may read the client figures and nothing else.
    acl.write_text("topic read $SYS/broker/clients/#\n")
    d = daemons("--no-storage", "--sys-interval", "1", "--acl-file", str(acl))
    got = tree(sub(d.port, "$SYS/#", 2))
    assert got and all(t.startswith("$SYS/broker/clients/") for t in got), got
