"""release/install.sh, run as an ordinary user (as "nobody" when the tests run
as root) in a temporary home, with the built program beside it as a release
unpacks it, a stand-in systemctl first on PATH and the stand-in Brisvane
server to pair with. Questions are answered through a pseudo-terminal, since
install.sh asks only when started in one."""
import json
import os
import pathlib
import shutil
import subprocess
import sysconfig
import tempfile

import pytest

from device_fixtures import TOKEN

ROOT = pathlib.Path(__file__).resolve().parents[2]
UNIT = "brisvane-companion.service"
UNPACKER = "brisvane-companion-unpack"
AS_ROOT = os.geteuid() == 0
NOBODY = 65534
# The release carries ISA-L beside the program, and the program built as
# released loads it from there: the system's copy stands in for it.
LIBRARY = "libisal.so.2"
LIBRARY_BYTES = (pathlib.Path("/usr/lib") / sysconfig.get_config_var("MULTIARCH") /
                 LIBRARY).read_bytes()

SYSTEMCTL = """#!/bin/sh
# Records its arguments; keeps whether the service is active in a file.
echo "$*" >> "{log}"
case "$*" in
  "--user is-active --quiet {unit}") [ -e "{active}" ] ;;
  "--user enable --now {unit}" | "--user restart {unit}") touch "{active}" ;;
  "--user disable --now {unit}") rm -f "{active}" ;;
esac
"""


class Device:
    """A home, an unpacked release and a stand-in systemctl, all owned by the
    user install.sh runs as."""

    def __init__(self, folder, companion_path):
        self.folder = folder
        self.home = folder / "home"
        self.release = folder / "brisvane-companion-test"
        self.stand_ins = folder / "stand-ins"
        for path in (self.home, self.release, self.stand_ins):
            path.mkdir()
        shutil.copy(companion_path, self.release / "brisvane-companion")
        shutil.copy(companion_path.with_name(UNPACKER), self.release / UNPACKER)
        shutil.copy(ROOT / "release/install.sh", self.release / "install.sh")
        (self.release / LIBRARY).write_bytes(LIBRARY_BYTES)
        self.active = self.stand_ins / "active"
        self.log = self.stand_ins / "systemctl.log"
        systemctl = self.stand_ins / "systemctl"
        systemctl.write_text(SYSTEMCTL.format(log=self.log, active=self.active, unit=UNIT))
        systemctl.chmod(0o755)
        # Steam as most installs have it: ~/.steam/steam linking to ~/.local/share/Steam.
        self.steam = self.home / ".local/share/Steam"
        (self.steam / "steamapps").mkdir(parents=True)
        (self.home / ".steam").mkdir()
        (self.home / ".steam/steam").symlink_to(self.steam)
        if AS_ROOT:
            for path in [folder, *folder.rglob("*")]:
                os.lchown(path, NOBODY, NOBODY)

        self.share = self.home / ".local/share/brisvane-companion"
        self.installed = self.share / "bin/brisvane-companion"
        self.link = self.home / ".local/bin/brisvane-companion"
        self.config = self.home / ".config/brisvane-companion/config.json"
        self.unit = self.home / ".config/systemd/user" / UNIT
        self.version = subprocess.run([companion_path, "version"], capture_output=True,
                                      check=True).stdout.decode().strip()

    def install(self, *args, answers=None, script=None, path_extra="", as_root=False,
                env=None, cwd=None):
        """Runs install.sh; `answers` are typed into a terminal on its standard input."""
        environment = {"HOME": str(self.home),
                       "PATH": f"{self.stand_ins}:{path_extra}/usr/bin:/bin", **(env or {})}
        user = {} if not AS_ROOT or as_root else {"user": NOBODY, "group": NOBODY,
                                                   "extra_groups": []}
        terminal = None
        if answers is not None:
            terminal, stdin = os.openpty()
            os.write(terminal, answers.encode())
        else:
            stdin = subprocess.DEVNULL
        try:
            return subprocess.run([str(script or self.release / "install.sh"), *args],
                                  stdin=stdin, capture_output=True, env=environment,
                                  timeout=120, text=True, cwd=cwd, **user)
        finally:
            if terminal is not None:
                os.close(terminal)
                os.close(stdin)

    def systemctl_calls(self):
        calls = self.log.read_text().splitlines() if self.log.exists() else []
        self.log.unlink(missing_ok=True)
        return calls


@pytest.fixture
def device(companion_path):
    # Outside pytest's own temporary folder, which only root may enter.
    folder = pathlib.Path(tempfile.mkdtemp(prefix="brisvane-install-"))
    try:
        yield Device(folder, companion_path)
    finally:
        shutil.rmtree(folder)


def assert_installed(device):
    """The program, its unpacker and the library are the release's."""
    for name in ("brisvane-companion", UNPACKER):
        assert (device.share / "bin" / name).read_bytes() == (device.release / name).read_bytes()
    assert (device.share / "bin" / LIBRARY).read_bytes() == LIBRARY_BYTES


