"""What the release holds, and that its program needs nothing a Steam Deck or
another current distribution lacks: only glibc, libcurl.so.4 and
libarchive.so.13, at versions they have."""
import os
import pathlib
import re
import subprocess
import tarfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

ALLOWED_LIBRARIES = {"libc.so.6", "libm.so.6", "libcurl.so.4", "libarchive.so.13",
                     "ld-linux-x86-64.so.2"}
GLIBC_LIBRARIES = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}
NEWEST_GLIBC = (2, 36)  # Debian 12's; SteamOS 3.5 has 2.37
CURL_VERSION = "CURL_OPENSSL_4"  # libcurl with OpenSSL, as Debian and Arch build it
INTERPRETER = "/lib64/ld-linux-x86-64.so.2"
LICENCES = {"gcc-12-base": "GCC RUNTIME LIBRARY EXCEPTION", "libfmt-dev": "Victor Zverovich",
            "nlohmann-json3-dev": "Niels Lohmann", "libboost1.81-dev": "Boost Software License",
            "libexpected-dev": "TartanLlama/expected"}


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, check=True,
                          env={**os.environ, "LC_ALL": "C"}).stdout


def version_needs(program):
    """(library, version) for each symbol version the program needs."""
    needs, library, in_section = [], None, False
    for line in readelf("-V", str(program)).splitlines():
        if line.startswith("Version needs section"):
            in_section = True
        elif line and not line.startswith(" "):
            in_section = False
        elif in_section and (match := re.search(r"File: (\S+)", line)):
            library = match[1]
        elif in_section and (match := re.search(r"Name: (\S+)", line)):
            needs.append((library, match[1]))
    return needs


def foreign_dependencies(program):
    """Each thing in `program`'s dynamic linking that the release does not allow."""
    problems = []
    dynamic = readelf("-d", str(program))
    for library in re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic):
        if library not in ALLOWED_LIBRARIES:
            problems.append(f"needs {library}")
    for tag in ("RPATH", "RUNPATH"):
        if f"({tag})" in dynamic:
            problems.append(f"has an {tag}")
    interpreter = re.search(r"program interpreter: (.+?)\]", readelf("-l", str(program)))
    if not interpreter or interpreter[1] != INTERPRETER:
        problems.append(f"is loaded by {interpreter[1] if interpreter else 'nothing'}")
    for library, version in version_needs(program):
        if library in GLIBC_LIBRARIES:
            match = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(\.\d+)?", version)
            allowed = match and (int(match[1]), int(match[2])) <= NEWEST_GLIBC
        else:
            allowed = library == "libcurl.so.4" and version == CURL_VERSION
        if not allowed:
            problems.append(f"needs {version} of {library}")
    return problems


def test_the_program_needs_only_glibc_libcurl_and_libarchive(release_program):
    assert foreign_dependencies(release_program) == []
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", readelf("-d", str(release_program)))
    assert {"libcurl.so.4", "libarchive.so.13", "libc.so.6"} <= set(needed)
    assert ("libcurl.so.4", CURL_VERSION) in version_needs(release_program)


def test_the_check_catches_the_everyday_build():
    """The everyday build links Debian's libfmt and libstdc++; the check must say so."""
    everyday = pathlib.Path(os.environ.get("BRISVANE_COMPANION",
                                           ROOT / "build/src/cli/brisvane-companion"))
    if not everyday.is_file():
        pytest.fail(f"no everyday build at {everyday}; build first or set BRISVANE_COMPANION")
    problems = foreign_dependencies(everyday)
    assert "needs libfmt.so.9" in problems
    assert "needs libstdc++.so.6" in problems


def test_the_tarball_holds_the_program_installer_readme_and_licences(tarball, release,
                                                                     release_program):
    version = subprocess.run([release_program, "version"], capture_output=True, text=True,
                             check=True).stdout.strip()
    top = f"brisvane-companion-{version}"
    assert tarball.name == f"{top}-linux-x86_64.tar.gz"
    with tarfile.open(tarball) as archive:
        members = {member.name: member for member in archive.getmembers()}
    assert sorted(members) == sorted(
        [top, f"{top}/brisvane-companion", f"{top}/install.sh", f"{top}/README.md",
         f"{top}/licenses", f"{top}/licenses/README"] +
        [f"{top}/licenses/{package}.txt" for package in LICENCES])
    for name in ("brisvane-companion", "install.sh"):
        assert members[f"{top}/{name}"].mode == 0o755, name
    assert all(member.uid == 0 and member.gid == 0 for member in members.values())

    assert (release / "install.sh").read_bytes() == (ROOT / "release/install.sh").read_bytes()
    readme = (release / "README.md").read_text()
    assert (ROOT / "README.md").read_text().startswith(readme)
    assert "\n## Steam Deck\n" in readme and "journalctl --user -u brisvane-companion" in readme
    assert "Building from source" not in readme
    for package, words in LICENCES.items():
        assert words in (release / f"licenses/{package}.txt").read_text(), package
