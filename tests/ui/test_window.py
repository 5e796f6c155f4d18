#!/usr/bin/env python3
"""The launcher window as the player sees it, judged by the pixels of
screenshots: the panel fills, the accent in the title, the bar and on Play,
the error colour of a failure, the window's size; the window painted on the
CPU under Mesa held to OpenGL 2.1 and 1.1 against the one OpenGL 3 draws,
each updating and starting the game; Enter while checking and
while up to date; speed, time left and the notes while a throttled
download runs; the line of a launcher waiting for another; a quick Play click on a game that will not start; an idle
window; no display and no OpenGL at all; the window at content scales 1.25 and 1.5.

Runs on the end-to-end harness (tests/e2e/harness.py) and its environment.
Every screenshot is also kept as $QUENWOLD_UI_SCREENSHOTS/<case>-<name>.png.
"""

import ctypes
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import harness  # noqa: E402
import scaled_screen  # noqa: E402
from harness import GAME_EXE, Failure, case, check, check_eq, wait_until  # noqa: E402

WIDTH, HEIGHT = 520, 380
CENTRAL = (12, 11, 10)
BOTTOM = (16, 15, 13)
ACCENT = (181, 83, 42)
ERROR = (168, 52, 40)
MAIN_TEXT = (184, 178, 162)
DIM_TEXT = (106, 102, 92)
WIDGET = (42, 39, 34)
SCROLL_GRAB = (79, 79, 79)  # ImGui's dark scroll bar grab

# Boxes (x0, y0, x1, y1), end exclusive. The bottom panel is Play's 34 pixels
# plus its margins of 12; the central panel has margins of 16.
BOTTOM_TOP = HEIGHT - 58
TITLE = (16, 0, WIDTH - 16, 48)
STATUS = (16, 48, WIDTH - 16, 68)  # the status line
UNDER_STATUS = (16, 66, WIDTH - 16, 86)  # detail line or progress bar
ABOVE_NOTES = (16, 48, WIDTH - 16, 100)  # everything between title and notes box
BELOW_TITLE = (0, 48, WIDTH, HEIGHT)
BOTTOM_PANEL = (0, BOTTOM_TOP, WIDTH, HEIGHT)
PLAY = (WIDTH - 12 - 120, BOTTOM_TOP + 12, WIDTH - 12, HEIGHT - 12)
NOTES_INSIDE = (26, 115, WIDTH - 30, BOTTOM_TOP - 26)
NOTES_RIGHT_EDGE = (WIDTH - 40, 106, WIDTH - 17, BOTTOM_TOP - 17)


class Shot:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i : i + 3])

    def pixels(self, box):
        x0, y0, x1, y1 = box
        for y in range(y0, min(y1, self.height)):
            for x in range(x0, min(x1, self.width)):
                yield self.pixel(x, y)

    def count(self, box, colour):
        return sum(1 for p in self.pixels(box) if p == colour)

    def count_text(self, box, fg, bg, min_cover=0.5, tolerance=3):
        """Pixels of fg drawn over bg with at least min_cover coverage. Text is
        anti-aliased, so few of its pixels are fg itself; a blend of the right
        colour tells one text colour from another."""
        ref = max(range(3), key=lambda c: abs(fg[c] - bg[c]))
        n = 0
        for p in self.pixels(box):
            cover = (p[ref] - bg[ref]) / (fg[ref] - bg[ref])
            if cover < min_cover or cover > 1.02:
                continue
            if all(abs(bg[c] + cover * (fg[c] - bg[c]) - p[c]) <= tolerance for c in range(3)):
                n += 1
        return n


