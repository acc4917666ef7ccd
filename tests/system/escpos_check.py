"""Reading ESC/POS raster streams back into pictures with Pillow, and the same
thresholding done by Pillow itself, so the agent's converter is checked by
code that shares nothing with it."""

import io
import random
import struct

from PIL import Image, ImageChops

INIT = b"\x1b\x40"
RASTER = b"\x1d\x76\x30\x00"
FEED_CUT = b"\x1b\x64\x03\x1d\x56\x00"


def split_streams(data):
    """Split concatenated streams (ESC @ … feed, cut) into their rasters.

    Returns one Pillow "1" image per stream (black dots as 0, like Pillow's
    own bilevel images), with the stream's consecutive GS v 0 blocks stacked."""
    pages = []
    pos = 0
    while pos < len(data):
        assert data[pos:pos + 2] == INIT, f"no ESC @ at {pos}: {data[pos:pos + 16]!r}"
        pos += 2
        blocks = []
        while data[pos:pos + 4] == RASTER:
            xl, xh, yl, yh = data[pos + 4:pos + 8]
            width_bytes, rows = xl | xh << 8, yl | yh << 8
            raster = data[pos + 8:pos + 8 + width_bytes * rows]
            assert len(raster) == width_bytes * rows, "raster cut short"
            # In the stream 1 is a black dot; a Pillow "1" image stores black as 0.
            inverted = bytes(b ^ 0xFF for b in raster)
            blocks.append(Image.frombytes("1", (width_bytes * 8, rows), inverted))
            pos += 8 + width_bytes * rows
        assert blocks, f"no GS v 0 at {pos}"
        assert data[pos:pos + 6] == FEED_CUT, f"no feed and cut at {pos}: {data[pos:pos + 6]!r}"
        pos += 6
        page = Image.new("1", (blocks[0].width, sum(b.height for b in blocks)), 1)
        y = 0
        for b in blocks:
            page.paste(b, (0, y))
            y += b.height
        pages.append(page)
    return pages


def reference_raster(src, width_dots=576):
    """The raster that src should give, computed with Pillow alone: scale down
    (never up) to the receipt width, premultiply by alpha, then black where the
    alpha is at least half and the luma is below 128. Returns a "1" image of
    the raster width rounded up to whole bytes (the padding is white)."""
    src = src.convert("RGBA")
    w = min(width_dots, src.width)
    h = max(w * src.height // src.width, 1)
    scaled = src.resize((w, h), Image.NEAREST) if (w, h) != src.size else src
    premultiplied = scaled.convert("RGBa")
    r, g, b, a = premultiplied.split()
    luma = Image.merge("RGB", (r, g, b)).convert("L")
    dark = luma.point(lambda v: 255 if v < 128 else 0)
    opaque = a.point(lambda v: 255 if v >= 128 else 0)
    black = ImageChops.multiply(dark, opaque)  # 255 where both hold
    out = Image.new("1", ((w + 7) // 8 * 8, h), 1)
    out.paste(black.point(lambda v: 0 if v else 255).convert("1"), (0, 0))
    return out


# Colours that are clearly on one side of both thresholds, also after the
# rounding differences of premultiplication.
PALETTE = [
    (0, 0, 0, 255), (255, 255, 255, 255), (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255),
    (0, 0, 0, 0), (0, 0, 0, 128), (0, 0, 0, 127), (0, 255, 0, 200), (255, 255, 255, 100),
    (90, 90, 90, 255), (200, 200, 200, 255),
]


def blocky_png(width, height, block=2, seed=7):
    """A PNG of random PALETTE colours in block x block squares, so that any
    nearest-neighbour rule picks the same colour when scaling down by block."""
    rnd = random.Random(seed)
    small = Image.new("RGBA", (width // block, height // block))
    small.putdata([rnd.choice(PALETTE) for _ in range(small.width * small.height)])
    img = small.resize((width, height), Image.NEAREST)
    buf = io.BytesIO()
    img.save(buf, "PNG")
    return buf.getvalue(), img


def solid_png(width, height, colour):
    buf = io.BytesIO()
    Image.new("RGBA", (width, height), colour).save(buf, "PNG")
    return buf.getvalue()


def same_pixels(a, b):
    return a.size == b.size and ImageChops.difference(a.convert("L"), b.convert("L")).getbbox() is None


def header(width_bytes, rows):
    return RASTER + struct.pack("<HH", width_bytes, rows)
