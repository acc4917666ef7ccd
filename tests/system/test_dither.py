"""Dithering for photos on receipt printers: each mode's raster against an independent
implementation (Pillow's own Floyd-Steinberg, and plain Python for Atkinson and the 8x8
Bayer matrix), on the same luminance as the plain threshold; unknown modes refused."""

import base64
import io
import json
import random

import pytest
from PIL import Image

from escpos_check import same_pixels, split_streams


def post_json(client, path, body):
    return client.post(path, body=json.dumps(body).encode(), headers={"Content-Type": "application/json"})


@pytest.fixture
def served(agent_home):
    agent_home.write_config()  # discovery and updates off
    agent_home.start()
    return agent_home


def photo(width, height, alpha=False, seed=1):
    """Gradients with grain; with alpha, some pixels half or fully transparent."""
    rnd = random.Random(seed)
    img = Image.new("RGBA", (width, height))
    img.putdata([((x * 255) // width, (y * 255) // height, rnd.randrange(256),
                  rnd.choice([0, 90, 127, 128, 200, 255]) if alpha else 255)
                 for y in range(height) for x in range(width)])
    return img


def luminance(img, width_dots=576):
    """The raster's grey levels as a list of rows, by the converter's rules: the dot
    (x, y) samples the pixel (x * iw // w, y * ih // h); colours premultiplied on 16 bits
    and cut to their high byte; (299 R + 587 G + 114 B) // 1000; white below half
    opacity."""
    iw, ih = img.size
    w = min(width_dots, iw)
    h = max(w * ih // iw, 1)
    px = img.load()
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            r, g, b, a = px[x * iw // w, y * ih // h]
            pre = [((c * 257) * (a * 257) // 65535) >> 8 for c in (r, g, b)]
            row.append(255 if a < 128 else (299 * pre[0] + 587 * pre[1] + 114 * pre[2]) // 1000)
        rows.append(row)
    return rows


def to_image(black_rows):
    """A "1" image (black as 0) padded to whole bytes, like the raster read back."""
    h, w = len(black_rows), len(black_rows[0])
    img = Image.new("1", ((w + 7) // 8 * 8, h), 1)
    img.putdata([0 if (x < w and black_rows[y][x]) else 1 for y in range(h) for x in range(img.width)])
    return img


def floyd_steinberg(lum):
    """Pillow's Floyd-Steinberg on an "L" image of these grey levels."""
    grey = Image.new("L", (len(lum[0]), len(lum)))
    grey.putdata([v for row in lum for v in row])
    dithered = grey.convert("1")  # Floyd-Steinberg is Pillow's default
    return [[dithered.getpixel((x, y)) == 0 for x in range(grey.width)] for y in range(grey.height)]


def atkinson(lum):
    h, w = len(lum), len(lum[0])
    acc = [[0] * (w + 2) for _ in range(h + 2)]
    out = []
    for y in range(h):
        row = []
        for x in range(w):
            v = lum[y][x] + acc[y][x]
            black = v < 128
            e = int((v - (0 if black else 255)) / 8)  # cut toward zero
            for dx, dy in ((1, 0), (2, 0), (-1, 1), (0, 1), (1, 1), (0, 2)):
                if 0 <= x + dx < w + 2:
                    acc[y + dy][x + dx] += e
            row.append(black)
        out.append(row)
    return out


def bayer(lum):
    m = [[0]]
    while len(m) < 8:  # each entry e -> 4e + (0 2 / 3 1)
        n = len(m)
        m = [[4 * m[y % n][x % n] + [[0, 2], [3, 1]][y // n][x // n] for x in range(2 * n)] for y in range(2 * n)]
    return [[v < 4 * m[y % 8][x % 8] + 2 for x, v in enumerate(row)] for y, row in enumerate(lum)]


@pytest.mark.parametrize("mode, source", [
    ("floyd-steinberg", photo(200, 60)),
    ("floyd-steinberg", photo(700, 90, seed=2)),  # scaled to 576 dots first
    ("atkinson", photo(200, 60)),
    ("atkinson", photo(120, 40, alpha=True)),
    ("bayer", photo(200, 60)),
    ("bayer", photo(130, 40, alpha=True)),
])
def test_dithered_raster_matches_an_independent_implementation(served, fake_printer, mode, source):
    printer = fake_printer(netns=served.netns)
    buf = io.BytesIO()
    source.save(buf, "PNG")
    resp = post_json(served.client(timeout=60), "/print-image",
                     {"printer": printer.address, "data": base64.b64encode(buf.getvalue()).decode(), "dither": mode})
    assert (resp.status, resp.body) == (200, b"OK"), resp
    [job] = printer.wait_for_jobs(1)
    [page] = split_streams(job)
    want = {"floyd-steinberg": floyd_steinberg, "atkinson": atkinson, "bayer": bayer}[mode](luminance(source))
    assert same_pixels(page, to_image(want)), mode


def test_threshold_and_no_dither_are_the_plain_rule_and_unknown_modes_are_refused(served, fake_printer):
    printer = fake_printer(netns=served.netns)
    client = served.client(timeout=60)
    source = photo(200, 60, alpha=True)
    buf = io.BytesIO()
    source.save(buf, "PNG")
    data = base64.b64encode(buf.getvalue()).decode()
    for extra in ({}, {"dither": "threshold"}, {"dither": ""}):
        resp = post_json(client, "/print-image", {"printer": printer.address, "data": data, **extra})
        assert (resp.status, resp.body) == (200, b"OK"), (extra, resp)
    jobs = printer.wait_for_jobs(3)
    assert jobs[0] == jobs[1] == jobs[2]
    plain = [[v < 128 for v in row] for row in luminance(source)]
    assert same_pixels(split_streams(jobs[0])[0], to_image(plain))

    message = b'unknown dither "sierra": use threshold, floyd-steinberg, atkinson or bayer\n'
    for path, body in [("/print-image", {"printer": printer.address, "data": data, "dither": "sierra"}),
                       ("/print-images-batch", {"printer": printer.address, "images": [data], "dither": "sierra"}),
                       ("/test-print", {"printer": printer.address, "dither": "sierra"})]:
        resp = post_json(client, path, body)
        assert (resp.status, resp.body) == (400, message), (path, resp)
    resp = post_json(client, "/test-print", {"printer": printer.address, "dither": "bayer"})
    assert (resp.status, resp.body) == (200, b"OK"), resp
    assert len(printer.wait_for_jobs(4)) == 4
