"""uninstaller_identity.py <uninstall.exe>: gives the uninstaller that makensis
wrote a description of its own, in place, before it is signed.

makensis builds the uninstaller from the setup program's own stub, version
resource included, so both would describe themselves as the setup program;
the agent's updater starts only a file that does, and the uninstaller, run
silently, would remove the agent. The FileDescription text is replaced
within its slot (the new text is not longer), and the checksum that the
stub verifies at start is computed anew: it covers the file from byte 512
(after the PE headers) to the checksum itself, which follows the data that
the stub's first header announces."""
import struct
import sys
import zlib

SETUP = "Tovrin Print Agent Setup"
UNINSTALLER = "Print Agent Uninstaller"
KEY = "FileDescription\0".encode("utf-16-le")
SIGNATURE = struct.pack("<I", 0xDEADBEEF) + b"NullsoftInst"


def first_header(data):
    """Offset of the stub's first header (512-byte aligned) and the checksum's offset."""
    for offset in range(512, len(data) - 28, 512):
        if data[offset + 4:offset + 20] == SIGNATURE:
            following = struct.unpack_from("<I", data, offset + 24)[0]
            return offset, offset + following - 4
    sys.exit("uninstaller_identity: no installer header found")


def patch_description(data, end):
    at = data.find(KEY, 0, end)
    if at < 6 or data.find(KEY, at + 1, end) != -1:
        sys.exit("uninstaller_identity: expected one FileDescription in the version resource")
    start = at - 6  # String: wLength, wValueLength, wType, then the key
    length, value_length, kind = struct.unpack_from("<HHH", data, start)
    value = at + len(KEY)
    value += (4 - (value - start) % 4) % 4  # the value starts on a 32-bit boundary
    old = (SETUP + "\0").encode("utf-16-le")
    if kind != 1 or value_length != len(SETUP) + 1 or data[value:value + len(old)] != old:
        sys.exit("uninstaller_identity: the description is not the setup program's")
    new = (UNINSTALLER + "\0").encode("utf-16-le")
    assert len(new) <= len(old) and value + len(old) <= start + length
    data[value:value + len(old)] = new.ljust(len(old), b"\0")
    struct.pack_into("<H", data, start + 2, len(UNINSTALLER) + 1)


def main(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    header, crc_at = first_header(data)
    if struct.unpack_from("<I", data, crc_at)[0] != zlib.crc32(data[512:crc_at]):
        sys.exit("uninstaller_identity: the checksum does not cover what it should; not changing the file")
    patch_description(data, header)
    struct.pack_into("<I", data, crc_at, zlib.crc32(data[512:crc_at]))
    with open(path, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