def screenshot(w, launcher, name):
    width, height, rgb = launcher.screenshot(name)
    folder = os.environ.get("QUENWOLD_UI_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(os.path.join(w.out, name + ".png"), os.path.join(folder, f"{w.name}-{name}.png"))
    return Shot(width, height, rgb)


def shot_when(w, launcher, name, ready, what, timeout=30):
    """The first screenshot that shows `what`; the screen settles a moment
    after the status that causes it."""
    end = time.monotonic() + timeout
    while True:
        try:
            shot = screenshot(w, launcher, name)
        except subprocess.CalledProcessError:
            shot = None  # the window is not mapped yet
        if shot and ready(shot):
            return shot
        if launcher.proc.poll() is not None:
            raise Failure(f"the launcher exited ({launcher.proc.status}) before showing {what}")
        if time.monotonic() > end:
            raise Failure(f"no screenshot showed {what} within {timeout} s; see {name}.png")
        time.sleep(0.2)


def check_frame(shot):
    """What every screen has: the window's size, both panel fills, the title."""
    check_eq((shot.width, shot.height), (WIDTH, HEIGHT), "window size")
    for x, y in [(2, 2), (WIDTH - 3, 2), (2, BOTTOM_TOP - 1), (WIDTH - 3, BOTTOM_TOP - 1)]:
        check_eq(shot.pixel(x, y), CENTRAL, f"central panel fill at {x},{y}")
    for x, y in [(2, BOTTOM_TOP), (2, HEIGHT - 1), (WIDTH - 1, HEIGHT - 1), (WIDTH // 2, BOTTOM_TOP + 2)]:
        check_eq(shot.pixel(x, y), BOTTOM, f"bottom panel fill at {x},{y}")
    check(shot.count(TITLE, ACCENT) > 150, f"title lettering in the accent ({shot.count(TITLE, ACCENT)} pixels)")


def check_play_not_ready(shot):
    check_eq(shot.count(BOTTOM_PANEL, ACCENT), 0, "accent pixels in the bottom panel while Play is disabled")
    check(shot.count(PLAY, WIDGET) > 3000, f"Play filled with {WIDGET} ({shot.count(PLAY, WIDGET)} pixels)")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


def showing_checking(shot):
    return shot.count(TITLE, ACCENT) > 150 and shot.count_text(STATUS, MAIN_TEXT, CENTRAL) > 20


@case
def checking_downloading_up_to_date(w):
    first = w.pack("1.0", "100")
    w.start_server()
    harness.install(w, first)  # a game to start is in place, so Enter while checking would start it

    big = bytes((i * 7919) % 251 for i in range(400_000))
    notes = "".join(f"Line {i}: Κόσμε, мир, naïve → ok\n" for i in range(40))  # taller than the box
    second = w.pack("1.1", "101", game={**harness.default_game("101"), "data/big.pak": big}, notes=notes,
                    whole_files=True)
    w.serve(second)
    big_name = second.file_name("data/big.pak")
    w.set_faults({"manifest.json": {"stall": 8}, big_name: {"trickle": [16384, 0.2]}})

    launcher = w.start()
    shot = shot_when(w, launcher, "checking", showing_checking, "Checking")
    check_frame(shot)
    check_play_not_ready(shot)
    check_eq(shot.count(BELOW_TITLE, ACCENT), 0, "accent below the title while checking (a progress bar?)")
    check_eq(shot.count_text(STATUS, ERROR, CENTRAL), 0, "error-coloured text while checking")

    launcher.press_enter()
    time.sleep(1.0)
    check(launcher.proc.poll() is None, "the launcher ended after Enter while checking")
    check_eq(launcher.messages(), ["launcher 0.1.0", "Checking for updates..."], "log after Enter while checking")
    check(not os.path.exists(os.path.join(w.release_folder("100"), "ran.txt")), "Enter while checking started the game")

    w.wait_request(big_name)
    shot = shot_when(
        w, launcher, "downloading",
        lambda s: s.count(UNDER_STATUS, ACCENT) > 20 and s.count(UNDER_STATUS, WIDGET) > 20,
        "a partly filled progress bar")
    check_frame(shot)
    check_play_not_ready(shot)
    check_eq(shot.count_text(STATUS, ERROR, CENTRAL), 0, "error-coloured text while downloading")
    bar_rows = [y for y in range(ABOVE_NOTES[1], ABOVE_NOTES[3])
                if shot.count((16, y, WIDTH - 16, y + 1), ACCENT) + shot.count((16, y, WIDTH - 16, y + 1), WIDGET)
                == WIDTH - 32]
    check_eq(len(bar_rows), 6, f"rows of the progress bar across the panel width (rows {bar_rows})")

    _, final = launcher.wait_final(after=2)
    check_eq(final, "Up to date (version 1.1)", "final status")
    shot = shot_when(w, launcher, "up_to_date", lambda s: s.count(PLAY, ACCENT) > 3000, "Play ready")
    check_frame(shot)
    check_eq(shot.count(ABOVE_NOTES, ACCENT), 0, "accent between title and notes (the bar is gone)")
    check(shot.count_text(NOTES_INSIDE, MAIN_TEXT, BOTTOM) > 300, "the patch notes in the notes box")
    check(shot.count(NOTES_RIGHT_EDGE, SCROLL_GRAB) > 50, "a scroll bar for notes taller than the box")
    check(shot.count((16, BOTTOM_TOP - 17, WIDTH - 16, BOTTOM_TOP - 16), WIDGET) > WIDTH - 40,
          "the notes box reaching down to the bottom panel less the margin")

    # Nothing changes from here on: no frames, so no CPU.
    before = cpu_seconds(launcher.proc.pid)
    time.sleep(10)
    used = cpu_seconds(launcher.proc.pid) - before
    check(used <= 0.2, f"the idle launcher used {used:.2f} s of CPU in 10 s")

    messages = len(launcher.messages())
    launcher.press_enter()
    ran = os.path.join(w.release_folder("101"), "ran.txt")
    wait_until(lambda: os.path.exists(ran), 30, "the game started by Enter")
    check_eq(launcher.proc.wait(), 0, "exit status after starting the game")
    exe = os.path.join(w.release_folder("101"), GAME_EXE)
    check_eq(launcher.messages()[messages:], [f"starting {exe}"], "log lines of Play")


def window_of(w, launcher):
    """The window of this launcher process, where two are on the screen."""
    def find():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(launcher.proc.pid)],
                           capture_output=True, env=w.x_env(), timeout=30)
        return next((int(x) for x in r.stdout.split()), None)
    launcher._window = wait_until(find, 30, f"the window of {launcher.proc.name}")


# The line under the bar (speed and time left), small and dim, and the line
# under the status (another launcher, a next step), dim: where the notes'
# heading is not while either is held.
UNDER_BAR = (16, 76, WIDTH - 16, 92)
UNDER_STATUS_LINE = (16, 67, WIDTH - 16, 80)


@case
def download_shows_speed_time_left_and_notes(w):
    first = w.pack("1.0", "100")
    w.start_server()
    harness.install(w, first)
    big = bytes((i * 7919) % 251 for i in range(1_500_000))
    # Whole, so that one slow transfer is the download.
    second = w.pack("1.1", "101", game={**harness.default_game("101"), "data/big.pak": big},
                    notes="Faster horses.\nShorter roads.\n", whole_files=True)
    w.serve(second)
    big_name = second.file_name("data/big.pak")
    # About 160 kB/s: ten seconds of download, the estimate from two on.
    w.set_faults({big_name: {"trickle": [16384, 0.1]}})

    launcher = w.start()
    w.wait_request(big_name)
    shot = shot_when(
        w, launcher, "downloading_estimate",
        lambda s: s.count(UNDER_STATUS, ACCENT) > 20 and s.count_text(UNDER_BAR, DIM_TEXT, CENTRAL) > 40,
        "speed and time left under a partly filled bar", timeout=40)
    check_frame(shot)
    check_play_not_ready(shot)
    check_eq(shot.count_text(STATUS, ERROR, CENTRAL), 0, "error-coloured text while downloading")
    check(shot.count_text(NOTES_INSIDE, MAIN_TEXT, BOTTOM) > 100, "the new release's notes while it downloads")
    check(not launcher.messages()[-1].startswith("Up to date"), "the shot was taken once the download was over")
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.1)", "final status")
    shot = shot_when(w, launcher, "up_to_date", lambda s: s.count(PLAY, ACCENT) > 3000, "Play ready")
    check(shot.count_text(NOTES_INSIDE, MAIN_TEXT, BOTTOM) > 100, "the notes once up to date")


