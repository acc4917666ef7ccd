#!/usr/bin/python3
"""The label images, each at its label's size in dots at 203 dpi so that the
agent prints it dot for dot: a shipping label of 4 x 6 in (812 x 1218) in
black and white and as a photo (gradients, soft shapes and grain, which
compresses poorly), and a small 2 x 1 in (406 x 203) shelf label in black
and white. Prints nothing; writes the PNG files into the folder given."""
import random
import sys
from pathlib import Path

from PIL import Image, ImageDraw, ImageFilter

SIZES = {"shipping": (812, 1218), "shelf": (406, 203)}


def black_and_white(width, height, rnd):
    """Boxes, lines of text-like bars and a barcode, as a shipping label has."""
    img = Image.new("L", (width, height), 255)
    d = ImageDraw.Draw(img)
    d.rectangle([4, 4, width - 5, height - 5], outline=0, width=3)
    line = max(12, height // 40)
    top = 12
    while top < height * 0.6:
        left = 14
        while left < width - 50:
            word = rnd.randint(line // 2, line * 3)
            d.rectangle([left, top, left + word, top + line - 4], fill=0)
            left += word + rnd.randint(line // 3, line)
        top += line + rnd.choice([2, 6, 6, 14])
        if rnd.random() < 0.08:
            d.line([8, top, width - 9, top], fill=0, width=2)
            top += 6
    left = 24
    while left < width - 30:
        bar = rnd.choice([2, 2, 4, 6])
        d.rectangle([left, int(height * 0.65), left + bar - 1, height - 20], fill=0)
        left += bar + rnd.choice([2, 2, 4])
    return img.convert("RGBA")


def photo(width, height, rnd):
    """Opaque RGB with soft colour shapes over gradients and grain."""
    red = Image.linear_gradient("L").resize((width, height))
    green = red.rotate(90).resize((width, height))
    blue = Image.radial_gradient("L").resize((width, height))
    img = Image.merge("RGB", (red, green, blue))
    d = ImageDraw.Draw(img)
    for _ in range(40):
        x, y, r = rnd.randrange(width), rnd.randrange(height), rnd.randint(width // 20, width // 5)
        d.ellipse([x - r, y - r, x + r, y + r], fill=(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)))
    img = img.filter(ImageFilter.GaussianBlur(5))
    grain = Image.effect_noise((width, height), 30).convert("RGB")
    return Image.blend(img, grain, 0.2)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    rnd = random.Random(7)
    w, h = SIZES["shipping"]
    black_and_white(w, h, rnd).save(out / f"bw_{w}x{h}.png")
    photo(w, h, rnd).save(out / f"photo_{w}x{h}.png")
    w, h = SIZES["shelf"]
    black_and_white(w, h, rnd).save(out / f"bw_{w}x{h}.png")


if __name__ == "__main__":
    main()
