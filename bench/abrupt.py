#!/usr/bin/python3
"""An abrupt end of a fresh install, measured: the end-to-end case of
tests/e2e/test_abrupt.py (2,000 files of 8-160 KiB from the loopback server,
the first file held back, the end once 40 % of the bytes are on disk) run N
times with the Release build, by a kill and by a closed window. Prints the
seconds from the window's close to the process's end and what the next start
fetched per byte that was missing (1.000x: nothing twice).

    bench/abrupt.py [--runs N] [--build build/bench]

Needs a build made by bench/run (launcher_loopback, quenwold-publish, the test
PKI), whose QUENWOLD_TEST_PORT is QUENWOLD_BENCH_PORT (default 47643), and Xvfb.
"""

import argparse
import os
import shutil
import statistics
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import harness  # noqa: E402
import test_abrupt  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(REPO, "build", "bench"))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ.update({
        "QUENWOLD_E2E_LAUNCHER": os.path.join(build, "tests", "fixtures", "launcher_loopback"),
        "QUENWOLD_E2E_PUBLISH": os.path.join(build, "publish", "quenwold-publish"),
        "QUENWOLD_E2E_PKI": os.path.join(build, "pki"),
        "QUENWOLD_E2E_SERVER": os.path.join(REPO, "tests", "fixtures", "update_server.py"),
        "QUENWOLD_TEST_PORT": os.environ.get("QUENWOLD_BENCH_PORT", "47643"),
    })
    harness.become_subreaper()
    figures = {"kill": [], "close": []}
    for _ in range(args.runs):
        for end in figures:
            world = harness.World(f"bench-{end}")
            try:
                figures[end].append(test_abrupt.ends_abruptly(world, end))
            finally:
                world.stop_all()
                shutil.rmtree(world.tmp, ignore_errors=True)
    for end, runs in figures.items():
        ratios = [r for _, r in runs]
        line = f"{end} at 40 %: the next start fetched {statistics.median(ratios):.3f}x what was missing " \
               f"(worst {max(ratios):.3f}x)"
        if end == "close":
            took = [t for t, _ in runs]
            line += f"; close to exit {statistics.median(took):.3f} s (worst {max(took):.3f} s)"
        print(line)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