@case
def second_launcher_says_it_waits(w):
    big = bytes((i * 7919) % 251 for i in range(800_000))
    release = w.pack("1.0", "100", game={**harness.default_game("100"), "data/big.pak": big},
                     notes="Roads and bridges.\n", whole_files=True)
    w.serve(release)
    big_name = release.file_name("data/big.pak")
    w.set_faults({big_name: {"trickle": [16384, 0.15]}})
    w.start_server()

    first = w.start()
    w.wait_request(big_name)
    other_home = os.path.join(w.tmp, "other-home")
    os.makedirs(other_home)
    second = w.start(home=other_home, log_path=os.path.join(other_home, "logs", "launcher.log"))
    window_of(w, second)
    shot = shot_when(w, second, "waiting",
                     lambda s: showing_checking(s) and s.count_text(UNDER_STATUS_LINE, DIM_TEXT, CENTRAL) > 40,
                     "the waiting line under Checking")
    check(shot.count_text(NOTES_INSIDE, MAIN_TEXT, BOTTOM) > 50, "the verified release's notes while waiting")
    check_frame(shot)
    check_play_not_ready(shot)
    check_eq(shot.count(BELOW_TITLE, ACCENT), 0, "a progress bar in the waiting launcher")
    check(not first.messages()[-1].startswith("Up to date"), "the shot was taken once the first was done")

    _, final = first.wait_final()
    check_eq(final, "Up to date (version 1.0)", "the first launcher's final status")
    _, final = second.wait_final()
    check_eq(final, "Up to date (version 1.0)", "the waiting launcher's final status")
    check_eq(second.messages(summary=True), harness.first_start_log(release),
             "the waiting launcher's log: it found the work done and fetched nothing")
    window_of(w, second)
    shot = shot_when(w, second, "done_waiting", lambda s: s.count(PLAY, ACCENT) > 3000, "Play ready")
    check_eq(shot.count_text(UNDER_STATUS_LINE, DIM_TEXT, CENTRAL), 0, "the waiting line left once up to date")


