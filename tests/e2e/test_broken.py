#!/usr/bin/env python3
"""Broken installs and awkward servers: a release naming one file twice, links
planted at the partial names, a launcher.json that cannot be read, two
launchers started at once, a publish caught between its last two uploads, and
what a self-replacement cut between its two moves leaves."""

import json
import os
import shutil
import signal
import time

import harness
from harness import case, check, check_eq, read, sha256, write

FAILED = "The update failed: "


def another_launcher(w, what):
    """Another launcher build: it runs, and has another hash."""
    return w.launcher_bytes + b"\n\0quenwold e2e: " + what.encode() + b"\n"


def resign(w, release, doc):
    """The release's manifest replaced by doc, signed with the test key."""
    manifest = json.dumps(doc, indent=2).encode()
    write(os.path.join(release.folder, "manifest.json"), manifest)
    write(os.path.join(release.folder, "manifest.json.sig"), w.sign(manifest))


def final_of_a_start(w, program=harness.LAUNCHER_NAME):
    """Starts a launcher, follows it through a self-replacement, and returns (launcher, final status)."""
    launcher = w.start(program=program)
    _, final = launcher.wait_final()
    if final == "Starting the new launcher...":
        check_eq(launcher.proc.wait(), 0, "exit status of the replaced launcher")
        launcher = w.adopt_launcher(w.known_pids(), launcher)
        _, final = launcher.wait_final()
    return launcher, final


@case
def one_file_named_twice(w):
    w.start_server()
    for name, second in [("the same path", "data/a.pak"), ("letter case and a backslash", "DATA\\A.pak"),
                         ("a trailing dot", "data/a.pak."),
                         ("a folder named as a file", "Data/A.PAK/more.pak")]:
        release = w.pack("1.0.0", "100", name=name, whole_files=True)
        doc = release.manifest
        doc["game"].append({"path": second, "sha256": sha256(b"other bytes"), "size": 11})
        resign(w, release, doc)
        w.serve(release)
        w.requests()
        launcher = w.start()
        _, final = launcher.wait_final()
        check_eq(final, FAILED + "the release names one file twice: " + second, name)
        check_eq(launcher.close(), 0, "exit status")
        check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], f"what was fetched ({name})")
        check_eq(w.game_folders(), [], f"release folders ({name})")
        check_eq(w.state_bytes(), None, f"launcher.json ({name})")


@case
def links_at_partial_names_are_not_written_through(w):
    outside = os.path.join(w.tmp, "outside")
    elsewhere = os.path.join(w.tmp, "elsewhere")  # where the player moved the game's data folder
    os.makedirs(outside)
    os.makedirs(os.path.join(elsewhere, "data"))
    targets = {name: os.path.join(outside, name) for name in ("a.pak", "state", "launcher")}
    for path in targets.values():
        write(path, b"not the launcher's to write\n")
    new_launcher = another_launcher(w, "planted links")
    release = w.pack("1.0.0", "100", launcher=new_launcher, whole_files=True)
    os.makedirs(w.release_folder("100"))
    os.symlink(os.path.join(elsewhere, "data"), os.path.join(w.release_folder("100"), "data"))
    os.symlink(targets["a.pak"], os.path.join(elsewhere, "data", "a.part"))
    os.symlink(targets["state"], os.path.join(w.root, "launcher.part"))
    os.symlink(targets["launcher"], os.path.join(w.root, "launcher.new.exe"))
    w.serve(release)
    w.start_server()

    launcher, final = final_of_a_start(w)
    check_eq(final, "Up to date (version 1.0.0)", "final status")
    check_eq(launcher.close(), 0, "exit status")
    for name, path in targets.items():
        check_eq(read(path), b"not the launcher's to write\n", f"{name} behind a planted link")
    check_eq(read(os.path.join(w.root, harness.LAUNCHER_NAME)), new_launcher, "the launcher")
    # The folder link stays, and the files went through it.
    check(os.path.islink(os.path.join(w.release_folder("100"), "data")), "the folder link is gone")
    check_eq(sorted(os.listdir(os.path.join(elsewhere, "data"))), ["a.pak", "b.pak", "maps"],
             "the data folder the link leads to")
    w.check_installed(release)
    w.check_state("100", None)
    w.check_untouched_outside(beside=("outside", "elsewhere"))


