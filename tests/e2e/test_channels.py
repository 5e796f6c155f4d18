#!/usr/bin/env python3
"""One store for every platform and channel, the beta channel, staged
rollouts and the rollback command: releases of Windows and Linux in one
objects folder on nginx, a player entering and leaving the beta, a release
rolled out to a share of installs, widened and halted, and a rollback to a
build whose game folder is gone."""

import json
import os
import shutil

import harness
from harness import case, check, check_eq, program_image, read, sha256, write

LIVE = "linux-x64/live/"
BETA = "linux-x64/beta/"
PAIR = ["manifest.json", "manifest.json.sig"]


def pair(folder):
    return [folder + name for name in PAIR]


def run(w, env=None):
    """One start to its final status, closed again: the final status and the log."""
    launcher = w.start(env=env)
    _, final = launcher.wait_final()
    check_eq(launcher.close(), 0, "exit status after closing the window")
    return final, launcher.messages()


def record(w, name="serial.json"):
    try:
        return json.loads(read(os.path.join(w.root, name)))
    except FileNotFoundError:
        return None


def publish(w, *args):
    return w.run_tool([w.publish_bin, *args]).stdout.decode()


def wipe_install(w):
    """The install root as a fresh install finds it, but for the launcher and the rollout number."""
    for name in os.listdir(w.root):
        if name not in (harness.LAUNCHER_NAME, "rollout-number.txt"):
            path = os.path.join(w.root, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


@case
def one_store_for_both_platforms(w):
    w.use_launcher("QUENWOLD_E2E_LAUNCHER_CHANNELS")
    store = os.path.join(w.tmp, "store")
    game = harness.default_game("100")
    windows = w.pack("1.0", "100", game=game, store=store, channel="live", serial=7,
                     launcher=program_image("windows-x64", b"the Windows launcher"))
    linux = w.pack("1.0", "100", game=game, store=store, channel="live", serial=1)
    # The same game is the same objects: the Windows release named them first.
    check_eq(windows.manifest["game"], linux.manifest["game"], "the game entries of both platforms")
    check_eq((windows.manifest["serial"], linux.manifest["serial"]), (7, 1), "serials per manifest path")
    check(not os.path.exists(os.path.join(store, "manifest.json")), "a pair at the store's top")
    w.serve(linux)
    w.start_nginx()
    final, log = run(w)
    check_eq(final, "Up to date (version 1.0)", "the final status")
    check_eq(log, harness.first_start_log(linux), "log of the install")
    w.check_installed(linux)
    first = w.nginx_requests()
    names = [r["name"] for r in first]
    check_eq(names[:2], pair(LIVE), "the pair asked for")
    chunks = linux.chunk_names(list(linux.game))
    check_eq(sorted(names[2:]), sorted(chunks), "the objects fetched, each once, from the one store")
    check_eq(record(w)["serial"], 1, "serial.json")

    # The next Linux release counts on from its own path's serial.
    two = w.pack("2.0", "200", store=store, channel="live", serial=2)
    w.serve(two)
    final, _ = run(w)
    check_eq(final, "Up to date (version 2.0)", "after the next release")
    check_eq(record(w)["serial"], 2, "serial.json after the next release")
    check_eq(json.loads(read(os.path.join(store, "windows-x64", "live", "manifest.json")))["serial"], 7,
             "the Windows release's serial")


@case
def another_channels_release_is_refused(w):
    w.use_launcher("QUENWOLD_E2E_LAUNCHER_CHANNELS")
    store = os.path.join(w.tmp, "store")
    beta = w.pack("1.1-beta", "110", store=store, channel="beta", serial=1)
    # The beta's pair, served where the live launcher asks.
    os.makedirs(os.path.join(store, "linux-x64", "live"))
    for name in PAIR:
        shutil.copy(os.path.join(beta.manifest_dir, name), os.path.join(store, "linux-x64", "live", name))
    w.serve(beta)
    w.start_server()
    final, log = run(w)
    check_eq(final, "The update failed: this release is for quenwold linux-x64 beta, not for this launcher",
             "the final status")
    check_eq(w.requests(), pair(LIVE), "what the refused release fetched")
    check_eq(w.game_folders(), [], "release folders")
    check_eq(record(w), None, "serial.json")


@case
def enter_and_leave_the_beta(w):
    w.use_launcher("QUENWOLD_E2E_LAUNCHER_CHANNELS")
    store = os.path.join(w.tmp, "store")
    live = w.pack("1.0", "100", store=store, channel="live", serial=1)
    w.pack("1.1-beta", "110", store=store, channel="beta", serial=5, notes="The beta.\n")
    w.serve(live)
    w.start_server()
    final, _ = run(w)
    check_eq(final, "Up to date (version 1.0)", "on the live channel")
    check_eq(w.requests()[:2], pair(LIVE), "the live pair")
    live_record = read(os.path.join(w.root, "serial.json"))

    # The player's choice, as the Beta box writes it.
    write(os.path.join(w.root, "channel.txt"), b"beta\n")
    final, _ = run(w)
    check_eq(final, "Up to date (version 1.1-beta)", "on the beta")
    check_eq(w.requests()[:2], pair(BETA), "the beta's pair")
    w.check_state("110", "100")
    check_eq(record(w, "serial.beta.json")["serial"], 5, "the beta's record")
    check_eq(read(os.path.join(w.root, "serial.json")), live_record, "the live record, untouched")

    # Live moves on meanwhile; its serial 2 is below the beta's 5, and yet it
    # installs on the way back: each channel is compared with its own record.
    w.pack("2.0", "200", store=store, channel="live", serial=2)
    w.serve(live)
    write(os.path.join(w.root, "channel.txt"), b"live\n")
    final, _ = run(w)
    check_eq(final, "Up to date (version 2.0)", "back on the live channel")
    check_eq(w.requests()[:2], pair(LIVE), "the live pair again")
    w.check_state("200", "110")
    check_eq(record(w)["serial"], 2, "the live record")
    check_eq(record(w, "serial.beta.json")["serial"], 5, "the beta's record, kept")

    # A channel the build does not offer is no choice: the build's own is asked.
    write(os.path.join(w.root, "channel.txt"), b"nightly\n")
    final, _ = run(w)
    check_eq(final, "Up to date (version 2.0)", "with a channel the build does not offer")
    check_eq(w.requests(), pair(LIVE), "a channel not offered")


@case
def staged_rollout_widened_and_halted(w):
    store = os.path.join(w.tmp, "store")
    one = w.pack("1", "100", store=store, serial=1)
    two = w.pack("2", "200", store=store, serial=2, rollout=10)
    check_eq(read(os.path.join(store, "manifest.previous.json")), read(os.path.join(store, "releases", "1.json")),
             "the previous pair served")
    w.serve(two)
    w.start_server()
    number = os.path.join(w.root, "rollout-number.txt")

    # A fresh install outside the share takes the release before it.
    write(number, b"30\n")
    final, log = run(w)
    check_eq(final, "Up to date (version 1)", "a fresh install outside the share")
    check_eq(log, ["launcher 0.1.0", "Checking for updates...", "release 2 (build 200)",
                   "not installing release 2 (build 200): rolled out to 10% of installs, and this one is not "
                   "among them", "release 1 (build 100), the one before it", "Updating the launcher...",
                   "Up to date (version 1)"], "its log")
    check_eq(w.requests()[:4], PAIR + ["manifest.previous.json", "manifest.previous.json.sig"],
             "the pairs asked for")
    w.check_installed(one)
    check_eq(record(w)["serial"], 1, "serial.json")
    # Stable across starts: still outside, it stays on its build and plays.
    final, log = run(w)
    check_eq(final, "Up to date (version 1)", "the next start")
    check_eq(log[3], "not installing release 2 (build 200): rolled out to 10% of installs, and this one is not "
                     "among them", "the reason logged")
    check_eq(read(number), b"30\n", "the install's number")

    # Widened to 50 %: 30 is in now.
    publish(w, "rollout", "--key", w.key, "50", store)
    w.serve(two)
    final, _ = run(w)
    check_eq(final, "Up to date (version 2)", "widened to 50 %")
    w.check_state("200", "100")
    check_eq(record(w)["serial"], 3, "serial.json of the widened release")

    # Halted at 0 %: an install that has the release keeps it ...
    publish(w, "rollout", "--key", w.key, "0", store)
    w.serve(two)
    final, log = run(w)
    check_eq(final, "Up to date (version 2)", "halted, on the release")
    check_eq(log[3], "not installing release 2 (build 200): rolled out to 0% of installs, and this one is not "
                     "among them", "the halted release's reason")
    w.check_state("200", "100")
    # ... and a fresh install, whatever its number, gets the release before it.
    wipe_install(w)
    write(number, b"0\n")
    final, _ = run(w)
    check_eq(final, "Up to date (version 1)", "a fresh install under a halted release")
    w.check_state("100", None)


@case
def rollback_without_the_game_folder(w):
    store = os.path.join(w.tmp, "store")
    one = w.pack("1", "100", store=store, serial=1, notes="First.\n")
    w.pack("2", "200", store=store, serial=2)
    w.serve(one)
    w.start_server()
    check_eq(run(w)[0], "Up to date (version 2)", "on release 2")
    w.check_state("200", None)
    # The studio no longer has build 100's folder.
    shutil.rmtree(os.path.join(w.releases, "100.src"))
    out = publish(w, "rollback", "--key", w.key, "--to", "100", store)
    check_eq(out, "rolled back to release 1 (build 100): serial 3\n", "rollback's report")
    w.serve(one)
    final, _ = run(w)
    check_eq(final, "Up to date (version 1)", "after the rollback")
    w.check_state("100", "200")
    w.check_installed(one)
    check_eq(record(w)["serial"], 3, "serial.json")


if __name__ == "__main__":
    raise SystemExit(harness.main())
