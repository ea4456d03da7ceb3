"""A QEMU guest with Debian's own kernel and drivers, for running the flasher on real
serial drivers: an initramfs made here from the host's packages (busybox, the kernel's
modules, the programs with the libraries ldd names), the machine started with software
emulation and no network, its console (a virtio console, hvc0) driven as a shell, and
its monitor (QMP) for unplugging devices."""
import ctypes
import json
import lzma
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"


def end_with_parent():
    """In a child before it runs: the child is killed when the test's process dies, so
    that no machine outlives a test that was killed (by CTest's timeout, say)."""
    pr_set_pdeathsig = 1
    ctypes.CDLL(None, use_errno=True).prctl(pr_set_pdeathsig, signal.SIGKILL)


def natural_key(text):
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text)]


def kernel():
    """The newest kernel installed in /boot whose modules are there: (release, path)."""
    found = []
    for name in os.listdir("/boot"):
        release = name[len("vmlinuz-"):]
        if (name.startswith("vmlinuz-")
                and os.path.exists(f"/lib/modules/{release}/modules.dep")):
            found.append(release)
    if not found:
        raise RuntimeError("no kernel with modules in /boot (scripts/setup.sh installs "
                           "linux-image-amd64)")
    release = max(found, key=natural_key)
    return release, f"/boot/vmlinuz-{release}"


def module_order(release, wanted):
    """The module files of `wanted` (module names) and of all they depend on, as paths
    below /lib/modules/<release>, dependencies before the modules that need them."""
    deps = {}
    by_name = {}
    with open(f"/lib/modules/{release}/modules.dep") as f:
        for line in f:
            path, _, rest = line.partition(":")
            deps[path] = rest.split()
            base = os.path.basename(path).split(".ko")[0]
            by_name[base.replace("-", "_")] = path
    order = []

    def visit(path):
        if path in order:
            return
        for dep in deps[path]:
            visit(dep)
        order.append(path)

    for name in wanted:
        key = name.replace("-", "_")
        if key not in by_name:
            raise RuntimeError(f"kernel {release} has no module {name}")
        visit(by_name[key])
    return order


def module_content(release, path):
    """A module's ELF file (busybox's insmod takes no compressed ones)."""
    with open(f"/lib/modules/{release}/{path}", "rb") as f:
        data = f.read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if not path.endswith(".ko"):
        raise RuntimeError(f"cannot unpack the module {path}")
    return data


def libraries(program):
    """The shared libraries `program` loads, as ldd names them (the loader included)."""
    out = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    paths = []
    for line in out.splitlines():
        match = re.search(r"(?:=>\s*)?(/\S+)\s+\(0x", line)
        if match:
            paths.append(match.group(1))
    return paths


class Cpio:
    """An initramfs in the kernel's "newc" cpio format, uncompressed."""

    def __init__(self):
        self.data = bytearray()
        self.inode = 1
        self.dirs = set()

    def _entry(self, name, mode, content=b""):
        fields = [self.inode, mode, 0, 0, 1, 0, len(content), 0, 0, 0, 0, len(name) + 1, 0]
        self.inode += 1
        self.data += b"070701" + "".join("%08X" % v for v in fields).encode()
        self.data += name.encode() + b"\0"
        self.data += b"\0" * (-len(self.data) % 4)
        self.data += content
        self.data += b"\0" * (-len(self.data) % 4)

    def directory(self, path):
        path = path.strip("/")
        if not path or path in self.dirs:
            return
        self.directory(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, stat.S_IFDIR | 0o755)

    def file(self, path, content, mode=0o644):
        path = path.strip("/")
        self.directory(os.path.dirname(path))
        self._entry(path, stat.S_IFREG | mode, content)

    def symlink(self, path, target):
        path = path.strip("/")
        self.directory(os.path.dirname(path))
        self._entry(path, stat.S_IFLNK | 0o777, target.encode())

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.data)


def build_initramfs(out, release, programs, modules, files, devices):
    """Writes the guest's initramfs to `out`: busybox, `programs` (host paths, into
    /usr/bin, each with the libraries it loads), the modules as (name, parameters) with
    their dependencies, `files` ({guest path: bytes}), and the devices that the guest
    waits for before it reports ready."""
    cpio = Cpio()
    for mount_point in ("proc", "sys", "dev", "tmp"):
        cpio.directory(mount_point)
    with open(os.path.join(HERE, "init.sh"), "rb") as f:
        cpio.file("init", f.read(), 0o755)
    with open(os.path.join(HERE, "functions.sh"), "rb") as f:
        cpio.file("etc/functions.sh", f.read())
    with open(BUSYBOX, "rb") as f:
        cpio.file("bin/busybox", f.read(), 0o755)
    cpio.symlink("bin/sh", "busybox")
    needed = set()
    for program in programs:
        with open(program, "rb") as f:
            cpio.file("usr/bin/" + os.path.basename(program), f.read(), 0o755)
        needed.update(libraries(program))
    for library in sorted(needed):
        with open(os.path.realpath(library), "rb") as f:
            cpio.file(library, f.read(), 0o755)
    order = module_order(release, [name for name, _ in modules])
    parameters = {name.replace("-", "_"): params for name, params in modules}
    lines = []
    for path in order:
        name = os.path.basename(path).split(".ko")[0]
        cpio.file("lib/modules/" + name + ".ko", module_content(release, path))
        lines.append(f"{name}.ko {parameters.get(name.replace('-', '_'), '')}".rstrip())
    cpio.file("etc/modules-order", ("\n".join(lines) + "\n").encode())
    cpio.file("etc/expected-devices", ("\n".join(devices) + "\n").encode())
    for path, content in files.items():
        cpio.file(path, content)
    with open(out, "wb") as f:
        f.write(cpio.finish())


