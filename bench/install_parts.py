"""Where the time of one tar.gz install goes, part by part.

Times, on the game tree of bench/extract.py packed as tar.gz (and as plain
tar), each part of an install alone, medians of --runs: the download by
`curl -o` from the stand-in server on 127.0.0.1; the flush of that file
(`sync FILE`); the companion's extraction of the tar.gz (ISA-L inflate, tar
parsing, file writes) and of the plain tar (parsing and writes only; the
difference is the inflate), both in one process by bench/extract_archive;
bsdtar's extraction of each; the whole `run --once` install; and the same
install of a near-empty game, which is the fixed cost of a job (the program's
start, its reports, the Steam page's calls).

Usage: /usr/bin/python3 bench/install_parts.py BUILD_DIR [--scale 1] [--runs 3]
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests/standins"))
from brisvane_server import Standin  # noqa: E402
from extract import make_tree, pack  # noqa: E402
from install import TOKEN, install_ours  # noqa: E402


def seconds(action, runs):
    """The median wall time of `action`, each run after a sync."""
    times = []
    for _ in range(runs):
        subprocess.run(["sync"], check=True)
        start = time.monotonic()
        action()
        times.append(time.monotonic() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/tmp/brisvane-install-parts")
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "src/cli/brisvane-companion"))
    extractor = os.path.abspath(os.path.join(args.build, "bench/extract_archive"))
    work = pathlib.Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    source = work / "source"
    source.mkdir(parents=True)
    make_tree(str(source), args.scale)
    archives = pack(str(source), str(work), ["tar.gz", "tar"])
    shutil.rmtree(source)
    tiny = work / "tiny"
    (tiny / "game").mkdir(parents=True)
    (tiny / "game/Game.x86_64").write_text("#!/bin/sh\n")
    (work / "tiny-packed").mkdir()
    tiny_archive = pack(str(tiny), str(work / "tiny-packed"), ["tar.gz"])["tar.gz"]

    def unpack(command):
        def action():
            target = pathlib.Path(tempfile.mkdtemp(dir=work))
            subprocess.run(command(target), check=True, cwd=target)
            shutil.rmtree(target)
        return action

    rows = []
    with Standin() as server:
        server.control("tokens", {"token": TOKEN})
        server.control("files", {"path": "/files/game.tar.gz", "file": archives["tar.gz"]})
        downloaded = work / "downloaded.tar.gz"

        def download():
            subprocess.run(["curl", "-s", "-f", "-o", str(downloaded), "-H",
                            f"Authorization: Bearer {TOKEN}", server.url + "/files/game.tar.gz"],
                           check=True)

        rows.append(("download (curl -o)", seconds(download, args.runs)))
        flushes = []
        for _ in range(args.runs):
            download()
            start = time.monotonic()
            subprocess.run(["sync", str(downloaded)], check=True)
            flushes.append(time.monotonic() - start)
        rows.append(("flush of the download (sync FILE)", statistics.median(flushes)))
        for fmt in ("tar.gz", "tar"):
            archive = archives[fmt]
            rows.append((f"ours: unpack {fmt} in one process",
                         seconds(unpack(lambda t, a=archive, f=fmt: [extractor, f, a, str(t)]),
                                 args.runs)))
            rows.append((f"bsdtar -xf {fmt}",
                         seconds(unpack(lambda t, a=archive: ["bsdtar", "-xf", a]), args.runs)))
        ours = [install_ours(program, work, server, "tar.gz", archives["tar.gz"])[0]
                for _ in range(args.runs)]
        rows.append(("ours: the whole install (run --once)", statistics.median(ours)))
        fixed = [install_ours(program, work, server, "tar.gz", tiny_archive)[0]
                 for _ in range(args.runs)]
        rows.append(("ours: the install of a near-empty game", statistics.median(fixed)))

    size = os.path.getsize(archives["tar.gz"]) / (1 << 20)
    print(f"scale {args.scale}: tar.gz {size:.0f} MB, medians of {args.runs}")
    for name, value in rows:
        print(f"  {name:44} {value:6.2f} s")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
