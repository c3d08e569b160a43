import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const root = fileURLToPath(new URL("../../", import.meta.url));
const read = (path: string) => readFileSync(root + path);

function pngHeader(bytes: Buffer) {
  expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  expect(bytes.toString("latin1", 12, 16)).toBe("IHDR");
  return {
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    bitDepth: bytes[24],
    colourType: bytes[25],
  };
}

describe("brand images", () => {
  it.each([
    ["public/brand/kestrune-logo.png", { width: 2000, height: 2000, bitDepth: 8, colourType: 6 }],
    ["public/brand/kestrune-manager-icon.png", { width: 1024, height: 1024, bitDepth: 8, colourType: 2 }],
  ])("%s has the size and colour type the page expects", (path, expected) => {
    expect(pngHeader(read(path))).toEqual(expected);
  });

  it.each(["public/favicon.ico", "desktop/icons/icon.ico"])(
    "%s holds four 32-bit images of 48, 32, 16 and 256 pixels, in that order",
    (path) => {
      const ico = read(path);
      expect([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)]).toEqual([0, 1, 4]);
      const entries = [0, 1, 2, 3].map((i) => {
        const at = 6 + 16 * i;
        const dim = ico[at] === 0 ? 256 : ico[at]!;
        const bytes = ico.readUInt32LE(at + 8);
        const offset = ico.readUInt32LE(at + 12);
        // Each image is a BMP info header whose height counts the colour rows and the mask rows.
        const dib = ico.subarray(offset, offset + bytes);
        expect(dib.readUInt32LE(0)).toBe(40);
        expect(dib.readInt32LE(4)).toBe(dim);
        expect(dib.readInt32LE(8)).toBe(dim * 2);
        expect(dib.readUInt16LE(14)).toBe(32);
        expect(ico[at + 1] === 0 ? 256 : ico[at + 1]).toBe(dim);
        expect(ico.readUInt16LE(at + 6)).toBe(32);
        expect(offset + bytes).toBeLessThanOrEqual(ico.length);
        return dim;
      });
      expect(entries).toEqual([48, 32, 16, 256]);
    },
  );

  it("the two icon files carry the same images", () => {
    expect(read("public/favicon.ico").equals(read("desktop/icons/icon.ico"))).toBe(true);
  });

  it("the default window icon is 48 x 48 opaque RGBA with a light glyph on black", () => {
    const rgba = read("desktop/icons/window-icon-48.rgba");
    expect(rgba.length).toBe(48 * 48 * 4);
    const pixel = (x: number, y: number) => [...rgba.subarray((y * 48 + x) * 4, (y * 48 + x) * 4 + 4)];
    for (let i = 3; i < rgba.length; i += 4) expect(rgba[i]).toBe(255);
    expect(pixel(0, 0)).toEqual([0, 0, 0, 255]);
    expect(pixel(24, 20)).toEqual([255, 255, 255, 255]);
  });
});
