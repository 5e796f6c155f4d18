#!/usr/bin/env python3
"""Against the server players are served by: Debian's nginx offering HTTP/2
and keeping connections alive, behind a proxy that cuts or stalls what it
sends after N bytes. The road, a cut that every transfer under way must
continue from, a stall it must sit out, and a partial file a killed start
left for the next start to continue."""

import os
import time

import harness
from harness import case, check, check_eq, first_start_log, install, sha256

BIG = "data/big.pak"
BIG_SIZE = 6 << 20


def game(build):
    """One big file, so that faults land inside it, and twenty small ones."""
    files = {f"data/small/{i:02d}.pak": (f"{build}:{i}:".encode() * 4000)[: 5000 + 2000 * i] for i in range(20)}
    files[BIG] = (sha256(build.encode()).encode() * (BIG_SIZE // 64 + 1))[:BIG_SIZE]
    return files


def file_requests(w, release, requests):
    """The requests for each game file of the release, by path."""
    by_name = {release.file_name(p): p for p in release.game}
    found = {}
    for r in requests:
        if r["name"] in by_name:
            found.setdefault(by_name[r["name"]], []).append(r)
    return found


def check_http2(requests, what):
    check(requests, f"no request reached nginx: {what}")
    for r in requests:
        check_eq((r["method"], r["protocol"]), ("GET", "HTTP/2.0"), f"a request of {what}: {r}")


@case
def road_over_http2(w):
    release = w.pack("1.0.0", "100", game=game("100"), whole_files=True)
    w.start_nginx()
    install(w, release)
    first = w.nginx_requests()
    check_http2(first, "the first start")
    check_eq(sorted(r["name"] for r in first),
             sorted(["manifest.json", "manifest.json.sig"] + [release.file_name(p) for p in release.game]),
             "what the first start fetched")
    check(all(r["status"] == 200 for r in first), f"statuses of the first start: {first}")
    # Kept alive: the 23 requests share a few connections, the manifest's among them.
    connections = {r["connection"] for r in first}
    check(len(connections) <= 8, f"{len(connections)} connections for {len(first)} requests")
    check(max(r["number"] for r in first) >= 3, f"no connection carried several requests: {first}")
    manifest_connection = first[0]["connection"]
    check(sum(r["connection"] == manifest_connection for r in first) >= 3,
          "game files did not follow the manifest on its connection")

    # Another launcher build and game: the old process fetches the new launcher
    # and hands over; the new one installs, copying what did not change.
    new_launcher = w.launcher_bytes + b"\n\0quenwold e2e: another launcher build\n"
    files = dict(game("100"), **{"data/small/00.pak": b"changed in 200\n" * 100})
    second = w.pack("2.0.0", "200", game=files, launcher=new_launcher, whole_files=True)
    w.serve(second)
    old = w.start()
    check_eq(old.proc.wait(), 0, "exit status of the old launcher")
    new = w.adopt_launcher(w.known_pids(), old)
    new.wait_final()
    check_eq(new.messages(), first_start_log(second), "log of the new launcher")
    check_eq(new.close(), 0, "exit status of the new launcher")
    w.check_installed(second)
    w.check_state("200", "100")
    later = w.nginx_requests()[len(first):]
    check_http2(later, "the update")
    check_eq(sorted(r["name"] for r in later),
             sorted(["manifest.json", "manifest.json.sig", "files/" + sha256(new_launcher),
                     "manifest.json", "manifest.json.sig", second.file_name("data/small/00.pak")]),
             "what the update fetched")
    w.check_untouched_outside()


@case
def cut_mid_file_is_continued(w):
    release = w.pack("1.0.0", "100", game=game("100"), whole_files=True)
    w.serve(release)
    w.start_nginx()
    # Every connection is closed while the big file is under way, HTTP/2
    # streams and all: each transfer cut continues from what it has.
    w.set_proxy_faults({"cut_after": 2_500_000})
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.0.0)", "after the cut")
    check_eq(launcher.messages(), first_start_log(release), "log of the start with a cut")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(release)
    requests = w.nginx_requests()
    check_http2(requests, "the start with a cut")
    big = file_requests(w, release, requests)[BIG]
    check(len(big) >= 2, f"the big file was not asked for again after the cut: {big}")
    check_eq((big[0]["range"], big[0]["status"]), (None, 200), "the first request for the big file")
    last = big[-1]
    check(last["range"] is not None and last["status"] == 206, f"the big file was fetched whole again: {big}")
    start = int(last["range"][len("bytes="):-1])
    check(0 < start < BIG_SIZE, f"the big file continued from {start}")
    check_eq(last["sent"], BIG_SIZE - start, "bytes of the rest of the big file")
    w.check_untouched_outside()


@case
def stall_mid_file_is_sat_out(w):
    release = w.pack("1.0.0", "100", game=game("100"), whole_files=True)
    w.serve(release)
    w.start_nginx()
    w.set_proxy_faults({"stall_after": 2_500_000, "stall": 5})
    started = time.monotonic()
    launcher = w.start()
    _, final = launcher.wait_final()
    took = time.monotonic() - started
    check_eq(final, "Up to date (version 1.0.0)", "after the stall")
    check(took >= 5, f"the start took {took:.1f} s, less than the stall")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(release)
    requests = w.nginx_requests()
    check_http2(requests, "the start with a stall")
    for path, asked in file_requests(w, release, requests).items():
        check_eq([(r["range"], r["status"]) for r in asked], [(None, 200)], f"requests for {path}")


@case
def killed_start_is_continued_by_the_next(w):
    release = w.pack("1.0.0", "100", game=game("100"), whole_files=True)
    w.serve(release)
    w.start_nginx()
    w.set_proxy_faults({"stall_after": 2_500_000, "stall": 600})
    launcher = w.start()
    partial = os.path.join(w.release_folder("100"), "data", "big.part")

    def settled():
        try:
            size = os.path.getsize(partial)
        except FileNotFoundError:
            return None
        time.sleep(0.5)
        return size if size > 0 and os.path.getsize(partial) == size else None

    held = harness.wait_until(settled, harness.WAIT, "the big file's partial file to stop growing")
    launcher.kill()
    held = os.path.getsize(partial)
    check(0 < held < BIG_SIZE, f"the partial file holds {held} bytes")
    # nginx logs the cut request once it sees the connection go.
    harness.wait_until(lambda: BIG in file_requests(w, release, w.nginx_requests()), harness.WAIT,
                       "nginx to log the request the kill cut")
    before = len(w.nginx_requests())

    w.set_proxy_faults({})
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.0.0)", "the start after the kill")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(release)
    later = w.nginx_requests()[before:]
    check_http2(later, "the start after the kill")
    big = file_requests(w, release, later)[BIG]
    check_eq([(r["range"], r["status"], r["sent"]) for r in big], [(f"bytes={held}-", 206, BIG_SIZE - held)],
             "the big file after the kill")
    check(not os.path.exists(partial), "the partial file is left")



