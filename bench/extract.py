"""Extraction against bsdtar (the same libarchive underneath).

Makes a game-like tree (many small files, a few large ones; about 1 GiB at
scale 1), packs it as tar.gz, zip and 7z, and unpacks each archive with the
companion's extraction (bench/extract_archive) and with `bsdtar -xf`, in
turns, several times. Reports the median wall time and the peak resident
memory of each, and their ratios. Goal: time at most 1.05 of bsdtar's, peak
memory at most bsdtar's plus 5 MB and flat in the archive's size.

Usage: /usr/bin/python3 bench/extract.py BUILD_DIR [--scale 1.0] [--runs 3] [--work DIR]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20


def make_tree(folder, scale):
    """Small files (scripts, configs, small assets) and a few big data packs
    that compress somewhat, as game data do."""
    rng = random.Random(1)
    small_count = int(20_000 * scale)
    for index in range(small_count):
        sub = os.path.join(folder, "game", f"assets{index % 40:02d}", f"group{index % 7}")
        os.makedirs(sub, exist_ok=True)
        size = rng.choice([512, 2048, 4096, 8192, 16384, 32768])
        with open(os.path.join(sub, f"file{index:05d}.dat"), "wb") as f:
            f.write((rng.randbytes(size // 2) + bytes(size // 2)))
    packs = os.path.join(folder, "game", "packs")
    os.makedirs(packs, exist_ok=True)
    pack_size = int(140 * MIB * scale)
    for index in range(6):
        with open(os.path.join(packs, f"data{index}.pak"), "wb") as f:
            written = 0
            while written < pack_size:
                block = rng.randbytes(MIB // 2) + bytes(MIB // 4) + b"texture" * (MIB // 28)
                f.write(block)
                written += len(block)
    binary = os.path.join(folder, "game", "Game.x86_64")
    with open(binary, "wb") as f:
        f.write(rng.randbytes(8 * MIB))
    os.chmod(binary, 0o755)
    os.symlink("Game.x86_64", os.path.join(folder, "game", "start"))


PACKERS = {
    "tar.gz": lambda archive: ["bsdtar", "-czf", archive, "game"],
    "tar": lambda archive: ["bsdtar", "-cf", archive, "game"],
    "zip": lambda archive: ["bsdtar", "--format", "zip", "-cf", archive, "game"],
    "7z": lambda archive: ["7z", "a", "-bd", "-mx=1", "-snl", archive, "game"],
}


def pack(folder, work, formats):
    archives = {fmt: os.path.join(work, f"game.{fmt}") for fmt in formats}
    for fmt, archive in archives.items():
        run(PACKERS[fmt](archive), folder)
    return archives


def run(command, cwd):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def measure(command, cwd):
    """Wall time in seconds and peak resident memory in MB of one run, by GNU
    time (a forked Python would count its own memory as the child's)."""
    report = os.path.join(cwd, "..", "time.txt")
    start = time.monotonic()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    with open(report) as f:
        peak_kib = int(f.read().split()[-1])
    return elapsed, peak_kib / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--work", default="/tmp/brisvane-extract-bench")
    parser.add_argument("--reuse", action="store_true",
                        help="use the archives a --keep run left in --work")
    parser.add_argument("--keep", action="store_true", help="leave the archives in --work")
    parser.add_argument("--formats", default="tar.gz,zip,7z")
    args = parser.parse_args()
    ours = os.path.abspath(os.path.join(args.build, "bench", "extract_archive"))

    formats = args.formats.split(",")
    if args.reuse:
        archives = {fmt: os.path.join(args.work, f"game.{fmt}") for fmt in formats}
    else:
        shutil.rmtree(args.work, ignore_errors=True)
        source = os.path.join(args.work, "source")
        os.makedirs(source)
        make_tree(source, args.scale)
        archives = pack(source, args.work, formats)
        shutil.rmtree(source)
    target = os.path.join(args.work, "out")

    print(f"scale {args.scale}, {args.runs} runs each, median wall time and peak RSS")
    print(f"{'format':8} {'archive':>9} {'ours s':>8} {'bsdtar s':>9} {'ratio':>6} "
          f"{'ours MB':>8} {'bsdtar MB':>10}")
    for fmt, archive in archives.items():
        results = {"ours": [], "bsdtar": []}
        for _ in range(args.runs):
            for who, command in (("ours", [ours, fmt, archive, target]),
                                 ("bsdtar", ["bsdtar", "-xf", archive])):
                shutil.rmtree(target, ignore_errors=True)
                os.makedirs(target)
                subprocess.run(["sync"], check=True)
                results[who].append(measure(command, target))
        ours_time = statistics.median(t for t, _ in results["ours"])
        theirs_time = statistics.median(t for t, _ in results["bsdtar"])
        ours_peak = max(m for _, m in results["ours"])
        theirs_peak = max(m for _, m in results["bsdtar"])
        size = os.path.getsize(archive) / MIB
        print(f"{fmt:8} {size:7.0f}MB {ours_time:8.2f} {theirs_time:9.2f} "
              f"{ours_time / theirs_time:6.3f} {ours_peak:8.1f} {theirs_peak:10.1f}")
    if not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
