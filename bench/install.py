"""The whole install of a game against the same work done by standard tools.

Ours: `brisvane-companion run --once` installs one game sent by the stand-in
Brisvane server on 127.0.0.1 (download with its flush, extraction, move into
place; the stand-in Steam page answers the shortcut calls). The reference, in
one run: `curl -o` from the same server, `sync` of the downloaded file (the
install flushes its download; curl does not), then `bsdtar -xf`. The game
tree is bench/extract.py's (about 1 GiB at scale 1), packed as tar.gz, zip
and 7z. Goals: time at most 1.05 of the reference; peak memory at most
bsdtar's peak plus 5 MB.

Then an idle `run` long-polling the idle stand-in server for --idle seconds:
its CPU time and peak memory.

Usage: /usr/bin/python3 bench/install.py BUILD_DIR [--scale 1.0] [--runs 3] [--idle 60]
"""

import argparse
import json
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests/standins"))
from brisvane_server import Standin  # noqa: E402
from extract import make_tree, pack  # noqa: E402

TOKEN = "bench-token"
MIB = 1 << 20


def timed(command, env=None, cwd=None):
    """Wall seconds and peak resident MB of one command, by GNU time."""
    report = "/tmp/brisvane-install-bench-time.txt"
    start = time.monotonic()
    subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", report] + command, env=env, cwd=cwd,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    peak_kib = int(open(report).read().split()[-3])
    return elapsed, peak_kib / 1024


class Home:
    """A paired temporary home with a Steam page stand-in."""

    def __init__(self, work, server):
        self.home = work / "home"
        shutil.rmtree(self.home, ignore_errors=True)
        config = self.home / ".config/brisvane-companion"
        config.mkdir(parents=True)
        (config / "config.json").write_text(json.dumps({
            "server": server.url, "token": TOKEN, "deviceName": "Bench",
            "installRoot": str(self.home / "Games")}))
        self.steam_dir = work / "steam"
        shutil.rmtree(self.steam_dir, ignore_errors=True)
        self.steam_dir.mkdir()
        self.steam = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tests/standins/steam_page.py"), "--dir",
             str(self.steam_dir)], stdout=subprocess.PIPE)
        port = int(self.steam.stdout.readline())
        self.env = {"HOME": str(self.home), "PATH": "/usr/bin:/bin",
                    "BRISVANE_STEAM_DEBUGGER": f"http://127.0.0.1:{port}"}

    def close(self):
        self.steam.terminate()
        self.steam.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def install_ours(program, work, server, fmt, archive):
    size = os.path.getsize(archive)
    url = f"/files/game.{fmt}"
    server.control("files", {"path": url, "file": archive})
    server.control("jobs", {"jobs": [{
        "installId": "bench", "action": "install", "status": "queued",
        "game": {"name": "Bench Game"}, "installDir": "Bench Game",
        "download": {"url": url, "sizeBytes": size, "format": fmt},
        "launch": {"exe": "game/Game.x86_64", "startDir": "", "launchOptions": ""}}]})
    home = Home(work, server)
    try:
        subprocess.run(["sync"], check=True)
        result = timed([program, "run", "--once"], env=home.env)
        installed = home.home / "Games/Bench Game/game/Game.x86_64"
        if not installed.exists():
            raise SystemExit(f"{fmt}: the game was not installed")
        return result
    finally:
        home.close()


def install_reference(work, server, fmt, archive):
    url = f"/files/game.{fmt}"
    server.control("files", {"path": url, "file": archive})
    target = work / "reference"
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir()
    download = target / f"game.{fmt}"
    subprocess.run(["sync"], check=True)
    start = time.monotonic()
    subprocess.run(["curl", "-s", "-f", "-o", str(download), "-H", f"Authorization: Bearer {TOKEN}",
                    server.url + url], check=True)
    subprocess.run(["sync", str(download)], check=True)
    unpacked = target / "unpacked"
    unpacked.mkdir()
    _, peak = timed(["bsdtar", "-xf", str(download)], cwd=unpacked)
    elapsed = time.monotonic() - start
    shutil.rmtree(target)
    return elapsed, peak


def idle(program, work, server, seconds):
    home = Home(work, server)
    report = work / "idle-time.txt"
    try:
        runner = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", str(report), program,
                                   "run"], env=home.env, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        child = subprocess.run(["pgrep", "-P", str(runner.pid)], capture_output=True, text=True)
        os.kill(int(child.stdout.split()[0]), signal.SIGTERM)
        runner.wait()
        peak_kib, user, system = report.read_text().split()[-3:]
        return float(user) + float(system), int(peak_kib) / 1024
    finally:
        home.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--formats", default="tar.gz,zip,7z")
    parser.add_argument("--work", default="/tmp/brisvane-install-bench")
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "src/cli/brisvane-companion"))
    work = pathlib.Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    source = work / "source"
    source.mkdir(parents=True)
    make_tree(str(source), args.scale)
    archives = pack(str(source), str(work), args.formats.split(","))
    shutil.rmtree(source)

    with Standin() as server:
        server.control("tokens", {"token": TOKEN})
        print(f"scale {args.scale}, {args.runs} runs each, median wall time, highest peak RSS")
        print(f"{'format':8} {'archive':>9} {'ours s':>8} {'ref s':>7} {'ratio':>6} "
              f"{'ours MB':>8} {'bsdtar MB':>10} {'over MB':>8}")
        for fmt, archive in archives.items():
            ours, theirs = [], []
            for _ in range(args.runs):
                ours.append(install_ours(program, work, server, fmt, archive))
                theirs.append(install_reference(work, server, fmt, archive))
            ours_time = statistics.median(t for t, _ in ours)
            theirs_time = statistics.median(t for t, _ in theirs)
            ours_peak = max(m for _, m in ours)
            theirs_peak = max(m for _, m in theirs)
            print(f"{fmt:8} {os.path.getsize(archive) / MIB:7.0f}MB {ours_time:8.2f} "
                  f"{theirs_time:7.2f} {ours_time / theirs_time:6.3f} {ours_peak:8.1f} "
                  f"{theirs_peak:10.1f} {ours_peak - theirs_peak:8.1f}", flush=True)
        if args.idle > 0:
            cpu, peak = idle(program, work, server, args.idle)
            print(f"idle run for {args.idle:.0f} s: CPU {cpu:.2f} s, peak {peak:.1f} MB")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
