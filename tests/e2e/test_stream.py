"""Installs whose archive is unpacked while it downloads (tar and tar.gz),
seen from the outside: damaged and multi-member gzip files, and a run killed,
stopped or stalled in the middle of both."""
import gzip
import json
import os
import random
import subprocess
import time

import pytest

from device_fixtures import (GAME, assert_game_in_place, assert_installed_afresh, downloads,
                             files_under, last_report, offer_game, report_bodies,
                             settings_for_tests, tar_bytes)
from test_extraction import extraction_processes, wait_for

PARTIAL = ".brisvane-partial/i-1"
MIB = 1 << 20




def big_game():
    """The sample game and 4 MiB that do not compress: the first 2 MiB of its
    tar.gz hold the game's own files."""
    return {**GAME, "data/big.bin": (random.Random(1).randbytes(4 * MIB), 0o644)}






def start_run(companion_path, home, steam_page, **settings):
    return subprocess.Popen(
        [str(companion_path), "run", "--once"],
        env={"PATH": "/usr/bin:/bin", "HOME": str(home), "BRISVANE_STEAM_DEBUGGER": steam_page.url,
             **settings_for_tests(steam_retry_ms=20, **settings)},
        stderr=subprocess.PIPE)


def test_a_tar_gz_that_fails_its_checksum_is_downloaded_afresh_next_time(
        run_companion, paired, steam_page, install_root, tmp_path):
    content = tar_bytes(GAME)
    # Stored deflate data: the flipped byte still inflates, and only the
    # gzip trailer tells.
    damaged = bytearray(gzip.compress(content, compresslevel=0, mtime=0))
    damaged[damaged.index(b"MZ stand-in")] ^= 1
    archive = tmp_path / "celeste.tar.gz"
    archive.write_bytes(damaged)
    job = offer_game(paired, tmp_path, "tar.gz", archive=archive)

    result = run_companion("run", "--once")
    assert result.returncode == 0, result.stderr
    assert last_report(paired) == {
        "status": "failed", "error": "could not extract the archive: gzip: checksum mismatch"}
    assert not (install_root / PARTIAL / "download").exists()
    assert not (install_root / PARTIAL / "files").exists()
    assert not (install_root / "Celeste").exists()

    # The server's copy mended, the same size: it is fetched whole again.
    archive.write_bytes(gzip.compress(content, compresslevel=0, mtime=0))
    assert_installed_afresh(run_companion, paired, job, install_root)


def test_a_tar_gz_of_several_gzip_members_installs(run_companion, paired, steam_page,
                                                   install_root, tmp_path):
    content = tar_bytes(GAME)
    cuts = [0, 700, len(content) // 2, len(content)]
    archive = tmp_path / "celeste.tar.gz"
    archive.write_bytes(b"".join(gzip.compress(content[start:end], mtime=0)
                                 for start, end in zip(cuts, cuts[1:])))
    offer_game(paired, tmp_path, "tar.gz", archive=archive)
    result = run_companion("run", "--once")
    assert result.returncode == 0, result.stderr
    assert last_report(paired)["status"] == "installed"
    assert_game_in_place(install_root / "Celeste")


@pytest.mark.parametrize("answer", ["the rest", "the whole file again"])
def test_a_run_killed_while_it_unpacks_a_download_finishes_next_time(
        companion_path, run_companion, paired, steam_page, home, install_root, tmp_path, answer):
    members = big_game()
    archive = tmp_path / "celeste.tar.gz"
    archive.write_bytes(gzip.compress(tar_bytes(members), mtime=0))
    job = offer_game(paired, tmp_path, "tar.gz", archive=archive,
                     plan=[{"kind": "stall", "after": 2 * MIB}])
    download, files = install_root / PARTIAL / "download", install_root / PARTIAL / "files"
    process = start_run(companion_path, home, steam_page)
    try:
        # The game's files come out while the download waits for the rest.
        wait_for(lambda: (files / "bin/Celeste.x86_64").exists()
                 and download.stat().st_size == 2 * MIB, "the overlapped download and extraction")
        assert extraction_processes(parent=process.pid)
    finally:
        process.kill()
        process.communicate()
    assert download.stat().st_size == 2 * MIB

    plan = [{"kind": "ignore-range"}] if answer == "the whole file again" else []
    paired.control("files", {"path": job["download"]["url"], "file": str(archive), "plan": plan})
    paired.control("jobs", {"jobs": [job]})
    result = run_companion("run", "--once")
    assert result.returncode == 0, result.stderr
    assert downloads(paired, job) == [None, f"bytes={2 * MIB}-"]
    assert last_report(paired)["status"] == "installed"
    assert_game_in_place(install_root / "Celeste", members)
    assert files_under(install_root / ".brisvane-partial") == []


def test_a_stop_while_it_unpacks_a_download_leaves_no_unpacked_files(
        companion_path, paired, steam_page, home, install_root, tmp_path):
    archive = tmp_path / "celeste.tar.gz"
    archive.write_bytes(gzip.compress(tar_bytes(big_game()), mtime=0))
    # A pause longer than the two seconds between progress reports: the one
    # after it is the first the server refuses.
    offer_game(paired, tmp_path, "tar.gz", archive=archive,
               plan=[{"kind": "pause", "after": 2 * MIB, "seconds": 2.5}])
    paired.control("conflicts", {"installId": "i-1", "status": "canceled",
                                 "error": "the install was cancelled", "after": 2})
    process = start_run(companion_path, home, steam_page)
    try:
        wait_for(lambda: (install_root / PARTIAL / "files/bin/Celeste.x86_64").exists(),
                 "the overlapped download and extraction")
        _, stderr = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 0, stderr
    assert "reason=\"stopped at the server's request (now canceled)\"" in stderr.decode()
    assert [json.loads(body)["status"] for body in report_bodies(paired)] == ["downloading"] * 3
    assert not (install_root / PARTIAL).exists()
    assert not (install_root / "Celeste").exists()
    assert extraction_processes(naming=install_root) == []


def test_a_stalled_download_fails_as_the_download_does_though_the_reader_waits(
        companion_path, paired, steam_page, home, install_root, tmp_path):
    archive = tmp_path / "celeste.tar.gz"
    archive.write_bytes(gzip.compress(tar_bytes(big_game()), mtime=0))
    offer_game(paired, tmp_path, "tar.gz", archive=archive,
               plan=[{"kind": "stall", "after": 2 * MIB}])
    # The reader waits for the rest far longer than its own stall limit.
    process = start_run(companion_path, home, steam_page,
                        download_stall_ms=2500, extract_stall_ms=1000)
    started = time.monotonic()
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 0, stderr
    assert time.monotonic() - started >= 2.5
    assert last_report(paired) == {
        "status": "failed",
        "error": f"download interrupted at {2 * MIB} of {archive.stat().st_size} bytes: "
                 "context canceled"}
    assert (install_root / PARTIAL / "download").stat().st_size == 2 * MIB
    assert not (install_root / PARTIAL / "files").exists()
    assert extraction_processes(naming=install_root) == []
