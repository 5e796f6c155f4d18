"""The many-files part of bench/run: a game of 300,000 small files and one of
50,000, against nginx over HTTP/2 on loopback, each figure beside the tool a
player would pick instead, in the same runs.

    bench/run --only many [--runs N] [--quick] [--no-results]

- 300,000 files of 100 B to 4 KiB: the launcher's peak resident size during a
  fresh install less its resident size idle in the window (a start with no
  game files, one second after "Up to date"); and an up-to-date start, timed
  from exec until "Up to date", beside `find DIR -type f -print0 | xargs -0
  -P$(nproc) sha256sum` over the same files (page cache warm for both).
- 50,000 files of 100 B to 4 KiB: the download phase of a fresh install (the
  start less the start with no game files) beside `curl --parallel
  --parallel-max 64 --http2` fetching the same objects to files.

The releases are as from before chunks (every game file whole under files/,
a manifest naming no chunks), so that the launcher fetches the objects curl
fetches.
"""

import hashlib
import json
import os
import random
import shutil
import subprocess
import time

SECTION = "## A game of many small files"
BIG_FILES, SMALL_FILES = 300_000, 50_000
LOW, HIGH = 100, 4096
TARGET_RSS_MB = 300
TARGET_CHECK_RATIO = 1.2
TARGET_SMALL_RATIO = 1.0


def many_paths(count):
    return [f"data/textures/{i % 1000:03d}/asset{i:06d}.dat" for i in range(count)]


def write_files(folder, paths, sizes):
    made = set()
    for path, size in zip(paths, sizes):
        full = os.path.join(folder, path)
        parent = os.path.dirname(full)
        if parent not in made:
            os.makedirs(parent, exist_ok=True)
            made.add(parent)
        with open(full, "wb") as f:
            f.write(os.urandom(size))


def whole_files_release(b, session, name, source, paths, build_id):
    """A release of the files at `paths` under source, as launchers from
    before chunks read it: every game file whole under files/, a manifest
    naming no chunks, in the publisher's layout. The publisher packs the
    launcher alone; the game files are added here, since a manifest of
    300,000 files with their chunk lists would pass the 64 MiB a launcher
    reads, and pack refuses that."""
    tools = session.tools
    served = os.path.join(session.tmp, name)
    key = os.path.join(tools["pki"], "manifest-key.pem")
    b.run([tools["publish"], "pack", "--key", key, "--version", b.VERSION, "--build", build_id, "--launcher",
           b.bench_launcher_copy(session), "--serial", "1", "--no-game-executable", served],
          stdout=subprocess.DEVNULL)
    manifest_file = os.path.join(served, "manifest.json")
    with open(manifest_file) as f:
        head = f.read()
    if not head.endswith('"game": []\n}\n'):
        raise b.BenchError(f"{manifest_file}: not the layout this bench knows")
    lines = []
    for path in sorted(paths):
        data = open(os.path.join(source, path), "rb").read()
        sha = hashlib.sha256(data).hexdigest()
        obj = os.path.join(served, "files", sha)
        if not os.path.exists(obj):
            os.link(os.path.join(source, path), obj)
        lines.append(f'    {{"path": "{path}", "sha256": "{sha}", "size": {len(data)}}}')
    text = head[:-len("[]\n}\n")] + "[\n" + ",\n".join(lines) + "\n  ]\n}\n"
    manifest = json.loads(text)
    data = text.encode()
    with open(manifest_file, "wb") as f:
        f.write(data)
    sig = b.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", manifest_file],
                capture_output=True).stdout
    with open(manifest_file + ".sig", "wb") as f:
        f.write(sig.hex().encode() + b"\n")
    return {"served": served, "manifest": manifest_file, "entries": manifest["game"], "build": build_id,
            "total": sum(e["size"] for e in manifest["game"]), "manifest_bytes": len(data),
            "largest": max((e["size"] for e in manifest["game"]), default=0)}


