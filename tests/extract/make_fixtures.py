"""Makes the archives the extraction tests read: the fixture game in every
format, and the adversarial archives, each in every format that can hold it.

Usage: make_fixtures.py OUTPUT_DIR
"""

import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import warnings
import zipfile
from dataclasses import dataclass

import rar4
import rar5


def level_data(size):
    """Bytes that do not compress, from a generator the C++ tests repeat."""
    state, out = 1, bytearray()
    for _ in range(size):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((state >> 16) & 0xFF)
    return bytes(out)


LEVEL_DATA = level_data(100_000)  # larger than the copy buffer


@dataclass
class M:
    """One member: kind is "file", "dir", "link", "hardlink", "fifo" or "char"."""

    kind: str
    name: str
    data: bytes = b""
    mode: int = 0o644
    target: str = ""


def F(name, data=b"", mode=0o644):
    return M("file", name, data, mode)


def D(name):
    return M("dir", name, mode=0o755)


def L(name, target):
    return M("link", name, target=target)


GAME = [
    D("game/"),
    F("game/run.sh", b"#!/bin/sh\necho run\n", 0o755),
    D("game/bin/"),
    F("game/bin/Game.x86_64", b"\x7fELF game", 0o700),
    F("game/readme.txt", b"read me\n", 0o600),
    D("game/data/"),
    F("game/data/level.dat", LEVEL_DATA),
    L("game/data/current", "level.dat"),
    L("game/latest", "data"),
    D("game/empty/"),
]

# name -> (members, formats that can hold them); "rar5" is a RAR 5 archive,
# read as "rar".
ALL = ("zip", "tar", "7z", "rar", "rar5")
CASES = {
    "game": (GAME, ALL + ("tar.gz",)),
    "dotdot": ([F("../x", b"escaped")], ALL),
    "inner_dotdot": ([F("a/../b", b"inside")], ALL),
    "backslash_dotdot": ([F("..\\x", b"escaped")], ALL),
    "backslash": ([F("dir\\file", b"slashed")], ("zip", "tar", "rar", "rar5")),
    "absolute": ([F("/abs/x", b"rerooted")], ALL),
    "dot_first": ([D("./"), F("./game/run", b"run")], ("zip", "tar", "rar", "rar5")),
    "link_etc": ([L("x", "/etc")], ALL),
    "link_up": ([L("x", "../..")], ALL),
    "through_link": ([D("sub/"), L("d", "sub"), F("d/f", b"through")], ALL),
    # Not back to back: libarchive takes a RAR header that repeats the name
    # before it for the rest of a split file.
    "link_replaced": (
        [F("t", b"orig"), L("x", "t"), F("y", b"between"), F("x", b"new")],
        ("zip", "tar", "rar", "rar5"),
    ),
    "hardlink_inside": (
        [F("game/lib/run", b"lib run", 0o755), M("hardlink", "game/bin/run", target="game/lib/run")],
        ("tar",),
    ),
    "hardlink_outside": ([M("hardlink", "x", target="../../etc/passwd")], ("tar",)),
    "special": (
        [M("fifo", "pipe"), M("char", "null"), F("kept", b"kept")],
        ("tar",),
    ),
    "unicode": ([F("\u00dcn\u00efcode/\u00e4.txt", b"umlaut")], ALL),
    "zip_fifo": ([M("fifo", "pipe", b"data in a fifo")], ("zip",)),
    "empty_link": ([L("x", "")], ("zip", "tar")),
    "name_slash_only": ([F("data/", b"")], ("7z",)),
}


def write_zip(members, path):
    # A repeated name is the point of some cases, not a mistake.
    warnings.simplefilter("ignore", UserWarning)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for m in members:
            info = zipfile.ZipInfo(m.name, (2024, 1, 1, 0, 0, 0))
            info.create_system = 3  # Unix: the high half of the attributes is a mode
            kind = {"file": 0o100000, "dir": 0o040000, "link": 0o120000, "fifo": 0o010000}[m.kind]
            info.external_attr = (kind | (0o777 if m.kind == "link" else m.mode)) << 16
            if m.kind == "dir":
                info.external_attr |= 0x10
            archive.writestr(info, m.target.encode() if m.kind == "link" else m.data)


