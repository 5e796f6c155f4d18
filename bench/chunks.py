#!/usr/bin/env python3
"""Chunked releases on real game assets: bytes of an update, pack's time
beside casync make's, and the chunk-size chart.

  bench/chunks.py --build build/default --assets DIR --work DIR [--level N]

DIR holds the unpacked assets of a Debian game-data package (dpkg-deb -x of
it). They are made into 4 uncompressed tar paks (v1); v2 replaces 2 % of the
assets with new content, inserts 1 % new ones in the middle of the pak order,
drops 0.5 % and stamps 10 bytes into each pak's header; v1b is v1 with 64 KiB
overwritten in the middle of its largest pak. Everything is deterministic.
"""

import argparse
import io
import json
import os
import random
import resource
import shutil
import subprocess
import tarfile
import time

PAKS = 4


def assets(root):
    out = []
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                out.append((os.path.relpath(p, root), p))
    out.sort()
    return out


def write_paks(folder, members):
    """members: [(name, bytes-or-path)] in pak order, split into PAKS tars of about equal size."""
    os.makedirs(folder, exist_ok=True)
    sizes = [len(m[1]) if isinstance(m[1], bytes) else os.path.getsize(m[1]) for m in members]
    total, share, pak, acc = sum(sizes), sum(sizes) / PAKS, 0, 0
    tars = [tarfile.open(os.path.join(folder, f"pak{i}.tar"), "w", format=tarfile.USTAR_FORMAT)
            for i in range(PAKS)]
    for (name, data), size in zip(members, sizes):
        if acc >= share * (pak + 1) and pak < PAKS - 1:
            pak += 1
        info = tarfile.TarInfo(name)
        info.size, info.mtime, info.mode = size, 1700000000, 0o644
        if isinstance(data, bytes):
            tars[pak].addfile(info, io.BytesIO(data))
        else:
            with open(data, "rb") as f:
                tars[pak].addfile(info, f)
        acc += size
    for t in tars:
        t.close()
    with open(os.path.join(folder, "quenwold.exe"), "wb") as f:
        f.write(b"#!/bin/sh\n")
    return total


