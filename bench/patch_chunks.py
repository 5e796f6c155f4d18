"""The chunked-release part of bench/run: what a player fetches and how long
they wait for a patch of real game assets, beside casync, zsync, rsync and
`zstd --patch-from` on the same data in the same run.

    bench/run --only patch-chunks [--runs N] [--quick] [--no-results]

The assets are a Debian game-data package (supertuxkart-data, fetched with
`apt-get download` into build/bench/game-data unless QUENWOLD_BENCH_GAME_DATA
names a folder holding it unpacked), made by bench/chunks.py into two
layouts: 4 uncompressed tar paks, and the same assets as loose files. The
update shapes are chunks.py's: v1->v2, 64 KiB overwritten in one pak (pak
layout only), and a fresh install of v2.

Bytes are what the server sent for the player's requests (nginx's
$body_bytes_sent; rsync's own count), manifest, signature, chunk lists,
casync's index and zsync's control file included. Times are the player's:
the bench launcher timed to "Up to date" less the same start with no game
files (the window, the manifest), over an installed build where there is one;
the other tools' commands whole, writing the same files. Then the pak update
through the delaying relay with a shared 50 Mbit/s line (bench/src/
delay_relay.c's rate) and 30 ms round trip, nginx limiting each request to
the line's rate as well; and the launcher's peak memory while it patches one
2 GiB pak, less its resident size idle in the window.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import chunks  # noqa: E402

SECTION = "## Chunked releases: a player's patch beside casync, zsync and rsync"
CHART = "chunks-patch.png"
LEVEL = 5  # pack's default
LINE_BYTES_PER_S = 50e6 / 8  # 50 Mbit/s
LINE_RTT_MS = 30
BIG_PAK = 2 << 30
PACKAGE = "supertuxkart-data"


def ports(b):
    """The ports this part takes: the launcher's compiled-in one, then the next six."""
    p = b.PORT
    return {"h2": p, "h1": p + 2, "plain": p + 3, "rsync": p + 4, "line_h2": p + 5, "line_plain": p + 6}


# --- the data ----------------------------------------------------------------------

def game_data(b, quick, tmp):
    folder = os.environ.get("QUENWOLD_BENCH_GAME_DATA")
    if not folder:
        cache = os.path.join(b.BUILD, "game-data")
        folder = os.path.join(cache, "unpacked")
        if not os.path.isdir(folder):
            os.makedirs(cache, exist_ok=True)
            b.run(["apt-get", "download", PACKAGE], cwd=cache, stdout=subprocess.DEVNULL)
            deb = [f for f in os.listdir(cache) if f.startswith(PACKAGE) and f.endswith(".deb")][0]
            b.run(["dpkg-deb", "-x", os.path.join(cache, deb), folder + ".part"])
            os.rename(folder + ".part", folder)
    if not quick:
        return folder
    # A slice of the assets, for working on the bench itself.
    small = os.path.join(tmp, "assets")
    total = 0
    for rel, path in chunks.assets(folder):
        if total > 60 << 20:
            break
        os.makedirs(os.path.dirname(os.path.join(small, rel)), exist_ok=True)
        shutil.copyfile(path, os.path.join(small, rel))
        total += os.path.getsize(path)
    return small


def package_version(b):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", PACKAGE], capture_output=True, text=True)
    if out.returncode == 0 and out.stdout:
        return out.stdout
    out = subprocess.run(["apt-cache", "show", "--no-all-versions", PACKAGE], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if line.startswith("Version:"):
            return line.split()[1]
    return "?"


def tool_version(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True)
        return (out.stdout + out.stderr).strip().splitlines()[0]
    except (OSError, IndexError):
        return "?"


# --- the releases ------------------------------------------------------------------

def sign(b, tools, manifest_file):
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                          os.path.join(tools["pki"], "manifest-key.pem"), "-in", manifest_file],
                         check=True, capture_output=True).stdout
    with open(manifest_file + ".sig", "w") as f:
        f.write(sig.hex() + "\n")


def pack_into(b, tools, out, launcher, game, build_id, serial, whole=False):
    """Packs game into out (objects already there are kept); (release, seconds, peak KiB).
    whole: a release as from before chunks (the files whole, a manifest naming no chunks)."""
    cmd = [tools["publish"], "pack", "--key", os.path.join(tools["pki"], "manifest-key.pem"), "--version",
           b.VERSION, "--build", build_id, "--launcher", launcher, "--serial", str(serial), "--allow-lower-serial",
           "--level", str(LEVEL), "--game", game, "--no-game-executable"]
    if whole:
        cmd.append("--whole-files")
    b.run(["sync"])
    seconds, peak = b.polled_peak(cmd + [out])
    manifest_file = os.path.join(out, "manifest.json")
    manifest = json.load(open(manifest_file))
    if whole:
        for e in manifest["game"]:
            e.pop("chunks", None)
        with open(manifest_file, "w") as f:
            f.write(json.dumps(manifest, indent=2) + "\n")
        sign(b, tools, manifest_file)
    distinct_time(manifest_file)
    release = {"served": out, "manifest": manifest_file, "entries": manifest["game"], "build": build_id,
               "total": sum(e["size"] for e in manifest["game"]),
               "largest": max((e["size"] for e in manifest["game"]), default=0)}
    return release, seconds, peak


def served_copy(src, dst):
    """A release folder sharing src's objects: links to its chunks/ and files/."""
    os.makedirs(dst)
    for name in ("chunks", "files"):
        if os.path.isdir(os.path.join(src, name)):
            os.symlink(os.path.join(src, name), os.path.join(dst, name))


