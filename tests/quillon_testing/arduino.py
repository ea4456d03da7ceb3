"""The Arduino hardware package as the Arduino tools read it: its properties files, the
patterns expanded and split as the IDE does, and the Arduino IDE itself (Debian's
`arduino`, 1.8) run from the command line in a home of its own. Shared by the Arduino
package's tests and the Wine tests of its Windows form."""
import os
import re
import select
import subprocess
import time

from quillon_testing.processes import end_group

ARDUINO_IDE = "/usr/bin/arduino"

# The sketch every board is tried with first: its LED toggles every 100 ms.
BLINK = """void setup() { pinMode(LED_BUILTIN, OUTPUT); }
void loop() {
  digitalWrite(LED_BUILTIN, HIGH);
  delay(100);
  digitalWrite(LED_BUILTIN, LOW);
  delay(100);
}
"""


def write_sketch(folder, name, text):
    """The sketch `name` with `text`, in a folder of its name in `folder` as the Arduino
    tools want it; the path of its .ino file."""
    sketch = os.path.join(folder, name)
    os.makedirs(sketch)
    path = os.path.join(sketch, name + ".ino")
    with open(path, "w") as f:
        f.write(text)
    return path


def read_properties(path, prefix=""):
    """key=value lines; with `prefix` ("q328."), only those keys, without it."""
    properties = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            if key.startswith(prefix):
                properties[key[len(prefix):]] = value
    return properties


def boards(avr):
    """Every board of the package in folder `avr` and its chip: {"q328": "atmega328p"}."""
    properties = read_properties(os.path.join(avr, "boards.txt"))
    return {key[:-len(".build.mcu")]: value for key, value in properties.items()
            if key.endswith(".build.mcu")}


def expand(text, properties):
    """Replaces {name} by its property, again and again, as the IDE does."""
    for _ in range(10):
        expanded = re.sub(r"\{([^{}]+)\}", lambda m: properties.get(m.group(1), m.group(0)), text)
        if expanded == text:
            return expanded
        text = expanded
    return text


def quoted_split(text):
    """Splits a pattern into words as the IDE does: at blanks, a part in double or single
    quotes kept whole (without its quotes); no escapes."""
    words, word, quote, started = [], "", None, False
    for char in text:
        if quote:
            if char == quote:
                quote = None
            else:
                word += char
        elif char in "\"'":
            quote, started = char, True
        elif char.isspace():
            if started or word:
                words.append(word)
            word, started = "", False
        else:
            word += char
    if started or word:
        words.append(word)
    return words


def board_properties(avr, board, menus=None):
    """The board's properties with an entry of each of its menus chosen as the IDE does:
    `menus` ({"speed": "1000000"}) names the entry, else it is the board's first."""
    properties = read_properties(os.path.join(avr, "boards.txt"), board + ".")
    chosen = {}
    for key in properties:
        parts = key.split(".")
        if len(parts) == 3 and parts[0] == "menu":
            chosen.setdefault(parts[1], (menus or {}).get(parts[1], parts[2]))
    for menu, entry in chosen.items():
        prefix = f"menu.{menu}.{entry}."
        if f"menu.{menu}.{entry}" not in properties:
            raise KeyError(f"{board} has no entry {entry} in its menu {menu}")
        properties.update({key[len(prefix):]: value for key, value in properties.items()
                           if key.startswith(prefix)})
    return properties


def menu_entries(avr, board, menu):
    """The entries of a board's menu, in the order of boards.txt: {entry: caption}."""
    properties = read_properties(os.path.join(avr, "boards.txt"), f"{board}.menu.{menu}.")
    return {key: value for key, value in properties.items() if "." not in key}


def tool_properties(avr, board, tool_key, menus=None):
    """The properties a tool's command sees: the platform's and the board's (with the
    `menus` entries chosen), then the tool's own with their "tools.<tool>." prefix taken
    off, and the platform's path."""
    properties = read_properties(os.path.join(avr, "platform.txt"))
    properties.update(board_properties(avr, board, menus))
    tool = properties[tool_key]
    properties.update({key[len(f"tools.{tool}."):]: value for key, value in properties.items()
                       if key.startswith(f"tools.{tool}.")})
    properties["runtime.platform.path"] = avr
    return properties


def upload_command(avr, board, port, build_path, project, verify=True, wait=None,
                   windows=False, menus=None):
    """The upload command line as the IDE makes it (its Windows one with `windows`), with
    the `menus` entries chosen."""
    properties = tool_properties(avr, board, "upload.tool", menus)
    properties.update({"serial.port": port, "build.path": build_path,
                       "build.project_name": project})
    properties["upload.verify"] = properties["upload.params.verify" if verify
                                             else "upload.params.noverify"]
    properties["upload.verbose"] = properties["upload.params.quiet"]
    if wait is not None:
        properties["upload.wait"] = str(wait)
    pattern = properties["upload.pattern.windows" if windows else "upload.pattern"]
    return quoted_split(expand(pattern, properties))


class IdeRun:
    """What one run of the IDE did: its exit code, its output (stdout and stderr, as
    they came) and how long it took from the start and from its "Uploading..." on."""

    def __init__(self, code, output, seconds, upload_seconds):
        self.code = code
        self.output = output
        self.seconds = seconds
        self.upload_seconds = upload_seconds


class ArduinoIde:
    """The Arduino IDE on the command line, with a home of its own in `home` (its
    preferences, its sketchbook, its Boards Manager installs and its temporary files)
    and its windows on X display `display`. The IDE takes its home from user.home alone,
    not from HOME; the main package index points at an empty one, so that nothing is
    fetched from the network."""

    def __init__(self, home, display):
        self.home = home
        self.display = display
        self.sketchbook = os.path.join(home, "Arduino")
        self.tmp = os.path.join(home, "tmp")
        os.makedirs(os.path.join(self.sketchbook, "hardware"), exist_ok=True)
        os.makedirs(self.tmp, exist_ok=True)
        self.empty_index = os.path.join(home, "no_packages.json")
        with open(self.empty_index, "w") as f:
            f.write('{"packages": []}\n')

    def environment(self):
        options = [f"-Duser.home={self.home}", f"-Djava.io.tmpdir={self.tmp}",
                   f"-DPACKAGE_INDEX_URL=file://{self.empty_index}"]
        return dict(os.environ, DISPLAY=self.display, HOME=self.home,
                    JAVA_TOOL_OPTIONS=" ".join(options))

    def run(self, *args, timeout=240):
        """Runs `arduino args...` to its end. The command is a script that runs Java as its
        child, which may start a flasher: they run in a process group of their own, which
        is ended with the run."""
        proc = subprocess.Popen([ARDUINO_IDE, *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                env=self.environment(), start_new_session=True)
        started = time.monotonic()
        output, uploading = b"", None
        deadline = started + timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the IDE did not end within {timeout} s: {output!r}")
                if not select.select([proc.stdout], [], [], left)[0]:
                    continue
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
                if uploading is None and b"Uploading..." in output:
                    uploading = time.monotonic()
            code = proc.wait(timeout=max(deadline - time.monotonic(), 1))
        finally:
            end_group(proc)
            proc.stdout.close()
        ended = time.monotonic()
        return IdeRun(code, output.decode("utf-8", errors="replace"), ended - started,
                      None if uploading is None else ended - uploading)
