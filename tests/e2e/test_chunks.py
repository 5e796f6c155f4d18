#!/usr/bin/env python3
"""Game files packed as compressed chunks: put together from the chunks the
installed build holds and those fetched; a bad chunk fails its file."""

import os
import random
import subprocess

import harness
from harness import case, check, check_eq, read, write


def pak(seed, size=1_500_000):
    """Bytes that compress, cut into many chunks."""
    rng = random.Random(seed)
    return bytes(rng.choice(b"abcdefghijklmnop") for _ in range(size))


def start_and_finish(w, release):
    launcher = w.start()
    _, final = launcher.wait_final(timeout=180)
    check_eq(final, f"Up to date (version {release.version})", "final status")
    check_eq(launcher.close(), 0, "exit status")


@case
def chunked_install_and_patch(w):
    big = pak(1)
    a = w.pack("1.0.0", "100", game={"data/big.pak": big, "readme.txt": b"read me\n" * 50})
    w.start_server()
    w.serve(a)
    start_and_finish(w, a)
    w.check_installed(a)
    asked = w.requests()
    check_eq(asked[:2], ["manifest.json", "manifest.json.sig"], "the start fetched first")
    check_eq(sorted(asked[2:]), sorted(a.chunk_names(a.game)), "a fresh install: every list and chunk, once")
    check(not os.path.exists(os.path.join(w.root, "chunks")), "the chunks waiting room after the install")

    # 4 KiB changed in the middle of the pak, and a file added.
    changed = bytearray(big)
    changed[700_000:704_096] = pak(2, 4096)
    b = w.pack("1.1.0", "101", game={"data/big.pak": bytes(changed), "readme.txt": a.game["readme.txt"],
                                     "new.txt": b"new in 101\n" * 40})
    w.serve(b)
    start_and_finish(w, b)
    w.check_installed(b)
    w.check_state("101", "100")
    asked = w.requests()
    check_eq(asked[:2], ["manifest.json", "manifest.json.sig"], "the patch fetched first")
    want = b.chunk_names(["data/big.pak", "new.txt"], before=a)
    check_eq(sorted(asked[2:]), sorted(want), "what the patch fetched")
    chunks_of_pak = len(b.chunk_list("data/big.pak"))
    fetched_of_pak = len({n for n in want if n[7:] in {c[0] for c in b.chunk_list("data/big.pak")}})
    check(fetched_of_pak <= 3 < chunks_of_pak, f"{fetched_of_pak} of {chunks_of_pak} chunks of the pak fetched")
    sent = sum(n for name in asked[2:] for n, _ in w.sent(name))
    check(sent < 300_000, f"the patch's bytes: {sent}")
    w.check_untouched_outside()


def spoil(w, release, how):
    sha, size, stored = release.chunk_list("data/big.pak")[3]
    path = w.served_path("chunks/" + sha)
    if how == "corrupt":
        other = subprocess.run(["zstd", "-c", "-1"], input=b"x" * size, check=True, capture_output=True).stdout
        write(path, other)
    else:  # one byte longer than the list says it is stored in
        write(path, read(path) + b"\0")


@case
def bad_chunk_fails_its_file(w):
    w.start_server()
    for how in ("corrupt", "oversized"):
        release = w.pack("1.0.0", "100", name=f"100-{how}",
                         game={"data/big.pak": pak(3), "readme.txt": b"read me\n"})
        w.serve(release)
        spoil(w, release, how)
        launcher = w.start()
        _, final = launcher.wait_final(timeout=180)
        check_eq(final, "The update failed: data/big.pak: it is not the file the release names (its hash differs)",
                 f"failure line ({how})")
        check_eq(launcher.close(), 0, "exit status")
        folder = w.release_folder("100")
        check(not os.path.exists(os.path.join(folder, "data", "big.pak")), f"big.pak in place ({how})")
        check(not os.path.exists(os.path.join(folder, "data", "big.part")), f"big.part left ({how})")
        check_eq(w.state_bytes(), None, f"launcher.json after the failure ({how})")
        w.requests()

    # With the chunk right again, the next run installs the file.
    w.serve(release)
    start_and_finish(w, release)
    w.check_installed(release)


