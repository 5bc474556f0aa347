#!/usr/bin/python3
"""Draws the two logo PNGs of the web pages into web/dist/img.

A one-off generator, not part of the build: run it after changing the design and
commit the PNGs. Needs Debian's python3-pil and fonts-inter-variable.
    /usr/bin/python3 tools/draw_logos.py [output-dir]
Shapes are drawn at SCALE times the final size and scaled down, which gives
smooth edges without an anti-aliasing renderer.
"""
import math
import pathlib
import sys

from PIL import Image, ImageDraw, ImageFont

SCALE = 4
INTER = "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf"

TEAL = (13, 128, 122)  # top of the tile
NAVY = (11, 45, 79)  # bottom of the tile and first word
WHITE = (255, 255, 255)
SEA = (125, 211, 200)  # lower wave
WORD_TEAL = (13, 118, 112)  # second word, a shade darker than the tile for contrast on white


def tile_gradient(size):
    """Diagonal teal-to-navy fill, top left to bottom right."""
    strip = Image.new("RGB", (2 * size, 1))
    for x in range(2 * size):
        t = x / (2 * size - 1)
        strip.putpixel((x, 0), tuple(round(a + (b - a) * t) for a, b in zip(TEAL, NAVY)))
    band = strip.resize((2 * size, 2 * size))
    return band.rotate(-45, resample=Image.BICUBIC).crop((size // 2, size // 2, size // 2 + size, size // 2 + size))


def wave(draw, x0, x1, y, amplitude, wavelength, width, fill):
    """A stroked sine line with round ends, built as one polygon so the stroke has no seams."""
    steps = 200
    top, bottom = [], []
    for i in range(steps + 1):
        x = x0 + (x1 - x0) * i / steps
        phase = 2 * math.pi * (x - x0) / wavelength
        yc = y + amplitude * math.sin(phase)
        # Offset along the normal so the stroke keeps its width on the slopes.
        slope = amplitude * 2 * math.pi / wavelength * math.cos(phase)
        norm = math.hypot(1, slope)
        nx, ny = -slope / norm * width / 2, width / 2 / norm
        top.append((x - nx, yc - ny))
        bottom.append((x + nx, yc + ny))
    draw.polygon(top + bottom[::-1], fill=fill)
    r = width / 2
    for x, yc in ((x0, y), (x1, y + amplitude * math.sin(2 * math.pi * (x1 - x0) / wavelength))):
        draw.ellipse((x - r, yc - r, x + r, yc + r), fill=fill)


def draw_mark(px):
    """The square mark at px x px: an envelope riding on two waves on a rounded tile."""
    s = px * SCALE
    u = s / 256  # design units are 1/256 of the side

    mask = Image.new("L", (s, s), 0)
    ImageDraw.Draw(mask).rounded_rectangle((0, 0, s - 1, s - 1), radius=56 * u, fill=255)
    mark = Image.new("RGBA", (s, s), (0, 0, 0, 0))
    mark.paste(tile_gradient(s), (0, 0), mask)

    d = ImageDraw.Draw(mark)
    left, top, right, bottom = 56 * u, 48 * u, 200 * u, 140 * u
    d.rounded_rectangle((left, top, right, bottom), radius=12 * u, fill=WHITE)
    # Flap: a V from the upper corners down to the middle, in the tile's colour.
    inset = 14 * u
    flap = [(left + inset, top + inset), ((left + right) / 2, top + 54 * u), (right - inset, top + inset)]
    d.line(flap, fill=NAVY, width=round(10 * u), joint="curve")
    for x, y in (flap[0], flap[2]):
        r = 5 * u
        d.ellipse((x - r, y - r, x + r, y + r), fill=NAVY)

    wave(d, 62 * u, 194 * u, 172 * u, 7 * u, 66 * u, 12 * u, WHITE)
    wave(d, 62 * u, 194 * u, 198 * u, 7 * u, 66 * u, 12 * u, SEA)
    return mark.resize((px, px), Image.LANCZOS)


def inter(size, weight):
    font = ImageFont.truetype(INTER, size)
    font.set_variation_by_axes([weight, 0])  # wght, slnt (upright)
    return font


def draw_wide(width, height):
    """Mark on the left, the two-word wordmark beside it, on a transparent canvas."""
    margin = 16
    mark_px = height - 2 * margin
    gap = 26
    text_left = margin + mark_px + gap
    room = width - text_left - margin

    first, second, space = "Tarnwell", "Quayline", " "
    s = SCALE
    # Largest size whose two words fit the room; measured at the render scale.
    size = 40
    while True:
        f1, f2 = inter((size + 1) * s, 700), inter((size + 1) * s, 500)
        total = f1.getlength(first + space) + f2.getlength(second)
        if total > room * s:
            break
        size += 1
    f1, f2 = inter(size * s, 700), inter(size * s, 500)

    canvas = Image.new("RGBA", (width * s, height * s), (0, 0, 0, 0))
    d = ImageDraw.Draw(canvas)
    # Centre the capital height, not the full line box, on the mark's middle.
    cap_top, cap_bottom = f1.getbbox("T", anchor="ls")[1], 0
    baseline = height * s / 2 + (cap_bottom - cap_top) / 2
    x = text_left * s
    d.text((x, baseline), first, font=f1, fill=NAVY, anchor="ls")
    x += f1.getlength(first + space)
    d.text((x, baseline), second, font=f2, fill=WORD_TEAL, anchor="ls")

    wide = canvas.resize((width, height), Image.LANCZOS)
    mark = draw_mark(mark_px)
    wide.alpha_composite(mark, (margin, margin))
    return wide


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "web/dist/img"
    out.mkdir(parents=True, exist_ok=True)
    draw_mark(256).save(out / "tarnwell-email-server-logo.png", optimize=True)
    draw_wide(720, 160).save(out / "tarnwell-emailserver-rectangle-logo.png", optimize=True)


if __name__ == "__main__":
    main()
