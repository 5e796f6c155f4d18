#!/usr/bin/env python3
"""Play with the server out of reach, for a launcher built with
QUENWOLD_OFFLINE_PLAY: offered beside the failure when every installed file
matches the kept, signed manifest; refused when the kept signature does not
verify or an installed file is damaged; and never without the setting."""

import json
import os
import time

import harness
from harness import GAME_EXE, case, check, check_eq, read, write


def installed_then_server_down(w, launcher_variable=None):
    """An installed release and no server: what the start after finds."""
    if launcher_variable:
        w.use_launcher(launcher_variable)
    release = w.pack("1.0", "100", notes="Roads and bridges.\n")
    w.start_server()
    harness.install(w, release)
    w.stop_server()
    return release


def unreachable_start(w):
    launcher = w.start()
    i, final = launcher.wait_final()
    check_eq(final, "Can't reach the Quenwold server", "final status")
    launcher.wait_for(lambda m: m.startswith("detail: "), "the detail line", after=i)
    return launcher


def check_play_refused(w, launcher, release):
    """Enter, which starts the game whenever Play is offered, starts nothing."""
    messages = launcher.messages()
    launcher.press_enter()
    time.sleep(2)
    check(launcher.proc.poll() is None, "the launcher ended after Enter")
    check(not os.path.exists(os.path.join(w.release_folder(release.build), "ran.txt")), "the game was started")
    check_eq(launcher.messages(), messages, "log lines after Enter")
    check_eq(launcher.close(), 0, "exit status")


@case
def server_down_play_offered(w):
    release = installed_then_server_down(w, "QUENWOLD_E2E_LAUNCHER_OFFLINE")
    launcher = unreachable_start(w)
    messages = launcher.messages()
    check_eq(messages[-2:-1], ["Can't reach the Quenwold server"], "the failure stays the run's last status")
    launcher.press_enter()
    ran = os.path.join(w.release_folder(release.build), "ran.txt")
    harness.wait_until(lambda: os.path.exists(ran), 30, "the installed game started by Enter")
    check_eq(launcher.proc.wait(), 0, "exit status after starting the game")
    check_eq(launcher.messages()[len(messages):],
             [f"starting {os.path.join(w.release_folder(release.build), GAME_EXE)}"], "log lines of Play")


@case
def kept_signature_that_does_not_verify(w):
    release = installed_then_server_down(w, "QUENWOLD_E2E_LAUNCHER_OFFLINE")
    # A real signature, of other bytes: well formed, and not the manifest's.
    path = os.path.join(w.root, "manifest.sig.json")
    record = json.loads(read(path))
    record["signature"] = w.sign(b"another manifest").decode()
    write(path, json.dumps(record).encode())
    check_play_refused(w, unreachable_start(w), release)


@case
def one_installed_file_damaged(w):
    release = installed_then_server_down(w, "QUENWOLD_E2E_LAUNCHER_OFFLINE")
    path = os.path.join(w.release_folder(release.build), "data", "b.pak")
    data = bytearray(read(path))
    data[len(data) // 2] ^= 1
    write(path, bytes(data))
    check_play_refused(w, unreachable_start(w), release)


@case
def without_the_setting_play_waits_for_the_server(w):
    release = installed_then_server_down(w)
    check_play_refused(w, unreachable_start(w), release)


if __name__ == "__main__":
    raise SystemExit(harness.main())
