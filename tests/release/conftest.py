"""The release's checks: the tarball scripts/release made, named by
BRISVANE_RELEASE, unpacked once for all of them."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/e2e"))
from standin_fixture import brisvane_server  # noqa: E402,F401  (a fixture)


@pytest.fixture(scope="session")
def tarball():
    path = os.environ.get("BRISVANE_RELEASE")
    if not path or not pathlib.Path(path).is_file():
        pytest.fail("no release to check: make one with scripts/release and set BRISVANE_RELEASE "
                    "to its .tar.gz")
    return pathlib.Path(path)


@pytest.fixture(scope="session")
def release(tarball, tmp_path_factory):
    """The release's top folder, unpacked as a user would."""
    folder = tmp_path_factory.mktemp("release")
    subprocess.run(["tar", "-xzf", str(tarball), "-C", str(folder)], check=True)
    [top] = folder.iterdir()
    return top


@pytest.fixture(scope="session")
def release_program(release):
    return release / "brisvane-companion"


@pytest.fixture(scope="session")
def release_unpacker(release):
    return release / "brisvane-companion-unpack"
