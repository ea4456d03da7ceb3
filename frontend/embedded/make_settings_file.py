#!/usr/bin/env python3
"""Writes flasher.pif, the program information file that Windows reads beside
flasher.EXE to learn how to run it: in a window that stays open after the flasher has
ended, with 640 KB of conventional memory, the flasher taken from the folder that TMP
names.

The file is the basic section (0x171 bytes) followed by a chain of extension sections,
each behind a 22-byte heading: a 16-byte zero-padded name, the offset of the next
heading (0xFFFF in the last), the offset of the section's data and its length. Every
section is described below as a table of fields; bytes that no field names stay zero.

usage: make_settings_file.py OUTPUT
"""
from dataclasses import dataclass
import struct
import sys

FILE_SIZE = 2855
HEADING_SIZE = 22
HEADING_NAME_SIZE = 16
LAST_HEADING = 0xFFFF

PROGRAM_FILE = "%tmp%\\flasher.EXE"
WINDOW_TITLE = "flasher.EXE"
ICON_FILE = "PIFMGR.DLL"
# Where the file was saved when it was made; Windows keeps it for its own use only.
SAVED_PATH = "C:\\Users\\Default\\AppData\\Local\\Temp\\flasher.PIF"


@dataclass(frozen=True)
class Field:
    """One setting: its offset within the section's data, its size and its value.

    kind is one of
      "u8", "u16", "u32"  little-endian unsigned number (the size follows from it)
      "bytes"             raw bytes, zero-padded to size
      "text"              narrow text, zero-padded to size (an empty text is all zeros)
      "blank_text"        narrow text, padded with blanks to size, no terminator
      "wide_text"         UTF-16LE text, zero-padded to size
    """

    name: str
    offset: int
    kind: str
    value: object
    size: int = 0

    def encode(self) -> bytes:
        numbers = {"u8": "<B", "u16": "<H", "u32": "<I"}
        if self.kind in numbers:
            return struct.pack(numbers[self.kind], self.value)
        if self.kind == "bytes":
            return self._padded(bytes(self.value), b"\0")
        if self.kind == "text":
            return self._padded(self.value.encode("ascii"), b"\0", terminated=True)
        if self.kind == "blank_text":
            return self._padded(self.value.encode("ascii"), b" ")
        if self.kind == "wide_text":
            return self._padded(self.value.encode("utf-16-le"), b"\0", terminated=True)
        raise ValueError(f"field {self.name}: unknown kind {self.kind!r}")

    def _padded(self, raw: bytes, pad: bytes, terminated: bool = False) -> bytes:
        terminator = (2 if self.kind == "wide_text" else 1) if terminated else 0
        if len(raw) + terminator > self.size:
            raise ValueError(f"field {self.name}: {len(raw)} bytes do not fit in {self.size}")
        return raw + pad * (self.size - len(raw))


@dataclass(frozen=True)
class Section:
    heading_name: str
    data_length: int
    fields: tuple


def empty(name: str, offset: int, size: int) -> Field:
    return Field(name, offset, "text", "", size)


# The basic section, read by every Windows version; offsets from the start of the file.
# The checksum byte keeps the value the file has always carried.
BASIC = Section("MICROSOFT PIFEX", 0x171, (
    Field("reserved", 0x00, "u8", 0),
    Field("checksum", 0x01, "u8", 0xC9),
    Field("window_title", 0x02, "blank_text", WINDOW_TITLE, 30),
    Field("max_memory_kb", 0x20, "u16", 128),
    Field("min_memory_kb", 0x22, "u16", 128),
    Field("program_file", 0x24, "text", PROGRAM_FILE, 63),
    # 0x10 would close the window on exit: off, so the flasher's last words stay readable.
    Field("flags", 0x63, "u8", 0),
    empty("startup_folder", 0x65, 64),
    # The parameters come from the command line that starts the flasher.
    empty("parameters", 0xA5, 64),
    Field("screen_mode", 0xE5, "u8", 0),
    Field("text_pages", 0xE6, "u8", 1),
    Field("first_vector", 0xE7, "u8", 0x00),
    Field("last_vector", 0xE8, "u8", 0xFF),
    Field("rows", 0xE9, "u8", 25),
    Field("columns", 0xEA, "u8", 80),
    Field("row_offset", 0xEB, "u8", 0),
    Field("column_offset", 0xEC, "u8", 0),
    Field("system_memory", 0xED, "u16", 7),
    empty("shared_program_file", 0xEF, 64),
    empty("shared_data_file", 0x12F, 64),
    Field("behaviour", 0x16F, "u8", 0xE0),
    Field("system_flags", 0x170, "u8", 0x20),
))

