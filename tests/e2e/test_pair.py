"""Pairing the device with the stand-in server, from the outside. The pairing
time limit is tested in tests/cli, where it can be made short."""
import json
import stat


def config_of(home):
    return home / ".config/brisvane-companion/config.json"


def test_pairing_writes_the_configuration(companion, home, tmp_path, brisvane_server):
    brisvane_server.control("pairing", {"code": "7F3K-22QD", "token": "tok<&>", "name": "Living room",
                                        "deviceId": "dev-9"})
    work = tmp_path / "work"
    work.mkdir()
    result = companion("pair", brisvane_server.url, "7F3K-22QD", "--install-root", "games", cwd=work)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    root = work / "games"
    assert result.stdout == (f'Paired as "Living room". Games will be installed in {root}.\n'
                             "Next: brisvane-companion setup\n").encode()

    config = config_of(home)
    assert config.read_text() == (
        "{\n"
        f'  "server": "{brisvane_server.url}",\n'
        '  "token": "tok\\u003c\\u0026\\u003e",\n'
        '  "deviceName": "Living room",\n'
        f'  "installRoot": "{root}"\n'
        "}\n")
    assert stat.S_IMODE(config.stat().st_mode) == 0o600
    assert stat.S_IMODE(config.parent.stat().st_mode) == 0o700
    assert not root.exists(), "pairing makes no install folder"

    [request] = brisvane_server.requests()
    assert (request["method"], request["path"]) == ("POST", "/api/device/pair")
    assert json.loads(request["body"]) == {"code": "7F3K-22QD"}
    assert "authorization" not in request["headers"]


def test_pairing_again_replaces_the_configuration(companion, home, brisvane_server):
    for code in ("ONE", "TWO"):
        brisvane_server.control("pairing", {"code": code, "token": f"t-{code}", "name": code})
    first = companion("pair", "--install-root=/srv/games", brisvane_server.url, "ONE")
    assert first.returncode == 0, first.stderr
    typed = brisvane_server.url.replace("http://", "HTTP://") + "///"
    second = companion("pair", typed, "TWO")
    assert second.returncode == 0, second.stderr
    saved = json.loads(config_of(home).read_text())
    assert saved == {"server": typed.rstrip("/"), "token": "t-TWO", "deviceName": "TWO",
                     "installRoot": str(home / "Games/Brisvane")}


def test_failures_print_one_line_and_touch_nothing(companion, home, brisvane_server):
    cases = [
        (["pair", brisvane_server.url, "NOPE"],
         b"error: pairing failed: 404 Not Found: this pairing code is not valid\n"),
        (["pair", "example.com:8080", "CODE"],
         b'error: pairing failed: "example.com:8080" is not a server address; '
         b"use one like https://games.example.com\n"),
        (["pair", brisvane_server.url], b"error: usage: brisvane-companion pair <server> <code>\n"),
        (["pair", brisvane_server.url, "A", "B"],
         b"error: usage: brisvane-companion pair <server> <code>\n"),
    ]
    for args, stderr in cases:
        result = companion(*args)
        assert (result.returncode, result.stdout, result.stderr) == (1, b"", stderr), args
    assert len(brisvane_server.requests()) == 1, "only the refused code reached the server"
    assert not config_of(home).exists()

    unreachable = companion("pair", "http://127.0.0.1:1", "CODE")
    assert unreachable.returncode == 1
    assert unreachable.stderr.startswith(b"error: pairing failed: POST http://127.0.0.1:1/api/device/pair: ")
