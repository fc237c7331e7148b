# Real third-party clients against a broker loaded into the pytest process.
# The library wrapper and fixtures are the black-box suite's; full_broker is
# the peers' own.
import ctypes
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))

from bvfixtures import *  # noqa: E402,F401,F403


@pytest.fixture
def full_broker(loader):
    """The library's broker started in full protocol mode."""
    lib = loader.load()
    lib.dll.brelvane_configure.restype = ctypes.c_int
    lib.dll.brelvane_configure.argtypes = [ctypes.c_char_p]
    assert lib.dll.brelvane_configure(b'{"full_protocol":true}') == 0, lib.last_error()
    return loader.start(lib)
