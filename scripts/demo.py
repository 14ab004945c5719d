"""The demo behind scripts/demo: the built program against the bundled
stand-ins on 127.0.0.1, in a temporary home, so the user's own Steam,
configuration and games are never touched. Exits 0 when the sample game
ends up installed.

    /usr/bin/python3 scripts/demo.py build/src/cli/brisvane-companion
"""
import base64
import io
import json
import os
import pathlib
import struct
import subprocess
import sys
import tarfile
import tempfile
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests/standins"))
from brisvane_server import Standin  # noqa: E402

TOKEN_CODE = "DEMO-2026"


def heading(text):
    print(f"\n== {text}", flush=True)


def png(width=2, height=3):
    """A small valid PNG, for the artwork."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\x80\x40\xc0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def sample_game(path):
    """A tiny game as a gzip-compressed tar: a launcher and some data."""
    members = {
        "bin/StarfieldRunner.x86_64": b"#!/bin/sh\necho 'Starfield Runner: a demo game'\n",
        "data/level1.dat": bytes(range(256)) * 16,
        "README.txt": b"Sent from the Brisvane demo.\n",
    }
    with tarfile.open(path, "w:gz") as archive:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size, info.mode = len(data), 0o644
            archive.addfile(info, io.BytesIO(data))
    return path.stat().st_size


class SteamPage:
    """The stand-in of Steam's client page, in a child process."""

    def __init__(self, folder):
        self.folder = folder
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(ROOT / "tests/standins/steam_page.py"), "--dir", str(folder)],
            stdout=subprocess.PIPE)
        self.url = f"http://127.0.0.1:{int(self.process.stdout.readline())}"

    def calls(self):
        path = self.folder / "expressions.jsonl"
        lines = path.read_text().splitlines() if path.exists() else []
        return [json.loads(line) for line in lines if "SteamClient.Apps." in line]

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def main():
    program = pathlib.Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory(prefix="brisvane-demo-") as temporary:
        work = pathlib.Path(temporary)
        home = work / "home"
        steam_root = home / ".local/share/Steam"
        (steam_root / "steamapps/common/Proton 9.0").mkdir(parents=True)
        (home / ".steam").mkdir()
        (home / ".steam/steam").symlink_to(steam_root)
        (work / "steam-page").mkdir()

        with Standin() as server:
            steam = SteamPage(work / "steam-page")
            try:
                env = {"HOME": str(home), "PATH": "/usr/bin:/bin",
                       "BRISVANE_STEAM_DEBUGGER": steam.url}

                def companion(*args):
                    print("$ brisvane-companion " + " ".join(args), flush=True)
                    result = subprocess.run([str(program), *args], env=env, timeout=120,
                                            capture_output=True, text=True)
                    sys.stdout.write(result.stdout)
                    sys.stdout.write(result.stderr)
                    return result

                print(f"Temporary home: {home}")
                print(f"Stand-in Brisvane server: {server.url}; stand-in Steam page: {steam.url}")

                heading("Pair with the server, using a code made in Brisvane")
                server.control("pairing", {"code": TOKEN_CODE, "token": "demo-device-token",
                                           "name": "Demo Deck", "deviceId": "device-1"})
                if companion("pair", server.url, TOKEN_CODE).returncode != 0:
                    return 1

                heading("Let Steam be driven (the service is left out of the demo)")
                companion("setup", "--no-service")

                heading("Check the pairing, Steam and the Proton builds")
                companion("status")

                heading("The server sends a game; run handles what is waiting")
                archive = work / "starfield-runner.tar.gz"
                size = sample_game(archive)
                server.control("files", {"path": "/downloads/starfield-runner.tar.gz",
                                         "file": str(archive)})
                server.control("files", {"path": "/artwork/cover.png",
                                         "data": base64.b64encode(png()).decode(),
                                         "contentType": "image/png"})
                server.control("jobs", {"jobs": [{
                    "installId": "install-1", "action": "install", "status": "queued",
                    "game": {"id": "game-1", "name": "Starfield Runner",
                             "library": {"slug": "demo", "name": "Demo library"}},
                    "installDir": "Starfield Runner",
                    "download": {"assetId": "asset-1", "url": "/downloads/starfield-runner.tar.gz",
                                 "fileName": "starfield-runner.tar.gz", "sizeBytes": size,
                                 "format": "tar.gz"},
                    "launch": {"exe": "bin/StarfieldRunner.x86_64", "startDir": "",
                               "compatTool": None, "launchOptions": "--windowed"},
                    "artwork": {"portrait": "/artwork/cover.png"},
                }]})
                run = companion("run", "--once")

                heading("What the server was told")
                for entry in server.control("reports"):
                    print(f"  {entry['installId']}: {json.dumps(entry['report'])}")

                heading("The installed game")
                game = home / "Games/Brisvane/Starfield Runner"
                for path in sorted(game.rglob("*")):
                    mode = oct(path.stat().st_mode & 0o777)
                    print(f"  {mode}  {path.relative_to(home)}{'/' if path.is_dir() else ''}")

                heading("What Steam was asked to do")
                for call in steam.calls():
                    print("  " + (call if len(call) < 160 else call[:150] + " ...)"))

                installed = any(entry["report"].get("status") == "installed"
                                for entry in server.control("reports"))
                print()
                print("The sample game is installed." if installed and run.returncode == 0
                      else "The sample game was NOT installed.")
                return 0 if installed and run.returncode == 0 else 1
            finally:
                steam.close()


if __name__ == "__main__":
    sys.exit(main())
