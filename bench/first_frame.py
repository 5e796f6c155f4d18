"""The first frame: the launcher beside a bare GLFW program of the same window.

Run by `bench/run --only frame`. Both programs run under one Xvfb (Mesa's
software OpenGL) with tests/fixtures/first_frame_probe.c preloaded, which keeps the
first frame each one shows and the moment its swap returned. The bare program
(bench/src/bare_window.c) opens the launcher's 520x380 window with the same
OpenGL 3.0 context and swaps once; the launcher starts as a player starts it,
in an empty install root. It starts its update run only once its first frame
is on screen, so no server is needed (nor is one reached in time). The figure is
from just before the process is started to the end of that first swap, the
median of N runs of each (alternating) after one warm-up of each; a launcher
run counts only when its first frame shows the title and the status line, so
a blank or half-made first frame fails the benchmark.
"""

import datetime
import os
import re
import shutil
import statistics
import subprocess
import time

TARGETS = ["quenwold_bare_window", "quenwold_bare_window_linked", "quenwold_first_frame_probe", "launcher_loopback"]
TARGET_RATIO = 1.25
SECTION = "## First frame beside a bare GLFW program"

WIDTH, HEIGHT = 520, 380
CENTRAL = (12, 11, 10)
ACCENT = (181, 83, 42)
TITLE = (16, 0, WIDTH - 16, 48)
STATUS = (16, 48, WIDTH - 16, 68)


class FrameError(Exception):
    pass


def build(build_dir):
    subprocess.run(["cmake", "--build", build_dir, "--target"] + TARGETS, check=True, stdout=subprocess.DEVNULL)
    tools = {
        "bare": os.path.join(build_dir, "bench", "quenwold_bare_window"),
        "linked": os.path.join(build_dir, "bench", "quenwold_bare_window_linked"),
        "probe": os.path.join(build_dir, "tests", "fixtures", "quenwold_first_frame_probe.so"),
        "launcher": os.path.join(build_dir, "tests", "fixtures", "launcher_loopback"),
    }
    for path in tools.values():
        if not os.path.exists(path):
            raise FrameError(f"the build did not make {path}")
    return tools


def start_xvfb(out):
    r, w = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(out, "xvfb.log"), "wb"))
    os.close(w)
    with os.fdopen(r, "rb") as f:
        number = f.readline().decode().strip()
    if not number:
        raise FrameError("Xvfb did not start")
    return proc, ":" + number


def read_frame(path):
    """(first swap in ns, width, height, rgb bytes), or None before the probe wrote it."""
    try:
        data = open(path, "rb").read()
    except OSError:
        return None
    m = re.match(rb"(\d+)\nP6 (\d+) (\d+) 255\n", data)
    if not m:
        return None
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), data[m.end():]


def count(frame, box, pred):
    _, width, height, rgb = frame
    x0, y0, x1, y1 = box
    n = 0
    for y in range(y0, min(y1, height)):
        for x in range(x0, min(x1, width)):
            i = (y * width + x) * 3
            n += pred(tuple(rgb[i:i + 3]))
    return n


def shows_title_and_status(frame):
    title = count(frame, TITLE, lambda p: p == ACCENT)
    status = count(frame, STATUS, lambda p: p != CENTRAL)
    return title > 150 and status > 20, title, status


def first_frame(cmd, cwd, env, probe_file, out):
    start = time.monotonic_ns()
    proc = subprocess.Popen(cmd, cwd=cwd, env={**env, "QUENWOLD_FIRST_FRAME": probe_file},
                            stdout=subprocess.DEVNULL, stderr=open(os.path.join(out, "programs.err"), "ab"))
    try:
        end = time.monotonic() + 30
        while (frame := read_frame(probe_file)) is None:
            if proc.poll() is not None:
                raise FrameError(f"{cmd[0]} exited ({proc.returncode}) before its first frame")
            if time.monotonic() > end:
                raise FrameError(f"{cmd[0]} showed no frame within 30 s")
            time.sleep(0.001)
    finally:
        proc.kill()
        proc.wait()
        # The X server and the kernel are still tearing the program down for a
        # moment; the next start should not share the machine with that.
        time.sleep(0.2)
    return (frame[0] - start) / 1e6, frame


def measure(tools, runs, tmp):
    world = os.path.join(tmp, "first-frame")
    out = os.path.join(world, "out")
    os.makedirs(out)
    xvfb, display = start_xvfb(out)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display, "LD_PRELOAD": tools["probe"],
           "HOME": os.path.join(world, "userhome"), "QUENWOLD_HOME": os.path.join(world, "home")}
    os.makedirs(env["HOME"])
    series = {"bare": [], "linked": [], "launcher": []}
    shown = []
    try:
        for r in range(runs + 1):
            for name in ("bare", "linked"):
                ms, _ = first_frame([tools[name]], world, env, os.path.join(out, f"{name}-{r}"), out)
                if r:
                    series[name].append(ms)
            # A first start: an empty install root holding only the launcher.
            root = os.path.join(world, f"root-{r}")
            os.makedirs(root)
            launcher = os.path.join(root, "launcher")
            shutil.copy2(tools["launcher"], launcher)
            ms, frame = first_frame([launcher], world, env, os.path.join(out, f"launcher-{r}"), out)
            ok, title, status = shows_title_and_status(frame)
            if not ok:
                raise FrameError(f"the launcher's first frame (run {r}) does not show the title and the status "
                                 f"line ({title} accent pixels in the title, {status} drawn in the status line); "
                                 f"see {out}")
            if r:
                series["launcher"].append(ms)
                shown.append(ok)
            shutil.rmtree(root)
    finally:
        xvfb.terminate()
        xvfb.wait()
    bare, linked, launcher = (statistics.median(series[k]) for k in ("bare", "linked", "launcher"))
    return {"bare": bare, "linked": linked, "launcher": launcher, "ratio": launcher / bare, "series": series,
            "runs": runs, "shown": sum(shown)}


