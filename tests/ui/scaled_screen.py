"""The launcher's up-to-date screen at a content scale, measured on a
screenshot and judged against the same screen at scale 1: the window's size,
the panels and Play to the pixel, the height of the title and the status line,
the notes box's border on whole rows, and text that stays crisp. Used by the
Linux window test (Xft.dpi) and the Windows one (Wine's LogPixels)."""

from harness import check, check_eq

CENTRAL = (12, 11, 10)
BOTTOM = (16, 15, 13)
ACCENT = (181, 83, 42)
WIDGET = (42, 39, 34)


def whole(length, scale):
    """A length at a scale as the launcher rounds it (half away from zero)."""
    return int(length * scale + 0.5)


def window_size(scale):
    return whole(520, scale), whole(380, scale)


class Shot:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def ink_rows(self, x0, x1, y0, y1, fill):
        """The runs of rows (top, bottom exclusive) between y0 and y1 holding
        anything but fill from x0 to x1: one text line each."""
        runs = []
        for y in range(y0, y1):
            if any(differs(self.pixel(x, y), fill) for x in range(x0, x1)):
                if runs and runs[-1][1] == y:
                    runs[-1][1] = y + 1
                else:
                    runs.append([y, y + 1])
        return [tuple(r) for r in runs]

    def box_of(self, colour, y0):
        """The bounding box (x0, y0, x1, y1), end exclusive, of colour below row y0."""
        xs, ys = [], []
        for y in range(y0, self.height):
            for x in range(self.width):
                if self.pixel(x, y) == colour:
                    xs.append(x)
                    ys.append(y)
        return (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if xs else None


def differs(p, fill):
    return max(abs(a - b) for a, b in zip(p, fill)) > 8


def play_ready(shot, scale):
    """The window has this scale's size and Play its accent: up to date, and
    drawn with the scale's atlas."""
    if (shot.width, shot.height) != window_size(scale):
        return False
    play = shot.box_of(ACCENT, shot.height - whole(60, scale))
    return bool(play) and (play[2] - play[0]) * (play[3] - play[1]) > 3000


def measure(shot, scale):
    """What the screenshot of an up-to-date window shows, in pixels."""
    w, h = shot.width, shot.height
    bottom_top = next(y for y in range(h) if shot.pixel(2, y) == BOTTOM)
    margin = whole(16, scale)
    lines = shot.ink_rows(margin, w - margin, 0, bottom_top - margin, CENTRAL)
    check(len(lines) >= 3, f"the title, the status line and more at {scale}x (text rows {lines})")
    title, status = lines[0], lines[1]
    # Up from the bottom panel, mid-width: the central panel's margin, then
    # the notes box's border, then its fill. Blended rows would be a blur.
    column = [shot.pixel(w // 2, y) for y in range(bottom_top - 1, 0, -1)]
    border = column[next(i for i, p in enumerate(column) if p != CENTRAL):]
    border = border[:next(i for i, p in enumerate(border) if p == BOTTOM)]
    border = len(border) if set(border) == {WIDGET} else border  # the rows, when some are not the border's colour
    ink = [p for y in range(*title) for x in range(margin, w - margin) if differs(p := shot.pixel(x, y), CENTRAL)]
    return {"window": (w, h), "bottom panel top": bottom_top, "title rows": title, "title height": title[1] - title[0],
            "status rows": status, "status height": status[1] - status[0],
            "Play": shot.box_of(ACCENT, bottom_top), "notes border rows": border,
            "title ink in full accent": round(sum(p == ACCENT for p in ink) / len(ink), 3)}


def describe(figures):
    return ", ".join(f"{k} {v}" for k, v in figures.items())


def check_scaled(got, one, scale, what):
    """The figures of a screen at scale against those of the same screen at 1."""
    width, height = window_size(scale)
    check_eq(got["window"], (width, height), f"window size {what}")
    check_eq(got["bottom panel top"], height - whole(58, scale), f"bottom panel top {what}")
    check_eq(got["notes border rows"], whole(1, scale), f"rows of the notes box's border {what}")
    m = whole(12, scale)
    check_eq(got["Play"], (width - m - whole(120, scale), height - m - whole(34, scale), width - m, height - m),
             f"Play's box {what}")
    for text in ("title", "status"):
        # Anti-aliasing adds up to a row at each end of the ink, at any size.
        high, high_one = got[text + " height"], one[text + " height"]
        check(scale * (high_one - 2) <= high <= scale * high_one + 2,
              f"{text} text {high} px high {what}, {high_one} at scale 1")
        top, top_one = got[text + " rows"][0], one[text + " rows"][0]
        check(abs(top - scale * top_one) <= 3, f"{text} text from row {top} {what}, from {top_one} at scale 1")
    # Rasterised at its size, text keeps the one-pixel soft edge of scale 1
    # round larger strokes; a small font magnified would blur its edge as much
    # as its strokes grow.
    if scale >= 1.5:
        share, share_one = got["title ink in full accent"], one["title ink in full accent"]
        check(share > 1.3 * share_one, f"crisp title {what}: {share} of its ink in the full accent, "
              f"{share_one} at scale 1")
