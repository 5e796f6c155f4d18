#!/usr/bin/env python3
"""Failures of an update run: each ends with its line in the log and the Retry
button; once the server is fixed, Retry installs, fetching only what is missing."""

import json
import os

import harness
from harness import case, check, check_eq, read, sha256, write


def game_order(release):
    return [e["path"] for e in release.manifest["game"]]


def broken_file(release):
    """The file a mid-install failure hits: the third in manifest order, so two are in place."""
    return game_order(release)[2]


# Each failure: how to break the server, the log lines of the failed run after
# "Checking for updates...", which files it fetched, and how to fix the server.

def stop_server(w, release):
    w.stop_server()


def start_server(w, release):
    w.start_server()


def bad_signature(w, release):
    manifest = read(w.served_path("manifest.json"))
    write(w.served_path("manifest.json.sig"), w.sign(manifest + b"\n"))


def outside_path(w, release):
    doc = json.loads(read(w.served_path("manifest.json")))
    doc["game"].insert(1, {"path": "../evil.dll", "sha256": sha256(b"evil"), "size": 4})
    manifest = json.dumps(doc, indent=2).encode()
    write(w.served_path("manifest.json"), manifest)
    write(w.served_path("manifest.json.sig"), w.sign(manifest))
    write(w.served_path("files/" + sha256(b"evil")), b"evil")


def restore_release(w, release):
    w.serve(release)


def wrong_content(w, release):
    write(w.served_path(release.file_name(broken_file(release))), b"not what the release names\n")


def cut_mid_file(w, release):
    w.set_faults({release.file_name(broken_file(release)): {"cut_after": 1000}})


def clear_faults(w, release):
    w.set_faults({})


def released(release):
    return [f"release {release.version} (build {release.build})", "Updating the launcher..."]


CASES = {
    "server_down": dict(
        breaks=stop_server, fix=start_server,
        lines=lambda r: ["Can't reach the Quenwold server"], fetched=lambda r: [],
        # Mostly "connection failed"; the words are the HTTPS client's, and
        # another program may have taken the port meanwhile.
        detail="detail: "),
    "bad_signature": dict(
        breaks=bad_signature, fix=restore_release,
        lines=lambda r: ["This update is not signed by Quenwold. Not installing it."],
        fetched=lambda r: [], looks=2),  # a second look at the pair before the alarm
    "path_outside_install": dict(
        breaks=outside_path, fix=restore_release,
        lines=lambda r: ["The update failed: a file outside the install: ../evil.dll"], fetched=lambda r: []),
    "content_mismatch": dict(
        breaks=wrong_content, fix=restore_release,
        lines=lambda r: released(r) + [
            f"The update failed: {broken_file(r)}: it is not the file the release names (its hash differs)"],
        fetched=lambda r: game_order(r)[:3]),
    "cut_mid_file": dict(
        breaks=cut_mid_file, fix=clear_faults,
        lines=lambda r: released(r) + [f"The update failed: {broken_file(r)}: "], fetched=lambda r: game_order(r)[:3]),
}


def run_failure(w, name):
    c = CASES[name]
    release = w.pack("1.0.0", "100", whole_files=True)
    w.serve(release)
    w.start_server()
    c["breaks"](w, release)
    launcher = w.start()
    end, final = launcher.wait_final()
    want = c["lines"](release)
    # The log says why the server could not be reached, right after the status line.
    after = 1 if "detail" in c else 0
    if after:
        launcher.wait_for(lambda m: m.startswith(c["detail"]), "the detail line", after=end)
    msgs = launcher.messages()
    check_eq(msgs[:2], ["launcher 0.1.0", "Checking for updates..."], "start of the log")
    check_eq(msgs[2:end], want[:-1], "log of the failed run")
    check_eq(len(msgs) - end - 1, after, f"lines after the failure line: {msgs[end + 1:]!r}")
    if after:
        check(msgs[end + 1].startswith(c["detail"]) and len(msgs[end + 1]) > len(c["detail"]),
              f"the detail line {msgs[end + 1]!r}")
    end += after
    # A fetch error's words are the HTTPS client's; only the start of that line is ours.
    if want[-1].endswith(": "):
        check(final.startswith(want[-1]) and len(final) > len(want[-1]), f"failure line {final!r}")
    else:
        check_eq(final, want[-1], "failure line")

    fetched = c["fetched"](release)
    asked = w.requests()
    if name != "server_down":
        # Files are fetched several at a time: those after the failing one may
        # have been asked for too, but never fewer than up to it.
        looks = c.get("looks", 1)
        check_eq(asked[:2 * looks], ["manifest.json", "manifest.json.sig"] * looks,
                 "what the failed run fetched first")
        every_file = {release.file_name(p) for p in game_order(release)}
        check({release.file_name(p) for p in fetched} <= set(asked[2 * looks:]) <= every_file,
              f"what the failed run fetched: {asked}")
    # A failed run leaves the state alone and keeps what it had placed.
    check_eq(w.state_bytes(), None, "launcher.json after the failure")
    in_place = fetched[:-1]
    for path in game_order(release):
        full = os.path.join(w.release_folder("100"), path)
        check_eq(os.path.exists(full), path in in_place, f"{path} on disk after the failure")
    for folder in (w.tmp, w.root, os.path.join(w.root, "game")):
        check(not os.path.exists(os.path.join(folder, "evil.dll")), f"evil.dll was written into {folder}")

    c["fix"](w, release)
    launcher.click_retry()
    launcher.wait_for(lambda m: m == "Checking for updates...", "Retry to start a run", after=end + 1)
    _, final = launcher.wait_final(after=end + 1)
    check_eq(launcher.messages()[end + 1:], ["Checking for updates..."] + harness.first_start_log(release)[2:],
             "log of the run after Retry")
    # A file that arrived whole after the failure waited as its partial file,
    # and is now put in place without being fetched again.
    after = w.requests()
    check_eq(after[:2], ["manifest.json", "manifest.json.sig"], "what the run after Retry fetched first")
    missing = {release.file_name(p) for p in game_order(release) if p not in in_place}
    check(release.file_name(broken_file(release)) in after[2:] and set(after[2:]) <= missing
          and len(after[2:]) == len(set(after[2:])), f"what the run after Retry fetched: {after}")
    w.check_installed(release)
    w.check_state("100", None)
    check_eq(launcher.close(), 0, "exit status")
    w.check_untouched_outside()


for _name in CASES:
    harness.CASES[_name] = (lambda n: lambda w: run_failure(w, n))(_name)

if __name__ == "__main__":
    raise SystemExit(harness.main())
