#!/usr/bin/env python3
"""Rasterises the brand SVG sources in brand/ into the images the program ships.

    python3 scripts/brand-images.py

Needs only Python 3 and rsvg-convert (Debian: librsvg2-bin). The outputs are
committed, so neither the build nor CI needs a rasteriser:

  public/favicon.ico and desktop/icons/icon.ico
      ICO with four 32-bit BMP images, in the order 48, 32, 16, 256 pixels
  public/brand/kestrune-logo.png          2000 x 2000, 8-bit RGBA
  public/brand/kestrune-manager-icon.png  1024 x 1024, 8-bit RGB
  desktop/icons/window-icon-48.rgba       48 x 48 raw RGBA, rows top to bottom
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BRAND = os.path.join(ROOT, "brand")
ICO_SIZES = (48, 32, 16, 256)


def rasterise(svg, width, height):
    """Returns (width, height, RGBA bytes) of an SVG rendered by rsvg-convert."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.png")
        # The sources reference each other relative to brand/.
        subprocess.run(["rsvg-convert", "-w", str(width), "-h", str(height), "-o", out,
                        os.path.join(BRAND, svg)], check=True, cwd=BRAND)
        with open(out, "rb") as f:
            return decode_png_rgba(f.read())


def decode_png_rgba(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("rsvg-convert is expected to write 8-bit RGB or RGBA without interlacing")
    raw = zlib.decompress(b"".join(idat))
    bpp = 4 if colour == 6 else 3
    stride = width * bpp
    out = bytearray(stride * height)
    prev = bytearray(stride)
    for y in range(height):
        filt = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if filt == 1:
                line[x] = (line[x] + a) & 0xFF
            elif filt == 2:
                line[x] = (line[x] + b) & 0xFF
            elif filt == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 0xFF
            elif filt == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        out[y * stride:(y + 1) * stride] = line
        prev = line
    if bpp == 3:
        out = b"".join(out[i:i + 3] + b"\xff" for i in range(0, len(out), 3))
    return width, height, bytes(out)


def encode_png(width, height, pixels, channels):
    colour = {3: 2, 4: 6}[channels]
    stride = width * channels
    raw = b"".join(b"\x00" + pixels[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def drop_alpha(rgba):
    return b"".join(rgba[i:i + 3] for i in range(0, len(rgba), 4))


def bmp_dib(size, rgba):
    """A 32-bit BI_RGB icon image: header, BGRA rows bottom-up, then an all-clear AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in range(size - 1, -1, -1):
        row = rgba[y * size * 4:(y + 1) * size * 4]
        rows.append(b"".join(bytes((row[i + 2], row[i + 1], row[i], row[i + 3]))
                             for i in range(0, len(row), 4)))
    mask_stride = ((size + 31) // 32) * 4
    return header + b"".join(rows) + b"\x00" * (mask_stride * size)


def encode_ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    bodies = []
    for size, dib in images:
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(dib), offset)
        offset += len(dib)
        bodies.append(dib)
    return out + b"".join(bodies)


def write(path, data):
    path = os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{os.path.relpath(path, ROOT)}: {len(data)} bytes")


def main():
    ico = encode_ico([(s, bmp_dib(s, rasterise("kestrune-mark.svg", s, s)[2])) for s in ICO_SIZES])
    write("public/favicon.ico", ico)
    write("desktop/icons/icon.ico", ico)

    w, h, logo = rasterise("kestrune-logo.svg", 2000, 2000)
    write("public/brand/kestrune-logo.png", encode_png(w, h, logo, 4))

    w, h, icon = rasterise("kestrune-manager-icon.svg", 1024, 1024)
    write("public/brand/kestrune-manager-icon.png", encode_png(w, h, drop_alpha(icon), 3))

    _, _, window = rasterise("window-icon.svg", 48, 48)
    write("desktop/icons/window-icon-48.rgba", window)
    return 0


if __name__ == "__main__":
    sys.exit(main())