def make_versions(root, work):
    rnd = random.Random(33)
    members = assets(root)
    v1 = [(n, p) for n, p in members]
    write_paks(os.path.join(work, "v1"), v1)
    n = len(v1)
    replaced = set(rnd.sample(range(n), n * 2 // 100))
    dropped = set(rnd.sample(sorted(set(range(n)) - replaced), n // 200))
    v2 = []
    for i, (name, p) in enumerate(v1):
        if i in dropped:
            continue
        if i in replaced:
            v2.append((name, rnd.randbytes(os.path.getsize(p))))
        else:
            v2.append((name, p))
    middle = len(v2) // 2
    new = [(f"new/asset{i}.bin", rnd.randbytes(os.path.getsize(v1[rnd.randrange(n)][1])))
           for i in range(n // 100)]
    v2[middle:middle] = new
    write_paks(os.path.join(work, "v2"), v2)
    for i in range(PAKS):
        with open(os.path.join(work, "v2", f"pak{i}.tar"), "r+b") as f:
            f.seek(136)  # the first member's mtime field
            f.write(b"0123456789")
    shutil.copytree(os.path.join(work, "v1"), os.path.join(work, "v1b"))
    paks = [os.path.join(work, "v1b", f"pak{i}.tar") for i in range(PAKS)]
    largest = max(paks, key=os.path.getsize)
    with open(largest, "r+b") as f:
        f.seek(os.path.getsize(largest) // 2)
        f.write(rnd.randbytes(64 << 10))
    return os.path.getsize(largest)


def tree_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)


def names(folder):
    return {f: os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs}


def timed(cmd, **kw):
    start = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.monotonic() - start


def pack(args, key, launcher, game, out, build):
    return timed([os.path.join(args.build, "publish", "quenwold-publish"), "pack", "--key", key, "--version",
                  build, "--build", build, "--launcher", launcher, "--game", game, "--serial", build,
                  "--level", str(args.level), out])


def update_cost(out, before):
    """What a player holding `before` (a set of chunk names) fetches for the release in out."""
    manifest = json.load(open(os.path.join(out, "manifest.json")))
    need = {}
    for e in manifest["game"]:
        ref = e["chunks"]
        path = os.path.join(out, "chunks", ref["sha256"])
        need[ref["sha256"]] = os.path.getsize(path)
        data = subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
        count = int.from_bytes(data[16:24], "little")
        for i in range(count):
            rec = data[24 + 40 * i: 64 + 40 * i]
            need[rec[8:].hex()] = int.from_bytes(rec[4:8], "little")
    return sum(size for sha, size in need.items() if sha not in before) + os.path.getsize(
        os.path.join(out, "manifest.json")) + os.path.getsize(os.path.join(out, "manifest.json.sig"))


def casync(work, version, store, index_dir):
    os.makedirs(index_dir, exist_ok=True)
    start = time.monotonic()
    for i in range(PAKS):
        subprocess.run(["casync", "make", "--compression=zstd", f"--store={store}",
                        os.path.join(index_dir, f"pak{i}.caibx"), os.path.join(work, version, f"pak{i}.tar")],
                       check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--assets", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--level", type=int, default=5)
    ap.add_argument("--no-chart", action="store_true")
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    if not os.path.isdir(os.path.join(work, "v2")):
        make_versions(args.assets, work)
    for v in ("v1", "v2", "v1b"):
        print(f"{v}: {tree_bytes(os.path.join(work, v)) / 1e6:.1f} MB")
    tool = os.path.join(args.build, "publish", "quenwold-publish")
    key = os.path.join(work, "key.pem")
    if not os.path.exists(key):
        subprocess.run([tool, "keygen", key], check=True, stdout=subprocess.DEVNULL)
    launcher = os.path.join(work, "launcher")
    shutil.copy(tool, launcher)
    for d in ("out", "out-b", "store"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)
    out, outb, store = (os.path.join(work, d) for d in ("out", "out-b", "store"))
    subprocess.run(["sync"])

    t_v1 = pack(args, key, launcher, os.path.join(work, "v1"), out, "1")
    v1_chunks = names(os.path.join(out, "chunks"))
    fresh = tree_bytes(os.path.join(out, "chunks"))
    shutil.copytree(out, outb)
    t_v2 = pack(args, key, launcher, os.path.join(work, "v2"), out, "2")
    added = sum(s for n, s in names(os.path.join(out, "chunks")).items() if n not in v1_chunks)
    cost = update_cost(out, set(v1_chunks))
    pack(args, key, launcher, os.path.join(work, "v1b"), outb, "2")
    cost_b = update_cost(outb, set(v1_chunks))

    # The largest child so far is a pack (keygen and zstd -dc are small).
    pack_rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
    c_v1 = casync(work, "v1", store, os.path.join(work, "idx1"))
    store_v1 = names(store)
    c_v2 = casync(work, "v2", store, os.path.join(work, "idx2"))
    c_cost = sum(s for n, s in names(store).items() if n not in store_v1) + tree_bytes(os.path.join(work, "idx2"))

    print(f"level {args.level}, {os.cpu_count()} cores")
    print(f"fresh install (chunks/): {fresh / 1e6:.1f} MB")
    print(f"pack v1: {t_v1:.1f} s; casync make v1: {c_v1:.1f} s")
    print(f"pack v2 after v1: {t_v2:.1f} s, added {added / 1e6:.2f} MB; casync make v2: {c_v2:.1f} s, "
          f"added {c_cost / 1e6:.2f} MB")
    print(f"v1->v2 costs a player {cost / 1e6:.2f} MB; pack added {added / cost:.3f}x that")
    print(f"64 KiB overwritten costs {cost_b / 1e6:.2f} MB")
    print(f"pack's peak RSS: {pack_rss:.1f} MiB")
    if not args.no_chart:
        chart = subprocess.run([os.path.join(args.build, "bench", "quenwold_chunk_sizes"), str(args.level),
                                os.path.join(work, "v1"), os.path.join(work, "v2"), os.path.join(work, "v1b")],
                               check=True, capture_output=True, text=True).stdout
        print("new\tavg KiB\tfresh install bytes\tnew chunks\tchunk bytes\tlist bytes\tobjects\tobjects/100GB\t"
              "lists/100GB")
        print(chart, end="")


if __name__ == "__main__":
    main()
