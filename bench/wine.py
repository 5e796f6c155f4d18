"""The Wine part of bench/run: launcher.exe's fresh install and patch of one
release under Wine, beside a plain Windows program doing the same file work
(bench/src/plain_files.cpp) and curl.exe fetching the same objects, all in
the same runs, against nginx over HTTP/2 on loopback.

    bench/run --only wine [--runs N] [--quick] [--no-results]

Builds a MinGW build of its own in build/bench-mingw (the bench launcher as
launcher.exe, with the roots and manifest key of the Linux bench build, so
that it trusts the bench's nginx and releases) and curl.exe from the Windows
dependency build's curl source (bench/windows-curl.sh), and runs them in a
Wine prefix of its own in the temporary folder.
"""

import json
import os
import shutil
import statistics
import subprocess
import time

SECTION = "## The Windows launcher under Wine"
MINGW = "bench-mingw"
FILES, TOTAL_MIB = 3000, 160
CHANGED_EVERY = 100  # 1 % of the files change in the patch
PATCH_REPEATS = 3  # the patch's starts per run: its figures vary between starts more than the install's


def win(path):
    """The Windows name of a Linux path: Wine's drive Z: is the root folder."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def build_windows(b, tools):
    build = os.path.join(b.REPO, "build", MINGW)
    jobs = str(b.BUILD_JOBS)
    env = dict(os.environ, QUENWOLD_BENCH_JOBS=jobs)
    curl_exe = b.run([os.path.join(b.REPO, "bench", "windows-curl.sh"), os.path.join(build, "curl")],
                     capture_output=True, text=True, env=env).stdout.strip().splitlines()[-1]
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        b.run(["cmake", "-S", b.REPO, "-B", build, "-G", "Ninja",
               f"-DCMAKE_TOOLCHAIN_FILE={os.path.join(b.REPO, 'cmake', 'mingw-w64.cmake')}",
               "-DCMAKE_BUILD_TYPE=Release", "-DQUENWOLD_BUILD_TESTS=OFF", f"-DQUENWOLD_TEST_PORT={b.PORT}",
               f"-DQUENWOLD_BENCH_CA_BUNDLE={tools['roots']}",
               f"-DQUENWOLD_BENCH_MANIFEST_KEY_FILE={os.path.join(tools['pki'], 'manifest-key.hex')}"],
              stdout=subprocess.DEVNULL)
    b.run(["cmake", "--build", build, "-j", jobs, "--target", "launcher_bench_windows", "quenwold_plain_files"],
          stdout=subprocess.DEVNULL)
    return {"launcher": os.path.join(build, "bench", "launcher_bench_windows.exe"),
            "plain": os.path.join(build, "bench", "quenwold_plain_files.exe"), "curl": curl_exe}


class Wine:
    """A prefix of its own, its wineserver kept running across the starts."""

    def __init__(self, tmp, display):
        self.prefix = os.path.join(tmp, "wine-prefix")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(tmp, "out"),
                    "WINEPREFIX": self.prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml=",
                    "DISPLAY": display}
        os.makedirs(self.prefix)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=300)
        # Once its last program has ended, Wine ends its own (services,
        # devices, the desktop) and the next program waits for them to start
        # again: up to 12 s for the launcher's window. A console waiting on
        # its input keeps them for the whole bench.
        self.keeper = subprocess.Popen(["wine", "cmd.exe"], env=self.env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.keeper.stdin.close()
        try:
            self.keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.keeper.kill()
            self.keeper.wait()
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL)


def start_ours(b, wine, world, release, out):
    """launcher.exe started in `world` (root/, home/), timed from exec until its
    log holds "Up to date"; checks the files it installed."""
    root, home = os.path.join(world, "root"), os.path.join(world, "home")
    env = dict(wine.env, QUENWOLD_HOME=win(home))
    log_file = os.path.join(home, "logs", "launcher.log")
    os.sync()
    cwd = os.path.join(world, "cwd")
    os.makedirs(cwd, exist_ok=True)
    with open(os.path.join(out, "launcher-wine.stderr"), "ab") as err:
        start = time.monotonic()
        proc = subprocess.Popen(["wine", os.path.join(root, "launcher.exe")], cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    try:
        while True:
            try:
                text = open(log_file, errors="replace").read()
            except OSError:
                text = ""
            if b.UP_TO_DATE in text:
                seconds = time.monotonic() - start
                break
            if any(f in text for f in b.FAILURES) or proc.poll() is not None or time.monotonic() > start + 900:
                raise b.BenchError(f"launcher.exe did not get up to date; its log:\n{text}")
            time.sleep(0.002)
    finally:
        proc.kill()
        proc.wait()
    if release["entries"]:
        count, total = b.folder_bytes(os.path.join(root, "game", release["build"]))
        if (count, total) != (len(release["entries"]), release["total"]):
            raise b.BenchError(f"launcher.exe installed {count} files, {total} bytes; the release has "
                               f"{len(release['entries'])}, {release['total']}")
    return seconds, text


def fresh_world(tmp, launcher):
    world = os.path.join(tmp, "world")
    shutil.rmtree(world, ignore_errors=True)
    os.makedirs(os.path.join(world, "root"))
    os.makedirs(os.path.join(world, "home"))
    shutil.copy2(launcher, os.path.join(world, "root", "launcher.exe"))
    return world


def world_from(tmp, template):
    world = os.path.join(tmp, "world")
    shutil.rmtree(world, ignore_errors=True)
    shutil.copytree(template, world, symlinks=True)
    shutil.rmtree(os.path.join(world, "home", "logs"), ignore_errors=True)
    return world


def plain_list(path, release, folder, installed=None):
    """The plain program's list: the entries of `release` put into `folder`,
    their bytes from the served objects, copied from `installed` when given."""
    with open(path, "w") as f:
        for e in release["entries"]:
            target = os.path.join(folder, e["path"])
            stem, _ = os.path.splitext(target)
            fields = [e["sha256"], win(stem + ".part"), win(target),
                      win(os.path.join(release["served"], "files", e["sha256"]))]
            if installed:
                fields.append(win(os.path.join(installed, e["path"])))
            f.write("\t".join(fields) + "\n")


def run_plain(b, wine, tools, list_file, threads, folder, release):
    done = subprocess.run(["wine", tools["plain"], win(list_file), str(threads)], env=wine.env,
                          capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise b.BenchError(f"the plain program failed ({done.returncode}): {done.stderr[-1000:]}")
    count, total = b.folder_bytes(folder)
    if (count, total) != (len(release["entries"]), release["total"]):
        raise b.BenchError(f"the plain program left {count} files, {total} bytes in {folder}")
    return float(done.stdout.strip().splitlines()[-1])


def curl_config(path, release, entries, port):
    base = f"https://127.0.0.1:{port}/client/"
    with open(path, "w") as f:
        f.write("fail\nsilent\nshow-error\nnoproxy = \"*\"\n")
        for e in entries:
            # To NUL: the file work is the plain program's; this is the network alone.
            f.write(f'url = "{base}files/{e["sha256"]}"\noutput = "NUL"\n')
        if not entries:
            f.write(f'url = "{base}manifest.json"\noutput = "NUL"\n')


def run_curl(b, wine, tools, config, roots):
    start = time.monotonic()
    done = subprocess.run(["wine", tools["curl"], "-q", "--parallel", "--parallel-max", "64", "--cacert", win(roots),
                           "--config", win(config)], env=wine.env, capture_output=True, text=True, timeout=900)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise b.BenchError(f"curl.exe failed ({done.returncode}): {done.stderr[-1000:]}")
    return seconds


def cores_for(nbytes):
    """The threads the launcher's check and copies take for this many bytes."""
    return min(os.cpu_count() or 1, 1 + nbytes // (32 << 20))


def run(b, args, tools):
    quick = args.quick
    runs = args.runs if args.runs is not None else (1 if quick else 5)
    warmup = 0 if quick else 1
    win_tools = build_windows(b, tools)
    import tempfile
    tmp = os.path.realpath(tempfile.mkdtemp(prefix="quenwold-bench-wine-"))
    os.chmod(tmp, 0o755)
    out = os.path.join(tmp, "out")
    os.makedirs(out)
    xvfb = nginx = wine = None
    try:
        files, total = (FILES // 10, TOTAL_MIB // 10 * b.MIB) if quick else (FILES, TOTAL_MIB * b.MIB)
        fixed = [int(f * total / (TOTAL_MIB * b.MIB)) for f in (8 * b.MIB, 4 * b.MIB)]
        sizes = b.mixed_sizes(files, total, fixed, 4 * b.KIB, 256 * b.KIB, 20261223)
        paths = b.game_paths(files)
        source = os.path.join(tmp, "wine.src")
        b.log(f"wine: making the releases: {files} files, {total / b.MIB:.0f} MiB")
        for path, size in zip(paths, sizes):
            b.write_random(os.path.join(source, path), size)
        launcher = os.path.join(tmp, "release-launcher", "launcher.exe")
        os.makedirs(os.path.dirname(launcher))
        shutil.copy2(win_tools["launcher"], launcher)
        old = b.pack(tools, tmp, "wine-old", launcher, source, "bench-old", whole_files=True)
        changed = paths[::CHANGED_EVERY]
        for path in changed:
            b.write_random(os.path.join(source, path), os.path.getsize(os.path.join(source, path)))
        new = b.pack(tools, tmp, "wine-new", launcher, source, "bench-new", serial=2, whole_files=True)
        # nginx's validators are the file's size and its second: a new pair
        # packed within the old one's second, and of its size, would pass for
        # it and cost the patch the launcher's second look (a 2 s wait).
        old_time = max(os.stat(os.path.join(old["served"], n)).st_mtime for n in ("manifest.json", "manifest.json.sig"))
        for n in ("manifest.json", "manifest.json.sig"):
            os.utime(os.path.join(new["served"], n), (old_time + 10, old_time + 10))
        empty = b.pack(tools, tmp, "wine-empty", launcher, None, "bench-empty", whole_files=True)
        shutil.rmtree(source)
        changed_entries = [e for e in new["entries"] if e["path"] in set(changed)]
        changed_bytes = sum(e["size"] for e in changed_entries)

        site = b.Site(tmp)
        nginx = b.Nginx(tools, os.path.join(tmp, "nginx-wine"), site.root, b.PORT, b.free_port())
        xvfb = b.Xvfb(out)
        b.log("wine: a fresh prefix")
        wine = Wine(tmp, xvfb.display)

        # The world the patch finds: the old build installed by launcher.exe itself.
        template = os.path.join(tmp, "patch-world")
        site.serve(old)
        start_ours(b, wine, fresh_world(tmp, launcher), old, out)
        os.rename(os.path.join(tmp, "world"), template)

        plain_dir = os.path.join(tmp, "plain")
        curl_all, curl_changed, curl_none = (os.path.join(tmp, f"curl-{n}.config") for n in ("all", "changed", "none"))
        curl_config(curl_all, new, new["entries"], b.PORT)
        curl_config(curl_changed, new, changed_entries, b.PORT)
        curl_config(curl_none, new, [], b.PORT)
        samples = {}
        b.log(f"wine: {runs} runs after {warmup} warm-up")
        for r in range(-warmup, runs):
            got = {}
            site.serve(empty)
            # The first launcher.exe after the other programs' work has taken
            # 12 s where the next took under 1 s: not timed as the baseline.
            got["ours:settle"], _ = start_ours(b, wine, fresh_world(tmp, launcher), empty, out)
            got["ours:empty"], _ = start_ours(b, wine, fresh_world(tmp, launcher), empty, out)
            site.serve(new)
            got["ours:fresh"], _ = start_ours(b, wine, fresh_world(tmp, launcher), new, out)

            shutil.rmtree(plain_dir, ignore_errors=True)
            folder = os.path.join(plain_dir, "game", "bench-new")
            list_file = os.path.join(tmp, "plain-fresh.list")
            plain_list(list_file, new, folder)
            os.sync()
            got["plain:fresh"] = run_plain(b, wine, win_tools, list_file, 4, folder, new)
            shutil.rmtree(plain_dir)
            got["curl:none"] = run_curl(b, wine, win_tools, curl_none, tools["roots"])
            got["curl:all"] = run_curl(b, wine, win_tools, curl_all, tools["roots"])
            for k in ("ours:patch", "plain:patch", "curl:changed"):
                got[k] = []
            for _ in range(PATCH_REPEATS):
                got["ours:patch"].append(start_ours(b, wine, world_from(tmp, template), new, out)[0])
                shutil.copytree(os.path.join(template, "root", "game"), os.path.join(plain_dir, "game"))
                plain_list(list_file, new, folder, os.path.join(plain_dir, "game", "bench-old"))
                os.sync()
                threads = cores_for(new["total"])
                got["plain:patch"].append(run_plain(b, wine, win_tools, list_file, threads, folder, new))
                shutil.rmtree(plain_dir)
                got["curl:changed"].append(run_curl(b, wine, win_tools, curl_changed, tools["roots"]))
            b.log(f"wine: run {r}: " + ", ".join(
                f"{k} " + (", ".join(f"{x:.3f}" for x in v) if isinstance(v, list) else f"{v:.3f}") + " s"
                for k, v in got.items()))
            if r >= 0:
                for k, v in got.items():
                    samples.setdefault(k, []).extend(v if isinstance(v, list) else [v])
    finally:
        if wine:
            wine.stop()
        if nginx:
            nginx.stop()
        if xvfb:
            xvfb.stop()
        if args.keep:
            b.log(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    m = {k: statistics.median(v) for k, v in samples.items()}
    fresh = m["ours:fresh"] - m["ours:empty"]
    patch = m["ours:patch"] - m["ours:empty"]
    net_fresh = m["curl:all"] - m["curl:none"]
    net_patch = m["curl:changed"] - m["curl:none"]
    peer_fresh = m["plain:fresh"] + net_fresh
    peer_patch = m["plain:patch"] + net_patch
    rows = [("fresh install", fresh, m["plain:fresh"], net_fresh, peer_fresh, m["ours:fresh"]),
            (f"patch ({len(changed)} files changed, {changed_bytes / b.MIB:.1f} MiB)", patch, m["plain:patch"],
             net_patch, peer_patch, m["ours:patch"])]
    body = [SECTION, "",
            f"The latest run of `bench/run --only wine`, {time.strftime('%Y-%m-%d')}: medians of {runs} runs after "
            f"{warmup} warm-up (one start of the empty release in each run before the timed ones, untimed in the "
            f"table as \"settle\"), {files} files, {total / b.MIB:.0f} MiB (two of 8 and 4 MiB, the rest log-uniform "
            f"from 4 to about 256 KiB) in releases of whole files (a manifest naming no chunks, as from before "
            "chunks: each file one object, fetched, written and hashed whole), nginx over HTTP/2 on loopback, "
            f"Wine ({wine_version()}) in a prefix of its own under Xvfb; the patch {PATCH_REPEATS} times in each run, "
            "the launcher, the plain program and curl.exe in turn, so that the plain program's spread between "
            "starts is sampled as often as the launcher's. The launcher is `launcher_bench_windows` (bench/CMakeLists.txt: launcher.exe with the "
            "bench's roots and key), timed from exec until its log holds "
            f"\"{b.UP_TO_DATE}\", less its start with a release of no game files. The plain program "
            "(`bench/src/plain_files.cpp`) does the same file work on the same files, timed inside itself: for "
            "each file a write in pieces of 256 KiB hashed on the way, or for an unchanged file of the patch "
            "the installed file hashed, copied with CopyFileExW and the copy hashed, then a move to its final "
            "name; 4 threads for the install, as many as the launcher's copies take for the patch. curl.exe "
            "(the Windows dependency build's curl source with its tool, `bench/windows-curl.sh`) fetches the "
            "same objects to NUL, `--parallel --parallel-max 64` over HTTP/2, less its fetch of one small file.",
            "",
            "| Under Wine | launcher.exe | plain program (file work) | curl.exe (network) | the two | Ratio | Target |",
            "|---|---|---|---|---|---|---|"]
    for what, ours, plain, net, peer, whole in rows:
        ratio = ours / peer
        body.append(f"| {what} | {ours:.3f} s (start {whole:.3f} s less {m['ours:empty']:.3f} s) | {plain:.3f} s | "
                    f"{net:.3f} s | {peer:.3f} s | {ratio:.2f}x | <= 1.30x, {'met' if ratio <= 1.3 else 'NOT met'} |")
    body.append("")
    body.append("All runs, in s: " + "; ".join(f"{k} " + ", ".join(f"{v:.3f}" for v in vs)
                                            for k, vs in samples.items()))
    body.append("")
    text = "\n".join(body)
    print(text)
    if not args.no_results and not quick:
        path = os.path.join(b.REPO, "bench", "RESULTS.md")
        old_text = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
        with open(path, "w") as f:
            f.write(b.replace_section(old_text, SECTION, text))
    return 0



def wine_version():
    try:
        return subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "unknown"
