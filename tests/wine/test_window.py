"""The Windows window program (quillon.exe) under Wine: its resources read back the way
the system reads them, its window and controls as another program sees them
(window_probe.exe), and flash runs driven with xdotool from the Browse button to
simtarget on COM1."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

import wine_env
from quillon_testing.processes import wait_until
from wine_env import (CONSOLE_WINDOW, FIXTURES, WINDOWS_BIN, SimTarget, console_windows,
                      press_until, run_windows_tool, temp_folder, wait_for_keyboard,
                      wait_for_x_window, wine, windows_path, x_windows, xdotool)

QUILLON = os.path.join(WINDOWS_BIN, "quillon.exe")
FLASHER = os.path.join(WINDOWS_BIN, "flasher.exe")
# The files the Windows build made for quillon to carry, beside its programs' folder.
EMBEDDED = os.path.join(WINDOWS_BIN, "..", "frontend", "embedded")
SETTINGS_FILE = os.path.join(EMBEDDED, "flasher.pif")
ICON_FILE = os.path.join(EMBEDDED, "quillon.ico")

# The window's design, written once for both windows: the build writes it as JSON
# (quillon_design_dump) and names the file in QUILLON_DESIGN.
with open(os.environ["QUILLON_DESIGN"], encoding="utf-8") as design_file:
    DESIGN = json.load(design_file)
CAPTION = DESIGN["form"]["caption"]
ABOUT_TEXT = ("Mx2764 - Downloader\n"
              "Writes Intel HEX files into microcontrollers\n"
              "The Quillon developers")
TEMP_FILES = ("flasher.EXE", "flasher.pif", "default.hex")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def prefix_processes():
    """The command line of each process that runs in this prefix, as its words."""
    mark = ("WINEPREFIX=" + wine_env.PREFIX).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().decode("latin-1").rstrip("\0").split("\0")
            with open(f"/proc/{pid}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if mark in environment:
            found.append([word for word in words if word])
    return found


def flasher_words():
    """The words of the command line of the flasher that runs in this prefix, its
    program first; None while none runs."""
    for words in prefix_processes():
        if words and words[0].lower().endswith("\\temp\\flasher.exe"):
            return words
    return None


def desktop_running():
    """Wine's desktop (explorer.exe /desktop) runs in this prefix: it comes with the first
    window and goes about a second after the last."""
    return any(words[:2] == ["C:\\windows\\system32\\explorer.exe", "/desktop"]
               for words in prefix_processes())


def settled(read, wanted, timeout=5):
    """Reads until the reading is `wanted` or the time is up: the last reading."""
    deadline = time.monotonic() + timeout
    while True:
        seen = read()
        if seen == wanted or time.monotonic() > deadline:
            return seen
        time.sleep(0.05)


def press_key_to_close(console, timeout=20):
    """Presses Return in the flasher's console window until it closes: the flasher forgets
    keys pressed before it waits for its last one."""
    press_until("the flasher's console window to close", console, ["Return"],
                lambda: console not in console_windows(), timeout)


def probe(title=CAPTION):
    """The window and its controls, as window_probe.exe reports them."""
    code, out, err = run_windows_tool("window_probe.exe", title)
    if code != 0:
        raise AssertionError(f"window_probe {title!r}: {err}")
    return json.loads(out)


class Quillon:
    """quillon.exe for one test, with its main window found on the X display; ended (with
    any flasher it started) when the test is over. `env` adds to its environment."""

    def __init__(self, test, env=None):
        self.proc = wine(QUILLON, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=wine_env.environment(**(env or {})))
        test.addCleanup(self.end)
        self.window = wait_until(
            "quillon's main window",
            lambda: (x_windows("^" + CAPTION + "$") or [None])[0] or self.ended_early())
        self.report = probe()

    def ended_early(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"quillon.exe ended with {self.proc.returncode} before its "
                                 "window was shown")
        return None

    def end(self):
        """Closes the window as a user would, once any flasher has ended."""
        try:
            # A key ends a flasher in every state: waking the target or waiting at its end.
            for window in console_windows():
                press_key_to_close(window)
            if self.proc.poll() is None:
                run_windows_tool("window_probe.exe", CAPTION, "close")
                self.proc.wait(timeout=20)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        # A window shown while the desktop of the last one is going away takes no clicks
        # for a while: the next test's window starts on a desktop of its own.
        wait_until("Wine's desktop to end with the window", lambda: not desktop_running())

    def client_origin(self):
        """The client area's top left corner on the screen: the X window holds the frame
        that Wine draws, as wide on the left as on the right and at the bottom."""
        geometry = dict(line.split("=", 1) for line in
                        xdotool("getwindowgeometry", "--shell", self.window).split())
        width, height = probe()["client"]
        border = (int(geometry["WIDTH"]) - width) // 2
        caption = int(geometry["HEIGHT"]) - height - border
        return int(geometry["X"]) + border, int(geometry["Y"]) + caption

    def click(self, name):
        """Clicks the middle of the design's control of that name."""
        left, top, width, height = self.control(PLACE[name])["rect"]
        self.click_at(left + width // 2, top + height // 2)

    def click_at(self, left, top):
        """Clicks at this place of the client area."""
        x, y = self.client_origin()
        xdotool("mousemove", str(x + left), str(y + top), "click", "1")

    def pick(self, name, item):
        """Picks the item from the list of the combo box of that name, with the mouse: its
        button opens the list under the box, a click on the item's row takes it."""
        left, top, width, height = self.control(PLACE[name])["rect"]
        self.click_at(left + width - height // 2, top + height // 2)
        combo = wait_until("the list to open", lambda: (c := self.control(PLACE[name]))["dropped"]
                           and c)
        row = combo["item_height"]
        self.click_at(left + width // 2, top + height + 1 + row * item + row // 2)
        wait_until("the list to close", lambda: not self.control(PLACE[name])["dropped"])

    def control(self, index):
        """The control at this place in z-order (PLACE), as the probe sees it now."""
        return probe()["controls"][index]

    def click_into(self, name):
        """Clicks into the combo box of that name; the keyboard goes to it then."""
        self.click(name)
        wait_for_keyboard(self.window)

    def type_into(self, name, keys):
        """Types over the whole text of the combo box of that name."""
        self.click_into(name)
        xdotool("key", "End", "shift+Home")
        xdotool("type", keys)

    def label2(self):
        return probe()["controls"][LABEL2]["text"]

    def browse(self, path):
        """Browse, then the path typed into the Open dialog and confirmed with Return; None
        cancels the dialog with Escape."""
        self.click("Button1")
        dialog = wait_for_x_window("^Open$")
        wait_for_keyboard(dialog)
        if path is None:
            xdotool("key", "Escape")
            wait_until("the Open dialog to close", lambda: not x_windows("^Open$"))
            return
        # On a loaded machine the dialog may take keys before its name box has the focus
        # and lose some: then the dialog stays, and the path is typed over once more (a
        # box it shows over itself for a name it cannot find is closed first).
        for attempt in range(3):
            xdotool("key", "End", "shift+Home")
            xdotool("type", path)
            xdotool("key", "Return")
            try:
                wait_until("the Open dialog to close", lambda: not x_windows("^Open$"),
                           timeout=8)
                return
            except AssertionError:
                if attempt == 2:
                    raise AssertionError("the Open dialog stays open; the X windows: "
                                         f"{xdotool('search', '--onlyvisible', '--name', '.')}")
            if len(x_windows("^Open$")) > 1:
                xdotool("key", "Escape")
            dialogs = x_windows("^Open$")
            if not dialogs:
                return
            wait_for_keyboard(dialogs[0])


# The Win32 window classes of the design's kinds of control.
WINDOW_CLASSES = {"check_box": "Button", "combo_box": "ComboBox", "edit": "Edit",
                  "button": "Button", "label": "Static"}


def z_order(controls):
    """The designed controls as the Win32 window stacks them: its keyboard round follows
    the z-order, so the tab stops come first in tab order, then the others as declared."""
    stops = sorted((c for c in controls if c["tab_order"] >= 0), key=lambda c: c["tab_order"])
    return stops + [c for c in controls if c["tab_order"] < 0]


DESIGNED = z_order(DESIGN["controls"])
# Each control's place in z-order, by its name.
PLACE = {c["name"]: i for i, c in enumerate(DESIGNED)}
# The controls in z-order as the probe reports them: class, text, left, top, width, height,
# visible, enabled, tab stop.
CONTROLS = [(WINDOW_CLASSES[c["kind"]], c["text"], *c["place"], c["visible"], c["enabled"],
             c["tab_order"] >= 0) for c in DESIGNED]
CHECK_BOX1, COMBO_BOX1, COMBO_BOX2, EDIT1, BUTTON2, LABEL2 = (
    PLACE[name] for name in ("CheckBox1", "ComboBox1", "ComboBox2", "Edit1", "Button2", "Label2"))


def layout(report):
    return [(c["class"], c["text"], *c["rect"], c["visible"], c["enabled"], c["tab_stop"])
            for c in report["controls"]]


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dump = tempfile.TemporaryDirectory(prefix="quillon-resources-")
        cls.code, out, cls.errors = run_windows_tool("resource_check.exe", windows_path(QUILLON),
                                                     windows_path(cls.dump.name))
        cls.lines = [line.split() for line in out.splitlines()]

    @classmethod
    def tearDownClass(cls):
        cls.dump.cleanup()

    def dumped(self, name):
        return read_bytes(os.path.join(self.dump.name, name))

    def test_every_lookup_succeeds(self):
        self.assertEqual(self.code, 0, self.errors)

    def test_four_resources_by_type_and_name_in_one_language(self):
        found = {(line[1], line[2]): line[4] for line in self.lines if line[0] == "resource"}
        self.assertEqual(found, {("EXEFILE", "TESTFILE"): "0418", ("PIFFILE", "TESTFILE2"): "0418",
                                 ("24", "1"): "0418", ("14", "MAINICON"): "0418"})
        self.assertIn(["swapped", "TESTFILE", "EXEFILE", "none"], self.lines)

    def test_carried_files_are_the_built_ones_byte_for_byte(self):
        self.assertEqual(self.dumped("EXEFILE.TESTFILE"), read_bytes(FLASHER))
        settings = self.dumped("PIFFILE.TESTFILE2")
        self.assertEqual(len(settings), 2855)
        self.assertEqual(settings, read_bytes(SETTINGS_FILE))

    def test_manifest(self):
        v1 = "{urn:schemas-microsoft-com:asm.v1}"
        v3 = "{urn:schemas-microsoft-com:asm.v3}"
        text = self.dumped("24.1")
        self.assertTrue(text.startswith(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'))
        root = ElementTree.fromstring(text)
        self.assertEqual((root.tag, root.get("manifestVersion")), (v1 + "assembly", "1.0"))
        identity = root.find(v1 + "assemblyIdentity")
        self.assertEqual((identity.get("type"), identity.get("processorArchitecture")),
                         ("win32", "*"))
        controls = root.find(f"{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity")
        self.assertEqual({k: controls.get(k) for k in ("type", "name", "version",
                                                       "processorArchitecture", "publicKeyToken",
                                                       "language")},
                         {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                          "version": "6.0.0.0", "processorArchitecture": "*",
                          "publicKeyToken": "6595b64144ccf1df", "language": "*"})
        level = root.find(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/"
                          f"{v3}requestedExecutionLevel")
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))

    def test_icon_group_holds_the_nine_images_of_the_icon_file(self):
        ico = read_bytes(ICON_FILE)
        _, kind, count = struct.unpack_from("<HHH", ico)
        expected = []
        for i in range(count):
            width, height, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", ico,
                                                                          6 + 16 * i)
            expected.append((str(i + 1), str(width or 256), str(height or 256), str(bits),
                             str(size), "0418"))
            with self.subTest(image=i + 1):
                self.assertEqual(self.dumped(f"3.{i + 1}"), ico[offset:offset + size])
        icons = [(line[1], line[3], line[5], line[7], line[9], line[11])
                 for line in self.lines if line[0] == "icon"]
        self.assertEqual((kind, count), (1, 9))
        self.assertEqual(icons, expected)
        self.assertEqual([i[1] for i in icons],
                         ["16", "24", "32", "48", "64", "96", "128", "192", "256"])


def temp_files_left():
    return [name for name in TEMP_FILES if os.path.exists(os.path.join(temp_folder(), name))]


def remove_temp_files():
    for name in temp_files_left():
        os.unlink(os.path.join(temp_folder(), name))


class MainWindow(unittest.TestCase):
    def setUp(self):
        remove_temp_files()
        self.quillon = Quillon(self)

    def test_window_and_controls_as_designed(self):
        report = self.quillon.report
        self.assertEqual((report["caption"], report["client"]),
                         (CAPTION, DESIGN["form"]["client"]))
        self.assertEqual(report["frame"],
                         {"sizing": True, "system_menu": True, "minimize": True, "maximize": True})
        self.assertEqual(layout(report), CONTROLS)
        self.assertFalse(report["controls"][CHECK_BOX1]["checked"])
        # Each combo box editable with a drop-down list of its items, none selected.
        combos = [(report["controls"][PLACE[c["name"]]], c) for c in DESIGNED
                  if c["kind"] == "combo_box"]
        self.assertEqual(len(combos), 2)
        for combo, design in combos:
            with self.subTest(combo=design["name"]):
                self.assertEqual(
                    (combo["drop_down"], combo["items"], combo["selected"], combo["item_height"]),
                    (True, design["items"], -1, design["item_height"]))

    def test_the_keyboard_starts_on_the_check_box(self):
        # The first control in the tab order has the keyboard: Space ticks the box (and
        # opens no About box).
        q = self.quillon
        wait_for_keyboard(q.window)
        wait_until("the check box to have the keyboard", lambda: probe()["focus"] == CHECK_BOX1)
        xdotool("key", "space")
        wait_until("the box to be ticked", lambda: q.control(CHECK_BOX1)["checked"])
        self.assertEqual(x_windows("^Quillon$"), [])

    def test_resizing_moves_no_control(self):
        for width, height in ((700, 420), (300, 120)):
            with self.subTest(client=(width, height)):
                code, _, err = run_windows_tool("window_probe.exe", CAPTION, "size", str(width),
                                                str(height))
                self.assertEqual(code, 0, err)
                report = wait_until("the new size",
                                    lambda: (r := probe())["client"] == [width, height] and r)
                self.assertEqual(layout(report), CONTROLS)

    def test_the_arrow_keys_pick_items(self):
        # (keys, the box's text, its selected item, the digit in the hidden label); what
        # typing does is the table's (Typing).
        q = self.quillon
        q.click_into("ComboBox2")
        for keys, text, selected, digit in ((["Down"], "COM1", 0, "1"),
                                            (["Down", "Down"], "COM3", 2, "3"),
                                            (["Up"], "COM2", 1, "2")):
            with self.subTest(keys=keys):
                xdotool("key", *keys)
                wait_until(f"the box to read {text!r}",
                           lambda: q.control(COMBO_BOX2)["text"] == text)
                combo = q.control(COMBO_BOX2)
                self.assertEqual((combo["selected"], q.label2()), (selected, digit))

    def test_browse_shows_the_confirmed_file_and_a_cancel_keeps_it(self):
        q = self.quillon
        chosen = windows_path(os.path.join(FIXTURES, "gaps.hex"))
        for path, shown in ((None, ""), (chosen, chosen), (None, chosen)):
            with self.subTest(path=path):
                q.browse(path)
                self.assertEqual(q.control(EDIT1)["text"], shown)

    def test_browse_leaves_the_current_folder_where_it_was(self):
        # A folder browsed to is not held as the program's current folder (a USB stick
        # there could not be ejected while the window runs).
        def current_folder():
            code, out, err = run_windows_tool("window_probe.exe", CAPTION, "folder")
            self.assertEqual(code, 0, err)
            return out.strip().rstrip("\\").lower()
        before = current_folder()
        chosen = os.path.join(FIXTURES, "gaps.hex")
        self.quillon.browse(windows_path(chosen))
        self.assertEqual(self.quillon.control(EDIT1)["text"], windows_path(chosen))
        self.assertNotEqual(before, windows_path(FIXTURES).lower())
        self.assertEqual(current_folder(), before)

    def test_about_and_flash_without_a_file_show_boxes_captioned_quillon(self):
        # The box sizes its text to the lines it shows: the one line of "File not
        # selected" tells how high a line is, and About shows its three lines unbroken.
        q = self.quillon
        heights = {}
        for button, text in (("Button3", ABOUT_TEXT), ("Button2", "File not selected")):
            with self.subTest(button=button):
                q.click(button)
                box = wait_for_x_window("^Quillon$")
                report = probe("Quillon")
                texts = [c for c in report["controls"]
                         if c["class"] == "Static" and c["visible"] and c["text"]]
                buttons = [c["text"] for c in report["controls"] if c["class"] == "Button"]
                self.assertEqual(([c["text"] for c in texts], buttons), ([text], ["OK"]))
                heights[button] = texts[0]["rect"][3]
                wait_for_keyboard(box)
                xdotool("key", "Return")
                wait_until("the box to close", lambda: not x_windows("^Quillon$"))
        self.assertEqual(heights["Button3"], 3 * heights["Button2"], heights)
        self.assertEqual(temp_files_left(), [])


class PortTooltips(unittest.TestCase):
    def test_each_port_shows_the_line_the_flashers_list_gives_it(self):
        # The tooltips of the port box's items are the flasher's own COM map, as -L prints
        # it: COM2 the port its variable names, COM3 refused for its empty variable, COM1
        # and COM4 the ports the system has.
        env = {"FLASHER_COM2": "COM9", "FLASHER_COM3": ""}
        remove_temp_files()
        Quillon(self, env=env)
        code, out, err = run_windows_tool("flasher.exe", "-L", env=env)
        self.assertEqual(code, 0, out + err)
        lines = {line.split(" ")[0].rstrip(":"): line for line in out.splitlines()}
        code, tips, err = run_windows_tool("window_probe.exe", CAPTION, "tips",
                                           str(COMBO_BOX2))
        self.assertEqual(code, 0, err)
        tips = json.loads(tips)
        self.assertEqual(tips, [lines.get(f"COM{n}") for n in range(1, 5)], out)
        self.assertEqual(tips[1], "COM2 = \\\\.\\COM9 (FLASHER_COM2)")
        self.assertTrue(tips[2].startswith("COM3: FLASHER_COM3 is set but empty"), tips[2])


# The one table of typing cases that both windows are checked against.
TYPING_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "frontend",
                            "typing_cases.json")


class Typing(unittest.TestCase):
    """The keys of the table, typed into one window, case after case."""

    @classmethod
    def setUpClass(cls):
        remove_temp_files()
        cls.quillon = Quillon(cls.Cleanups())

    class Cleanups:
        def addCleanup(self, function):
            Typing.addClassCleanup(function)

    def test_the_table_of_typing_cases(self):
        with open(TYPING_CASES, encoding="utf-8") as f:
            cases = json.load(f)["cases"]
        self.assertTrue(cases)
        q = self.quillon
        for case in cases:
            with self.subTest(case=case["name"]):
                box = case["box"]
                items = DESIGNED[PLACE[box]]["items"]
                q.pick(box, case["pick"])
                wait_until("the picked item", lambda: q.control(PLACE[box])["text"]
                           == items[case["pick"]])
                q.click_into(box)
                xdotool("key", "End", "shift+Home")
                for step in case["steps"]:
                    if "key" in step:
                        xdotool("key", step["key"])
                    else:
                        xdotool("type", step["type"])
                    wanted = (step["setting"], step["shown"])
                    seen = settled(lambda: (q.label2(), q.control(PLACE[box])["text"]), wanted)
                    self.assertEqual(seen, wanted, step)


class FlashRun(unittest.TestCase):
    def setUp(self):
        remove_temp_files()
        self.hex_file = os.path.join(FIXTURES, "gaps.hex")
        self.flash = read_bytes(os.path.join(FIXTURES, "gaps.flash"))

    def start_run(self, quillon, verify):
        """Browse for the hex file, the verify box as asked, Flash: the console window."""
        quillon.browse(windows_path(self.hex_file))
        if verify:
            quillon.click("CheckBox1")
        quillon.click("Button2")
        return wait_for_x_window(CONSOLE_WINDOW)

    def assert_run_files_in_temp_folder(self):
        folder = temp_folder()
        self.assertEqual(read_bytes(os.path.join(folder, "flasher.EXE")), read_bytes(FLASHER))
        self.assertEqual(read_bytes(os.path.join(folder, "flasher.pif")),
                         read_bytes(SETTINGS_FILE))
        self.assertEqual(read_bytes(os.path.join(folder, "default.hex")),
                         read_bytes(self.hex_file))

    def test_run_with_verification_at_a_picked_rate(self):
        with SimTarget() as target:
            q = Quillon(self)
            q.type_into("ComboBox1", "19")
            xdotool("key", "Tab")  # takes the completion
            wait_until("the rate 19200", lambda: q.label2() == "19200")
            console = self.start_run(q, verify=True)
            button = q.control(BUTTON2)
            self.assertEqual((button["text"], button["enabled"]),
                             ("Flashing and Verifying...", False))
            self.assert_run_files_in_temp_folder()
            self.assertEqual(target.wait(timeout=120), 0, target.error_text())
            self.assertEqual(target.flash(), self.flash)
            stats = target.stats()
            self.assertEqual((stats["line_baud"], stats["verify_mismatches"]), ("19200", "0"))
            # The flasher waits for a key before its console window closes.
            press_key_to_close(console)
            button = wait_until("the button to read Flash again",
                                lambda: (b := q.control(BUTTON2))["text"] == "Flash" and b)
            self.assertTrue(button["enabled"])
            self.assertEqual(temp_files_left(), [])

    def test_a_port_typed_over_the_picked_one_is_not_taken(self):
        # COM2 picked, COM7 typed over it, Tab, Flash: the flasher is given COM2 (which
        # leads nowhere in this prefix), the box still reads COM7.
        q = Quillon(self)
        q.pick("ComboBox2", 1)
        q.type_into("ComboBox2", "COM7")
        xdotool("key", "Tab")
        q.browse(windows_path(self.hex_file))
        q.click("Button2")
        console = wait_for_x_window(CONSOLE_WINDOW)
        words = wait_until("the flasher's command line", flasher_words)
        self.assertEqual(words[1:], ["-B", "-C2", "-Pdefault.hex"])
        self.assertEqual(q.control(COMBO_BOX2)["text"], "COM7")
        press_key_to_close(console)

    def test_the_flasher_that_runs_is_the_one_written(self):
        # Beside what an ended window left as flasher.EXE, someone put another program as
        # flasher.exe (names that differ in case are two files for Wine on this file
        # system). The window writes flasher.EXE and runs that very file.
        folder = temp_folder()
        planted = os.path.join(folder, "flasher.exe")
        with open(os.path.join(folder, "flasher.EXE"), "wb") as f:
            f.write(b"left by a window that was ended\n")
        shutil.copyfile(os.path.join(WINDOWS_BIN, "started_program.exe"), planted)
        record = os.path.join(folder, "started.txt")
        if os.path.exists(record):
            os.unlink(record)
        self.addCleanup(lambda: [os.unlink(p) for p in (planted, record) if os.path.exists(p)])
        q = Quillon(self)
        q.browse(windows_path(self.hex_file))
        q.click("Button2")
        console = wait_for_x_window(CONSOLE_WINDOW)
        words = wait_until("the flasher's command line", flasher_words)
        self.assertEqual(words[1:], ["-B", "-C", "-Pdefault.hex"])
        self.assertFalse(os.path.exists(record))  # the other program never ran
        press_key_to_close(console)
        button = wait_until("the button to read Flash again",
                            lambda: (b := q.control(BUTTON2))["text"] == "Flash" and b)
        self.assertTrue(button["enabled"])
        self.assertFalse(os.path.exists(record))

    def test_closing_during_a_run_ends_the_program_after_the_clean_up(self):
        with SimTarget() as target:
            q = Quillon(self)
            console = self.start_run(q, verify=False)
            self.assertEqual(q.control(BUTTON2)["text"], "Flashing...")
            # The disabled button ignores every click that reaches it: Return's command
            # and its own, posted from outside. A second run would fail to write the
            # running flasher's file and say so in a box.
            for command in ("ok", "click"):
                code, _, err = run_windows_tool("window_probe.exe", CAPTION, command,
                                                str(BUTTON2))
                self.assertEqual(code, 0, err)
            time.sleep(1.0)
            self.assertEqual(x_windows("^Quillon$"), [])
            self.assertEqual(console_windows(), [console])
            code, _, err = run_windows_tool("window_probe.exe", CAPTION, "close")
            self.assertEqual(code, 0, err)
            self.assertEqual(target.wait(timeout=120), 0, target.error_text())
            # The run is not over until the flasher has its key: the program stays.
            self.assertIsNone(q.proc.poll())
            self.assertEqual(probe()["caption"], CAPTION)
            self.assertEqual(temp_files_left(), list(TEMP_FILES))
            press_key_to_close(console)
            self.assertEqual(q.proc.wait(timeout=30), 0)
            self.assertEqual(temp_files_left(), [])
            self.assertEqual(target.flash(), self.flash)

    def test_a_fifo_in_place_of_the_chosen_file_is_not_copied(self):
        # The chosen file turned into a FIFO after Browse: reading one could wait for a
        # writer for ever. The box says what it is, and nothing runs.
        with tempfile.TemporaryDirectory(prefix="quillon-fifo-") as place:
            chosen = os.path.join(place, "x.hex")
            shutil.copyfile(self.hex_file, chosen)
            q = Quillon(self)
            q.browse(windows_path(chosen))
            os.unlink(chosen)
            os.mkfifo(chosen)
            q.click("Button2")
            box = wait_for_x_window("^Quillon$")
            texts = [c["text"] for c in probe("Quillon")["controls"]
                     if c["class"] == "Static" and c["visible"] and c["text"]]
            self.assertEqual(texts, [f'Cannot copy the hex file "{windows_path(chosen)}": '
                                     "Not a regular file"])
            wait_for_keyboard(box)
            xdotool("key", "Return")
            wait_until("the box to close", lambda: not x_windows("^Quillon$"))
        self.assertEqual(console_windows(), [])
        self.assertEqual(temp_files_left(), [])

    def test_a_file_that_cannot_be_copied_is_named_and_nothing_runs(self):
        # Files an ended window left behind, an older default.hex among them; the chosen
        # file is deleted after Browse.
        folder = temp_folder()
        for name in TEMP_FILES:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"left by a window that was ended\n")
        with tempfile.TemporaryDirectory(prefix="quillon-gone-") as place:
            gone = os.path.join(place, "first.hex")
            with open(self.hex_file, "rb") as source, open(gone, "wb") as copy:
                copy.write(source.read())
            q = Quillon(self)
            q.browse(windows_path(gone))
            os.unlink(gone)
            q.click("Button2")
            box = wait_for_x_window("^Quillon$")
            texts = [c["text"] for c in probe("Quillon")["controls"]
                     if c["class"] == "Static" and c["visible"] and c["text"]]
            self.assertEqual(len(texts), 1, texts)
            self.assertTrue(texts[0].startswith(
                f'Cannot copy the hex file "{windows_path(gone)}": '), texts[0])
            self.assertGreater(len(texts[0]), len(windows_path(gone)) + 30)  # the reason
            wait_for_keyboard(box)
            xdotool("key", "Return")
            wait_until("the box to close", lambda: not x_windows("^Quillon$"))
        self.assertEqual(console_windows(), [])
        self.assertEqual(temp_files_left(), [])
        button = q.control(BUTTON2)
        self.assertEqual((button["text"], button["enabled"]), ("Flash", True))
