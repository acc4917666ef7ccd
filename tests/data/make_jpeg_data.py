#!/usr/bin/python3
"""Writes the JPEG files that the band and row decoder tests convert on both
platforms, with Pillow (an encoder other than ours): every common chroma
subsampling, grey, progressive and CMYK, at sizes that span several bands.
Run it from anywhere; it writes next to itself."""

from pathlib import Path

from PIL import Image

HERE = Path(__file__).resolve().parent


def picture(w, h, mode="RGB"):
    """Gradients with grain and a dark block, so the raster has both colours."""
    noise = Image.effect_noise((w, h), 40).convert("L")
    grad = Image.linear_gradient("L").resize((w, h))
    img = Image.merge("RGB", (grad, noise, grad.transpose(Image.Transpose.FLIP_LEFT_RIGHT)))
    img.paste((20, 20, 20), (w // 5, h // 4, w // 2, h // 2))
    return img.convert(mode)


# Pillow's subsampling: 0 = 4:4:4, 1 = 4:2:2, 2 = 4:2:0.
picture(61, 37).save(HERE / "rows_444_61x37.jpg", quality=85, subsampling=0)
picture(300, 70).save(HERE / "rows_422_300x70.jpg", quality=85, subsampling=1)
picture(900, 70).save(HERE / "rows_420_900x70.jpg", quality=70, subsampling=2)
picture(130, 150, "L").save(HERE / "rows_grey_130x150.jpg", quality=85)
picture(200, 90).save(HERE / "rows_progressive_200x90.jpg", quality=80, progressive=True)
picture(40, 70, "CMYK").save(HERE / "rows_cmyk_40x70.jpg", quality=90)