@case
def unreadable_launcher_json_fails_and_prunes_nothing(w):
    w.start_server()
    harness.install(w, w.pack("1.0.0", "100", whole_files=True))
    harness.install(w, w.pack("1.1.0", "101", whole_files=True))
    w.check_state("101", "100")
    w.serve(w.pack("1.2.0", "102", whole_files=True))
    state = os.path.join(w.root, "launcher.json")
    os.remove(state)
    os.symlink("launcher.json", state)  # a loop: there, but it cannot be read

    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, f"{FAILED}{state}: Too many levels of symbolic links (os error 40)", "final status")
    check_eq(launcher.close(), 0, "exit status")
    check_eq(w.game_folders(), ["100", "101", "102"], "release folders")
    check(os.path.islink(state), "launcher.json was replaced")


@case
def two_launchers_at_once(w):
    game = harness.default_game("100")
    game["data/slow.pak"] = b"slow\n" * 40_000
    release = w.pack("1.0.0", "100", game=game, whole_files=True)
    w.serve(release)
    w.start_server()
    # The first holds the install while one file trickles in; the second arrives meanwhile.
    w.set_faults({release.file_name("data/slow.pak"): {"trickle": [16384, 0.1]}})
    first = w.start()
    second = w.start()
    second.wait_for(lambda m: m.startswith("release "), "the second's verified release")
    check(not any(m.startswith("Up to date") for m in first.messages()), "the two runs did not overlap")
    for launcher in (first, second):
        _, final = launcher.wait_final()
        check_eq(final, "Up to date (version 1.0.0)", "final status")
        check_eq(launcher.messages(), harness.first_start_log(release), "log")
    asked = w.requests()
    check_eq(asked.count("manifest.json"), 2, f"manifests fetched: {asked}")
    objects = [name for name in asked if name.startswith("files/")]
    check_eq(sorted(objects), sorted(set(objects)), "objects fetched more than once")
    check_eq(sorted(objects), sorted(release.file_name(p) for p in release.game), "objects fetched")
    for launcher in (first, second):  # two windows of one name: closing one by name could hit the other
        launcher.kill()
    w.check_installed(release)
    w.check_state("100", None)
    check_eq(read(os.path.join(w.root, "launcher.lock")), b"", "launcher.lock")
    w.check_untouched_outside()


@case
def publish_caught_between_signature_and_manifest(w):
    first = w.pack("1.0.0", "100", whole_files=True)
    second = w.pack("2.0.0", "200", whole_files=True)
    w.start_server()
    harness.install(w, first)
    # The README's order: the objects, then the signature; the manifest is still the old one.
    shutil.copytree(os.path.join(second.folder, "files"), os.path.join(w.served, "files"), dirs_exist_ok=True)
    shutil.copyfile(os.path.join(second.folder, "manifest.json.sig"), w.served_path("manifest.json.sig"))
    w.requests()
    launcher = w.start()
    w.wait_request("manifest.json.sig")
    tmp = w.served_path("manifest.json.tmp")
    shutil.copyfile(os.path.join(second.folder, "manifest.json"), tmp)
    os.replace(tmp, w.served_path("manifest.json"))

    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 2.0.0)", "final status")
    check_eq(launcher.messages(), harness.first_start_log(second), "log: no alarm on the way")
    check_eq(w.requests()[:4], ["manifest.json", "manifest.json.sig"] * 2, "the first requests")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(second)

    # A signature that still does not verify on the second look is the alarm.
    shutil.copyfile(os.path.join(first.folder, "manifest.json.sig"), w.served_path("manifest.json.sig"))
    started = time.monotonic()
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "This update is not signed by Quenwold. Not installing it.", "final status")
    check(time.monotonic() - started >= 2, "the second look came without the wait")
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"] * 2, "what the unsigned run fetched")
    check_eq(launcher.close(), 0, "exit status")