_stamps = iter(range(1800000000, 1900000000, 60))


def distinct_time(manifest_file):
    """nginx's ETag is the file's time and size; two manifests (or signatures)
    written within a second, of one size, would pass for one."""
    t = next(_stamps)
    for path in (manifest_file, manifest_file + ".sig"):
        os.utime(path, (t, t))


def keep_manifest(release, folder):
    """release's manifest, kept in folder (which shares its objects) before a later pack overwrites it."""
    for name in ("manifest.json", "manifest.json.sig"):
        shutil.copyfile(os.path.join(release["served"], name), os.path.join(folder, name))
    distinct_time(os.path.join(folder, "manifest.json"))
    return dict(release, served=folder, manifest=os.path.join(folder, "manifest.json"))


# --- the server --------------------------------------------------------------------

class Nginx:
    """An nginx of its own over `site`: servers given as (port, kind, rate),
    kind "h2" (TLS, HTTP/2 offered), "h1" (TLS, HTTP/1.1 only) or "plain"
    (HTTP/1.1 without TLS, for the tools that speak nothing else); rate limits
    each request in bytes/s. Every body it sends is in sent.log."""

    def __init__(self, b, tools, folder, site, servers):
        self.b, self.folder = b, folder
        os.makedirs(os.path.join(folder, "temp"), exist_ok=True)
        pki, temp = tools["pki"], os.path.join(folder, "temp")
        blocks = []
        for port, kind, rate in servers:
            listen = {"h2": "ssl http2", "h1": "ssl", "plain": ""}[kind]
            limit = f"limit_rate {int(rate)};" if rate else ""
            blocks.append(f"    server {{ listen 127.0.0.1:{port} {listen}; root {site}; {limit} }}")
        user = "user root;" if os.geteuid() == 0 else ""
        server_blocks = "\n".join(blocks)
        conf = f"""daemon off;
worker_processes 4;
{user}
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 768; }}
http {{
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    default_type application/octet-stream;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    log_format sent '$uri $body_bytes_sent';
    access_log {folder}/sent.log sent;
    gzip on;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    ssl_certificate {pki}/server.pem;
    ssl_certificate_key {pki}/server-key.pem;
{server_blocks}
}}
"""
        conf_file = os.path.join(folder, "nginx.conf")
        with open(conf_file, "w") as f:
            f.write(conf)
        error_log = os.path.join(folder, "error.log")
        self.proc = subprocess.Popen([b.NGINX, "-p", folder, "-c", conf_file, "-e", error_log],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "stderr"), "wb"))
        try:
            for port, _, _ in servers:
                b.wait_port(port, self.proc, "nginx", error_log)
        except BaseException:
            self.stop()
            raise

    def sent(self):
        """Body bytes sent since the last call."""
        path = os.path.join(self.folder, "sent.log")
        time.sleep(0.05)  # nginx logs a request once it has ended
        try:
            with open(path) as f:
                lines = f.readlines()
            os.truncate(path, 0)
        except FileNotFoundError:
            return 0
        return sum(int(line.split()[1]) for line in lines if line.strip())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Relay:
    """The delaying relay with a line rate: listen_port to target_port."""

    def __init__(self, b, tools, listen_port, target_port, rtt_ms, rate, out):
        err = os.path.join(out, f"relay-{listen_port}.stderr")
        self.proc = subprocess.Popen([tools["relay"], str(listen_port), str(target_port), str(rtt_ms / 2),
                                      str(int(rate))], stdout=subprocess.PIPE, stderr=open(err, "ab"), text=True)
        if not self.proc.stdout.readline().startswith("port "):
            self.stop()
            raise b.BenchError(f"the relay did not start on {listen_port}: {open(err).read()[-1000:]}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        self.proc.stdout.close()


# --- the player's side -------------------------------------------------------------

def start_over(b, session, template, release):
    """The bench launcher started in a copy of the world `template` while the
    site serves `release`, timed until "Up to date"; (seconds, peak KiB)."""
    world = os.path.join(session.tmp, "world")
    shutil.rmtree(world, ignore_errors=True)
    shutil.copytree(template, world, symlinks=True)
    shutil.rmtree(os.path.join(world, "home", "logs"), ignore_errors=True)
    root, home = os.path.join(world, "root"), os.path.join(world, "home")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(world, "userhome"),
           "DISPLAY": session.display, "QUENWOLD_HOME": home, "MESA_SHADER_CACHE_DISABLE": "true",
           "LIBGL_ALWAYS_SOFTWARE": "1"}
    log_file = os.path.join(home, "logs", "launcher.log")
    session.site.serve(release)
    os.sync()
    with open(os.path.join(session.out, "launcher.stderr"), "ab") as err:
        start = time.monotonic()
        proc = subprocess.Popen([os.path.join(root, "launcher")], cwd=os.path.join(world, "cwd"), env=env,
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
                raise b.BenchError(f"the patch did not install; the launcher's log:\n{text}")
            time.sleep(0.001)
    finally:
        proc.kill()
        b.wait_child(proc)
    count, total = b.folder_bytes(os.path.join(root, "game", release["build"]))
    if (count, total) != (len(release["entries"]), release["total"]):
        raise b.BenchError(f"the patch left {count} files, {total} bytes; the release has "
                           f"{len(release['entries'])}, {release['total']}; the launcher's log:\n{text}")
    shutil.rmtree(world)
    return seconds, peak


def timed_quiet(b, cmd, **kw):
    start = time.monotonic()
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if done.returncode != 0:
        raise b.BenchError(f"{' '.join(cmd)} failed ({done.returncode}): {done.stderr[-1500:]}")
    return time.monotonic() - start, done.stdout


def same_tree(b, got, want):
    """Checks that `got` holds the files of `want`, byte for byte."""
    done = subprocess.run(["diff", "-rq", "--no-dereference", want, got], capture_output=True, text=True)
    if done.returncode != 0:
        raise b.BenchError(f"{got} differs from {want}: {done.stdout[-1000:]}")


# --- the parts ---------------------------------------------------------------------

def run(b, args, tools):
    quick = args.quick
    runs = args.runs if args.runs is not None else (1 if quick else 3)
    warmup = 0 if quick else 1
    for tool in ("casync", "zsync", "zsyncmake", "rsync", "zstd", "openssl"):
        if not shutil.which(tool):
            raise b.BenchError(f"{tool} is missing (apt-get install casync zsync rsync zstd)")
    p = ports(b)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so that the servers are stopped too
    base = tempfile.gettempdir()
    if not quick and shutil.disk_usage(base).free < 14 * b.GIB:
        raise b.BenchError(f"{base} has too little free space for this part (14 GiB; set TMPDIR)")
    tmp = os.path.realpath(tempfile.mkdtemp(prefix="quenwold-bench-chunks-", dir=base))
    os.chmod(tmp, 0o755)
    session = b.Session(tools, tmp, b.Sizes(quick), runs, warmup)
    try:
        results = measure(b, session, tools, p, quick)
    finally:
        session.stop()
        if args.keep:
            b.log(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    write = not args.no_results and not quick
    chart = os.path.join(b.REPO, "bench", CHART) if write else os.path.join(b.BUILD, CHART)
    draw_chart(results, chart)
    text = results_text(b, results, runs, warmup, chart)
    print(text)
    if write:
        path = os.path.join(b.REPO, "bench", "RESULTS.md")
        old = open(path).read()
        with open(path, "w") as f:
            f.write(b.replace_section(old, SECTION, text))
        b.log(f"wrote {path} and {chart}")


def measure(b, session, tools, p, quick):
    tmp = session.tmp
    r = {"samples": {}, "once": {}}
    samples, once = r["samples"], r["once"]

    def add(key, value):
        samples.setdefault(key, []).append(value)

    assets = game_data(b, quick, tmp)
    work = os.path.join(tmp, "work")
    b.log("patch-chunks: making the paks and the loose files (v1, v2, v1b)")
    os.makedirs(work)
    chunks.make_versions(assets, work, loose=True)
    for name in ("v1", "v2", "v1-loose", "v2-loose"):
        os.remove(os.path.join(work, name, "quenwold.exe")) if os.path.exists(
            os.path.join(work, name, "quenwold.exe")) else None
    os.remove(os.path.join(work, "v1b", "quenwold.exe"))
    paks = sorted(f for f in os.listdir(os.path.join(work, "v1")) if f.endswith(".tar"))
    stamp_times(work)
    largest = max(paks, key=lambda f: os.path.getsize(os.path.join(work, "v1b", f)))
    changed_b = [f for f in paks if open(os.path.join(work, "v1", f), "rb").read() !=
                 open(os.path.join(work, "v1b", f), "rb").read()] if quick else [largest]
    once["paks_bytes"] = chunks.tree_bytes(os.path.join(work, "v1"))
    once["loose_bytes"] = chunks.tree_bytes(os.path.join(work, "v1-loose"))
    once["loose_files"] = sum(len(fs) for _, _, fs in os.walk(os.path.join(work, "v1-loose")))
    once["pak_count"] = len(paks)

    # The floor: zstd's pairwise delta of each changed pak, all at once (about 0.9 GB each).
    b.log("patch-chunks: zstd --patch-from of every changed pak")
    floor = os.path.join(tmp, "floor")
    os.makedirs(floor)
    jobs = [(f"v2-{f}", os.path.join(work, "v1", f), os.path.join(work, "v2", f)) for f in paks]
    jobs += [(f"v1b-{f}", os.path.join(work, "v1", f), os.path.join(work, "v1b", f)) for f in changed_b]
    comp = os.path.join(tmp, "zstd19")
    os.makedirs(comp)
    start = time.monotonic()
    procs = [(name, subprocess.Popen(["zstd", "-q", "-f", "-19", "--long=27", f"--patch-from={old}", new, "-o",
                                      os.path.join(floor, name)])) for name, old, new in jobs]
    # For reference beside them: every pak compressed alone, a fresh install of compressed whole files.
    procs += [("-19 " + f, subprocess.Popen(["zstd", "-q", "-f", "-19", os.path.join(work, "v2", f), "-o",
                                             os.path.join(comp, f)])) for f in paks]
    peak_zstd = 0
    for name, proc in procs:
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise b.BenchError(f"zstd {name} failed")
        if not name.startswith("-19 "):
            peak_zstd = max(peak_zstd, usage.ru_maxrss)
    once["floor_seconds"] = time.monotonic() - start
    once["floor_peak"] = peak_zstd
    once["floor_jobs"] = len(jobs)
    once["floor:v2"] = sum(os.path.getsize(os.path.join(floor, f"v2-{f}")) for f in paks)
    once["floor:v1b"] = sum(os.path.getsize(os.path.join(floor, f"v1b-{f}")) for f in changed_b)
    once["zstd19:fresh"] = chunks.tree_bytes(comp)
    shutil.rmtree(comp)

    site = session.site.root
    served = os.path.join(tmp, "served")
    os.makedirs(served)
    launcher = b.bench_launcher_copy(session)

    # --- publishing: ours beside casync make, zsyncmake ---
    b.log("patch-chunks: publishing, ours beside casync make and zsyncmake")
    casync_dir = os.path.join(site, "casync")
    zsync_dir = os.path.join(site, "zsync")
    for rnd in session.rounds():
        for d in ("pub-v1", "pub-v2"):
            shutil.rmtree(os.path.join(tmp, d), ignore_errors=True)
        b.run(["sync"])
        _, t_v1, rss_v1 = pack_into(b, tools, os.path.join(tmp, "pub-v1"), launcher, os.path.join(work, "v1"),
                                    "pak-1", 1)
        shutil.copytree(os.path.join(tmp, "pub-v1"), os.path.join(tmp, "pub-v2"))
        b.run(["sync"])
        _, t_v2, rss_v2 = pack_into(b, tools, os.path.join(tmp, "pub-v2"), launcher, os.path.join(work, "v2"),
                                    "pak-2", 2)
        shutil.rmtree(casync_dir, ignore_errors=True)
        os.makedirs(os.path.join(casync_dir, "v1"))
        os.makedirs(os.path.join(casync_dir, "v2"))
        c = {}
        for v in ("v1", "v2"):
            b.run(["sync"])
            seconds, peak = 0.0, 0
            for f in paks:
                s, k = b.polled_peak(["casync", "make", "--compression=zstd",
                                    f"--store={os.path.join(casync_dir, 'store')}",
                                    os.path.join(casync_dir, v, f + ".caibx"), os.path.join(work, v, f)])
                seconds, peak = seconds + s, max(peak, k)
            c[v] = (seconds, peak)
        shutil.rmtree(zsync_dir, ignore_errors=True)
        os.makedirs(zsync_dir)
        b.run(["sync"])
        z_s, z_peak = 0.0, 0
        for f in paks:
            s, k = b.polled_peak(["zsyncmake", "-u", f"http://127.0.0.1:{p['plain']}/zsync/{f}", "-o",
                                os.path.join(zsync_dir, f + ".zsync"), os.path.join(work, "v2", f)])
            z_s, z_peak = z_s + s, max(z_peak, k)
        if rnd < 0:
            continue
        add("pub:ours v1", t_v1)
        add("pub:ours v2", t_v2)
        add("pub:ours v1 rss", rss_v1 / 1024)
        add("pub:ours v2 rss", rss_v2 / 1024)
        add("pub:casync v1", c["v1"][0])
        add("pub:casync v2", c["v2"][0])
        add("pub:casync rss", max(c["v1"][1], c["v2"][1]) / 1024)
        add("pub:zsyncmake v2", z_s)
        add("pub:zsyncmake rss", z_peak / 1024)
    shutil.rmtree(os.path.join(tmp, "pub-v1"))
    shutil.rmtree(os.path.join(tmp, "pub-v2"))
    # casync's v1b index and store, and zsync's files beside the paks they describe
    os.makedirs(os.path.join(casync_dir, "v1b"))
    for f in paks:
        b.run(["casync", "make", "--compression=zstd", f"--store={os.path.join(casync_dir, 'store')}",
               os.path.join(casync_dir, "v1b", f + ".caibx"), os.path.join(work, "v1b", f)],
              stdout=subprocess.DEVNULL)
        os.symlink(os.path.join(work, "v2", f), os.path.join(zsync_dir, f))
    zsync_b = os.path.join(zsync_dir, "v1b")
    os.makedirs(zsync_b)
    for f in changed_b:
        b.run(["zsyncmake", "-u", f"http://127.0.0.1:{p['plain']}/zsync/v1b/{f}", "-o",
               os.path.join(zsync_b, f + ".zsync"), os.path.join(work, "v1b", f)], stdout=subprocess.DEVNULL)
        os.symlink(os.path.join(work, "v1b", f), os.path.join(zsync_b, f))

    # --- the releases the launcher fetches ---
    b.log("patch-chunks: packing the releases")
    pak = os.path.join(served, "pak")
    pak_v1, _, _ = pack_into(b, tools, pak, launcher, os.path.join(work, "v1"), "pak-1", 1)
    pak_v1 = keep_manifest(pak_v1, served_copy_of(pak, os.path.join(served, "pak-v1")))
    pak_v1b, _, _ = pack_into(b, tools, pak, launcher, os.path.join(work, "v1b"), "pak-1b", 2)
    pak_v1b = keep_manifest(pak_v1b, served_copy_of(pak, os.path.join(served, "pak-v1b")))
    pak_v2, _, _ = pack_into(b, tools, pak, launcher, os.path.join(work, "v2"), "pak-2", 3)
    loose = os.path.join(served, "loose")
    loose_v1, _, _ = pack_into(b, tools, loose, launcher, os.path.join(work, "v1-loose"), "loose-1", 1)
    loose_v1 = keep_manifest(loose_v1, served_copy_of(loose, os.path.join(served, "loose-v1")))
    loose_v2, _, _ = pack_into(b, tools, loose, launcher, os.path.join(work, "v2-loose"), "loose-2", 2)
    whole = os.path.join(served, "whole")
    whole_v1, _, _ = pack_into(b, tools, whole, launcher, os.path.join(work, "v1-loose"), "whole-1", 1, True)
    whole_v1 = keep_manifest(whole_v1, served_copy_of(whole, os.path.join(served, "whole-v1")))
    whole_v2, _, _ = pack_into(b, tools, whole, launcher, os.path.join(work, "v2-loose"), "whole-2", 2, True)
    empty = b.empty_release(session)
    once["manifest:pak"] = os.path.getsize(pak_v2["manifest"])

    # rsync's daemon over the trees as they are
    rsync_conf = os.path.join(tmp, "rsyncd.conf")
    with open(rsync_conf, "w") as f:
        f.write(f"use chroot = no\nlog file = {tmp}/out/rsyncd.log\npid file = {tmp}/rsyncd.pid\n"
                f"[v2]\npath = {work}/v2\nread only = yes\n[v1b]\npath = {work}/v1b\nread only = yes\n"
                f"[v2loose]\npath = {work}/v2-loose\nread only = yes\n")
    rsyncd = subprocess.Popen(["rsync", "--daemon", "--no-detach", f"--port={p['rsync']}", "--address=127.0.0.1",
                               f"--config={rsync_conf}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    nginx = None
    try:
        b.wait_port(p["rsync"], rsyncd, "rsync --daemon", os.path.join(tmp, "out", "rsyncd.log"))
        nginx = Nginx(b, tools, os.path.join(tmp, "nginx"), site,
                      [(p["h2"], "h2", 0), (p["h1"], "h1", 0), (p["plain"], "plain", 0)])
        templates = {}
        for name, release in (("pak", pak_v1), ("loose", loose_v1), ("whole", whole_v1)):
            templates[name] = os.path.join(tmp, f"template-{name}")
            b.start_launcher(session, release, keep=templates[name])
        nginx.sent()
        plain = f"http://127.0.0.1:{p['plain']}"
        outdir = os.path.join(tmp, "peer-out")

        def casync_extract(version, seed):
            shutil.rmtree(outdir, ignore_errors=True)
            os.makedirs(outdir)
            nginx.sent()
            os.sync()
            seconds = 0.0
            start = time.monotonic()
            for f in paks:
                cmd = ["casync", "extract", f"--store={plain}/casync/store", "--seed-output=no"]
                if seed:
                    cmd.append(f"--seed={os.path.join(work, 'v1', f)}")
                timed_quiet(b, cmd + [f"{plain}/casync/{version}/{f}.caibx", os.path.join(outdir, f)])
            seconds = time.monotonic() - start
            sent = nginx.sent()
            same_tree(b, outdir, os.path.join(work, version))
            return seconds, sent

        def zsync_fetch(version, seed):
            shutil.rmtree(outdir, ignore_errors=True)
            os.makedirs(outdir)
            nginx.sent()
            os.sync()
            wanted = paks if version == "v2" else changed_b
            prefix = "" if version == "v2" else "v1b/"
            start = time.monotonic()
            for f in wanted:
                cmd = ["zsync", "-q", "-o", os.path.join(outdir, f)]
                if seed:
                    cmd += ["-i", os.path.join(work, "v1", f)]
                timed_quiet(b, cmd + [f"{plain}/zsync/{prefix}{f}.zsync"], cwd=outdir)
            seconds = time.monotonic() - start
            sent = nginx.sent()
            for f in os.listdir(outdir):
                if f.endswith(".zs-old"):
                    os.remove(os.path.join(outdir, f))
            for f in wanted:
                if open(os.path.join(outdir, f), "rb").read() != open(os.path.join(work, version, f), "rb").read():
                    raise b.BenchError(f"zsync made a wrong {f}")
            return seconds, sent

        def rsync_fetch(module, seed, want):
            shutil.rmtree(outdir, ignore_errors=True)
            if seed:
                shutil.copytree(seed, outdir)
            else:
                os.makedirs(outdir)
            os.sync()
            seconds, out = timed_quiet(b, ["rsync", "-rt", "--no-whole-file", "--delete", "--stats",
                                           f"rsync://127.0.0.1:{p['rsync']}/{module}/", outdir + "/"])
            received = [line for line in out.splitlines() if line.startswith("Total bytes received")]
            same_tree(b, outdir, want)
            return seconds, int(received[0].split(":")[1].strip().replace(",", ""))

        def ours(template, release):
            nginx.sent()
            if template:
                seconds, _ = start_over(b, session, template, release)
            else:
                seconds = b.start_launcher(session, release).seconds
            return seconds, nginx.sent()

        b.log(f"patch-chunks: the player's side on loopback, {session.runs} runs after {session.warmup} warm-up")
        for rnd in session.rounds():
            got = {}
            got["empty"] = ours(None, empty)
            got["ours:pak:v2"] = ours(templates["pak"], pak_v2)
            got["ours:pak:v1b"] = ours(templates["pak"], pak_v1b)
            got["ours:pak:fresh"] = ours(None, pak_v2)
            got["ours:loose:v2"] = ours(templates["loose"], loose_v2)
            got["ours:loose:fresh"] = ours(None, loose_v2)
            got["whole:loose:v2"] = ours(templates["whole"], whole_v2)
            got["whole:loose:fresh"] = ours(None, whole_v2)
            if rnd >= 0:  # casync takes a minute or two a run; its warm-up is the others'
                got["casync:pak:v2"] = casync_extract("v2", True)
                got["casync:pak:v1b"] = casync_extract("v1b", True)
                got["casync:pak:fresh"] = casync_extract("v2", False)
            got["zsync:pak:v2"] = zsync_fetch("v2", True)
            got["zsync:pak:v1b"] = zsync_fetch("v1b", True)
            got["zsync:pak:fresh"] = zsync_fetch("v2", False)
            got["rsync:pak:v2"] = rsync_fetch("v2", os.path.join(work, "v1"), os.path.join(work, "v2"))
            got["rsync:pak:v1b"] = rsync_fetch("v1b", os.path.join(work, "v1"), os.path.join(work, "v1b"))
            got["rsync:pak:fresh"] = rsync_fetch("v2", None, os.path.join(work, "v2"))
            got["rsync:loose:v2"] = rsync_fetch("v2loose", os.path.join(work, "v1-loose"),
                                                os.path.join(work, "v2-loose"))
            got["rsync:loose:fresh"] = rsync_fetch("v2loose", None, os.path.join(work, "v2-loose"))
            b.log("  " + ", ".join(f"{k} {s:.2f} s {n / 1e6:.2f} MB" for k, (s, n) in got.items()))
            if rnd < 0:
                continue
            for k, (s, n) in got.items():
                add(k + ":s", s)
                add(k + ":bytes", n)
        shutil.rmtree(outdir, ignore_errors=True)
        for name in ("loose", "whole"):
            shutil.rmtree(templates.pop(name))
        nginx.stop()

        # --- the home line ---
        b.log("patch-chunks: the pak update over a 50 Mbit/s, 30 ms line")
        nginx = Nginx(b, tools, os.path.join(tmp, "nginx-line"), site,
                      [(p["line_h2"], "h2", LINE_BYTES_PER_S), (p["line_plain"], "plain", LINE_BYTES_PER_S)])
        relay = Relay(b, tools, p["h2"], p["line_h2"], LINE_RTT_MS, LINE_BYTES_PER_S, session.out)
        try:
            for rnd in session.rounds():
                e = ours(None, empty)
                u = ours(templates["pak"], pak_v2)
                b.log(f"  line: empty {e[0]:.2f} s {e[1] / 1e6:.3f} MB, v1->v2 {u[0]:.2f} s {u[1] / 1e6:.2f} MB")
                if rnd < 0:
                    continue
                add("line:empty:s", e[0])
                add("line:empty:bytes", e[1])
                add("line:v2:s", u[0])
                add("line:v2:bytes", u[1])
        finally:
            relay.stop()
        shutil.rmtree(templates.pop("pak"))
    finally:
        if nginx is not None:
            nginx.stop()
        if rsyncd.poll() is None:
            rsyncd.terminate()
            rsyncd.wait()
    shutil.rmtree(served, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(floor, ignore_errors=True)

    big_memory(b, session, tools, p, quick, add)
    return r


def stamp_times(work):
    """The times a build keeps: a file v2 (or v1b) holds unchanged keeps v1's
    mtime, a changed or new one has a later one, so that rsync's quick check
    finds what changed as it would between two builds."""
    t1, t2 = 1700000000, 1700086400
    for old, new in (("v1", "v2"), ("v1", "v1b"), ("v1-loose", "v2-loose")):
        for d, _, names in os.walk(os.path.join(work, new)):
            for n in names:
                path = os.path.join(d, n)
                before = os.path.join(work, old, os.path.relpath(path, os.path.join(work, new)))
                same = False
                if os.path.exists(before) and os.path.getsize(before) == os.path.getsize(path):
                    with open(before, "rb") as a, open(path, "rb") as b:
                        same = a.read() == b.read()
                os.utime(path, (t1, t1) if same else (t2, t2))
    for d, _, names in list(os.walk(os.path.join(work, "v1"))) + list(os.walk(os.path.join(work, "v1-loose"))):
        for n in names:
            os.utime(os.path.join(d, n), (t1, t1))


def served_copy_of(folder, copy):
    served_copy(folder, copy)
    return copy


def big_memory(b, session, tools, p, quick, add):
    """The launcher patching one 2 GiB pak (64 KiB overwritten in its middle,
    16 MiB replaced a quarter in): its peak resident size less its resident
    size idle in the window."""
    tmp = session.tmp
    size = (256 << 20) if quick else BIG_PAK
    src = os.path.join(tmp, "big-src")
    pak_file = os.path.join(src, "data", "world.pak")
    b.log(f"patch-chunks: the launcher's memory while it patches a pak of {size / b.GIB:.2f} GiB")
    b.write_random(pak_file, size)
    launcher = b.bench_launcher_copy(session)
    folder = os.path.join(tmp, "big")
    v1, _, _ = pack_into(b, tools, folder, launcher, src, "big-1", 1)
    v1 = keep_manifest(v1, served_copy_of(folder, os.path.join(tmp, "big-v1")))
    with open(pak_file, "r+b") as f:
        f.seek(size // 2)
        f.write(os.urandom(64 << 10))
        f.seek(size // 4)
        f.write(os.urandom(16 << 20))
    v2, _, _ = pack_into(b, tools, folder, launcher, src, "big-2", 2)
    shutil.rmtree(src)
    empty = b.empty_release(session)
    nginx = Nginx(b, tools, os.path.join(tmp, "nginx-big"), session.site.root, [(p["h2"], "h2", 0)])
    template = os.path.join(tmp, "template-big")
    try:
        b.start_launcher(session, v1, keep=template)
        for rnd in session.rounds():
            idle = b.start_launcher(session, empty, idle_rss=True)
            seconds, peak = start_over(b, session, template, v2)
            b.log(f"  big: idle {idle.idle_kib / 1024:.1f} MiB, patch peak {peak / 1024:.1f} MiB, {seconds:.2f} s")
            if rnd < 0:
                continue
            add("big:idle", idle.idle_kib / 1024)
            add("big:peak", peak / 1024)
            add("big:above", (peak - idle.idle_kib) / 1024)
            add("big:s", seconds - idle.seconds)
    finally:
        nginx.stop()
        for d in (template, folder, os.path.join(tmp, "big-v1")):
            shutil.rmtree(d, ignore_errors=True)
    add("big:size", size)


# --- the results -------------------------------------------------------------------

def medians(r):
    m = {k: sorted(v)[len(v) // 2] if len(v) % 2 else sum(sorted(v)[len(v) // 2 - 1:len(v) // 2 + 1]) / 2
         for k, v in r["samples"].items()}
    m.update(r["once"])
    return m


TOOLS = [("ours", "this launcher (chunked)"), ("casync", "casync"), ("zsync", "zsync"), ("rsync", "rsync")]
SHAPES = [("v2", "v1→v2"), ("v1b", "64 KiB overwritten"), ("fresh", "fresh install")]


def draw_chart(r, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    m = medians(r)
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5))
    width = 0.2
    for k, (tool, label) in enumerate(TOOLS):
        values = [m.get(f"{tool}:pak:{s}:bytes", 0) / 1e6 for s, _ in SHAPES]
        left.bar([i + (k - 1.5) * width for i in range(len(SHAPES))], values, width, label=label)
    floor = [m["floor:v2"] / 1e6, m["floor:v1b"] / 1e6, m["zstd19:fresh"] / 1e6]
    left.scatter([i + 2.2 * width for i in range(3)], floor, marker="_", s=400, color="black",
                 label="zstd --patch-from (v1→v2, 64 KiB), zstd -19 (fresh)", zorder=3)
    left.set_yscale("log")
    left.set_xticks(range(len(SHAPES)), [s for _, s in SHAPES])
    left.set_ylabel("MB a player fetches (log)")
    left.set_title("Pak layout: bytes")
    left.legend(fontsize=8)
    for k, (tool, label) in enumerate(TOOLS):
        values = [m[f"{tool}:pak:{s}:s"] - (m["empty:s"] if tool == "ours" else 0) for s, _ in SHAPES]
        right.bar([i + (k - 1.5) * width for i in range(len(SHAPES))], values, width, label=label)
    right.set_xticks(range(len(SHAPES)), [s for _, s in SHAPES])
    right.set_ylabel("seconds, nginx on loopback")
    right.set_title("Pak layout: the player's time")
    right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


WHERE_TIME_GOES = (
    "Where the launcher's time goes: the lists of the files of more than 16 KiB are fetched (a smaller "
    "file is its one chunk); the file at each path in the installed builds is cut again, in stretches "
    "on every core, and each chunk hashed, to find what is on the disk already; then the missing chunks "
    "are fetched while helper threads copy the chunks found on the disk into the partials, decompress, "
    "check and write each fetched chunk to its places, and hash each file as its chunks fall into place. "
    "Only the cutting and the lists come before the first chunk is asked for. A fresh install of loose "
    "files pays a request for each chunk and each list, several times the requests of its whole files, "
    "and on loopback a request costs more than its bytes.")


def results_text(b, r, runs, warmup, chart):
    import datetime

    m = medians(r)
    info = b.machine()
    mb = lambda n: f"{n / 1e6:.2f} MB"  # noqa: E731
    rows = []

    def row(what, value, peer, ratio, target, met, note=""):
        verdict = "" if met is None else ("met" if met else "NOT met")
        rows.append(f"| {what} | {value} | {peer} | {ratio} | {target} | {verdict}"
                    f"{' (' + note + ')' if note else ''} |")

    empty = m["empty:s"]
    for shape, label in SHAPES:
        ours, cas = m[f"ours:pak:{shape}:bytes"], m[f"casync:pak:{shape}:bytes"]
        if shape == "fresh":
            floor, floor_name = m["zstd19:fresh"], "zstd -19 of every pak"
        else:
            floor, floor_name = m[f"floor:{shape}"], "zstd -19 --long=27 --patch-from"
        row(f"pak layout, {label}: bytes", mb(ours), f"casync {mb(cas)}", f"{ours / cas:.2f}x", "<= 1.00x",
            ours <= cas, f"{ours / floor:.2f}x the floor ({floor_name}: {mb(floor)}); zsync "
            f"{mb(m[f'zsync:pak:{shape}:bytes'])}, rsync {mb(m[f'rsync:pak:{shape}:bytes'])}")
    for shape, label in SHAPES:
        ours = m[f"ours:pak:{shape}:s"] - empty
        cas, rs = m[f"casync:pak:{shape}:s"], m[f"rsync:pak:{shape}:s"]
        target = shape == "v2"
        row(f"pak layout, {label}: the player's time on loopback", f"{ours:.2f} s", f"casync {cas:.2f} s",
            f"{ours / cas:.2f}x", "<= 1.00x" if target else "", (ours <= cas) if target else None,
            f"rsync {rs:.2f} s: {ours / rs:.2f}x{', target <= 1.50x: ' + ('met' if ours <= 1.5 * rs else 'NOT met') if target else ''}; "
            f"zsync {m[f'zsync:pak:{shape}:s']:.2f} s; start {m[f'ours:pak:{shape}:s']:.2f} s less "
            f"{empty:.2f} s with no game files")
    for shape, label in (("v2", "v1→v2"), ("fresh", "fresh install")):
        ours, whole = m[f"ours:loose:{shape}:bytes"], m[f"whole:loose:{shape}:bytes"]
        ours_s, whole_s = m[f"ours:loose:{shape}:s"] - empty, m[f"whole:loose:{shape}:s"] - empty
        row(f"loose layout, {label}: bytes", mb(ours), f"whole-file release {mb(whole)}", f"{ours / whole:.2f}x",
            "<= 1.00x", ours <= whole, f"rsync {mb(m[f'rsync:loose:{shape}:bytes'])}")
        row(f"loose layout, {label}: the player's time on loopback", f"{ours_s:.2f} s",
            f"whole-file release {whole_s:.2f} s", f"{ours_s / whole_s:.2f}x", "<= 1.00x", ours_s <= whole_s,
            f"rsync {m[f'rsync:loose:{shape}:s']:.2f} s")
    line_s = m["line:v2:s"] - m["line:empty:s"]
    line_bytes = m["line:v2:bytes"]
    need = line_bytes / LINE_BYTES_PER_S
    row("pak layout, v1→v2 over a 50 Mbit/s, 30 ms line: the player's time", f"{line_s:.2f} s",
        f"its {mb(line_bytes)} at line rate {need:.2f} s", f"{line_s / need:.2f}x", "<= 1.10x",
        line_s <= 1.1 * need, f"start {m['line:v2:s']:.2f} s less {m['line:empty:s']:.2f} s with no game files")
    size = m["big:size"]
    row(f"patch of one {size / b.GIB:.0f} GiB pak: peak RSS above idle", f"{m['big:above']:.1f} MiB", "", "",
        "<= 64 MiB", m["big:above"] <= 64,
        f"peak {m['big:peak']:.1f} MiB, idle in the window {m['big:idle']:.1f} MiB; 16 MiB and 64 KiB changed; "
        f"the patch took {m['big:s']:.2f} s")
    row("publish: pack of v2 into v1's folder", f"{m['pub:ours v2']:.2f} s",
        f"casync make {m['pub:casync v2']:.2f} s", f"{m['pub:ours v2'] / m['pub:casync v2']:.2f}x", "", None,
        f"peak RSS {m['pub:ours v2 rss']:.1f} MiB, casync make's {m['pub:casync rss']:.1f} MiB; zsyncmake "
        f"{m['pub:zsyncmake v2']:.2f} s ({m['pub:zsyncmake rss']:.1f} MiB); zstd --patch-from of the "
        f"{m['floor_jobs']} changed pak pairs, all at once beside zstd -19 of each pak, {m['floor_seconds']:.0f} s, "
        f"{m['floor_peak'] / 1024:.0f} MiB each")
    row("publish: pack of v1 into an empty folder", f"{m['pub:ours v1']:.2f} s",
        f"casync make {m['pub:casync v1']:.2f} s", f"{m['pub:ours v1'] / m['pub:casync v1']:.2f}x", "", None,
        f"peak RSS {m['pub:ours v1 rss']:.1f} MiB")

    body = [SECTION, "",
            f"The latest run of `bench/run --only patch-chunks --runs {runs}`, {datetime.date.today().isoformat()}, "
            f"on {info['cpu']}, {info['nproc']} cores, {info['ram']} RAM, run under `taskset -c 2-14`; each "
            f"figure is the median of {runs} runs after {warmup} warm-up run, every tool in every run. The data: "
            f"Debian's `{PACKAGE}` {package_version(b)} made by bench/chunks.py into {m['pak_count']} tar paks "
            f"({m['paks_bytes'] / 1e6:.1f} MB) and into {m['loose_files']:,} loose files "
            f"({m['loose_bytes'] / 1e6:.1f} MB), with its update shapes (v1→v2: 2 % of the assets replaced, 1 % "
            f"inserted in the middle, 0.5 % dropped, 10 bytes stamped in each pak's header; 64 KiB overwritten "
            f"in the middle of the largest pak). Ours: `pack --level {LEVEL}`, v1, v1b and v2 into one folder; "
            f"the whole-file release is `pack --whole-files` with a manifest naming no chunks, as launchers "
            f"before chunks read it. nginx offers HTTP/2 to the launcher over TLS; casync and zsync fetch "
            f"over plain HTTP from the same nginx (neither takes a CA file), rsync from `rsync --daemon` "
            f"(`--no-whole-file`, the old tree as its basis). Versions: {tool_version(['casync', '--version'])}, "
            f"{tool_version(['zsync', '-V'])}, {tool_version(['rsync', '--version'])}, "
            f"{tool_version(['zstd', '--version'])}.", "",
            f"![bytes and time of the pak updates]({os.path.basename(chart)})", "",
            "| Figure | Value | Peer (same run) | Ratio | Target | |", "|---|---|---|---|---|---|"]
    body += rows
    body += ["",
             "Bytes are the bodies the server sent for the player's requests: for ours the manifest, its "
             "signature, the chunk lists and chunks of the changed files; casync's index of every pak and the "
             "chunks its seed lacks; zsync's control file and ranges; rsync's own count of bytes received. The "
             "floor is zstd's delta of each changed pak against its old version, as a studio could build for "
             "one pair of versions only. The line is the delaying relay with one 50 Mbit/s line shared by "
             "every connection (bench/src/delay_relay.c, its rate argument) and a 30 ms round trip, nginx's "
             "`limit_rate` holding each request to the same rate; the time its bytes need is the patch's bytes "
             "at 6.25 MB/s.", "", WHERE_TIME_GOES]
    return "\n".join(body) + "\n"
