#!/usr/bin/python3
"""The benchmark images: two of 576 x 2000, a black-and-white receipt and a
photo-like picture (smooth gradients with noise, which compresses poorly,
about 1.5 MB), and a large one for memory: 1600 x 2000 RGB noise, about
8.2 MB (10.9 MB as base64)."""
import random
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFilter

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
W, H = 576, 2000
rnd = random.Random(42)

# Black and white: text-like bars, rules and a barcode, as receipts have.
bw = Image.new("RGBA", (W, H), (255, 255, 255, 255))
d = ImageDraw.Draw(bw)
y = 20
while y < H - 40:
    x = 16
    while x < W - 40:
        w = rnd.randint(6, 40)
        d.rectangle([x, y, x + w, y + 14], fill=(0, 0, 0, 255))
        x += w + rnd.randint(4, 14)
    y += rnd.choice([24, 24, 24, 40])
    if rnd.random() < 0.05:
        d.rectangle([16, y, W - 16, y + 2], fill=(0, 0, 0, 255))
        y += 10
for x in range(40, W - 40, 3):
    if rnd.random() < 0.5:
        d.rectangle([x, H - 38, x + rnd.randint(0, 2), H - 4], fill=(0, 0, 0, 255))
bw.save(out / "bw_576x2000.png")

# Photo-like: gradients, blurred shapes and grain, opaque RGB.
photo = Image.new("RGB", (W, H))
px = photo.load()
for yy in range(H):
    for xx in range(W):
        px[xx, yy] = ((xx * 255) // W, (yy * 255) // H, ((xx + yy) * 255) // (W + H))
d = ImageDraw.Draw(photo)
for _ in range(60):
    cx, cy, r = rnd.randint(0, W), rnd.randint(0, H), rnd.randint(20, 120)
    d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=tuple(rnd.randint(0, 255) for _ in range(3)))
photo = photo.filter(ImageFilter.GaussianBlur(6))
noise = Image.effect_noise((W, H), 24).convert("RGB")
photo = Image.blend(photo, noise, 0.25)
photo.save(out / "photo_576x2000.png")

# Large: grain on every channel, nearly incompressible.
big = Image.merge("RGB", [Image.effect_noise((1600, 2000), 19) for _ in range(3)])
big.save(out / "noise_1600x2000.png")
