#!/usr/bin/python3
"""Writes the small images that the codec tests decode, with Pillow (an
encoder other than ours). Run it from anywhere; it writes next to itself."""

import struct
import zlib
from pathlib import Path

from PIL import Image

HERE = Path(__file__).resolve().parent

# 3 x 2 RGBA: opaque red, half-transparent green, fully transparent blue;
# opaque white, opaque black, 25 % grey at alpha 200.
rgba = Image.new("RGBA", (3, 2))
rgba.putdata([(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 0),
              (255, 255, 255, 255), (0, 0, 0, 255), (64, 64, 64, 200)])
rgba.save(HERE / "rgba_3x2.png")

# The same picture as a palette image with a transparency table.
rgba.convert("RGBA").quantize(colors=8, method=Image.Quantize.FASTOCTREE).save(HERE / "palette_3x2.png")

# 16-bit grey: 0x0000, 0x7fff, 0x8000, 0xffff.
grey16 = Image.new("I;16", (4, 1))
grey16.putdata([0x0000, 0x7FFF, 0x8000, 0xFFFF])
grey16.save(HERE / "grey16_4x1.png")



def write_adam7_grey(path, width, height, value):
    """An 8-bit grey PNG in Adam7 interlaced order (Pillow writes none)."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
    raw = b""
    for x0, y0, dx, dy in passes:
        xs = range(x0, width, dx)
        for y in range(y0, height, dy):
            if xs:
                raw += b"\0" + bytes(value(x, y) for x in xs)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 1)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw))
                     + chunk(b"IEND", b""))


# Interlaced grey: value = 10 * x + y, so every pixel is told apart.
write_adam7_grey(HERE / "adam7_11x9.png", 11, 9, lambda x, y: 10 * x + y)

# JPEG: left half black, right half white, 16 x 8, best quality.
jpg = Image.new("RGB", (16, 8), (255, 255, 255))
jpg.paste((0, 0, 0), (0, 0, 8, 8))
jpg.save(HERE / "halves_16x8.jpg", quality=100, subsampling=0)

# A grey JPEG.
Image.new("L", (8, 8), 100).save(HERE / "grey_8x8.jpg", quality=100)

# Every 8-bit colour type with content that makes the encoder pick all five
# row filters: gradients, flat areas and noise.
rnd_img = Image.effect_noise((61, 47), 60).convert("L")
grad = Image.linear_gradient("L").resize((61, 47))
base = Image.merge("RGBA", (rnd_img, grad, grad.transpose(Image.Transpose.FLIP_LEFT_RIGHT),
                            Image.blend(rnd_img, grad, 0.5)))
base.paste((10, 200, 30, 255), (5, 5, 25, 20))
for mode in ("L", "LA", "RGB", "RGBA"):
    base.convert(mode).save(HERE / f"filters_{mode.lower()}.png", optimize=False)
base.convert("RGB").quantize(colors=40).save(HERE / "filters_p.png")
pal = base.quantize(colors=40, method=Image.Quantize.FASTOCTREE)
pal.save(HERE / "filters_p_trns.png")
