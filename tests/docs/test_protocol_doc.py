"""docs/protocol.md is the one description of the wire protocol. Each side keeps its own
copy of the codes on purpose (the flasher, the simulated bootloader, our AVR bootloader,
and the tests that speak the protocol by hand); this test reads every copy and checks it
against the document's tables, so that a code changed in one place alone fails here."""
import os
import re
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = os.path.join(ROOT, "docs", "protocol.md")


def read(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        return f.read()


def doc_table(marker):
    """The rows of the table below `<!-- marker: ... -->`, as lists of cell texts."""
    lines = read(DOC).splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"<!-- {marker}:"))
    rows = []
    for line in lines[start + 3:]:  # past the comment, the heading and the rule
        if not line.startswith("|"):
            break
        rows.append([cell.strip().strip("`") for cell in line.strip("|").split("|")])
    return rows


def doc_codes():
    return {row[0]: int(row[1], 16) for row in doc_table("codes")}


def number(text):
    return int(text, 0)


def cxx_constants(text):
    """`inline constexpr <type> NAME = VALUE;` in C++ headers."""
    pattern = r"inline constexpr [\w:]+ (\w+) = (0x[0-9A-Fa-f]+|\d+(?:\.\d+)?);"
    return {name: value for name, value in re.findall(pattern, text)}


def c_defines(text):
    return {name: value for name, value in re.findall(r"#define (\w+) (0x[0-9A-Fa-f]+)\b", text)}


def python_constants(text):
    """Module-level `A, B = 0x.., 0x..` and `A = 0x..` assignments."""
    found = {}
    for names, values in re.findall(r"^([A-Z_][A-Z0-9_, ]*) = (0x[0-9A-Fa-f]+(?:, 0x[0-9A-Fa-f]+)*)$",
                                    text, re.M):
        for name, value in zip(names.split(", "), values.split(", ")):
            found[name.strip()] = value
    return found


def literal_table(text):
    """The `{"NAME", NAME, 0x..}` rows of the flasher's own wire test."""
    return dict(re.findall(r'\{"(\w+)", \w+, (0x[0-9A-Fa-f]+)\}', text))


def is_code(name):
    return name in ("ESCAPE", "XOFF") or name.startswith(("CMD_", "ANS_"))


class CodeTables(unittest.TestCase):
    def check(self, where, table, complete):
        codes = doc_codes()
        table = {name: number(value) for name, value in table.items() if is_code(name)}
        self.assertTrue(table, f"{where}: no codes found")
        for name, value in table.items():
            with self.subTest(where=where, code=name):
                self.assertIn(name, codes, f"{where} has a code the document does not know")
                self.assertEqual(value, codes[name], f"{where}: {name} = 0x{value:02X}")
        if complete:
            self.assertEqual(sorted(table), sorted(codes), f"{where} lacks codes")

    def test_the_document_has_every_code_once(self):
        rows = doc_table("codes")
        self.assertEqual(len(rows), len(doc_codes()))
        self.assertEqual(len(rows), 18)

    def test_flasher(self):
        self.check("flasher/protocol.h", cxx_constants(read("flasher/protocol.h")), True)

    def test_simulated_bootloader(self):
        self.check("simulator/wire.h", cxx_constants(read("simulator/wire.h")), True)

    def test_avr_bootloader(self):
        self.check("firmware/bootloader/codes.h", c_defines(read("firmware/bootloader/codes.h")),
                   True)

    def test_flasher_wire_test(self):
        self.check("tests/flasher/protocol_test.cpp",
                   literal_table(read("tests/flasher/protocol_test.cpp")), True)

    def test_python_tests(self):
        folder = os.path.join(ROOT, "tests", "firmware")
        seen = {}
        for name in sorted(os.listdir(folder)):
            if name.endswith(".py"):
                seen.update(python_constants(read(os.path.join("tests", "firmware", name))))
        self.check("tests/firmware/*.py", seen, False)


class Escapes(unittest.TestCase):
    def test_each_side_escapes_as_the_document_says(self):
        codes = doc_codes()
        wire = {int(data.split()[0], 16): [int(b, 16) for b in line.split()]
                for data, line in doc_table("escapes")}
        self.assertEqual(sorted(wire), sorted([codes["XOFF"], codes["ESCAPE"]]))
        simulator = {name: number(v) for name, v in cxx_constants(read("simulator/wire.h")).items()}
        firmware_bit = number(c_defines(read("firmware/bootloader/codes.h"))["ESCAPED_BIT"])
        for data, line in wire.items():
            with self.subTest(data=hex(data)):
                self.assertEqual(line[0], codes["ESCAPE"])
                self.assertEqual(data ^ firmware_bit, line[1])
        self.assertEqual(simulator["ESCAPED_XOFF"], wire[codes["XOFF"]][1])
        self.assertEqual(simulator["ESCAPED_ESCAPE"], wire[codes["ESCAPE"]][1])


class Limits(unittest.TestCase):
    def test_the_flasher_waits_as_the_document_says(self):
        limits = {row[0]: row[1] for row in doc_table("limits")}
        flasher = cxx_constants(read("flasher/protocol.h"))
        self.assertEqual(limits["look"], f"{flasher['kLook']} ticks")
        self.assertEqual(limits["answer wait"], f"{flasher['kAnswerTicks']} ticks")
        self.assertEqual(limits["block wait"], f"{flasher['kBlockTicks']} ticks")
        self.assertEqual(limits["leave limit"], f"{int(flasher['kLeaveLimitMs']) / 1000:g} s")
        rate = cxx_constants(read("flasher/platform/clock.h"))["kTicksPerSecond"]
        self.assertEqual(limits["tick"], f"1/{rate} s")
        size = cxx_constants(read("flasher/session.h"))["kFlashSizeMax"]
        self.assertEqual(number(limits["flash size limit"]), number(size))


class Crc(unittest.TestCase):
    def test_check_value(self):
        crc = 0
        for byte in b"123456789":
            crc ^= byte
            for _ in range(8):
                crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        self.assertEqual(crc, 0xBB3D)
        text = read(DOC)
        self.assertIn("reflected polynomial 0xA001", text)
        self.assertIn("gives 0xBB3D", text)
        for source in ("flasher/protocol.h", "simulator/wire.h", "tests/quillon_testing/chip.py"):
            with self.subTest(source=source):
                self.assertIn("0xA001", read(source))


if __name__ == "__main__":
    unittest.main()