def write_tar(members, path, mode):
    kinds = {
        "file": tarfile.REGTYPE,
        "dir": tarfile.DIRTYPE,
        "link": tarfile.SYMTYPE,
        "hardlink": tarfile.LNKTYPE,
        "fifo": tarfile.FIFOTYPE,
        "char": tarfile.CHRTYPE,
    }
    with tarfile.open(path, mode, format=tarfile.GNU_FORMAT) as archive:
        for m in members:
            info = tarfile.TarInfo(m.name)
            info.type = kinds[m.kind]
            info.mode = m.mode
            info.mtime = 1704067200
            info.linkname = m.target
            info.size = len(m.data) if m.kind == "file" else 0
            archive.addfile(info, io.BytesIO(m.data) if m.kind == "file" else None)


def make_on_disk(m, on_disk):
    """Member `m` as a real file, folder or link at `on_disk`, for 7-Zip to pack."""
    if m.kind == "dir":
        os.makedirs(on_disk, exist_ok=True)
    elif m.kind == "link":
        os.symlink(m.target, on_disk)
    else:
        with open(on_disk, "wb") as f:
            f.write(m.data)
        os.chmod(on_disk, m.mode)


def write_7z(members, path):
    """7z builds from files on disk: each member is made under a placeholder
    name that sorts in member order, then renamed inside the archive."""
    with tempfile.TemporaryDirectory() as work:
        placeholders = []
        for index, m in enumerate(members):
            placeholder = f"p{index:02d}"
            make_on_disk(m, os.path.join(work, placeholder))
            placeholders.append(placeholder)
        run(["7z", "a", "-bd", "-snl", "-mx=1", os.path.abspath(path)] + placeholders, work)
        renames = []
        for placeholder, m in zip(placeholders, members):
            renames += [placeholder, m.name.rstrip("/") if m.kind == "dir" else m.name]
        run(["7z", "rn", "-bd", os.path.abspath(path)] + renames, work)


def write_game_7z(path):
    """The game as 7-Zip packs a real folder, with its own member order."""
    with tempfile.TemporaryDirectory() as work:
        for m in GAME:
            make_on_disk(m, os.path.join(work, m.name))
        run(["7z", "a", "-bd", "-snl", os.path.abspath(path), "game"], work)


def write_rar(members, path, version=rar4):
    converted = []
    for m in members:
        converted.append(
            version.Member(
                m.name.rstrip("/") if m.kind == "dir" else m.name,
                data=m.data,
                mode=m.mode,
                directory=m.kind == "dir",
                link=m.target if m.kind == "link" else "",
            )
        )
    with open(path, "wb") as f:
        f.write(version.build(converted))


def run(command, cwd):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def main():
    out = sys.argv[1]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for name, (members, formats) in CASES.items():
        for fmt in formats:
            path = os.path.join(out, f"{name}.{fmt}")
            if fmt == "zip":
                write_zip(members, path)
            elif fmt == "tar":
                write_tar(members, path, "w")
            elif fmt == "tar.gz":
                write_tar(members, path, "w:gz")
            elif fmt == "7z" and members is GAME:
                write_game_7z(path)
            elif fmt == "7z":
                write_7z(members, path)
            elif fmt == "rar":
                write_rar(members, path)
            elif fmt == "rar5":
                write_rar(members, path, rar5)

    # Encrypted members: 7z fails while reading the data; RAR refuses the
    # third member by its flag after writing the first two.
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "secret.txt"), "wb") as f:
            f.write(b"secret")
        run(["7z", "a", "-bd", "-psecret", os.path.abspath(os.path.join(out, "encrypted.7z")),
             "secret.txt"], work)
    for version, extension in ((rar4, "rar"), (rar5, "rar5")):
        with open(os.path.join(out, "encrypted." + extension), "wb") as f:
            f.write(version.build([
                version.Member("one", b"1"),
                version.Member("two", b"2"),
                version.Member("three", b"3", encrypted=True),
                version.Member("four", b"4"),
            ]))


if __name__ == "__main__":
    main()