class Guest:
    """The machine: `serials` are the chardev options of the four UARTs (COM1 to COM4),
    `devices` further -device options (with their -chardev options in `chardevs`). The
    console is read by a thread into one growing text; waits look for patterns in it
    from a position on, each with a deadline."""

    def __init__(self, work, initramfs, kernel_path, serials, chardevs=(), devices=(),
                 append="", cpus=2):
        self.work = work
        self.qmp_path = os.path.join(work, "qmp.sock")
        self.output = ""
        self.lock = threading.Condition()
        self.ended = False
        self.commands = 0
        args = [QEMU, "-machine", "pc", "-accel", "tcg,thread=multi", "-cpu", "max",
                "-smp", str(cpus), "-m", "512", "-nodefaults", "-no-user-config",
                "-display", "none", "-nic", "none", "-no-reboot",
                "-kernel", kernel_path, "-initrd", initramfs,
                "-append", "console=hvc0 panic=-1 quiet loglevel=3 " + append,
                "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
                "-device", "virtio-serial-pci,id=virtio-serial",
                "-chardev", "stdio,id=console,signal=off",
                "-device", "virtconsole,chardev=console"]
        for index, (chardev, (base, irq)) in enumerate(
                zip(serials, [(0x3F8, 4), (0x2F8, 3), (0x3E8, 4), (0x2E8, 3)])):
            args += ["-chardev", f"{chardev},id=com{index + 1}",
                     "-device", f"isa-serial,chardev=com{index + 1},iobase={base:#x},irq={irq}"]
        for chardev in chardevs:
            args += ["-chardev", chardev]
        for device in devices:
            args += ["-device", device]
        self.stderr = open(os.path.join(work, "qemu.log"), "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, preexec_fn=end_with_parent)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            with self.lock:
                if not chunk:
                    self.ended = True
                    self.lock.notify_all()
                    return
                self.output += chunk.decode("latin-1").replace("\r\n", "\n")
                self.lock.notify_all()

    def log(self):
        """QEMU's own messages so far."""
        with open(os.path.join(self.work, "qemu.log"), errors="replace") as f:
            return f.read()

    def mark(self):
        """The position in the console's text that the next wait starts at."""
        with self.lock:
            return len(self.output)

    def wait_for(self, pattern, start, timeout):
        """Waits until `pattern` shows in the console's text after `start`; its match."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        with self.lock:
            while True:
                match = regex.search(self.output, start)
                if match:
                    return match
                left = deadline - time.monotonic()
                if left <= 0 or self.ended:
                    what = "QEMU ended" if self.ended else f"no {pattern!r} in {timeout} s"
                    raise AssertionError(f"{what}; the console after the mark:\n"
                                         f"{self.output[start:][-3000:]}\nQEMU: {self.log()}")
                self.lock.wait(left)

    def send(self, text):
        """Types `text` on the console."""
        self.proc.stdin.write(text.encode("latin-1"))
        self.proc.stdin.flush()

    def start(self, command):
        """Starts a shell command line; its number, for `result`."""
        self.commands += 1
        number = self.commands
        self.send(f"{command}; echo \"@@$?:{number}@@\"\n")
        return number

    def result(self, number, start, timeout):
        """The exit code and the output of the command `number` started at `start`."""
        match = self.wait_for(rf"@@(\d+):{number}@@\n", start, timeout)
        return int(match.group(1)), self.output[start:match.start()]

    def run(self, command, timeout=60):
        """Runs a shell command line to its end: its exit code and output."""
        start = self.mark()
        return self.result(self.start(command), start, timeout)

    def check(self, command, timeout=60):
        """Runs a command that must succeed; its output."""
        code, out = self.run(command, timeout)
        if code != 0:
            raise AssertionError(f"{command!r} ended with {code}:\n{out}")
        return out

    def qmp(self, command, **arguments):
        """Sends one QMP command; its answer."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(10)
            sock.connect(self.qmp_path)
            stream = sock.makefile("rw")
            json.loads(stream.readline())  # the greeting
            for request in ({"execute": "qmp_capabilities"},
                            {"execute": command, "arguments": arguments}):
                stream.write(json.dumps(request) + "\n")
                stream.flush()
                while True:
                    answer = json.loads(stream.readline())
                    if "return" in answer or "error" in answer:
                        break
            if "error" in answer:
                raise AssertionError(f"QMP {command}: {answer['error']}")
            return answer["return"]

    def close(self):
        """Ends the machine, whatever state it is in."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=10)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.stderr.close()


def available():
    """Why the guest cannot be made here, or None."""
    if shutil.which(QEMU) is None:
        return f"no {QEMU} (scripts/setup.sh installs qemu-system-x86)"
    if not os.path.exists(BUSYBOX):
        return f"no {BUSYBOX} (scripts/setup.sh installs busybox-static)"
    try:
        kernel()
    except RuntimeError as error:
        return str(error)
    return None
