#!/usr/bin/env python3
"""The launcher's road when all goes well: first start, nothing new, a new build,
self-replacement across two processes, Play, and where the logs go."""

import os
import time

import harness
from harness import GAME_EXE, case, check, check_eq, first_start_log, install, read, sha256


@case
def first_start(w):
    release = w.pack("1.0.0", "100", notes="First release.\nMore to come.\n")
    w.serve(release)
    w.start_server()
    launcher = w.start()
    launcher.wait_final()
    check_eq(launcher.messages(), first_start_log(release), "log of the first start")
    check_eq(launcher.close(), 0, "exit status after closing the window")
    check_eq(launcher.messages(), first_start_log(release), "log after closing")
    w.check_installed(release)
    w.check_state("100", None)
    check_eq(w.game_folders(), ["100"], "release folders")
    check(not os.path.exists(os.path.join(w.root, "launcher.old.exe")), "a launcher.old.exe appeared")
    check_eq(read(os.path.join(w.root, harness.LAUNCHER_NAME)), w.launcher_bytes, "the launcher itself")
    requests = w.requests()
    check_eq(requests[:2], ["manifest.json", "manifest.json.sig"], "the first requests")
    check_eq(sorted(requests[2:]), sorted(release.chunk_names(release.game)), "chunks fetched")
    check_eq(sorted(os.listdir(os.path.join(w.home, "logs"))), ["launcher.log"], "log folder")
    w.check_untouched_outside()


def summary(launcher):
    """The figures of the run's summary line, which stands just before Up to date."""
    msgs = launcher.messages(summary=True)
    check(msgs[-1].startswith("Up to date (version "), f"the run's last line: {msgs[-1]!r}")
    m = harness.SUMMARY.fullmatch(msgs[-2])
    check(m is not None, f"no summary before {msgs[-1]!r}: {msgs!r}")
    return int(m.group(1)), int(m.group(2)), int(m.group(3))


def check_summary(w, whole_files):
    """The summary of a first install, an update and a start that fetches
    nothing: fetched is what came over the network as sent, reused what of the
    release's files did not come."""
    shared = {"data/same.pak": b"the same in every build\n" * 5000}
    first = w.pack("1.0", "100", game={**harness.default_game("100"), **shared}, whole_files=whole_files)
    second = w.pack("1.1", "101", game={**harness.default_game("101"), **shared}, whole_files=whole_files)

    def cost(release, before=None):
        """(bytes sent, bytes of the files they make) of installing release over before."""
        paths = [p for p, d in release.game.items() if before is None or before.game.get(p) != d]
        if whole_files:
            size = sum(len(release.game[p]) for p in paths)
            return size, size
        names = release.chunk_names(paths, before)
        sent = sum(os.path.getsize(os.path.join(release.folder, n)) for n in names)
        sizes = {"chunks/" + c[0]: c[1] for p in paths for c in release.chunk_list(p)}
        return sent, sum(sizes[n] for n in names if n in sizes)

    size = {r.build: sum(len(d) for d in r.game.values()) for r in (first, second)}
    w.start_server()
    w.serve(first)
    started = time.monotonic()
    launcher = w.start()
    launcher.wait_final()
    took_ms = (time.monotonic() - started) * 1000
    sent, made = cost(first)
    check_eq(summary(launcher)[:2], (sent, size["100"] - made), "fetched and reused bytes of the first start")
    check(0 < summary(launcher)[2] <= took_ms, f"the first start took {summary(launcher)[2]} ms by its log, "
          f"{took_ms:.0f} ms from outside")
    check_eq(launcher.close(), 0, "exit status")

    # Only what changed comes again; the same file and the game script are reused.
    w.serve(second)
    launcher = w.start()
    launcher.wait_final()
    sent, made = cost(second, first)
    check_eq(summary(launcher)[:2], (sent, size["101"] - made), "fetched and reused bytes of the update")
    check_eq(launcher.close(), 0, "exit status")

    # A start that fetches no file has no summary.
    launcher = w.start()
    launcher.wait_final()
    check_eq(launcher.messages(summary=True), first_start_log(second), "log of a start that fetched nothing")
    check_eq(launcher.close(), 0, "exit status")


@case
def summary_of_what_a_run_fetched(w):
    check_summary(w, whole_files=True)


@case
def summary_of_a_chunked_run(w):
    # Compressed chunks count as sent; a chunk the file repeats comes once.
    check_summary(w, whole_files=False)


@case
def second_start_fetches_nothing(w):
    release = w.pack("1.0.0", "100")
    w.start_server()
    install(w, release)
    state = os.stat(os.path.join(w.root, "launcher.json"))
    w.requests()

    launcher = w.start()
    launcher.wait_final()
    check_eq(launcher.messages(), first_start_log(release), "log of the second start")
    check_eq(launcher.close(), 0, "exit status")
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what the second start fetched")
    again = os.stat(os.path.join(w.root, "launcher.json"))
    check_eq((again.st_ino, again.st_mtime_ns), (state.st_ino, state.st_mtime_ns), "launcher.json rewritten")
    w.check_state("100", None)
    w.check_untouched_outside()