@case
def wrong_file_on_the_server_names_the_next_step(w):
    release = w.pack("1.0", "100", notes="Roads and bridges.\n")
    w.serve(release)
    # A chunk of it that decompresses to other bytes than its name's.
    chunk = release.chunk_list("data/b.pak")[0][0]
    harness.write(w.served_path("chunks/" + chunk), subprocess.run(
        ["zstd", "-c"], input=b"not the chunk the list names", capture_output=True, check=True).stdout)
    w.start_server()
    launcher = w.start()
    _, final = launcher.wait_final()
    check(final.endswith("data/b.pak: it is not the file the release names (its hash differs)"), final)
    shot = shot_when(w, launcher, "wrong_file", lambda s: s.count_text(STATUS, ERROR, CENTRAL) > 20,
                     "the status line in the error colour")
    check_frame(shot)
    check_play_not_ready(shot)
    # The status line is long enough to wrap onto a second line; the next step stands below it.
    check(shot.count_text((16, 80, WIDTH - 16, 110), DIM_TEXT, CENTRAL) > 60, "the next-step line under the status")
    check(shot.count_text(NOTES_INSIDE, MAIN_TEXT, BOTTOM) > 50, "the verified release's notes")


@case
def offline_play_beside_the_failure(w):
    w.use_launcher("QUENWOLD_E2E_LAUNCHER_OFFLINE")
    release = w.pack("1.0", "100", notes="Roads and bridges.\n")
    w.start_server()
    harness.install(w, release)
    w.stop_server()
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Can't reach the Quenwold server", "final status")
    shot = shot_when(w, launcher, "offline", lambda s: s.count(PLAY, ACCENT) > 3000, "Play offered")
    check_frame(shot)
    check(shot.count_text(STATUS, ERROR, CENTRAL) > 20, "the failure in the error colour")
    # The detail small and dim, then the offline line, dim, under it.
    check(shot.count_text((16, 66, WIDTH - 16, 78), DIM_TEXT, CENTRAL, min_cover=0.4) > 10, "the detail line")
    check(shot.count_text((16, 79, WIDTH - 16, 94), DIM_TEXT, CENTRAL) > 60, "the offline line under it")
    check(shot.count_text(NOTES_INSIDE, MAIN_TEXT, BOTTOM) > 50, "the installed release's notes")
    check_eq(len(launcher.button_boxes()), 1, "Retry beside Play (one button at rest besides Play)")

