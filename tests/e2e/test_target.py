#!/usr/bin/env python3
"""A release is for one product and one platform. A Linux launcher served the
release packed for Windows players, or one of another game of the studio,
installs nothing of it; one served a release whose launcher is a Windows
program (under a manifest that names no platform, as tools from before the
binding wrote, or names the wrong one) keeps its own file. Each shows its
failure, records nothing, and the next start installs the corrected release.
pack refuses the Windows launcher beside the Linux releases, and verify
reports it under a manifest that says linux-x64."""

import json
import os
import subprocess
import time

import harness
from harness import Failure, case, check, check_eq, install, program_image, read, sha256, write

FAILED = "The update failed: "
WINDOWS_LAUNCHER = program_image("windows-x64", b"\0quenwold e2e: a Windows launcher\n")


def resign(w, release, doc):
    manifest = json.dumps(doc, indent=2).encode()
    write(os.path.join(release.folder, "manifest.json"), manifest)
    write(os.path.join(release.folder, "manifest.json.sig"), w.sign(manifest))


def what_is_installed(w):
    """The launcher file, the install state and records, and every name in the root but the lock."""
    st = os.stat(os.path.join(w.root, harness.LAUNCHER_NAME))
    names = sorted(set(os.listdir(w.root)) - {"launcher.lock"})
    return (st.st_ino, st.st_mtime_ns, sha256(read(os.path.join(w.root, harness.LAUNCHER_NAME))), names,
            w.state_bytes(), w.record(), w.game_folders())


def check_refused(w, release, failure, fetched=()):
    """A start against the release ends with the failure, fetches nothing but
    `fetched` after the manifest and signature, changes nothing installed, and
    offers Retry but not Play."""
    before = what_is_installed(w)
    w.serve(release)
    w.requests()
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, FAILED + failure, "the final status")
    check_eq(launcher.messages()[2:], [f"release {release.version} (build {release.build})",
                                       *(["Updating the launcher..."] if fetched else []), FAILED + failure],
             "log of the refused release")
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig", *fetched], "what the refused release fetched")
    check_eq(what_is_installed(w), before, "the install after the refusal")
    end = time.monotonic() + harness.WAIT
    while len(boxes := launcher.button_boxes()) < 2:
        check(time.monotonic() < end, f"no Retry button beside Play (buttons found: {boxes})")
        time.sleep(0.1)
    launcher.press_enter()
    time.sleep(1)
    check_eq(launcher.messages()[-1], FAILED + failure, "the last line after Enter (Play is not offered)")
    check_eq(launcher.close(), 0, "exit status")


@case
def release_for_another_platform_or_product(w):
    first = w.pack("1.0.0", "100")
    w.start_server()
    install(w, first)
    served = read(os.path.join(first.folder, "manifest.json"))

    # The studio's mistake: the Windows launcher packed where the Linux players' releases are.
    try:
        w.pack("2.0.0", "200", launcher=WINDOWS_LAUNCHER, name="100")
        packed = True
    except Failure as e:
        packed = False
        check(f"{os.path.join(first.folder, 'manifest.json')}: the release there is for linux-x64, but the launcher "
              "is a windows-x64 program; pack each platform's releases into a folder of their own" in str(e), str(e))
    check(not packed, "pack put a Windows launcher beside the Linux releases")
    check_eq(read(os.path.join(first.folder, "manifest.json")), served, "the Linux releases' manifest")

    # Packed where it belongs, it is for Windows players; a server or mirror
    # that offers it to Linux players anyway, or the release of another game
    # signed with the same key, installs nothing.
    for_windows = w.pack("2.0.0", "200", launcher=WINDOWS_LAUNCHER)
    check_eq((for_windows.manifest["product"], for_windows.manifest["platform"]), ("quenwold", "windows-x64"),
             "what the Windows release is for")
    check_refused(w, for_windows, "this release is for quenwold windows-x64, not for this launcher")
    other_game = w.pack("2.0.0", "201", product="othergame")
    check_refused(w, other_game, "this release is for othergame linux-x64, not for this launcher")

    corrected = w.pack("2.0.0", "202")
    install(w, corrected)
    w.check_state("202", "100")
    check_eq(w.record()["serial"], corrected.serial, "serial in serial.json")
    w.check_untouched_outside()


@case
def windows_launcher_under_a_linux_manifest(w):
    release = w.pack("1.0.0", "100", launcher=WINDOWS_LAUNCHER)
    w.start_server()
    key_hex = read(os.path.join(w.pki, "manifest-key.hex")).decode().strip()
    launcher_object = "files/" + sha256(WINDOWS_LAUNCHER)
    for names in ("no platform", "linux-x64"):
        doc = release.manifest
        if names == "no platform":
            del doc["product"], doc["platform"]
        else:
            doc["platform"] = "linux-x64"
        resign(w, release, doc)
        checked = subprocess.run([w.publish_bin, "verify", "--key", key_hex, release.folder], capture_output=True,
                                 timeout=120)
        if names == "linux-x64":
            check_eq(checked.returncode, 1, "exit status of verify")
            check(f"\nwrong system: launcher ({launcher_object}) is a windows-x64 program; the release is for "
                  "linux-x64\n" in checked.stdout.decode(), f"what verify says: {checked.stdout.decode()}")
        # Signed and whole, it is fetched, but never put in the launcher's place.
        check_refused(w, release, "the release's launcher is not a program for this system", [launcher_object])
        check_eq(w.state_bytes(), None, "launcher.json")
        check_eq(w.record(), None, "serial.json")

    install(w, w.pack("1.0.1", "101"))
    w.check_state("101", None)
    w.check_untouched_outside()


if __name__ == "__main__":
    raise SystemExit(harness.main())