# Enhanced-mode settings; the full-screen bit (8) of the flags is off: a window.
WINDOWS_386 = Section("WINDOWS 386 3.0", 0x68, (
    Field("max_memory_kb", 0x00, "u16", 640),
    Field("min_memory_kb", 0x02, "u16", 128),
    Field("foreground_priority", 0x04, "u16", 100),
    Field("background_priority", 0x06, "u16", 50),
    Field("max_ems_kb", 0x08, "u16", 0),
    Field("min_ems_kb", 0x0A, "u16", 0),
    Field("max_xms_kb", 0x0C, "u16", 1024),
    Field("min_xms_kb", 0x0E, "u16", 0),
    Field("flags", 0x10, "bytes", b"\x00\x10\x02\x01", 4),
    Field("video_flags", 0x14, "u32", 0x1F),
    Field("word_20", 0x20, "u16", 100),
    Field("word_22", 0x22, "u16", 50),
    empty("parameters", 0x28, 64),
))

WINDOWS_286 = Section("WINDOWS 286 3.0", 6, ())

# The start-up files of the MS-DOS environment.
WINDOWS_NT_31 = Section("WINDOWS NT  3.1", 0x8C, (
    Field("config_file", 0x0C, "text", "%SystemRoot%\\SYSTEM32\\CONFIG.NT", 64),
    Field("autoexec_file", 0x4C, "text", "%SystemRoot%\\SYSTEM32\\AUTOEXEC.NT", 64),
))

# Our layout: four names, each as 128 wide characters followed by 128 narrow ones,
# behind a small head; the tail is reserved.
NT40_TEXT_CHARS = 128
NT40_WIDE_SIZE = 2 * NT40_TEXT_CHARS
NT40_PAIR_SIZE = NT40_WIDE_SIZE + NT40_TEXT_CHARS
NT40_FLAGS = 0x000
NT40_ICON_INDEX = 0x004
NT40_PROGRAM_FILE = 0x010
NT40_WINDOW_TITLE = NT40_PROGRAM_FILE + NT40_PAIR_SIZE
NT40_ICON_FILE = NT40_WINDOW_TITLE + NT40_PAIR_SIZE
NT40_SAVED_PATH = NT40_ICON_FILE + NT40_PAIR_SIZE


def wide_and_narrow(name: str, offset: int, text: str) -> tuple:
    return (Field(name + "_wide", offset, "wide_text", text, NT40_WIDE_SIZE),
            Field(name, offset + NT40_WIDE_SIZE, "text", text, NT40_TEXT_CHARS))


WINDOWS_NT_40 = Section("WINDOWS NT  4.0", 0x68C, (
    Field("flags", NT40_FLAGS, "u32", 0),
    Field("icon_index", NT40_ICON_INDEX, "u16", 0),
    *wide_and_narrow("program_file", NT40_PROGRAM_FILE, PROGRAM_FILE),
    *wide_and_narrow("window_title", NT40_WINDOW_TITLE, WINDOW_TITLE),
    *wide_and_narrow("icon_file", NT40_ICON_FILE, ICON_FILE),
    *wide_and_narrow("saved_path", NT40_SAVED_PATH, SAVED_PATH),
))