# Mesa held to the versions of machines without a GPU driver: Microsoft's
# OpenGL 1.1, and 2.1. Neither can make the OpenGL 3.0 context the launcher
# asks for first.
LIMITED_OPENGL = [
    ("2.1", {"MESA_GL_VERSION_OVERRIDE": "2.1", "MESA_GLSL_VERSION_OVERRIDE": "120"}),
    ("1.1", {"MESA_GL_VERSION_OVERRIDE": "1.1"}),
]


def compare_shots(got, want, what):
    check_eq((got.width, got.height), (want.width, want.height), f"{what}: the window's size")
    worst, differing = 0, 0
    for i in range(0, len(got.rgb), 3):
        d = max(abs(got.rgb[i + k] - want.rgb[i + k]) for k in range(3))
        worst = max(worst, d)
        differing += d > 1
    print(f"{what}: {differing} pixels differ by more than 1, by {worst} at most", flush=True)
    check(worst <= 2, f"{what}: a pixel {worst} away from OpenGL 3's")
    check(differing <= 20, f"{what}: {differing} pixels more than 1 away from OpenGL 3's")


def first_start_painted_or_drawn(w, name, env):
    """A first start in an emptied install root: Checking, then up to date and
    the game started by Enter. The screenshots of both screens."""
    for entry in os.listdir(w.root):
        if entry != harness.LAUNCHER_NAME:
            path = os.path.join(w.root, entry)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    w.set_faults({"manifest.json": {"stall": 4}})
    launcher = w.start(env=env)
    checking = shot_when(w, launcher, f"{name}-checking", showing_checking, "Checking")
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.0)", f"final status with {name}")
    ready = shot_when(w, launcher, f"{name}-up_to_date",
                      lambda s: s.count(PLAY, ACCENT) > 3000 and s.count(NOTES_RIGHT_EDGE, SCROLL_GRAB) > 50,
                      "Play ready and the notes' scroll bar")
    messages = launcher.messages()
    launcher.press_enter()
    ran = os.path.join(w.release_folder("100"), "ran.txt")
    wait_until(lambda: os.path.exists(ran), 30, f"the game started by Enter with {name}")
    check_eq(launcher.proc.wait(), 0, f"exit status after starting the game with {name}")
    return checking, ready, messages


@case
def painted_where_there_is_no_opengl3(w):
    # Every frame painted on the CPU must look as OpenGL 3 draws it: the
    # notes hold glyphs outside Latin-1 and are taller than their box, so the
    # atlas of every glyph and the scroll bar are in the picture.
    notes = "".join(f"Line {i}: Κόσμε, мир, naïve → ok\n" for i in range(40))
    release = w.pack("1.0", "100", notes=notes)
    w.start_server()
    w.serve(release)
    want_checking, want_ready, messages = first_start_painted_or_drawn(w, "opengl3", {})
    check(not any(m.startswith("no OpenGL 3.0") for m in messages), f"a painted window with OpenGL 3: {messages!r}")
    for version, env in LIMITED_OPENGL:
        name = f"opengl{version}"
        checking, ready, messages = first_start_painted_or_drawn(w, name, env)
        # The line says what the launcher got, so it shows the limit held.
        check(len(messages) > 1 and messages[1].startswith("no OpenGL 3.0 (")
              and f"): frames painted on the CPU, shown through OpenGL {version} " in messages[1],
              f"the log's line on the painted window with OpenGL {version}: {messages!r}")
        check_eq([m for i, m in enumerate(messages) if i != 1][:2], ["launcher 0.1.0", "Checking for updates..."],
                 f"the log's other lines with OpenGL {version}")
        compare_shots(checking, want_checking, f"Checking with OpenGL {version}")
        compare_shots(ready, want_ready, f"up to date with OpenGL {version}")


