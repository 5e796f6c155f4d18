#!/usr/bin/env python3
"""The download engine: files fetched several at a time into partial files
whose names never collide with the release's own, and put at their final names
in manifest order only, so that a failed or killed run leaves exactly the files
before its first failure in place."""

import os

import harness
from harness import case, check, check_eq, read, sha256

FILES = 40


def many_files(build, n=FILES):
    """n small files, 16 to 80 KiB, in manifest (sorted path) order."""
    return {f"data/f{i:02d}.pak": (f"{build}:{i}:".encode() * 20_000)[:16_384 + 1_700 * i] for i in range(n)}


def walk(folder):
    found = set()
    for dirpath, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(dirpath, name), folder))
    return found


def check_only_release_files(w, release):
    """The release folder holds the release's files and nothing else: no partial file, no record."""
    check_eq(sorted(walk(w.release_folder(release.build))), sorted(release.game), "files in the release folder")


@case
def partial_names_that_collide(w):
    # Each name here is, or would be, another file's usual partial name.
    game = {
        "data/x.pak": b"x pak\n" * 1000,
        "data/x.part": b"x part\n" * 1000,  # data/x.pak's usual partial
        "data/x.dat": b"x dat\n" * 1000,  # shares data/x.pak's usual partial
        "a": b"plain a\n" * 1000,
        "a.part": b"a part\n" * 1000,  # a's usual partial, and its own
        "b.tar.part": b"b tar part\n" * 1000,  # its partial would be b.tar.part itself
        "c.part.sha256": b"c record\n" * 1000,  # where c.part's record would go
        "c.pak": b"c pak\n" * 1000,
        "d.part/inside": b"a folder named like a partial\n",
        "d.pak": b"d pak\n" * 1000,
    }
    release = w.pack("1.0.0", "100", game=game, whole_files=True)
    w.start_server()
    harness.install(w, release)
    check_only_release_files(w, release)
    w.check_state("100", None)
    w.check_untouched_outside()


@case
def third_of_forty_fails(w):
    release = w.pack("1.0.0", "100", game=many_files("100"), whole_files=True)
    order = [e["path"] for e in release.manifest["game"]]
    third = release.file_name(order[2])
    w.serve(release)
    w.start_server()
    # The third answers late, with an error: by then the files after it have arrived.
    w.set_faults({third: {"stall": 2, "status": 500}})
    launcher = w.start()
    end, final = launcher.wait_final()
    check_eq(final, f"The update failed: {order[2]}: http status: 500", "failure line")

    # One file after another would have stopped at the third.
    asked = w.requests()
    check(set(release.file_name(p) for p in order[3:]) <= set(asked),
          f"the files after the third were not fetched while it was under way: {asked}")
    folder = w.release_folder("100")
    placed = [p for p in order if os.path.exists(os.path.join(folder, p))]
    check_eq(placed, order[:2], "files at their final names after the failure")
    check_eq(w.state_bytes(), None, "launcher.json after the failure")

    # The files that arrived after the failing one waited, whole, as partial
    # files: the next run puts them in place and fetches only the third.
    w.set_faults({})
    launcher.click_retry()
    launcher.wait_for(lambda m: m == "Checking for updates...", "Retry to start a run", after=end + 1)
    _, final = launcher.wait_final(after=end + 1)
    check_eq(final, "Up to date (version 1.0.0)", "the run after Retry")
    check_eq(w.requests(), ["manifest.json", "manifest.json.sig", third], "what the run after Retry fetched")
    w.check_installed(release)
    check_only_release_files(w, release)
    w.check_state("100", None)
    check_eq(launcher.close(), 0, "exit status")
    w.check_untouched_outside()


@case
def killed_while_fetching_several(w):
    release = w.pack("1.0.0", "100", game=many_files("100"), whole_files=True)
    order = [e["path"] for e in release.manifest["game"]]
    slow = release.file_name(order[5])
    w.serve(release)
    w.start_server()
    w.set_faults({slow: {"trickle": [4096, 0.2]}})
    launcher = w.start()
    w.wait_request(release.file_name(order[-1]))
    launcher.kill()
    check_eq(launcher.proc.status, -9, "the launcher's end")
    folder = w.release_folder("100")
    placed = [p for p in order if os.path.exists(os.path.join(folder, p))]
    check_eq(placed, order[:len(placed)], "files at their final names are the first ones")
    check(len(placed) <= 5, f"a file after the slow one is in place: {placed}")

    w.set_faults({})
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.0.0)", "the start after the kill")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(release)
    check_only_release_files(w, release)
    w.check_state("100", None)


@case
def streamed_body_with_another_hash(w):
    release = w.pack("1.0.0", "100", game=many_files("100", n=6), whole_files=True)
    order = [e["path"] for e in release.manifest["game"]]
    # Long enough to arrive in many pieces, each written before the hash is known.
    w.serve(release)
    harness.write(w.served_path(release.file_name(order[1])), os.urandom(3_000_000))
    w.start_server()
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, f"The update failed: {order[1]}: it is not the file the release names (its hash differs)",
             "failure line")
    check_eq(launcher.close(), 0, "exit status")
    folder = w.release_folder("100")
    check_eq(sorted(p for p in walk(folder) if p == order[1] or p.startswith(order[1][:-4])), [],
             "what is left of the file with another hash")
    check_eq([p for p in order if os.path.exists(os.path.join(folder, p))], order[:1], "files in place")
    check_eq(w.state_bytes(), None, "launcher.json after the failure")


if __name__ == "__main__":
    raise SystemExit(harness.main())