def test_install_pair_set_up_upgrade_and_uninstall(device, brisvane_server):
    brisvane_server.control("pairing", {"code": "DECK-1234", "token": TOKEN, "name": "Deck",
                                        "deviceId": "d-1"})
    home, installed, link = device.home, device.installed, device.link

    result = device.install(answers=f"{brisvane_server.url}\nDECK-1234\n")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        f"Installed brisvane-companion {device.version} in {installed.parent}\n"
        f"Linked {link} to it\n"
        f"Note: {link.parent} is not on your PATH, so type {link} in full, or add the folder to "
        "PATH (for example: echo 'export PATH=\"$HOME/.local/bin:$PATH\"' >> ~/.bashrc)\n"
        "Pair this device with your Brisvane server (make a pairing code for it in Brisvane "
        "first).\n"
        "Server address (for example https://games.example.com): Pairing code: "
        f"Paired as \"Deck\". Games will be installed in {home}/Games/Brisvane.\n"
        "Next: brisvane-companion setup\n"
        "The companion now runs in the background and starts with your session.\n"
        "Its log: journalctl --user -u brisvane-companion -f\n"
        "\n"
        "Restart Steam once (or reboot) so it picks up the change; until then,\n"
        "games download and wait to be added.\n"
        f"Check it with: {link} status\n"
        f"To uninstall: {device.share}/install.sh --uninstall\n")
    assert_installed(device)
    assert os.readlink(link) == str(installed)
    config = json.loads(device.config.read_text())
    assert (config["server"], config["token"]) == (brisvane_server.url, TOKEN)
    assert f'ExecStart="{installed}" run\n' in device.unit.read_text()
    assert (device.steam / ".cef-enable-remote-debugging").exists()
    assert device.systemctl_calls() == ["--user daemon-reload",
                                        f"--user enable --now {UNIT}",
                                        f"--user restart {UNIT}"]

    # Again over itself while the service runs: replaced in place, restarted,
    # nothing asked.
    before = installed.stat().st_ino
    result = device.install(answers="", path_extra=f"{link.parent}:")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        f"Upgraded {installed} from {device.version} to {device.version}\n"
        f"Linked {link} to it\n"
        f"Restarted the service, which now runs {device.version}\n"
        f"Already paired: the configuration is in {device.config}\n"
        f"Check it with: {link} status\n"
        f"To uninstall: {device.share}/install.sh --uninstall\n")
    assert installed.stat().st_ino != before
    assert_installed(device)
    assert device.systemctl_calls() == [f"--user is-active --quiet {UNIT}",
                                        f"--user restart {UNIT}"]

    # With the service stopped, an upgrade leaves it stopped.
    device.active.unlink()
    result = device.install(path_extra=f"{link.parent}:")
    assert result.returncode == 0, result.stderr
    assert "Restarted" not in result.stdout
    assert device.systemctl_calls() == [f"--user is-active --quiet {UNIT}"]

    # Uninstalled by the copy kept beside the program; configuration and games stay.
    game = home / "Games/Brisvane/Celeste/Celeste.x86_64"
    game.parent.mkdir(parents=True)
    game.write_text("game")
    device.active.touch()
    result = device.install("--uninstall", script=device.share / "install.sh")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        f"Stopped and disabled the service {UNIT}\n"
        f"Removed {device.unit}\n"
        f"Removed the link {link}\n"
        f"Removed the program from {device.share}\n"
        f"Kept your configuration in {device.config.parent}\n"
        f"Kept your games in {home}/Games/Brisvane, and their Steam shortcuts\n"
        "Steam's remote debugging stays on; to switch it off, delete "
        ".cef-enable-remote-debugging in Steam's folder (~/.steam/steam) and restart Steam.\n")
    assert device.systemctl_calls() == [f"--user disable --now {UNIT}", "--user daemon-reload"]
    assert not device.active.exists()
    for gone in (device.unit, link, device.share):
        assert not os.path.lexists(gone), gone
    assert json.loads(device.config.read_text()) == config
    assert game.read_text() == "game"


def test_without_a_terminal_it_only_installs(device):
    result = device.install()
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines()[3] == (
        f"Not paired yet. Next: {device.link} pair <server> <code>, then {device.link} setup")
    assert device.installed.exists()
    assert not device.config.exists()
    assert device.systemctl_calls() == []


def test_cdpath_leaves_it_undisturbed(device):
    # Started by a relative path that CDPATH also finds, `cd` would print the folder.
    result = device.install(script=f"{device.release.name}/install.sh", cwd=device.folder,
                            env={"CDPATH": f"{device.folder}:."})
    assert (result.returncode, result.stderr) == (0, "")
    assert device.installed.read_bytes() == (device.release / "brisvane-companion").read_bytes()


def test_a_failed_pairing_stops_before_setup(device, brisvane_server):
    result = device.install(answers=f"{brisvane_server.url}\nWRONG\n",
                            path_extra=f"{device.link.parent}:")
    assert result.returncode == 1
    assert result.stderr.startswith("error: pairing failed: ")
    assert result.stderr.endswith(
        f"\ninstall.sh: pairing failed (see above); try again with: {device.link} pair <server> "
        f"<code>, then {device.link} setup\n")
    assert not device.unit.exists()
    assert not (device.steam / ".cef-enable-remote-debugging").exists()
    assert device.systemctl_calls() == []


@pytest.mark.parametrize("name, content, message", [
    ("brisvane-companion", "#!/bin/sh\necho 'missing libcurl.so.4' >&2\nexit 127\n",
     "the program does not start on this system: missing libcurl.so.4"),
    (UNPACKER, "#!/bin/sh\necho 'missing libarchive.so.13' >&2\nexit 127\n",
     "the unpacker does not start on this system: missing libarchive.so.13"),
    (UNPACKER, None, f"no {UNPACKER} beside install.sh in {{release}}; unpack the whole release "
     "first"),
])
def test_a_release_that_cannot_run_installs_nothing(device, name, content, message):
    if content is None:
        (device.release / name).unlink()
    else:
        (device.release / name).write_text(content)
    result = device.install()
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == f"install.sh: {message.format(release=device.release)}\n"
    assert not device.share.exists()


@pytest.mark.skipif(not AS_ROOT, reason="only root can show that install.sh refuses root")
def test_refuses_to_run_as_root(device):
    result = device.install(as_root=True)
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("install.sh: run this as the user who plays, not as root or with "
                             "sudo: it installs into that user's home folder\n")
    assert not device.share.exists()