def section(result, machine, date):
    ratio = result["ratio"]
    met = "met" if ratio <= TARGET_RATIO else "NOT met"
    fmt = lambda values: ", ".join(f"{v:.1f}" for v in values)  # noqa: E731
    cost = result['linked'] - result['bare']
    libraries = f"{cost:.0f} ms here" if cost >= 1 else "less than a millisecond in this run"
    in_the_way = "" if ratio <= TARGET_RATIO else f"""
What stands in the way of the target: the first draw through OpenGL (ImGui's shaders
compiled and llvmpipe's programs for them made), the launcher's own shared libraries,
which the reference line shows ({libraries}), and the machine: starts of a windowed program
vary by tens of milliseconds here, more when other work shares it. Is the launcher built
against the lean libcurl of `scripts/linux-deps.sh`? The configure warns when it is not.
"""
    return f"""{SECTION}

The latest run of `bench/run --only frame`, {date}, on {machine}. Xvfb with Mesa's software
OpenGL (llvmpipe); each figure is the median of {result['runs']} runs after one warm-up, both
programs in the same run, alternating.

| Figure | Value |
|---|---|
| bare GLFW program (`bench/src/bare_window.c`): start to its first swap | {result['bare']:.1f} ms |
| launcher: start to its first frame, showing the title and the status line | {result['launcher']:.1f} ms |
| for reference: the bare program loading the launcher's shared libraries | {result['linked']:.1f} ms ({result['linked'] / result['bare']:.2f}x) |
| ratio, launcher / bare program | {ratio:.2f}x (target <= {TARGET_RATIO:.2f}x, {met}) |
| launcher runs whose first frame showed the title and the status line | {result['shown']} of {result['runs']} |

All runs, in ms:
- bare program: {fmt(result['series']['bare'])}
- launcher: {fmt(result['series']['launcher'])}
- bare program with the launcher's libraries: {fmt(result['series']['linked'])}
{in_the_way}
Both programs run with `tests/fixtures/first_frame_probe.c` preloaded: at the first
`glfwSwapBuffers` it reads the frame about to be shown and notes when the swap returned.
The bare program opens the same 520x380 window with the same OpenGL 3.0 context and
window hints, clears it and swaps once. The launcher is `launcher_loopback` started in an
empty install root (a first start); it rasterises the Latin-1 glyphs of its typeface on a
thread of its own while the window and its context are made, starts ImGui's GLFW and
OpenGL 3 backends, lays out the whole screen, paints it on the CPU and copies it into
the window, and only then starts its update run and the atlas of every other glyph. A run
whose first frame lacked the title or the status line would fail the benchmark.

The first frame comes from the CPU painter (`launcher/src/ui/painted_frame.cpp`), the
renderer of every frame where no OpenGL 3.0 context can be made, and is copied into the
back buffer by a texture and a blit (a plain copy for the driver): drawn by ImGui's OpenGL 3
renderer it would wait for Mesa to compile ImGui's shaders and for llvmpipe to turn the
first draw's programs into machine code, and glDrawPixels would wait for a program of
Mesa's own (each over 10 ms; the same launcher drawing its first frame through OpenGL
measured 1.28x to 1.33x on this machine, quiet). The second frame is drawn through OpenGL
and pays those, with the first already on screen. What is left: the launcher's shared
libraries (the reference line) and the GLFW backend's eight cursors, loaded before the
first frame.

It links the lean libcurl that `scripts/linux-deps.sh` builds from Debian's curl source
(Debian's own libcurl brings about thirty more libraries, whose loading and initialisers
cost a few milliseconds before `main` and again when the OpenGL driver is loaded and its
symbols are looked up through every library already there).
"""


def with_section(text, new_section):
    """text with its first-frame section replaced by new_section (or, when None, kept from text)."""
    at = text.find(SECTION)
    old = ""
    if at >= 0:
        rest = text.find("\n## ", at + len(SECTION))
        old = text[at:] if rest < 0 else text[at:rest + 1]
        text = text[:at] + ("" if rest < 0 else text[rest + 1:])
    body = new_section if new_section is not None else old
    if not body:
        return text
    return text.rstrip("\n") + "\n\n" + body.rstrip("\n") + "\n"


def keep_section(path, text):
    """The full results text about to be written to path, with the first-frame section path has now."""
    try:
        old = open(path).read()
    except OSError:
        return text
    at = old.find(SECTION)
    if at < 0:
        return text
    rest = old.find("\n## ", at + len(SECTION))
    return with_section(text, old[at:] if rest < 0 else old[at:rest + 1])


def run(repo, build_dir, runs, tmp, machine, write):
    tools = build(build_dir)
    result = measure(tools, runs, tmp)
    print(f"first frame: bare GLFW program {result['bare']:.1f} ms, launcher {result['launcher']:.1f} ms, "
          f"ratio {result['ratio']:.2f}x (target <= {TARGET_RATIO:.2f}x); the bare program with the launcher's "
          f"libraries {result['linked']:.1f} ms", flush=True)
    if write:
        path = os.path.join(repo, "bench", "RESULTS.md")
        text = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
        with open(path, "w") as f:
            f.write(with_section(text, section(result, machine, datetime.date.today().isoformat())))
    return result
