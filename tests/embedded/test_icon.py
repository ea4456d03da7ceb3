"""Checks quillon.ico, the PNGs it was packed from, and the desktop entry.

ICON_FILE names the .ico, ICON_PNG_DIR the folder of icon-<S>.png, DESKTOP_FILE the
desktop entry.
"""
import configparser
import os
import shutil
import struct
import subprocess
import unittest

SIZES = [16, 24, 32, 48, 64, 96, 128, 192, 256]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
BITMAPINFOHEADER_SIZE = 40
BI_RGB = 0


def ico_entries(ico):
    """The directory of an .ico: (width, height, bit count, size, offset) per image."""
    reserved, kind, count = struct.unpack_from("<HHH", ico, 0)
    if (reserved, kind) != (0, 1):
        raise ValueError(f"not an icon file: reserved {reserved}, type {kind}")
    entries = []
    for i in range(count):
        width, height, _, _, _, bits, size, offset = struct.unpack_from(
            "<BBBBHHII", ico, 6 + 16 * i)
        entries.append((width or 256, height or 256, bits, size, offset))
    return entries


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != PNG_SIGNATURE:
        raise ValueError(f"{path} is not a PNG")
    return struct.unpack(">II", head[16:24])


class IconFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.environ["ICON_FILE"], "rb") as f:
            cls.ico = f.read()
        cls.entries = ico_entries(cls.ico)

    def test_nine_square_images_of_the_nine_sizes(self):
        self.assertEqual(sorted((w, h) for w, h, *_ in self.entries), [(s, s) for s in SIZES])

    def test_each_image_is_an_uncompressed_32_bit_bitmap_with_alpha(self):
        for width, height, bits, size, offset in self.entries:
            with self.subTest(size=width):
                image = self.ico[offset : offset + size]
                self.assertEqual(len(image), size, "image runs past the end of the file")
                self.assertNotEqual(image[:8], PNG_SIGNATURE, "stored as PNG")
                header_size, bmp_width, bmp_height, planes, bmp_bits, compression = (
                    struct.unpack_from("<IiiHHI", image, 0))
                # A bitmap in an icon is twice as high: the colour image, then the mask.
                self.assertEqual((header_size, bmp_width, bmp_height, planes),
                                 (BITMAPINFOHEADER_SIZE, width, 2 * height, 1))
                self.assertEqual((bits, bmp_bits, compression), (32, 32, BI_RGB))
                pixels = width * height * 4
                mask_row = (width + 31) // 32 * 4
                self.assertEqual(size, BITMAPINFOHEADER_SIZE + pixels + mask_row * height)
                alpha = image[BITMAPINFOHEADER_SIZE + 3 : BITMAPINFOHEADER_SIZE + pixels : 4]
                self.assertIn(0, alpha, "no transparent pixel")
                self.assertIn(255, alpha, "no opaque pixel")

    def test_pngs_for_installing_have_their_sizes(self):
        for size in SIZES:
            with self.subTest(size=size):
                path = os.path.join(os.environ["ICON_PNG_DIR"], f"icon-{size}.png")
                self.assertEqual(png_size(path), (size, size))


class DesktopEntryTest(unittest.TestCase):
    def test_names_the_installed_program_and_icon(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.environ["DESKTOP_FILE"], encoding="utf-8")
        section = entry["Desktop Entry"]
        self.assertEqual((section["Type"], section["Name"]), ("Application", "Quillon"))
        self.assertEqual((section["Exec"], section["Icon"]), ("quillon", "quillon"))

    @unittest.skipUnless(shutil.which("desktop-file-validate"), "desktop-file-validate missing")
    def test_passes_desktop_file_validate(self):
        result = subprocess.run(["desktop-file-validate", os.environ["DESKTOP_FILE"]],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
