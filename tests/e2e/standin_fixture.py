"""The stand-in Brisvane server as a pytest fixture."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "standins"))
from brisvane_server import Standin  # noqa: E402


@pytest.fixture
def brisvane_server():
    """A fresh stand-in server on 127.0.0.1; see tests/standins/brisvane_server.py."""
    with Standin() as server:
        yield server