@case
def failure_then_retry(w):
    release = w.pack("1.0", "100")
    w.serve(release)
    w.set_faults({"manifest.json": {"status": 404}})
    w.start_server()
    launcher = w.start()
    i, final = launcher.wait_final()
    check_eq(final, "Can't reach the Quenwold server", "final status")
    launcher.wait_for(lambda m: m == "detail: http status: 404", "the detail line after the status line", after=i)
    check_eq(launcher.messages()[i + 1], "detail: http status: 404", "the line after the status line")

    shot = shot_when(w, launcher, "unreachable", lambda s: s.count_text(STATUS, ERROR, CENTRAL) > 20,
                     "the status line in the error colour")
    check_frame(shot)
    check_play_not_ready(shot)
    check_eq(shot.count_text(STATUS, MAIN_TEXT, CENTRAL), 0, "main-coloured text in a failure's status line")
    # "http status: 404" in small dim text under it.
    check(shot.count_text(UNDER_STATUS, DIM_TEXT, CENTRAL, min_cover=0.4) > 10, "the detail line")
    check_eq(shot.count(BELOW_TITLE, ACCENT), 0, "accent below the title after a failure")
    boxes = launcher.button_boxes()
    check_eq(len(boxes), 2, f"Retry beside Play (buttons: {boxes})")
    check(boxes[0][1] < boxes[1][0], "Retry left of Play")

    w.set_faults({})
    launcher.click_retry()
    j = launcher.wait_for(lambda m: m == "Checking for updates...", "a second run after Retry", after=i + 1)
    _, final = launcher.wait_final(after=j)
    check_eq(final, "Up to date (version 1.0)", "final status after Retry")
    shot = shot_when(w, launcher, "after_retry", lambda s: s.count(PLAY, ACCENT) > 3000, "Play ready")
    check_frame(shot)
    check_eq(len(launcher.button_boxes()), 0, "buttons at rest once up to date (Retry gone, Play ready)")
    check_eq(launcher.close(), 0, "exit status after closing the window")


@case
def play_without_game_executable(w):
    # A studio's own name for the game, shipped knowingly without quenwold.exe.
    release = w.pack("1.0", "100", game={"studiogame.sh": harness.GAME_SCRIPT, "data/a.pak": b"a" * 1000},
                     game_exe=False)
    w.serve(release)
    w.start_server()
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.0)", "final status")
    shot_when(w, launcher, "ready", lambda s: s.count(PLAY, ACCENT) > 3000, "Play ready")

    messages = len(launcher.messages())
    launcher.press_enter()
    exe = os.path.join(w.release_folder("100"), GAME_EXE)
    launcher.wait_for(lambda m: m == f"starting {exe}", "the start of the game in the log", after=messages)
    shot = shot_when(w, launcher, "no_game_executable", lambda s: s.count_text(STATUS, ERROR, CENTRAL) > 20,
                     "the failed start in the error colour")
    check_frame(shot)
    check_play_not_ready(shot)
    check_eq(len(launcher.button_boxes()), 2, "Retry beside Play after the failed start")
    check(launcher.proc.poll() is None, "the launcher ended after a failed start")
    check_eq(launcher.messages()[messages:],
             [f"starting {exe}", "the game would not start: No such file or directory (os error 2)"],
             "log lines of Play")
    check(not os.path.exists(os.path.join(w.release_folder("100"), "ran.txt")), "something ran")
    check_eq(launcher.close(), 0, "exit status after closing the window")