@case
def release_without_chunks_installs_whole_files(w):
    a = w.pack("1.0.0", "100", whole_files=True)
    w.start_server()
    w.serve(a)
    start_and_finish(w, a)
    w.check_installed(a)
    asked = w.requests()
    check_eq(sorted(asked[2:]), sorted(a.file_name(p) for p in a.game), "what the install fetched")


@case
def killed_chunked_download_continues_chunk_by_chunk(w):
    release = w.pack("1.0.0", "100", game={"data/big.pak": pak(5, 3_000_000)})
    w.serve(release)
    w.start_server()
    chunks = release.chunk_list("data/big.pak")
    slow = "chunks/" + chunks[-1][0]
    # Every chunk but the last arrives at once, each straight to its place in
    # the partial; the last trickles until the kill.
    w.set_faults({slow: {"trickle": [256, 0.05]}})
    partial = os.path.join(w.release_folder("100"), "data", "big.part")

    def all_but_the_last_in_place():
        try:
            data = read(partial)
        except FileNotFoundError:
            return False
        at = 0
        for sha, size, _ in chunks[:-1]:
            if harness.sha256(data[at:at + size]) != sha:
                return False
            at += size
        return True

    launcher = w.start()
    harness.wait_until(all_but_the_last_in_place, 60, "every chunk but the last in the partial")
    launcher.kill()
    check(not os.path.exists(os.path.join(w.release_folder("100"), "data", "big.pak")), "big.pak after the kill")
    held = {c[0] for c in chunks[:-1]}
    # A chunk that lies in the partial is trusted only once it has its name:
    # one spoiled after the kill is fetched again.
    spoiled = chunks[1]
    with open(partial, "r+b") as f:
        f.seek(chunks[0][1] + 10)
        f.write(b"\xff" * 8)
    w.requests()
    w.set_faults({})
    start_and_finish(w, release)
    w.check_installed(release)
    again = {name[7:] for name in w.requests()[2:]} & held
    check_eq(sorted(again), [spoiled[0]], "chunks held before the kill and fetched again")
    check(not os.path.exists(partial), "the partial after the install")
    check(not os.path.exists(os.path.join(w.root, "chunks")), "a chunks folder after the install")


@case
def older_launcher_updates_itself_from_a_chunked_release(w):
    """QUENWOLD_E2E_OLDER_LAUNCHER names a launcher built before chunks, trusting
    the same keys: it skips the chunks, replaces itself with this build's
    launcher (always whole), and the new one puts the game together."""
    older = os.environ.get("QUENWOLD_E2E_OLDER_LAUNCHER")
    if not older:
        harness.skip("QUENWOLD_E2E_OLDER_LAUNCHER names no launcher from before chunks")
    installed = os.path.join(w.root, harness.LAUNCHER_NAME)
    write(installed, read(older))
    os.chmod(installed, 0o755)
    release = w.pack("1.0.0", "100", game={"data/big.pak": pak(4), "readme.txt": b"read me\n"},
                     launcher=w.launcher_bytes)
    w.serve(release)
    w.start_server()
    old = w.start()
    check_eq(old.proc.wait(), 0, "exit status of the older launcher")
    new = w.adopt_launcher(w.known_pids(), old)
    _, final = new.wait_final(timeout=180)
    check_eq(final, "Up to date (version 1.0.0)", "final status of the new launcher")
    check_eq(new.close(), 0, "exit status of the new launcher")
    check_eq(read(installed), w.launcher_bytes, "the launcher file after the swap")
    w.check_installed(release)
    asked = w.requests()
    launcher_object = "files/" + harness.sha256(w.launcher_bytes)
    check_eq(asked[:3], ["manifest.json", "manifest.json.sig", launcher_object], "requests of the older launcher")
    check_eq(sorted(asked[5:]), sorted(release.chunk_names(release.game)), "what the new launcher fetched")


if __name__ == "__main__":
    raise SystemExit(harness.main())
