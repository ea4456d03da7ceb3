"""Reads the generated flasher.pif back field by field.

The expected offsets and values are written out here on their own, not taken from the
generator, so a field the generator puts at the wrong place or with the wrong value fails.
The path of the file comes in SETTINGS_FILE.
"""
import os
import re
import struct
import unittest


def u16(value):
    return struct.pack("<H", value)


def u32(value):
    return struct.pack("<I", value)


def zeros(size):
    return bytes(size)


def text(value, size, pad=b"\0"):
    return value.encode("ascii").ljust(size, pad)


# (offset, expected bytes) of the basic section, offsets from the start of the file.
BASIC_FIELDS = [
    (0x00, b"\x00"),  # reserved
    (0x01, b"\xC9"),  # checksum
    (0x02, text("flasher.EXE", 30, b" ")),  # window title, blank-padded
    (0x20, u16(128)),  # largest conventional memory, KB
    (0x22, u16(128)),  # required conventional memory, KB
    (0x24, text("%tmp%\\flasher.EXE", 63)),  # program file
    (0x63, b"\x00"),  # flags: close-on-exit (0x10) off
    (0x65, zeros(64)),  # start-up folder
    (0xA5, zeros(64)),  # parameters
    (0xE5, bytes([0, 1, 0x00, 0xFF])),  # screen mode, pages, first/last vector
    (0xE9, bytes([25, 80])),  # rows, columns
    (0xEB, bytes([0, 0])),  # window row and column offset
    (0xED, u16(7)),  # system memory
    (0xEF, zeros(64)),  # shared program file
    (0x12F, zeros(64)),  # shared data file
    (0x16F, bytes([0xE0, 0x20])),  # behaviour, system flags
]

# (offset within the data, expected bytes) of "WINDOWS 386 3.0".
WINDOWS_386_FIELDS = [
    (0x00, u16(640) + u16(128)),  # largest, required conventional memory
    (0x04, u16(100) + u16(50)),  # foreground, background priority
    (0x08, u16(0) + u16(0)),  # EMS
    (0x0C, u16(1024) + u16(0)),  # XMS
    (0x10, bytes([0x00, 0x10, 0x02, 0x01])),  # flags; full screen (8) off
    (0x14, u32(0x1F)),  # video flags
    (0x20, u16(100) + u16(50)),
    (0x28, zeros(64)),  # parameters
]

WINDOWS_NT_31_FIELDS = [
    (0x0C, text("%SystemRoot%\\SYSTEM32\\CONFIG.NT", 64)),
    (0x4C, text("%SystemRoot%\\SYSTEM32\\AUTOEXEC.NT", 64)),
]

# (name, heading at, data at, data length), in file order.
HEADINGS = [
    ("MICROSOFT PIFEX", 0x171, 0x000, 0x171),
    ("WINDOWS 386 3.0", 0x187, 0x19D, 0x68),
    ("WINDOWS 286 3.0", 0x205, 0x21B, 6),
    ("WINDOWS NT  3.1", 0x221, 0x237, 0x8C),
    ("WINDOWS NT  4.0", 0x2C3, 0x2D9, 0x68C),
    ("WINDOWS VMM 4.0", 0x965, 0x97B, 0x1AC),
]
HEADING_SIZE = 22
LAST = 0xFFFF


def narrow_texts(data):
    """Every zero-delimited run of bytes, as text."""
    return {run.decode("latin-1") for run in data.split(b"\0") if run}


def wide_texts(data):
    """Every zero-delimited UTF-16LE text that starts at an even offset of data."""
    even = data[: len(data) // 2 * 2]
    return {run for run in even.decode("utf-16-le", errors="replace").split("\0") if run}


class SettingsFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.environ["SETTINGS_FILE"], "rb") as f:
            cls.pif = f.read()

    def section(self, name):
        for heading_name, _, data_at, length in HEADINGS:
            if heading_name == name:
                return self.pif[data_at : data_at + length]
        raise KeyError(name)

    def check_fields(self, data, fields):
        """Each field holds its bytes, and every byte that no field names is zero."""
        listed = set()
        for offset, expected in fields:
            with self.subTest(offset=hex(offset)):
                self.assertEqual(data[offset : offset + len(expected)], expected)
            listed.update(range(offset, offset + len(expected)))
        stray = [hex(i) for i in range(len(data)) if i not in listed and data[i] != 0]
        self.assertEqual(stray, [], "non-zero bytes outside the listed fields")

    def test_size(self):
        self.assertEqual(len(self.pif), 2855)

    def test_basic_section(self):
        self.check_fields(self.pif[:0x171], BASIC_FIELDS)

    def test_heading_chain(self):
        at = 0x171
        for name, heading_at, data_at, length in HEADINGS:
            with self.subTest(heading=name):
                self.assertEqual(at, heading_at, "chain reaches the heading at")
                raw = self.pif[at : at + HEADING_SIZE]
                self.assertEqual(raw[:16], name.encode("ascii").ljust(16, b"\0"))
                next_at, data, data_length = struct.unpack("<HHH", raw[16:])
                self.assertEqual((data, data_length), (data_at, length))
                at = next_at
        self.assertEqual(at, LAST, "the last heading ends the chain")

    def test_windows_386_section(self):
        self.check_fields(self.section("WINDOWS 386 3.0"), WINDOWS_386_FIELDS)

    def test_windows_286_section_is_zero(self):
        self.assertEqual(self.section("WINDOWS 286 3.0"), zeros(6))

    def test_windows_nt_31_section(self):
        self.check_fields(self.section("WINDOWS NT  3.1"), WINDOWS_NT_31_FIELDS)

    def test_windows_nt_40_names_narrow_and_wide(self):
        data = self.section("WINDOWS NT  4.0")
        narrow, wide = narrow_texts(data), wide_texts(data)
        for name in ["%tmp%\\flasher.EXE", "flasher.EXE", "PIFMGR.DLL"]:
            with self.subTest(name=name):
                self.assertIn(name, narrow)
                self.assertIn(name, wide)
        saved = re.compile(r"[A-Za-z]:\\(.+\\)?Temp\\flasher\.PIF", re.IGNORECASE)
        narrow_paths = {t for t in narrow if saved.fullmatch(t)}
        wide_paths = {t for t in wide if saved.fullmatch(t)}
        self.assertEqual(len(narrow_paths), 1, "one saved path in narrow characters")
        self.assertEqual(narrow_paths, wide_paths, "the same saved path in wide characters")

    def test_windows_vmm_40_names(self):
        narrow = narrow_texts(self.section("WINDOWS VMM 4.0"))
        for name in ["PIFMGR.DLL", "Terminal", "Lucida Console"]:
            with self.subTest(name=name):
                self.assertIn(name, narrow)


if __name__ == "__main__":
    unittest.main()
