"""Network label printers in their own languages: four pinned printers (ZPL, EPL, TSPL,
CPCL) get the same images, and each stream is read back by a decoder written here from
the makers' manuals into the bitmap the image should give; the printers' keys go through
/config and stay in the settings file as they were written."""

import base64
import io
import json
import re
import shutil
import subprocess

import pytest
from PIL import Image

from harness.agent import REPO_ROOT

B64 = lambda data: base64.b64encode(data).decode()  # noqa: E731


def post_json(client, path, body):
    return client.post(path, body=json.dumps(body).encode(), headers={"Content-Type": "application/json"})


# ---- decoders, one per language; each returns [(declared width or None, rows)] with
# rows a list of lists of booleans (True: black) as wide as the data's whole bytes ------

def unpack(data, per_row, white_is_one):
    rows = []
    for y in range(len(data) // per_row):
        bits = []
        for byte in data[y * per_row:(y + 1) * per_row]:
            bits += [bool(byte >> (7 - k) & 1) != white_is_one for k in range(8)]
        rows.append(bits)
    return rows


def zpl_hex(data, per_row):
    """ZPL II guide, ^GF with ASCII hex: G..Y count 1..19 and g..z 20..400 before a digit,
    ',' pads the row with 0, ':' repeats the row before. ('!', a fill with "ones" that
    readers take differently, must not appear.)"""
    out, row, previous, count = [], "", None, 0
    for c in data.decode("ascii"):
        if c in "\r\n":
            continue
        if "G" <= c <= "Y":
            count += ord(c) - ord("G") + 1
            continue
        if "g" <= c <= "z":
            count += 20 * (ord(c) - ord("g") + 1)
            continue
        if c == ",":
            row += "0" * (2 * per_row - len(row))
        elif c == ":":
            assert previous is not None and row == ""
            row = previous
        else:
            assert c in "0123456789ABCDEFabcdef", c
            row += c * max(count, 1)
            count = 0
        if len(row) == 2 * per_row:
            out.append(row)
            previous, row = row, ""
    assert row == "" and count == 0
    return bytes.fromhex("".join(out))


def decode_zpl(stream):
    labels = []
    for fmt in re.findall(rb"\^XA(.*?)\^XZ", stream, re.S):
        width = int(re.search(rb"\^PW(\d+)", fmt).group(1))
        height = int(re.search(rb"\^LL(\d+)", fmt).group(1))
        rows = []
        for y, b, c, d, data in re.findall(rb"\^FO0,(\d+)\^GFA,(\d+),(\d+),(\d+),(.*?)\^FS", fmt, re.S):
            assert int(b) == int(c) and int(y) == len(rows)
            raw = zpl_hex(data, int(d))
            assert len(raw) == int(c)
            rows += unpack(raw, int(d), white_is_one=False)
        assert len(rows) == height
        labels.append((width, rows))
    return labels


def decode_binary(stream, pattern, white_is_one, ending):
    """A header naming bytes per row and rows, the raw bytes, then the print command."""
    labels, pos = [], 0
    while pos < len(stream):
        m = re.compile(pattern, re.S).match(stream, pos)
        assert m, stream[pos:pos + 60]
        per_row, rows = int(m.group("bytes")), int(m.group("rows"))
        data = stream[m.end():m.end() + per_row * rows]
        pos = m.end() + per_row * rows
        assert stream[pos:pos + len(ending)] == ending, stream[pos:pos + 20]
        pos += len(ending)
        width = int(m.group("width")) if "width" in m.groupdict() else None
        labels.append((width, unpack(data, per_row, white_is_one)))
    return labels


def decode_epl(stream):
    # EPL2 guide: N, q (width in dots), GW x,y,bytes,rows,DATA (1 = white), P1.
    return decode_binary(stream, rb"\nN\nq(?P<width>\d+)\nGW0,0,(?P<bytes>\d+),(?P<rows>\d+),", True, b"\nP1\n")


def decode_tspl(stream):
    # TSPL manual: SIZE w mm,h mm; CLS; BITMAP x,y,bytes,rows,mode,DATA (1 = white); PRINT.
    return decode_binary(stream, rb"SIZE [\d.]+ mm,[\d.]+ mm\r\nCLS\r\nBITMAP 0,0,(?P<bytes>\d+),(?P<rows>\d+),0,",
                         True, b"\r\nPRINT 1,1\r\n")


def decode_cpcl(stream):
    # CPCL manual: "! 0 200 200 height 1", PAGE-WIDTH, CG bytes rows x y DATA (1 = black), FORM, PRINT.
    return decode_binary(stream, rb"! 0 200 200 \d+ 1\r\nPAGE-WIDTH (?P<width>\d+)\r\nCG (?P<bytes>\d+) (?P<rows>\d+) 0 0 ",
                         False, b"\r\nFORM\r\nPRINT\r\n")


DECODERS = {"zpl": decode_zpl, "epl": decode_epl, "tspl": decode_tspl, "cpcl": decode_cpcl}


def expected(img, width, height):
    """The plain rule on a label of width x height dots: dot (x, y) samples pixel
    (x * iw // width, y * ih // height); black when at least half opaque and the
    premultiplied luma is below 128."""
    img = img.convert("RGBA")
    px, iw, ih = img.load(), img.width, img.height
    out = []
    for y in range(height):
        row = []
        for x in range(width):
            r, g, b, a = px[x * iw // width, y * ih // height]
            pre = [((c * 257) * (a * 257) // 65535) >> 8 for c in (r, g, b)]
            row.append(a >= 128 and (299 * pre[0] + 587 * pre[1] + 114 * pre[2]) // 1000 < 128)
        out.append(row)
    return out


# An independent renderer of ZPL (pinned in docs/package-lock.json, installed by
# scripts/setup.sh): it reads the stream as a printer would and draws the label.
RENDERER = REPO_ROOT / "docs" / "node_modules" / "zpl-renderer-js"
RENDER_JS = """
const { ready } = require(process.argv[1]);
let zpl = "";
process.stdin.on("data", (d) => (zpl += d));
process.stdin.on("end", async () => {
  const { api } = await ready;
  const [w, h, dpmm] = process.argv.slice(2).map(Number);
  process.stdout.write(await api.zplToBase64Async(zpl, w, h, dpmm));
});
"""


def render_zpl(label, width_mm, height_mm, dpmm):
    """The black dots of one ZPL label as the renderer draws them."""
    if shutil.which("node") is None or not RENDERER.is_dir():
        pytest.skip(f"the ZPL renderer is not installed ({RENDERER}); scripts/setup.sh installs it")
    out = subprocess.run(["node", "-e", RENDER_JS, str(RENDERER), str(width_mm), str(height_mm), str(dpmm)],
                         input=label, capture_output=True, timeout=120, check=True)
    img = Image.open(io.BytesIO(base64.b64decode(out.stdout))).convert("L")
    return [[img.getpixel((x, y)) < 128 for x in range(img.width)] for y in range(img.height)]


def visible(rows, width):
    for row in rows:
        assert len(row) == (width + 7) // 8 * 8 and not any(row[width:]), "padding must be white"
    return [row[:width] for row in rows]


def png(img):
    buf = io.BytesIO()
    img.save(buf, "PNG")
    return buf.getvalue()


def checker(width, height):
    img = Image.new("RGBA", (width, height), (255, 255, 255, 255))
    img.putdata([(0, 0, 0, 255) if (x // 3 + y // 2) % 2 else (255, 255, 255, 255)
                 for y in range(height) for x in range(width)])
    return img


def with_alpha():
    """Transparent black reads white, half-opaque black and opaque red read black."""
    img = Image.new("RGBA", (8, 4))
    colours = [(0, 0, 0, 0), (0, 0, 0, 200), (255, 0, 0, 255), (255, 255, 255, 200)]
    img.putdata([colours[(x + y) % 4] for y in range(4) for x in range(8)])
    return img


def pinned_home(agent_home, fake_printer):
    printers = {lang: fake_printer(netns=agent_home.netns) for lang in DECODERS}
    receipt = fake_printer(netns=agent_home.netns)
    agent_home.write_config(network_printers={
        "Zebra": {"address": printers["zpl"].address, "language": "zpl"},
        "Eltron": {"address": printers["epl"].address, "language": "epl", "dpi": 203},
        "Tsc": {"address": printers["tspl"].address, "language": "tspl", "dpi": 300},
        "Mobile": {"address": printers["cpcl"].address, "language": "cpcl"},
        "Receipt": receipt.address,
    })
    agent_home.start()
    return printers, receipt


def test_same_images_on_four_languages(agent_home, fake_printer):
    printers, _ = pinned_home(agent_home, fake_printer)
    client = agent_home.client(timeout=60)
    images = [checker(45, 20), with_alpha()]
    names = {"zpl": "Zebra", "epl": "Eltron", "tspl": "Tsc", "cpcl": "Mobile"}
    # 50.8 x 25.4 mm: 406 x 203 dots at 203 dpi (not whole bytes), 600 x 300 at 300 dpi.
    sizes = {"zpl": (406, 203), "epl": (406, 203), "tspl": (600, 300), "cpcl": (406, 203)}
    for lang, name in names.items():
        resp = post_json(client, "/print-images-batch",
                         {"printer": name, "images": [B64(png(i)) for i in images], "width_mm": 50.8, "height_mm": 25.4})
        assert (resp.status, resp.body) == (200, b"OK"), (lang, resp)
        [job] = printers[lang].wait_for_jobs(1)
        labels = DECODERS[lang](job)
        assert len(labels) == 2, lang
        width, height = sizes[lang]
        for (declared, rows), img in zip(labels, images):
            assert declared in (None, width), lang
            assert len(rows) == height, lang
            assert visible(rows, width) == expected(img, width, height), lang
    log = agent_home.wait_log("CPCL label built")
    assert "ZPL label built: 406x203 dots" in log and "TSPL label built: 600x300 dots" in log

    # The ZPL labels once more, drawn by an independent renderer at 8 dots/mm (203 dpi).
    zpl = printers["zpl"].jobs[0]
    for label, img in zip(re.findall(rb"\^XA.*?\^XZ\n", zpl, re.S), images):
        drawn = render_zpl(label, 50.8, 25.4, 8)
        assert [row[:406] for row in drawn[:203]] == expected(img, 406, 203)


def test_dither_test_page_and_address_requests(agent_home, fake_printer):
    printers, receipt = pinned_home(agent_home, fake_printer)
    client = agent_home.client(timeout=60)

    # Dithering is the receipt's, dot for dot: a photo as wide as both printers.
    photo = Image.new("RGBA", (203, 60))
    photo.putdata([((x * 255) // 203, (y * 255) // 60, (x * y) % 256, 255) for y in range(60) for x in range(203)])
    body = {"data": B64(png(photo)), "dither": "floyd-steinberg", "width_mm": 25.4, "height_mm": 7.5}
    assert post_json(client, "/print-image", {**body, "printer": "Zebra"}).status == 200
    assert post_json(client, "/print-image", {**body, "printer": "Receipt"}).status == 200
    [(width, rows)] = decode_zpl(printers["zpl"].wait_for_jobs(1)[0])
    [raster] = receipt.wait_for_jobs(1)
    assert raster[:10] == b"\x1b\x40\x1d\x76\x30\x00" + bytes([26, 0, 60, 0])
    assert (width, len(rows)) == (203, 60)
    assert visible(rows, 203) == visible(unpack(raster[10:10 + 26 * 60], 26, False), 203)

    # The test page in the printer's language at the label size.
    resp = post_json(client, "/test-print", {"printer": "Tsc"})
    assert resp.status == 200, resp
    [(_, page)] = decode_tspl(printers["tspl"].wait_for_jobs(1)[0])
    assert len(page) == 295 and len(page[0]) == 592  # 50 x 25 mm at 300 dpi
    assert any(any(row) for row in page)

    # A printer named by its address is told its language and dpi by the request.
    resp = post_json(client, "/print-image", {"printer": printers["epl"].address, "language": "EPL", "dpi": 300,
                                              "data": B64(png(checker(16, 8)))})
    assert resp.status == 200, resp
    [(width, rows)] = decode_epl(printers["epl"].wait_for_jobs(1)[0])
    assert (width, len(rows)) == (591, 295)
    assert visible(rows, 591) == expected(checker(16, 8), 591, 295)
    resp = post_json(client, "/print-image", {"printer": printers["epl"].address, "language": "pcl", "data": "QUJD"})
    assert (resp.status, resp.body) == (400, b"language must be one of escpos, zpl, epl, tspl, cpcl\n")


def test_printer_keys_through_config(agent_home, fake_printer):
    printers, receipt = pinned_home(agent_home, fake_printer)
    client = agent_home.client()
    settings = json.loads(client.get("/config").body)
    assert settings["network_printers"]["Tsc"] == {"address": printers["tspl"].address, "language": "tspl", "dpi": 300}
    assert settings["network_printers"]["Receipt"] == {"address": receipt.address}

    before = agent_home.config_path.read_bytes()
    for change, text in [({"Dock": {"address": "10.0.0.5", "language": "pdf"}},
                          "network_printers.Dock: language must be one of escpos, zpl, epl, tspl, cpcl"),
                         ({"Dock": {"address": "10.0.0.5", "dpi": 50}}, "network_printers.Dock: dpi must be from 100 to 1200")]:
        resp = post_json(client, "/config", {"network_printers": change})
        assert (resp.status, resp.body.decode()) == (400, text + "\n")
        assert agent_home.config_path.read_bytes() == before

    pins = json.loads(before)["network_printers"]
    pins["Tsc"] = {"address": printers["tspl"].address, "language": "TSPL", "dpi": 203}
    pins["Till"] = {"address": receipt.address, "width_dots": 384}
    resp = post_json(client, "/config", {"network_printers": pins})
    assert resp.status == 200, resp
    saved = json.loads(agent_home.config_path.read_bytes())["network_printers"]
    assert saved["Tsc"] == {"address": printers["tspl"].address, "language": "tspl", "dpi": 203}
    assert saved["Till"] == {"address": receipt.address, "width_dots": 384}
    assert saved["Receipt"] == receipt.address  # an address text stays one
    assert saved["Eltron"] == {"address": printers["epl"].address, "language": "epl", "dpi": 203}

    # The receipt printer's own width.
    resp = post_json(client, "/print-image", {"printer": "Till", "data": B64(png(checker(800, 100)))})
    assert resp.status == 200, resp
    assert receipt.wait_for_jobs(1)[0][:10] == b"\x1b\x40\x1d\x76\x30\x00" + bytes([48, 0, 48, 0])
