#!/usr/bin/env python3
"""What the launcher already holds is not fetched again: the installed
release's manifest pair is kept and asked for with its validators, files are
found by their content through the kept manifest, content shared by several
paths comes once, and a hotfix of the same build leaves exactly its own files."""

import os

import harness
from harness import case, check, check_eq, read, write

KIB = 1 << 10


def start_and_finish(w, release):
    launcher = w.start()
    _, final = launcher.wait_final(timeout=180)
    check_eq(final, f"Up to date (version {release.version})", "final status")
    check_eq(launcher.close(), 0, "exit status")
    return launcher.messages()


def files_below(folder):
    found = set()
    for dirpath, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(dirpath, name), folder).replace(os.sep, "/"))
    return found


@case
def unchanged_release_costs_two_304s(w):
    a = w.pack("1.0.0", "100")
    w.start_server()
    harness.install(w, a)
    check_eq(read(os.path.join(w.root, "manifest.json")), read(w.served_path("manifest.json")), "the kept manifest")
    w.answers()

    # The same release once without the kept pair (as before it was kept) and
    # once with it: the same log lines, and the second costs two empty answers.
    kept = {name: read(os.path.join(w.root, name)) for name in ("manifest.json", "manifest.sig.json")}
    for name in kept:
        os.remove(os.path.join(w.root, name))
    whole = start_and_finish(w, a)
    check_eq(w.answers(), [("manifest.json", "200"), ("manifest.json.sig", "200")], "answers without a kept pair")
    for name, data in kept.items():
        check_eq(read(os.path.join(w.root, name)), data, f"{name} kept again")
    os.remove(w.sent_log)
    unchanged = start_and_finish(w, a)
    check_eq(w.answers(), [("manifest.json", "304"), ("manifest.json.sig", "304")], "answers to an unchanged start")
    check_eq([w.sent(n) for n in ("manifest.json", "manifest.json.sig")], [[(0, None)], [(0, None)]],
             "body bytes sent")
    check_eq(unchanged, whole, "the log of an unchanged start")
    w.check_installed(a)

    # Only one of the two unchanged (a re-signed release, a publish under
    # way): the kept half beside the new one, checked as a pair.
    w.set_faults({"manifest.json.sig": {"etag": '"another"'}})
    check_eq(start_and_finish(w, a), whole, "the log with one answer unchanged")
    check_eq([status for _, status in w.answers()], ["304", "200"], "answers with one unchanged")
    w.set_faults({})

    # A kept pair that no longer checks out is ignored, and the pair fetched whole.
    write(os.path.join(w.root, "manifest.json"), read(w.served_path("manifest.json")).replace(b"1.0.0", b"9.9.9"))
    check_eq(start_and_finish(w, a), whole, "the log with a spoiled kept pair")
    check_eq([status for _, status in w.answers()], ["200", "200"], "answers with a spoiled kept pair")

    # A new release is fetched and installed.
    b = w.pack("1.1.0", "101")
    w.serve(b)
    start_and_finish(w, b)
    answers = w.answers()
    check_eq(answers[:2], [("manifest.json", "200"), ("manifest.json.sig", "200")], "answers to a new release")
    w.check_installed(b)
    w.check_state("101", "100")
    check_eq(read(os.path.join(w.root, "manifest.json")), read(w.served_path("manifest.json")), "the kept manifest")

    # A server that sends no validators is asked plainly, as before.
    w.set_faults({"*": {"no_validators": True}})
    start_and_finish(w, b)
    check_eq([status for _, status in w.answers()], ["200", "200"], "answers of a server without validators")


@case
def moved_files_fetch_nothing(w):
    game = {f"data/old/f{i:02d}.pak": f"file {i}\n".encode() * (100 + 50 * i) for i in range(20)}
    a = w.pack("1.0.0", "100", game=game)
    moved = {path.replace("/old/", "/new/"): data for path, data in game.items()}
    b = w.pack("1.1.0", "101", game=moved)
    w.start_server()
    harness.install(w, a)
    w.requests()
    w.serve(b)
    start_and_finish(w, b)
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig"], "what a release of moved files fetched")
    w.check_installed(b)
    w.check_state("101", "100")


@case
def shared_content_comes_once(w):
    w.start_server()
    # Packed whole, then chunked as the next build: what the first holds is
    # reused, not fetched.
    held = set()
    for build, whole_files in (("100", True), ("101", False)):
        form = "whole" if whole_files else "chunked"
        shared = os.urandom(256 * KIB)
        game = {f"maps/{i:02d}/common.pak": shared for i in range(50)}
        game["maps/own.pak"] = b"a file of its own, build " + build.encode() + b"\n"
        a = w.pack("1.0." + build, build, game=game, whole_files=whole_files)
        w.serve(a)
        w.requests()
        start_and_finish(w, a)
        asked = w.requests()
        check_eq(asked[:2], ["manifest.json", "manifest.json.sig"], f"{form}: the pair")
        # Each object once: 50 paths of one content cost what one path costs.
        new = [p for p in a.game if a.game[p] not in held]
        wanted = {a.file_name(p) for p in new} if whole_files else a.chunk_names(new)
        check_eq(sorted(asked[2:]), sorted(wanted), f"{form}: the objects of the install")
        w.check_installed(a)
        held = set(a.game.values())


@case
def same_build_hotfix_leaves_its_own_files(w):
    a = w.pack("1.0.0", "100", game={"keep.pak": b"kept\n", "drop.pak": b"dropped by the fix\n",
                                    "data/level.pak": b"level one\n", "Case.pak": b"in two cases\n"})
    w.start_server()
    harness.install(w, a)
    folder = w.release_folder("100")
    # The player's own files, and what an interrupted run of another release left.
    own = {"settings.cfg": b"volume=3\n", "saves/slot1.sav": b"level 1\n", "notes.part": b"mine\n"}
    left = {"data/gone.part": b"half of a file\n", "data/gone.part.sha256": b"ab" * 32 + b"\n"}
    for path, data in {**own, **left}.items():
        write(os.path.join(folder, path), data)

    fix = w.pack("1.0.1", "100", name="100-fix",
                 game={"keep.pak": b"kept\n", "data/level.pak": b"level one, fixed\n", "case.pak": b"in two cases\n",
                       "new.pak": b"added by the fix\n"})
    w.serve(fix)
    w.requests()
    start_and_finish(w, fix)
    w.check_installed(fix)
    w.check_state("100", None)
    check_eq(sorted(files_below(folder)), sorted(set(fix.game) | set(own)), "the build folder after the fix")
    check_eq(read(os.path.join(folder, "settings.cfg")), own["settings.cfg"], "the player's settings")


if __name__ == "__main__":
    raise SystemExit(harness.main())