@case
def quick_play_click_on_a_game_that_will_not_start(w):
    # Bytes without the marks of a program: the game is installed without the right to run.
    release = w.pack("1.0", "100", game={**harness.default_game("100"), GAME_EXE: b"not a program\n"})
    w.start_server()
    w.serve(release)
    launcher = w.start()
    _, final = launcher.wait_final()
    check_eq(final, "Up to date (version 1.0)", "final status")
    shot_when(w, launcher, "ready", lambda s: s.count(PLAY, ACCENT) > 3000, "Play ready")

    window = str(launcher.window())
    x, y = (PLAY[0] + PLAY[2]) // 2, (PLAY[1] + PLAY[3]) // 2
    w.xdotool("mousemove", "--window", window, "--sync", str(x), str(y))
    time.sleep(1.0)  # the hover's frames are drawn and the window sleeps again
    # Press and release in one batch of events, and nothing after it.
    w.xdisplay().quick_click()
    time.sleep(2.0)
    shot = screenshot(w, launcher, "failed_start")
    check(launcher.proc.poll() is None, "the launcher ended after a game that would not start")
    check(shot.count_text(STATUS, ERROR, CENTRAL) > 20,
          "the failed start in the error colour without further input")
    check_play_not_ready(shot)
    # The reason reaches the log, right after the attempt.
    msgs = launcher.messages()
    exe = os.path.join(w.release_folder("100"), GAME_EXE)
    check(f"starting {exe}" in msgs, f"no start of the game in the log: {msgs!r}")
    why = msgs[msgs.index(f"starting {exe}") + 1:]
    check(why[:1] and why[0].startswith("the game would not start: ") and "(os error " in why[0],
          f"the log after the start of the game: {why!r}")
    check_eq(launcher.close(), 0, "exit status after closing the window")


def set_xft_dpi(w, dpi):
    """Xft.dpi in the screen's resources, as a desktop sets it for a screen of
    that many DPI; GLFW takes it for the content scale as it starts."""
    d = w.xdisplay()
    x = d.x
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    data = f"Xft.dpi:\t{dpi}\n".encode()
    x.XChangeProperty(d.dpy, x.XDefaultRootWindow(d.dpy), x.XInternAtom(d.dpy, b"RESOURCE_MANAGER", 0),
                      x.XInternAtom(d.dpy, b"STRING", 0), 8, 0, data, len(data))  # 0: PropModeReplace
    x.XSync(d.dpy, 0)


@case
def content_scale(w):
    release = w.pack("1.0", "100", notes="Scaled, and still crisp.")
    w.serve(release)
    w.start_server()
    one = None
    for dpi in (96, 120, 144):
        scale = dpi / 96
        set_xft_dpi(w, dpi)
        launcher = w.start()
        wrap = lambda s: scaled_screen.Shot(s.width, s.height, s.rgb)  # noqa: E731
        shot = shot_when(w, launcher, f"dpi-{dpi}", lambda s: scaled_screen.play_ready(wrap(s), scale),
                         f"the ready window at {scale}x")
        got = scaled_screen.measure(wrap(shot), scale)
        print(f"{dpi} DPI: {scaled_screen.describe(got)}", flush=True)
        one = one or got
        scaled_screen.check_scaled(got, one, scale, f"at Xft.dpi {dpi}")
        check_eq(launcher.close(), 0, f"exit status after closing the window at {dpi} DPI")


def start_xvfb_without_glx(out):
    r, wfd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(wfd), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-extension", "GLX"],
        pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=open(os.path.join(out, "xvfb-noglx.log"), "wb"))
    os.close(wfd)
    with os.fdopen(r, "rb") as f:
        number = f.readline().decode().strip()
    check(number != "", "Xvfb without GLX did not start")
    return proc, ":" + number


@case
def no_display_no_opengl(w):
    env = w.launcher_env()
    del env["DISPLAY"]
    xvfb, display = start_xvfb_without_glx(w.out)
    try:
        for what, extra in [("no display", {}), ("no OpenGL", {"DISPLAY": display})]:
            r = subprocess.run([os.path.join(w.root, harness.LAUNCHER_NAME)], cwd=w.cwd, env={**env, **extra},
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            err = r.stderr.decode(errors="replace")
            check_eq(r.returncode, 1, f"exit status with {what}")
            check(err.startswith("Error: ") and err.endswith("\n") and err.count("\n") == 1 and len(err) > 8,
                  f"one error line on stderr with {what}: {err!r}")
            check_eq(r.stdout, b"", f"stdout with {what}")
            # The log is what a player sends to support.
            check_eq(w.log_messages(w.log_file()), ["launcher 0.1.0", err.rstrip("\n")], f"log with {what}")
    finally:
        xvfb.terminate()
        xvfb.wait(10)


if __name__ == "__main__":
    sys.exit(harness.main())