@case
def unchanged_release_costs_two_304s(w):
    # The README's server: the manifest gzip-encoded, which makes nginx's ETag weak.
    release = w.pack("1.0.0", "100", game=game("100"))
    w.start_nginx(http_lines="gzip on; gzip_min_length 1; gzip_types application/octet-stream;")
    install(w, release)
    first = w.nginx_requests()
    launcher = w.start()
    launcher.wait_final()
    check_eq(launcher.messages(), first_start_log(release), "log of an unchanged start")
    check_eq(launcher.close(), 0, "exit status")
    later = w.nginx_requests()[len(first):]
    check_eq([(r["name"], r["status"], r["sent"]) for r in later],
             [("manifest.json", 304, 0), ("manifest.json.sig", 304, 0)], "what an unchanged start cost")

    second = w.pack("1.1.0", "101", game=dict(game("100"), **{"data/small/03.pak": b"changed\n"}))
    w.serve(second)
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.1.0)", "final status")
    check_eq(launcher.close(), 0, "exit status")
    w.check_installed(second)
    changed = w.nginx_requests()[len(first) + len(later):]
    check_eq([(r["name"], r["status"]) for r in changed[:2]], [("manifest.json", 200), ("manifest.json.sig", 200)],
             "the changed release's pair")
    check_eq(sorted((r["name"], r["status"]) for r in changed[2:]),
             sorted((name, 200) for name in second.chunk_names(["data/small/03.pak"], release)),
             "what the changed file cost")


if __name__ == "__main__":
    raise SystemExit(harness.main())
