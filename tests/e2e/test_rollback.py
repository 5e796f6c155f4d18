#!/usr/bin/env python3
"""Rollback and freeze protection: a server that replays an older signed
release, or offers one past its expiry, installs nothing and leaves the
installed build playable; a studio's rollback under a higher serial and a
re-signed release install as usual.

new_members_read_by_any_launcher uses only what every launcher does, so it
also checks that a launcher built before serial and expiry, or product and
platform, existed reads a manifest that carries them: run it with
QUENWOLD_E2E_LAUNCHER and QUENWOLD_E2E_PKI naming that launcher and the folder
of the keys it trusts."""

import json
import os

import harness
from harness import GAME_EXE, case, check, check_eq, first_start_log, install, read, sha256, write

EXPIRED = "2001-01-01T00:00:00Z"


def old_launcher(w):
    """Another launcher build (launcher L of release 5): it runs, and has another hash."""
    return w.launcher_bytes + b"\n\0quenwold e2e: launcher L of release 5\n"


def refused_log(release, reason, installed_version):
    return ["launcher 0.1.0", "Checking for updates...", f"release {release.version} (build {release.build})",
            f"not installing release {release.version} (build {release.build}): {reason}",
            f"Up to date (version {installed_version})"]


def expire(w, release):
    """The release re-signed with an expiry in the past, as a frozen server would keep offering it."""
    doc = json.loads(read(os.path.join(release.folder, "manifest.json")))
    doc["expires"] = EXPIRED
    manifest = json.dumps(doc, indent=2).encode()
    write(os.path.join(release.folder, "manifest.json"), manifest)
    write(os.path.join(release.folder, "manifest.json.sig"), w.sign(manifest))


def check_plays(w, launcher, build):
    launcher.press_enter()
    check_eq(launcher.proc.wait(), 0, "exit status after Play")
    check_eq(launcher.messages()[-1], f"starting {os.path.join(w.release_folder(build), GAME_EXE)}", "Play")
    ran = os.path.join(w.release_folder(build), "ran.txt")
    harness.wait_until(lambda: os.path.exists(ran), harness.WAIT, "the game")
    os.remove(ran)


def check_unchanged(w, launcher_stat, state, record):
    now = os.stat(os.path.join(w.root, harness.LAUNCHER_NAME))
    check_eq((now.st_ino, now.st_mtime_ns), (launcher_stat.st_ino, launcher_stat.st_mtime_ns), "the launcher file")
    check_eq(w.state_bytes(), state, "launcher.json")
    check_eq(read(os.path.join(w.root, "serial.json")), record, "serial.json")


@case
def replayed_older_release(w):
    five = w.pack("5", "500", launcher=old_launcher(w), serial=5)
    seven = w.pack("7", "700", notes="Release seven.\n", serial=7)
    w.start_server()
    install(w, seven)
    w.check_state("700", None)
    check_eq(w.record(), {"serial": 7, "manifest_sha256": sha256(read(os.path.join(seven.folder, "manifest.json"))),
                          "version": "7", "notes": "Release seven.\n"}, "serial.json")
    launcher_stat = os.stat(os.path.join(w.root, harness.LAUNCHER_NAME))
    state, record = w.state_bytes(), read(os.path.join(w.root, "serial.json"))
    w.requests()

    w.serve(five)  # untouched, correctly signed
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 7)", "the final status")
    check_eq(launcher.messages(), refused_log(five, "older than the installed one (serial 5 < 7)", "7"),
             "log of the replay")
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what the replayed release fetched")
    check_unchanged(w, launcher_stat, state, record)
    check_eq(w.game_folders(), ["700"], "release folders")
    check_plays(w, launcher, "700")

    eight = w.pack("8", "800", serial=8)
    install(w, eight)
    w.check_state("800", "700")
    check_eq(w.record()["serial"], 8, "serial in serial.json")
    w.check_untouched_outside()


@case
def expired_release_keeps_play(w):
    seven = w.pack("7", "700", notes="Release seven.\n")
    eight = w.pack("8", "800")
    expire(w, eight)
    w.start_server()
    install(w, seven)
    launcher_stat = os.stat(os.path.join(w.root, harness.LAUNCHER_NAME))
    state, record = w.state_bytes(), read(os.path.join(w.root, "serial.json"))
    w.requests()

    w.serve(eight)
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 7)", "the final status")
    check_eq(launcher.messages(), refused_log(eight, f"it expired on {EXPIRED}", "7"), "log of the expired release")
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what the expired release fetched")
    check_unchanged(w, launcher_stat, state, record)
    check_plays(w, launcher, "700")
    w.check_untouched_outside()