def cut_swap(w, old_bytes, new_bytes):
    """What a self-replacement killed between its two moves leaves: the launcher's
    own name recorded, the old file moved aside, the new one not yet in place."""
    os.remove(os.path.join(w.root, harness.LAUNCHER_NAME))
    for name, data in (("launcher.old.exe", old_bytes), ("launcher.new.exe", new_bytes)):
        write(os.path.join(w.root, name), data)
        os.chmod(os.path.join(w.root, name), 0o755)
    write(os.path.join(w.root, "launcher.swap"), harness.LAUNCHER_NAME + "\n")


@case
def leftover_new_launcher_of_a_cut_swap(w):
    two = another_launcher(w, "launcher 2")
    release = w.pack("2.0.0", "200", launcher=two, whole_files=True)
    w.serve(release)
    w.start_server()
    cut_swap(w, w.launcher_bytes, two)

    launcher, final = final_of_a_start(w, program="launcher.new.exe")
    check_eq(final, "Up to date (version 2.0.0)", "final status of the leftover")
    check_eq(read(os.path.join(w.root, harness.LAUNCHER_NAME)), two, "the launcher under its own name")
    for gone in ("launcher.new.exe", "launcher.swap"):
        check(not os.path.exists(os.path.join(w.root, gone)), f"{gone} is left")
    check_eq(launcher.close(), 0, "exit status")

    # The next launcher release replaces it as usual: it never writes its own file.
    three = another_launcher(w, "launcher 3")
    release = w.pack("3.0.0", "300", launcher=three, whole_files=True)
    w.serve(release)
    launcher, final = final_of_a_start(w)
    check_eq(final, "Up to date (version 3.0.0)", "final status at the next release")
    check_eq(read(os.path.join(w.root, harness.LAUNCHER_NAME)), three, "the launcher after the next release")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(release)
    w.check_untouched_outside()


@case
def leftover_old_launcher_of_a_cut_swap(w):
    two = another_launcher(w, "launcher 2")
    release = w.pack("2.0.0", "200", launcher=two, whole_files=True)
    w.serve(release)
    w.start_server()
    cut_swap(w, w.launcher_bytes, two)

    # It takes the name back, then replaces itself with the release's launcher.
    launcher, final = final_of_a_start(w, program="launcher.old.exe")
    check_eq(final, "Up to date (version 2.0.0)", "final status of the leftover")
    check_eq(read(os.path.join(w.root, harness.LAUNCHER_NAME)), two, "the launcher under its own name")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(release)
    w.check_untouched_outside()


@case
def kills_around_a_self_replacement_never_leave_the_name_empty(w):
    name = os.path.join(w.root, harness.LAUNCHER_NAME)
    two = another_launcher(w, "launcher 2")
    release = w.pack("2.0.0", "200", launcher=two, whole_files=True)
    w.serve(release)
    w.start_server()
    for delay in (0.0, 0.02, 0.05, 0.1, 0.2):
        launcher = w.start()
        launcher.wait_for(lambda m: m == "Updating the launcher...", "the launcher step")
        time.sleep(delay)
        launcher.kill()
        check(os.path.isfile(name), f"nothing under the launcher's name after a kill {delay} s into the step")
        check(read(name) in (w.launcher_bytes, two), "the launcher's name holds another file")
        for pid in harness.children_of_us():  # a new launcher the killed one may have started
            if pid not in w.known_pids() and harness.exe_of(pid) in (name, name + " (deleted)"):
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        if read(name) == two:
            break
    launcher, final = final_of_a_start(w)
    check_eq(final, "Up to date (version 2.0.0)", "the start after the kills")
    check_eq(read(name), two, "the launcher")
    check_eq(launcher.close(), 0, "exit status")


if __name__ == "__main__":
    raise SystemExit(harness.main())