# Our layout: a head of small numbers, the icon file, then the raster and the TrueType
# console font (32 bytes each, the size of a font face name); the tail is reserved.
VMM40_IDLE_SENSITIVITY = 0x00
VMM40_ICON_INDEX = 0x02
VMM40_ROWS = 0x04
VMM40_COLUMNS = 0x06
VMM40_FONT_WIDTH = 0x08
VMM40_FONT_HEIGHT = 0x0A
VMM40_ICON_FILE = 0x10
VMM40_ICON_FILE_SIZE = 80
VMM40_FONT_FACE_SIZE = 32
VMM40_RASTER_FONT = VMM40_ICON_FILE + VMM40_ICON_FILE_SIZE
VMM40_TRUETYPE_FONT = VMM40_RASTER_FONT + VMM40_FONT_FACE_SIZE

WINDOWS_VMM_40 = Section("WINDOWS VMM 4.0", 0x1AC, (
    Field("idle_sensitivity_percent", VMM40_IDLE_SENSITIVITY, "u16", 50),
    Field("icon_index", VMM40_ICON_INDEX, "u16", 0),
    Field("rows", VMM40_ROWS, "u16", 25),
    Field("columns", VMM40_COLUMNS, "u16", 80),
    Field("font_width", VMM40_FONT_WIDTH, "u16", 8),
    Field("font_height", VMM40_FONT_HEIGHT, "u16", 12),
    Field("icon_file", VMM40_ICON_FILE, "text", ICON_FILE, VMM40_ICON_FILE_SIZE),
    Field("raster_font", VMM40_RASTER_FONT, "text", "Terminal", VMM40_FONT_FACE_SIZE),
    Field("truetype_font", VMM40_TRUETYPE_FONT, "text", "Lucida Console",
          VMM40_FONT_FACE_SIZE),
))

# File order. The basic section's data comes first; each heading follows the data
# before it, and each extension section's data follows its heading.
SECTIONS = (BASIC, WINDOWS_386, WINDOWS_286, WINDOWS_NT_31, WINDOWS_NT_40, WINDOWS_VMM_40)


def section_data(section: Section) -> bytes:
    """The section's data with every field in place; fails on overlaps and overruns."""
    data = bytearray(section.data_length)
    owner = [None] * section.data_length
    for field in section.fields:
        encoded = field.encode()
        end = field.offset + len(encoded)
        if end > section.data_length:
            raise ValueError(f"{section.heading_name}: field {field.name} ends at "
                             f"{end:#x}, past the data length {section.data_length:#x}")
        for i in range(field.offset, end):
            if owner[i] is not None:
                raise ValueError(f"{section.heading_name}: field {field.name} overlaps "
                                 f"{owner[i]} at {i:#x}")
            owner[i] = field.name
        data[field.offset:end] = encoded
    return bytes(data)


def heading(name: str, next_heading: int, data_offset: int, data_length: int) -> bytes:
    raw = name.encode("ascii")
    if len(raw) >= HEADING_NAME_SIZE:
        raise ValueError(f"heading name {name!r} is too long")
    return raw.ljust(HEADING_NAME_SIZE, b"\0") + struct.pack(
        "<HHH", next_heading, data_offset, data_length)


def layout() -> list:
    """(section, heading offset, data offset) in file order. The basic section's data
    opens the file and its heading follows it; every other section's heading is followed
    by its own data."""
    placed = []
    at = BASIC.data_length
    for section in SECTIONS:
        data_at = 0 if section is BASIC else at + HEADING_SIZE
        placed.append((section, at, data_at))
        at += HEADING_SIZE + (0 if section is BASIC else section.data_length)
    return placed


def settings_file() -> bytes:
    placed = layout()
    out = bytearray(section_data(BASIC))
    for index, (section, _, data_at) in enumerate(placed):
        is_last = index == len(placed) - 1
        next_heading = LAST_HEADING if is_last else placed[index + 1][1]
        out += heading(section.heading_name, next_heading, data_at, section.data_length)
        if section is not BASIC:
            out += section_data(section)
    if len(out) != FILE_SIZE:
        raise ValueError(f"settings file is {len(out)} bytes, expected {FILE_SIZE}")
    return bytes(out)


def main(argv: list) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    data = settings_file()
    try:
        with open(argv[1], "wb") as out:
            out.write(data)
    except OSError as error:
        print(f"make_settings_file.py: cannot write {argv[1]}: {error.strerror}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
