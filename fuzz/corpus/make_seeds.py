#!/usr/bin/python3
"""Writes the seed inputs of the image, decode, routes and http fuzz targets
into the folders beside this file. Images are made with Pillow (and a few by
hand where Pillow writes none of that kind). Run it from anywhere."""

import base64
import io
import json
import struct
import zlib
from pathlib import Path

from PIL import Image

HERE = Path(__file__).resolve().parent


def write(target, name, data):
    folder = HERE / target
    folder.mkdir(exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png_by_hand(width, height, depth, colour, rows, extra=b"", idat_parts=1):
    """A PNG whose chunks we lay out ourselves (filter 0 on every row)."""
    raw = b"".join(b"\0" + r for r in rows)
    data = zlib.compress(raw)
    step = max(1, len(data) // idat_parts + 1)
    idats = b"".join(chunk(b"IDAT", data[i:i + step]) for i in range(0, len(data), step))
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + idats + chunk(b"IEND", b"")


def pillow(img, fmt, **options):
    out = io.BytesIO()
    img.save(out, fmt, **options)
    return out.getvalue()


def checker(mode, size, a, b):
    img = Image.new(mode, size)
    img.putdata([a if (x // 2 + y // 2) % 2 else b for y in range(size[1]) for x in range(size[0])])
    return img


images = {
    "grey1bit_16x4.png": pillow(checker("1", (16, 4), 0, 1), "PNG"),
    "greyalpha_5x3.png": pillow(checker("LA", (5, 3), (0, 255), (200, 60)), "PNG"),
    "rgb_9x5_optimized.png": pillow(checker("RGB", (9, 5), (10, 20, 30), (250, 240, 230)), "PNG", optimize=True),
    "rgba16_2x2.png": png_by_hand(2, 2, 16, 6, [bytes(range(16)), bytes(range(16, 32))]),
    "grey_trns_key_4x2.png": png_by_hand(4, 2, 8, 0, [b"\x00\x40\x80\xff", b"\xff\x80\x40\x00"],
                                         extra=chunk(b"tRNS", b"\x00\x80")),
    "rgb_three_idat_6x6.png": png_by_hand(6, 6, 8, 2, [bytes((x * 40 + y) % 256 for x in range(18)) for y in range(6)],
                                          extra=chunk(b"tEXt", b"Comment\0seed"), idat_parts=3),
    "palette4bit_7x3.png": pillow(checker("P", (7, 3), 1, 3), "PNG", bits=4),
    "progressive_12x10.jpg": pillow(checker("RGB", (12, 10), (0, 0, 0), (255, 255, 255)), "JPEG",
                                    progressive=True, quality=70),
    "grey_9x7.jpg": pillow(checker("L", (9, 7), 0, 255), "JPEG", quality=50),
    "cmyk_8x8.jpg": pillow(checker("CMYK", (8, 8), (0, 0, 0, 255), (0, 0, 0, 0)), "JPEG"),
    "rgb420_17x9.jpg": pillow(checker("RGB", (17, 9), (200, 0, 0), (0, 0, 200)), "JPEG", subsampling=2),
}
for name, data in images.items():
    write("image", name, data)

# ---- base64 and hex texts ----------------------------------------------------
small_png = images["greyalpha_5x3.png"]
write("decode", "b64_padded", base64.b64encode(b"any carnal pleas"))
write("decode", "b64_unpadded", base64.b64encode(b"any carnal pleasu").rstrip(b"="))
write("decode", "b64_lines", base64.encodebytes(small_png).replace(b"\n", b"\r\n"))
write("decode", "data_url", b"  data:image/png;base64," + base64.b64encode(small_png) + b"\n")
write("decode", "b64_bad_padding", b"QUJD=RA==")
write("decode", "hex_escpos", b"1b401d564200")
write("decode", "hex_mixed_case", b"DeadBEEF0a")
write("decode", "hex_odd", b"1b4")
write("decode", "bytes", bytes(range(256)))

# ---- requests through the route table ---------------------------------------
# First line "METHOD target", header lines up to an empty line, then the body.


def request(method, target, body=b"", headers=()):
    head = f"{method} {target}\n" + "".join(f"{h}\n" for h in headers) + "\n"
    return head.encode() + (body if isinstance(body, bytes) else body.encode())


def as_json(value):
    return json.dumps(value, separators=(",", ":"))


b64 = lambda data: base64.b64encode(data).decode()
png = b64(images["greyalpha_5x3.png"])
jpg = b64(images["grey_9x7.jpg"])
origin = ("Origin: http://localhost:3000", "Host: 127.0.0.1:9100")
routes = {
    "ping": request("GET", "/ping", headers=origin),
    "version": request("GET", "/version"),
    "status": request("GET", "/status"),
    "printers": request("GET", "/printers"),
    "printers_v2": request("GET", "/printers/v2", headers=("Origin: https://shop.tovrin.example",)),
    "discover": request("GET", "/discover"),
    "config_get": request("GET", "/config"),
    "config_post": request("POST", "/config", as_json({
        "default_printer": "Office Laser", "network_printers": {"Kitchen": "10.0.0.20:9100", "New": "10.1.2.3",
                                                                 "Gone": None},
        "enable_discovery": True, "receipt_width_dots": 512, "auto_update": False})),
    "config_bad_type": request("POST", "/config", '{"receipt_width_dots": 3.5}'),
    "log": request("GET", "/log"),
    "print_image_network": request("POST", "/print-image", as_json({"printer": "Kitchen", "data": png})),
    "print_image_label": request("POST", "/print-image", as_json(
        {"printer": "Label", "data": "data:image/jpeg;base64," + jpg, "width_mm": 40, "height_mm": 30})),
    "print_image_address": request("POST", "/print-image", as_json({"printer": "192.168.1.50:9100", "data": jpg})),
    "print_batch": request("POST", "/print-images-batch", as_json(
        {"printer": "Front", "images": [png, jpg], "width_mm": 58.5, "height_mm": 20})),
    "print_batch_label": request("POST", "/print-images-batch", as_json({"printer": "label", "images": [png]})),
    "test_print_query": request("GET", "/test-print?printer=Bar"),
    "test_print_post": request("POST", "/test-print", as_json({"printer": "Office Laser", "width_mm": 30,
                                                               "height_mm": 15})),
    "raw_recovery": request("POST", "/", as_json({"printer": "Bar", "data": " 1b4048656c6c6f0a1d5600\n"})),
    "raw_installed": request("POST", "/", as_json({"printer": "", "data": "1B401D5600"})),
    "preflight": request("OPTIONS", "/print-image", headers=("Origin: http://localhost:3000",
                                                             "Access-Control-Request-Method: POST")),
    "redirect": request("GET", "/printers/../ping/?x=1"),
    "bad_host": request("GET", "/ping", headers=("Host: evil.example",)),
}
for name, data in routes.items():
    write("routes", name, data)

# ---- raw HTTP -----------------------------------------------------------------
http = {
    "get": b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "post_length": b"POST /print-image HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   b"Content-Length: 13\r\n\r\n{\"printer\":1}",
    "chunked": b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: x\r\n\r\n",
    "pipelined": b"GET /a HTTP/1.1\r\nHost: h\r\n\r\nHEAD /b?q=%41 HTTP/1.1\r\nHost: h\r\n\r\n"
                 b"POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabcGET /d HTTP/1.1\r\n\r\n",
    "http10": b"GET /status/204 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    "expect_continue": b"POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody",
    "header_limit": b"GET / HTTP/1.1\r\nHost: h\r\nX-Long: " + b"a" * 600 + b"\r\n\r\n",
    "body_limit": b"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1500\r\n\r\n" + b"b" * 1500,
    "chunked_over_limit": b"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                          + b"400\r\n" + b"c" * 1024 + b"\r\n10\r\n" + b"d" * 16 + b"\r\n0\r\n\r\n",
    "two_hosts": b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
    "no_host": b"GET / HTTP/1.1\r\n\r\n",
    "bad_escape": b"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
    "options_star": b"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
}
for name, data in http.items():
    write("http", name, data)
