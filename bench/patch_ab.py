#!/usr/bin/python3
"""install-patch of two builds in one run, alternating: whether one is slower.

    bench/patch_ab.py [--runs N] NAME=BUILD_DIR NAME=BUILD_DIR

Each BUILD_DIR is a bench build (bench/run's targets) of one commit, all
configured with the same QUENWOLD_TEST_PORT, which QUENWOLD_BENCH_PORT names
here. The workload is bench/run's install-patch: 600 files / 1 GiB, 6 of them
changed, installed over the old build that the build's own launcher put
there. Every round runs each build once, the order turning each round, each
with a fresh nginx of that build's test PKI on the port: a start of a release
without game files, then the patch. A build's figure is the median of its
patch starts less the median of its empty ones; the paired figure is the
median over the rounds of one build's patch-less-empty less the other's, with
a bootstrap 95 % interval. Single starts swing by far more than the builds
differ on a loaded machine, so only many rounds say anything.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import random
import shutil
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
_loader = importlib.machinery.SourceFileLoader("bench_run", os.path.join(HERE, "run"))
_spec = importlib.util.spec_from_loader("bench_run", _loader)
bench = importlib.util.module_from_spec(_spec)
_loader.exec_module(bench)


def tools_of(build):
    tools = {"launcher_bench": os.path.join(build, "bench", "launcher_bench"),
             "publish": os.path.join(build, "publish", "quenwold-publish"),
             "pki": os.path.join(build, "pki")}
    for path in tools.values():
        if not os.path.exists(path):
            raise bench.BenchError(f"{path} is missing: build bench/run's targets in {build}")
    return tools


def spread(values):
    q = statistics.quantiles(values, n=4)
    return f"median {statistics.median(values):.3f} s, quartiles {q[0]:.3f}-{q[2]:.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs=2, metavar="NAME=BUILD_DIR")
    parser.add_argument("--runs", type=int, default=30, help="rounds after one warm-up of each (default 30)")
    parser.add_argument("--h1-port", type=int, default=bench.PORT + 1,
                        help="nginx's HTTP/1.1-only port (default the bench port + 1)")
    args = parser.parse_args()
    if args.runs < 2:
        parser.error("--runs at least 2")
    sides = [tuple(b.split("=", 1)) for b in args.builds]
    if any(len(s) != 2 for s in sides) or sides[0][0] == sides[1][0]:
        parser.error("give two builds as NAME=BUILD_DIR with different names")
    tools = {name: tools_of(build) for name, build in sides}
    names = [name for name, _ in sides]

    tmp = os.path.realpath(tempfile.mkdtemp(prefix="quenwold-patch-ab-"))
    os.chmod(tmp, 0o755)
    sizes = bench.Sizes(False)
    sessions, worlds = {}, {}
    try:
        lan = bench.lan_sizes(sizes)
        paths = bench.game_paths(len(lan))
        old_src, new_src = os.path.join(tmp, "old.src"), os.path.join(tmp, "new.src")
        bench.log(f"making the releases: {len(lan)} files, {sum(lan) / bench.MIB:.0f} MiB")
        for path, size in zip(paths, lan):
            bench.write_random(os.path.join(old_src, path), size)
        shutil.copytree(old_src, new_src)
        for path in paths[::100][: max(1, len(paths) // 100)]:
            bench.write_random(os.path.join(new_src, path), os.path.getsize(os.path.join(new_src, path)))
        first = None
        for name in names:
            folder = os.path.join(tmp, name)
            os.makedirs(folder)
            s = bench.Session(tools[name], folder, sizes, args.runs, 1)
            if first is None:
                first = s
                first.display  # one Xvfb and one served folder for both
            else:
                s.site, s._xvfb = first.site, first._xvfb
            launcher = bench.bench_launcher_copy(s)
            sessions[name] = s
            # Releases of whole files, packed by the first build's publisher (an
            # earlier one may not know --whole-files) and signed with each
            # build's own key.
            packing = dict(tools[name], publish=tools[names[0]]["publish"])
            worlds[name] = {"old": bench.pack(packing, folder, "patch-old", launcher, old_src, "bench-old"),
                            "new": bench.pack(packing, folder, "patch-new", launcher, new_src, "bench-new",
                                              serial=2),
                            "empty": bench.empty_release(s), "template": os.path.join(folder, "patch-world"),
                            "patch": [], "empty_s": []}
        shutil.rmtree(old_src)
        shutil.rmtree(new_src)

        def nginx(name):
            return bench.Nginx(tools[name], os.path.join(tmp, name, "nginx"), first.site.root, bench.PORT,
                               args.h1_port)

        def one(name, keep):
            w, s = worlds[name], sessions[name]
            server = nginx(name)
            try:
                empty = bench.start_launcher(s, w["empty"]).seconds
                patch = bench.start_over_installed(s, w["template"], w["new"])
            finally:
                server.stop()
            if keep:
                w["empty_s"].append(empty)
                w["patch"].append(patch)
            return patch - empty

        for name in names:
            server = nginx(name)
            try:
                bench.start_launcher(sessions[name], worlds[name]["old"], keep=worlds[name]["template"])
            finally:
                server.stop()
            one(name, False)
        bench.log(f"{args.runs} rounds, {' and '.join(names)} alternating")
        for r in range(args.runs):
            for name in (names if r % 2 == 0 else names[::-1]):
                bench.log(f"round {r + 1} {name}: {one(name, True):.3f} s")
    finally:
        if sessions:
            next(iter(sessions.values())).stop()
        shutil.rmtree(tmp, ignore_errors=True)

    figures = {}
    for name in names:
        w = worlds[name]
        figures[name] = [p - e for p, e in zip(w["patch"], w["empty_s"])]
        print(f"{name}: patch {spread(w['patch'])}; empty {spread(w['empty_s'])}; figure "
              f"{statistics.median(w['patch']) - statistics.median(w['empty_s']):.3f} s")
    a, b = names
    diffs = [x - y for x, y in zip(figures[a], figures[b])]
    rng = random.Random(20261221)
    boots = sorted(statistics.median(rng.choices(diffs, k=len(diffs))) for _ in range(4000))
    print(f"{a} less {b}, paired by round: median {statistics.median(diffs) * 1000:+.0f} ms "
          f"(95 % {boots[100] * 1000:+.0f} to {boots[3899] * 1000:+.0f} ms), {a} slower in "
          f"{sum(d > 0 for d in diffs)} of {len(diffs)} rounds")


if __name__ == "__main__":
    try:
        main()
    except bench.BenchError as e:
        print(f"bench/patch_ab.py: {e}", file=sys.stderr)
        sys.exit(1)
