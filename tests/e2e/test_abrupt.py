#!/usr/bin/env python3
"""An abrupt end of a fresh install of 2,000 small files, once about 40 % of
its bytes have arrived: the launcher killed, or its window closed. The next
start fetches at most what was missing plus 5 % of the release. A closed
window ends the process in order, with exit status 0."""

import os
import random
import time

import harness
from harness import case, check, check_eq, read, sha256

FILES = 2000
SLACK = 0.05  # of the release, fetched again at most


def game(build):
    """2,000 files of 8 to 160 KiB, in 20 folders (about 166 MiB)."""
    rnd = random.Random(build)
    return {f"data/{i // 100:02d}/{i:04d}.pak": rnd.randbytes(rnd.randint(8 << 10, 160 << 10))
            for i in range(FILES)}


def bytes_held(w, release):
    """What the install holds of the release: its files that are whole, and
    what of each partial file is already its file's bytes at their place
    (chunks arrive in any order, each written to its place)."""
    folder = w.release_folder(release.build)
    held = 0
    for dirpath, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, folder)
            try:  # a partial may move to its final name meanwhile
                if name.endswith(".part"):
                    data, want = read(full), release.game.get(rel[:-len(".part")] + ".pak", b"")
                    held += sum(len(want[at:at + 4096]) for at in range(0, len(data), 4096)
                                if data[at:at + 4096] == want[at:at + 4096])
                elif rel in release.game:
                    data = read(full)
                    held += len(data) if sha256(data) == sha256(release.game[rel]) else 0
            except FileNotFoundError:
                pass
    return held


def sent(w):
    """Every answer the server has sent: (name below /client/, body bytes)."""
    try:
        lines = read(w.sent_log).decode().splitlines()
    except FileNotFoundError:
        return []
    return [(path[len("/client/"):], int(count)) for path, count, _ in (line.split(" ") for line in lines)]


def ends_abruptly(w, end, whole_files=True):
    """The end ("kill" or "close") at 40 %, and the next start. Returns the
    seconds from the window's close to the process's end (None for a kill),
    and what the next start fetched per byte that was missing."""
    release = w.pack("1.0.0", "100", game=game("100"), whole_files=whole_files)
    total = sum(len(data) for data in release.game.values())
    order = [e["path"] for e in release.manifest["game"]]
    w.serve(release)
    # The first file (or its first chunk) stalls, so the files after it wait,
    # whole or in part, at their partial names; the end
    # comes while the others arrive at full speed.
    first = release.file_name(order[0]) if whole_files else "chunks/" + release.chunk_list(order[0])[0][0]
    w.set_faults({first: {"stall_after": 4096, "stall": 600}})
    w.start_server()
    launcher = w.start()
    harness.wait_until(lambda: bytes_held(w, release) >= 0.4 * total, harness.WAIT, "40 % of the release")
    took = None
    if end == "kill":
        launcher.kill()
        check_eq(launcher.proc.wait(), -9, "the launcher's end")
    else:
        started = time.monotonic()
        check_eq(launcher.close(), 0, "exit status after the window closed")
        took = time.monotonic() - started
        check(took <= 10, f"the process ended {took:.1f} s after the window closed")
        check("download stopped: what arrived is kept for the next start" in launcher.messages(),
              f"the log of the closed window: {launcher.messages()[-3:]}")
        print(f"the process ended {took:.2f} s after the window closed")
    held = bytes_held(w, release)
    missing = total - held
    check(held < 0.7 * total, f"{held} of {total} bytes held after the end")
    # The answers the end cut are logged as their connections go.
    last = [None]

    def settled():
        now = len(sent(w))
        if now == last[0]:
            return now
        last[0] = now
        time.sleep(1)
        return None

    before = harness.wait_until(settled, harness.WAIT, "the server to log the answers the end cut")

    w.set_faults({})
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.0.0)", "the start after the end")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(release)
    names = {release.file_name(p) for p in release.game} if whole_files else release.chunk_names(release.game)
    fetched = sum(count for name, count in sent(w)[before:] if name in names)
    print(f"held {held / total:.1%} of {total} bytes; the next start fetched {fetched / missing:.3f}x "
          f"what was missing")
    check(fetched <= missing + SLACK * total,
          f"the next start fetched {fetched} bytes; {missing} were missing of {total}")
    w.check_untouched_outside()
    return took, fetched / missing


@case
def killed_at_40_percent(w):
    ends_abruptly(w, "kill")


@case
def window_closed_at_40_percent(w):
    ends_abruptly(w, "close")


@case
def window_closed_at_40_percent_of_chunks(w):
    ends_abruptly(w, "close", whole_files=False)


if __name__ == "__main__":
    raise SystemExit(harness.main())