@case
def expired_release_on_a_fresh_install(w):
    release = w.pack("1.0.0", "100")
    expire(w, release)
    w.serve(release)
    w.start_server()
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, f"The update failed: this release expired on {EXPIRED}; the server has not published a newer one",
             "the final status")
    check_eq(launcher.messages()[-2], f"not installing release 1.0.0 (build 100): it expired on {EXPIRED}",
             "the reason")
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what was fetched")
    check_eq(w.state_bytes(), None, "launcher.json")
    check_eq(w.record(), None, "serial.json")
    check_eq(w.game_folders(), [], "release folders")
    check_eq(launcher.close(), 0, "exit status")

    # A server whose clock says the release has not expired yet changes the
    # words of the log, not the decision.
    w.set_faults({"manifest.json": {"date": "Tue, 02 Jan 2001 00:00:00 GMT"}})
    launcher = w.start()
    _, again = launcher.wait_final()
    check_eq(again, final, "the final status with the server's clock 2001")
    check_eq(launcher.messages()[-2],
             f"not installing release 1.0.0 (build 100): it expired on {EXPIRED} (is this computer's clock right?)",
             "the reason with the server's clock 2001")
    check_eq(launcher.close(), 0, "exit status")
    check_eq(w.game_folders(), [], "release folders")

    # Nor does it stop a release that has not expired.
    fresh = w.pack("1.0.1", "101")
    w.serve(fresh)
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.0.1)", "a fresh release with the server's clock 2001")
    check(not any("clock" in m for m in launcher.messages()), f"no word of the clock: {launcher.messages()!r}")
    check_eq(launcher.close(), 0, "exit status")
    w.check_untouched_outside()


@case
def studio_rollback(w):
    # Release 7 turned out bad; the studio publishes the files of 5 again, as serial 8.
    files_of_five = harness.default_game("500")
    w.pack("5", "500", game=files_of_five, serial=5)
    seven = w.pack("7", "700", serial=7)
    w.start_server()
    install(w, seven)

    rollback = w.pack("5", "500", game=files_of_five, serial=8, name="500-again")
    install(w, rollback)
    w.check_state("500", "700")
    check_eq(w.record()["serial"], 8, "serial in serial.json")
    check_eq(w.record()["version"], "5", "version in serial.json")
    w.check_untouched_outside()


@case
def resigned_release(w):
    release = w.pack("7", "700", expires_in=3)
    w.start_server()
    install(w, release)
    objects = os.path.join(release.folder, "files")
    before = {n: os.stat(os.path.join(objects, n)).st_mtime_ns for n in os.listdir(objects)}
    old_manifest = read(os.path.join(release.folder, "manifest.json"))
    w.run_tool([w.publish_bin, "resign", "--key", w.key, "--expires-in", "30", release.folder])
    after = {n: os.stat(os.path.join(objects, n)).st_mtime_ns for n in os.listdir(objects)}
    check_eq(after, before, "the objects after resign")
    doc = json.loads(read(os.path.join(release.folder, "manifest.json")))
    check_eq(doc["serial"], release.serial + 1, "the serial after resign")
    check(doc["expires"] > json.loads(old_manifest)["expires"], "resign moved the expiry on")
    state = os.stat(os.path.join(w.root, "launcher.json"))
    w.requests()

    install(w, release)
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what the re-signed release fetched")
    again = os.stat(os.path.join(w.root, "launcher.json"))
    check_eq((again.st_ino, again.st_mtime_ns), (state.st_ino, state.st_mtime_ns), "launcher.json rewritten")
    check_eq(w.record()["serial"], release.serial + 1, "serial in serial.json")

    # The manifest it replaced is now a replay.
    write(os.path.join(release.folder, "manifest.json"), old_manifest)
    write(os.path.join(release.folder, "manifest.json.sig"), w.sign(old_manifest))
    w.serve(release)
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 7)", "the final status")
    check_eq(launcher.messages()[-2], f"not installing release 7 (build 700): older than the installed one "
             f"(serial {release.serial} < {release.serial + 1})", "the reason")
    check_eq(launcher.close(), 0, "exit status")
    w.check_untouched_outside()


@case
def below_the_builds_lowest_serial(w):
    # The world's launcher is the one built with QUENWOLD_MIN_SERIAL 10, as shipped with release 10.
    w.use_launcher("QUENWOLD_E2E_LAUNCHER_MIN_SERIAL_10")
    nine = w.pack("9", "900", serial=9)
    w.serve(nine)
    w.start_server()
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "The update failed: this release is older than the installed one", "the final status")
    check_eq(launcher.messages()[-2], "not installing release 9 (build 900): older than the installed one "
             "(serial 9 < 10)", "the reason")
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what was fetched")
    check_eq(w.state_bytes(), None, "launcher.json")
    check_eq(launcher.close(), 0, "exit status")

    install(w, w.pack("10", "1000", serial=10))
    w.check_state("1000", None)
    w.check_untouched_outside()


@case
def new_members_read_by_any_launcher(w):
    first = w.pack("1.0.0", "100", expires_in=30)
    second = w.pack("1.1.0", "101", expires_in=30)
    doc = first.manifest
    check(isinstance(doc["serial"], int) and doc["expires"].endswith("Z"), f"members of the manifest: {doc!r}")
    check_eq((doc["product"], doc["platform"]), ("quenwold", "linux-x64"), "what the release is for")
    w.start_server()
    install(w, first)
    w.check_state("100", None)
    install(w, second)
    w.check_state("101", "100")
    w.check_untouched_outside()


if __name__ == "__main__":
    raise SystemExit(harness.main())
