# Real third-party clients against a broker loaded into the pytest process.
# The library wrapper and fixtures are the black-box suite's; full_broker and
# full_peers are the peers' own.
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))

from bvfixtures import *  # noqa: E402,F401,F403
from peer_clients import QueuedPeer  # noqa: E402


@pytest.fixture
def full_peers(full_broker):
    """Makes paho clients of full_broker (QueuedPeer's arguments after the
    port) and closes them after the test."""
    made = []

    def make(client_id, **kw):
        p = QueuedPeer(full_broker.port, client_id, **kw)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()
