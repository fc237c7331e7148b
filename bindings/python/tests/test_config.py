"""Configuration through the binding: keyword arguments to the library's JSON,
the configuration and listeners read back as records, and the bound port of
a listener that asked for port 0."""
import json

import pytest

from brelvane_mqtt import Broker, BrokerError, Config, Listener
from brelvane_mqtt._config import config_json

from binding_support import client


def test_keyword_arguments_become_the_libraries_json():
    assert config_json({}) == ""
    assert config_json({"max_clients": None}) == ""
    text = config_json({
        "listeners": [Listener("tcp", "127.0.0.1", 0), {"transport": "ws", "address": "::1"},
                      ("tcp", "0.0.0.0", 1884)],
        "max_clients": 5000, "websocket_path": "/mqtt"})
    assert json.loads(text) == {
        "listeners": [{"transport": "tcp", "address": "127.0.0.1", "port": 0},
                      {"transport": "ws", "address": "::1"},
                      {"transport": "tcp", "address": "0.0.0.0", "port": 1884}],
        "max_clients": 5000, "websocket_path": "/mqtt"}


def test_defaults_then_settings_then_defaults_again(lib):
    defaults = lib.config()
    assert isinstance(defaults, Config) and not defaults.running
    assert (defaults.max_clients, defaults.history_size, defaults.websocket_path,
            defaults.receive_size) == (1020, 500, "", 8192)

    lib.configure(listeners=[Listener("tcp", "127.0.0.1", 0)], max_clients=5000,
                  history_size=10000, receive_size=65536)
    configured = lib.config()
    assert configured.listeners == [Listener("tcp", "127.0.0.1", 0)]
    assert (configured.max_clients, configured.history_size, configured.receive_size) == \
        (5000, 10000, 65536)
    # Every setting not named is back at its default: a whole configuration.
    assert configured.max_sessions == defaults.max_sessions
    lib.configure(max_sessions=7)
    assert (lib.config().max_clients, lib.config().max_sessions) == (1020, 7)
    lib.configure()
    assert lib.config() == defaults


def test_port_zero_listener_is_bound_and_reported(copies):
    lib = copies.load()
    with Broker(library=lib, listeners=[Listener("tcp", "127.0.0.1", 0)],
                max_clients=5000) as broker:
        port = broker.port
        assert port > 0
        assert broker.listeners() == [Listener("tcp", "127.0.0.1", port)]
        running = broker.config()
        assert running.running and running.listeners == [Listener("tcp", "127.0.0.1", 0)]
        assert running.bound_listeners == [Listener("tcp", "127.0.0.1", port)]
        with client(port, "probe"):
            assert [c.client_id for c in broker.clients()] == ["probe"]
        with pytest.raises(BrokerError, match="stop it before configuring"):
            lib.configure(max_clients=10)
    assert lib.listeners() == [] and lib.config().bound_listeners == []
    assert not lib.config().running
    with pytest.raises(BrokerError, match="no tcp listener"):
        lib.port()


def test_true_or_false_settings_reach_the_library(lib):
    # The settings that are true or false go through as JSON booleans.
    lib.configure(allow_anonymous=False, full_protocol=True, connect_decisions=True,
                  connect_decision_timeout_ms=2500)
    text = lib.config_json()
    for part in ('"allow_anonymous":false', '"full_protocol":true',
                 '"connect_decisions":true,"connect_decision_timeout_ms":2500'):
        assert part in text
    lib.configure()


@pytest.mark.parametrize("settings, error, text", [
    ({"max_clients": 0}, BrokerError, "Invalid configuration: max_clients: "),
    ({"no_such_setting": 1}, BrokerError, "Invalid configuration: no_such_setting: "),
    ({"listeners": [("udp", "127.0.0.1", 0)]}, BrokerError, "Invalid configuration: listeners"),
    ({"max_clients": True}, TypeError, "max_clients"),
    ({"max_clients": 1.5}, TypeError, "max_clients"),
    ({"listeners": "tcp"}, TypeError, "listeners"),
    ({"listeners": [("tcp",)]}, TypeError, "listener"),
    ({"allow_anonymous": 0}, TypeError, "allow_anonymous"),
    ({"connect_decisions": "yes"}, TypeError, "connect_decisions"),
])
def test_refused_settings_change_nothing(lib, settings, error, text):
    lib.configure(max_sessions=9)
    with pytest.raises(error) as e:
        lib.configure(**settings)
    assert text in str(e.value)
    assert lib.config().max_sessions == 9