@case
def new_build_keeps_previous(w):
    shared = {"data/same.pak": b"the same in every build\n" * 100}
    releases = [w.pack(f"1.{i}", b, game={**harness.default_game(b), **shared}) for i, b in
                enumerate(["100", "101", "102"])]
    w.start_server()
    install(w, releases[0])
    w.requests()

    install(w, releases[1])
    w.check_state("101", "100")
    check_eq(w.game_folders(), ["100", "101"], "release folders after the second build")
    w.check_installed(releases[0])
    # A new build fetches only what the installed one lacks; the rest is
    # copied from it, never linked.
    old_contents = set(releases[0].game.values())
    check_eq(sorted(w.requests()[2:]),
             sorted(releases[1].chunk_names([p for p, data in releases[1].game.items() if data not in old_contents],
                                            before=releases[0])),
             "files fetched for the second build")
    same = [os.stat(os.path.join(w.release_folder(b), "data/same.pak")) for b in ("100", "101")]
    check((same[0].st_dev, same[0].st_ino) != (same[1].st_dev, same[1].st_ino), "a file shared by two builds")

    install(w, releases[2])
    w.check_state("102", "101")
    check_eq(w.game_folders(), ["101", "102"], "release folders after the third build")
    w.check_installed(releases[1])
    w.check_untouched_outside()


@case
def self_replacement(w):
    # Another launcher build: the same program with bytes appended, so it runs
    # and has another hash.
    new_launcher = w.launcher_bytes + b"\n\0quenwold e2e: another launcher build\n"
    release = w.pack("2.0.0", "200", launcher=new_launcher)
    w.serve(release)
    w.start_server()
    old = w.start()
    # Its log is launcher.1.log as soon as the new process has started.
    check_eq(old.proc.wait(), 0, "exit status of the old launcher")
    new = w.adopt_launcher(w.known_pids(), old)
    new.wait_final()
    first = old.messages()
    check_eq(first, ["launcher 0.1.0", "Checking for updates...", "release 2.0.0 (build 200)",
                     "Updating the launcher...", "Starting the new launcher..."], "log of the old process")
    check_eq(new.messages(), first_start_log(release), "log of the new process")
    check_eq(new.close(), 0, "exit status of the new launcher")
    check_eq(sha256(read(os.path.join(w.root, harness.LAUNCHER_NAME))), sha256(new_launcher),
             "the launcher file after the swap")
    for name in ("launcher.old.exe", "launcher.new.exe"):
        check(not os.path.exists(os.path.join(w.root, name)), f"{name} is left behind")
    w.check_installed(release)
    w.check_state("200", None)
    requests = w.requests()
    check_eq(requests.count("files/" + sha256(new_launcher)), 1, "fetches of the new launcher")
    check_eq(requests[:3], ["manifest.json", "manifest.json.sig", "files/" + sha256(new_launcher)],
             "requests of the old process")
    check_eq(requests[3:5], ["manifest.json", "manifest.json.sig"], "first requests of the new process")
    w.check_untouched_outside()


@case
def play_by_enter(w):
    release = w.pack("1.0.0", "100")
    w.serve(release)
    w.start_server()
    # Held on the manifest for a moment, so that Enter arrives while Play is disabled.
    w.set_faults({"manifest.json": {"stall": 2}})
    launcher = w.start()
    launcher.wait_for(lambda m: m == "Checking for updates...", "the check")
    launcher.press_enter()
    w.set_faults({})
    launcher.wait_final()
    game = os.path.join(w.release_folder("100"), GAME_EXE)
    check(not os.path.exists(os.path.join(w.release_folder("100"), "ran.txt")), "Enter while checking started the game")
    launcher.press_enter()
    check_eq(launcher.proc.wait(), 0, "exit status after Play")
    msgs = launcher.messages()
    check_eq(msgs, first_start_log(release) + [f"starting {game}"], "log of a start with Play")
    ran = os.path.join(w.release_folder("100"), "ran.txt")
    harness.wait_until(lambda: os.path.exists(ran), harness.WAIT, "the game")
    check_eq(read(ran).decode(), f"cwd {w.release_folder('100')}\nargc 0\n", "what the game recorded")
    w.check_untouched_outside()


@case
def log_rotation(w):
    # Six starts, each with a release of its own, so every log tells its start.
    w.start_server()
    for i in range(1, 7):
        install(w, w.pack(f"1.{i}", f"10{i}"))
    logs = os.path.join(w.home, "logs")
    check_eq(sorted(os.listdir(logs)), ["launcher.1.log", "launcher.2.log", "launcher.3.log", "launcher.4.log",
                                        "launcher.log"], "log folder after six starts")
    for n in range(5):
        version = 6 - n
        check_eq(w.log_messages(w.log_file(n))[-1], f"Up to date (version 1.{version})", f"log number {n}")
    w.check_untouched_outside()


@case
def home_fallback(w):
    # Without QUENWOLD_HOME (unset, then empty) the logs go to the per-user state folder.
    state = os.path.join(w.tmp, "state")
    release = w.pack("1.0.0", "100")
    w.serve(release)
    w.start_server()
    logs = os.path.join(state, "Quenwold", "logs")
    launcher = w.start(home=None, env={"XDG_STATE_HOME": state}, log_path=w.log_file(0, logs))
    launcher.wait_final()
    check_eq(launcher.messages(), first_start_log(release), "log in the per-user folder")
    check_eq(launcher.close(), 0, "exit status")
    launcher = w.start(home="", env={"XDG_STATE_HOME": state}, log_path=w.log_file(0, logs))
    launcher.wait_final()
    check_eq(launcher.close(), 0, "exit status")
    check_eq(sorted(os.listdir(logs)), ["launcher.1.log", "launcher.log"], "per-user log folder")
    check_eq(os.listdir(w.home), [], "QUENWOLD_HOME of other starts")
    w.check_untouched_outside(beside=["state"])


if __name__ == "__main__":
    raise SystemExit(harness.main())