def start_in_place(b, session, world, release):
    """An up-to-date start in the world a fresh install left (nothing in it
    changes): seconds from exec until "Up to date", and the peak RSS in KiB."""
    home = os.path.join(world, "home")
    shutil.rmtree(os.path.join(home, "logs"), ignore_errors=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(world, "userhome"),
           "DISPLAY": session.display, "QUENWOLD_HOME": home, "MESA_SHADER_CACHE_DISABLE": "true",
           "LIBGL_ALWAYS_SOFTWARE": "1"}
    log_file = os.path.join(home, "logs", "launcher.log")
    session.site.serve(release)
    os.sync()
    with open(os.path.join(session.out, "launcher.stderr"), "ab") as err:
        start = time.monotonic()
        proc = subprocess.Popen([os.path.join(world, "root", "launcher")], cwd=os.path.join(world, "cwd"), env=env,
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    try:
        while True:
            try:
                text = open(log_file, errors="replace").read()
            except OSError:
                text = ""
            if b.UP_TO_DATE in text:
                seconds = time.monotonic() - start
                peak = b.status_kib(proc.pid, "VmHWM")
                break
            if any(f in text for f in b.FAILURES) or proc.poll() is not None or time.monotonic() > start + 900:
                raise b.BenchError(f"the up-to-date start failed; the launcher's log:\n{text}")
            time.sleep(0.001)
        if "fetched " in text:
            raise b.BenchError(f"the up-to-date start fetched files; the launcher's log:\n{text}")
    finally:
        proc.kill()
        b.wait_child(proc)
    return seconds, peak


def sha256sum_all(folder):
    """find | xargs -P$(nproc) sha256sum over every file of folder, as a shell runs it."""
    start = time.monotonic()
    subprocess.run(f"find '{folder}' -type f -print0 | xargs -0 -P$(nproc) sha256sum > /dev/null", shell=True,
                   check=True)
    return time.monotonic() - start


def run(b, args, tools):
    quick = args.quick
    runs = args.runs if args.runs is not None else (1 if quick else 3)
    warmup = 0 if quick else 1
    big_n, small_n = (BIG_FILES // 10, SMALL_FILES // 10) if quick else (BIG_FILES, SMALL_FILES)
    import tempfile
    tmp = os.path.realpath(tempfile.mkdtemp(prefix="quenwold-bench-many-"))
    os.chmod(tmp, 0o755)
    session = b.Session(tools, tmp, b.Sizes(quick), runs, warmup)
    nginx = None
    try:
        rng = random.Random(20261221)
        sizes = [rng.randint(LOW, HIGH) for _ in range(big_n)]
        paths = many_paths(big_n)
        source = os.path.join(tmp, "many.src")
        b.log(f"many: writing {big_n} files of {LOW} B to {HIGH // 1024} KiB")
        write_files(source, paths, sizes)
        b.log("many: packing")
        # The small release's files are the big one's first.
        small = whole_files_release(b, session, "many-small", source, paths[:small_n], "bench-small")
        big = whole_files_release(b, session, "many-big", source, paths, "bench-big")
        shutil.rmtree(source)
        empty = b.empty_release(session)
        nginx = b.Nginx(tools, os.path.join(tmp, "nginx-many"), session.site.root, b.PORT, b.free_port())
        curl = b.Curl(session, small, b.PORT, "many")
        curl_options = ["--parallel", "--parallel-max", "64", "--http2"]
        world = os.path.join(tmp, "many-world")
        samples = {}

        def add(key, value):
            samples.setdefault(key, []).append(value)

        b.log(f"many: {runs} runs after {warmup} warm-up")
        for r in session.rounds():
            idle = b.start_launcher(session, empty, idle_rss=True)
            fresh = b.start_launcher(session, big, keep=world)
            # Twice each, taking turns, so that neither always reads what the other left.
            game_folder = os.path.join(world, "root", "game", big["build"])
            check_s, check_peak = start_in_place(b, session, world, big)
            peer_check = sha256sum_all(game_folder)
            peer_check_2 = sha256sum_all(game_folder)
            check_s_2, _ = start_in_place(b, session, world, big)
            small_fresh = b.start_launcher(session, small)
            curl_s, curl_peak = curl.run(curl_options)
            small_world = os.path.join(tmp, "small-world")
            small_start = b.start_launcher(session, small, keep=small_world)
            curl_s_2, _ = curl.run(curl_options)
            small_check_s, small_check_peak = start_in_place(b, session, small_world, small)
            shutil.rmtree(small_world)
            b.log(f"many: run {r}: idle {idle.idle_kib / 1024:.1f} MiB; {big_n} fresh {fresh.seconds:.2f} s peak "
                  f"{fresh.hwm_kib / 1024:.1f} MiB; up to date {check_s:.2f} s peak {check_peak / 1024:.1f} MiB, "
                  f"then {check_s_2:.2f} s; sha256sum {peer_check:.2f} s, {peer_check_2:.2f} s; {small_n} fresh {small_fresh.seconds:.2f} s (again "
                  f"{small_start.seconds:.2f} s) peak {small_fresh.hwm_kib / 1024:.1f} MiB, curl {curl_s:.2f} s, {curl_s_2:.2f} s; "
                  f"{small_n} up to date {small_check_s:.2f} s peak {small_check_peak / 1024:.1f} MiB; empty "
                  f"{idle.seconds:.2f} s")
            if r < 0:
                continue
            add("idle", idle.idle_kib / 1024)
            add("empty", idle.seconds)
            add("fresh", fresh.seconds)
            add("fresh_above", (fresh.hwm_kib - idle.idle_kib) / 1024)
            add("check", check_s)
            add("check", check_s_2)
            add("check_above", (check_peak - idle.idle_kib) / 1024)
            add("peer_check", peer_check)
            add("peer_check", peer_check_2)
            add("small", small_fresh.seconds - idle.seconds)
            add("small", small_start.seconds - idle.seconds)
            add("small_above", (small_fresh.hwm_kib - idle.idle_kib) / 1024)
            add("small_check_above", (small_check_peak - idle.idle_kib) / 1024)
            add("curl", curl_s)
            add("curl", curl_s_2)
            add("curl_peak", curl_peak / 1024)
    finally:
        if nginx is not None:
            nginx.stop()
        session.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    m = {k: b.median(v) for k, v in samples.items()}
    mb = TARGET_RSS_MB * 1e6 / b.MIB
    rows = [
        (f"{big_n:,} files of {LOW} B-{HIGH // 1024} KiB, fresh install: peak RSS above the idle window",
         f"{m['fresh_above']:.1f} MiB", "", "", f"<= {TARGET_RSS_MB} MB",
         "met" if m["fresh_above"] <= mb else "NOT met",
         f"idle in the window {m['idle']:.1f} MiB; the install took {m['fresh']:.1f} s; manifest.json "
         f"{big['manifest_bytes'] / 1e6:.1f} MB; runs: " + ", ".join(f"{v:.1f}" for v in samples["fresh_above"])),
        (f"{big_n:,} files, up-to-date start (exec to \"Up to date\")", f"{m['check']:.3f} s",
         f"find -print0 \\| xargs -0 -P$(nproc) sha256sum {m['peer_check']:.3f} s",
         f"{m['check'] / m['peer_check']:.2f}x", f"<= {TARGET_CHECK_RATIO:.2f}x",
         "met" if m["check"] <= TARGET_CHECK_RATIO * m["peer_check"] else "NOT met",
         f"two of each in every run; less the start with no game files ({m['empty']:.3f} s): "
         f"{m['check'] - m['empty']:.3f} s; peak RSS "
         f"{m['check_above']:.1f} MiB above the idle window; runs, ours/peer: " +
         ", ".join(f"{a:.2f}/{p:.2f}" for a, p in zip(samples["check"], samples["peer_check"]))),
        (f"{small_n:,} files of {LOW} B-{HIGH // 1024} KiB, download phase of a fresh install",
         f"{m['small']:.3f} s", f"curl --parallel --parallel-max 64 --http2 {m['curl']:.3f} s",
         f"{m['small'] / m['curl']:.2f}x", f"<= {TARGET_SMALL_RATIO:.2f}x",
         "met" if m["small"] <= TARGET_SMALL_RATIO * m["curl"] else "NOT met",
         f"two installs and two curl runs in each run, taking turns; peak RSS {m['small_above']:.1f} MiB above the idle window, "
         f"{m['small_check_above']:.1f} MiB when up to date; runs, "
         "ours: " + ", ".join(f"{v:.2f}" for v in samples["small"]) + "; curl: " +
         ", ".join(f"{v:.2f}" for v in samples["curl"])),
    ]
    info = b.machine()
    import datetime
    body = [SECTION, "",
            f"The latest run of `taskset -c 2-14 bench/run --only many --runs {runs}`, "
            f"{datetime.date.today().isoformat()}, on {info['cpu']}, {info['nproc']} cores (13 of them "
            f"given to the bench), {info['ram']} RAM, {info['nginx']}, {info['curl']}: medians of {runs} runs "
            f"after {warmup} warm-up, everything of one run measured in that run.", "",
            "| Figure | Value | Peer (same run) | Ratio | Target | |", "|---|---|---|---|---|---|"]
    for what, value, peer, ratio, target, verdict, note in rows:
        body.append(f"| {what} | {value} | {peer} | {ratio} | {target} | {verdict} ({note}) |")
    body += ["",
             "The files are random bytes, uniform from 100 B to 4 KiB, 1,000 folders under data/textures/; the "
             "50,000 are the first of the 300,000. Both releases are as from before chunks: quenwold-publish packs "
             "the launcher, the bench adds the game files to the manifest in the publisher's layout (with their "
             "chunk lists, 300,000 files make a manifest of 73 MB, past the 64 MiB a launcher reads, which pack "
             "refuses) and signs it again, so that every file is one object, files/<sha256>, for the launcher "
             "and for curl. nginx is the bench's (Debian's settings, 4 workers, HTTP/2 offered on "
             "the launcher's port). Peak RSS is the launcher's VmHWM once its log says \"Up to date\" (its "
             "`ru_maxrss` would start at the size of the bench's Python process, which holds the release's "
             "entries); "
             "the idle window is its VmRSS one second after \"Up to date\" in a start with no game files. The "
             "up-to-date start and the peer read a page cache that the fresh install just filled; "
             "`$(nproc)` is 13 under the taskset."]
    text = "\n".join(body) + "\n"
    print(text)
    if not args.no_results and not quick:
        path = os.path.join(b.REPO, "bench", "RESULTS.md")
        old = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
        with open(path, "w") as f:
            f.write(b.replace_section(old, SECTION, text))
