"""Shared helpers for the end-to-end tests: building record files in the
current and the old layout, scratch directories, and running the real
executables.  Each test script imports this module."""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("ZT_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
# A Windows build's programs are zt-sort.exe and so on, run through Wine.
RUNNER = os.environ.get("ZT_RUNNER", "").split()
EXE_SUFFIX = os.environ.get("ZT_EXE_SUFFIX", "")
WINDOWS = EXE_SUFFIX == ".exe"
# Windows files have no permission bits to keep (only a read-only flag).
KEEPS_MODES = not WINDOWS

REVIEW_LEN, OLD_REVIEW_LEN = 1187, 1186
INDEX_LEN, OLD_INDEX_LEN = 11, 10
TITLE_LEN, LATEST_LEN = 8, 69

REVIEW_WIDTHS = [8, 30, 10, 1, 1, 1, 2, 29, 10] + [73] * 15
OLD_REVIEW_WIDTHS = [8, 30, 10, 1, 1, 1, 1, 29, 10] + [73] * 15
INDEX_WIDTHS, OLD_INDEX_WIDTHS = [1, 2, 8], [1, 1, 8]


def pad(text, width):
    """Text cut or padded with spaces on the right (as store_field does)."""
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    return data[:width].ljust(width, b" ")


def record(fields, widths):
    return b"".join(pad(f, w) for f, w in zip(fields, widths))


def review(tag, old=False):
    """A review record whose every field tells which review it is."""
    widths = OLD_REVIEW_WIDTHS if old else REVIEW_WIDTHS
    fields = ["%s-f%d" % (tag, i + 1) for i in range(len(widths))]
    fields[3:7] = ["A", "B", "C", "7"]
    return record(fields, widths)


def index(tag, old=False):
    return record(["I", "x", tag], OLD_INDEX_WIDTHS if old else INDEX_WIDTHS)


def latest(number, text="entry"):
    """A latest entry: 64 bytes of text, then the record number as number
    text in 5 bytes, padded on the left."""
    return pad(text, 64) + (" %d" % number).encode().rjust(5, b" ")


def text(data):
    """What a program printed for a person (a report, a message, --help),
    with the line ends of Linux.  A Windows build ends each of those lines
    in CR LF, as Windows programs write text; a line feed without its CR
    there fails."""
    if not WINDOWS:
        return data
    if re.search(rb"(?<!\r)\n", data):
        raise AssertionError("a line ends without CR: %r" % data)
    return data.replace(b"\r\n", b"\n")


def write(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def read(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


# The lock file a run that may change the database makes, and leaves: it
# belongs to the directory from then on, and the tests of what a run leaves
# look past it (test_hardening.py has its own).
LOCK_FILE = "ZT-TOOLS.LCK"


_MASK = (1 << 64) - 1


def _round(lane, word):
    lane ^= (word * 0xc2b2ae3d27d4eb4f) & _MASK
    lane = ((lane << 31) | (lane >> 33)) & _MASK
    return (lane * 0x9e3779b97f4a7c15) & _MASK


def checksum(data):
    """The programs' checksum of a file's bytes, as their journal records it
    (common/checksum.cc): four lanes over 32-byte blocks of little-endian
    words, the tail padded with NULs, then mixed with the length."""
    lanes = [0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89]
    whole = len(data) // 32 * 32
    words = lambda block: [int.from_bytes(block[i:i + 8], "little") for i in range(0, 32, 8)]
    for at in range(0, whole, 32):
        lanes = [_round(lane, word) for lane, word in zip(lanes, words(data[at:at + 32]))]
    h = len(data)
    for lane, word in zip(lanes, words(data[whole:].ljust(32, b"\0"))):
        h = _round(h, _round(lane, word))
    for multiplier in (0xff51afd7ed558ccd, 0xc4ceb9fe1a85ec53):
        h ^= h >> 33
        h = (h * multiplier) & _MASK
    return h ^ (h >> 33)


def journal(entries):
    """A committed journal: a line for each (temporary, target, bytes the
    temporary holds), and the line of their checksum."""
    lines = b"".join(b"%s %s %d %016x\n" % (temp.encode(), target.encode(), len(data), checksum(data))
                     for temp, target, data in entries)
    return lines + b"sum %016x\n" % checksum(lines)


def entries(directory):
    """The directory's entries, sorted, the lock file left out."""
    return sorted(name for name in os.listdir(directory) if name != LOCK_FILE)


def snapshot(directory):
    """Every entry of the directory with its bytes and mode, the lock file
    left out."""
    result = {}
    for name in entries(directory):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        data = read(directory, name) if os.path.isfile(path) and not os.path.islink(path) else None
        result[name] = (data, st.st_mode)
    return result


def traced_env():
    """The environment for a program run under strace: the leak checker of
    a sanitizer build cannot work under a tracer, and fails the run."""
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


def program_file(program):
    """The built program's file: build/bin/zt-fix, or zt-fix.exe."""
    return os.path.join(BIN, program + EXE_SUFFIX)


def command(program_path):
    """The command that runs a program file (through Wine for a Windows
    build)."""
    return RUNNER + [program_path]


def shell_command(program_path):
    """The same as one line for a shell."""
    return " ".join(shlex.quote(word) for word in command(program_path))


# Runs a command as the unprivileged user nobody, for tests of permissions
# (root reads and writes every file).
UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def run(program, directory=None, args=(), stdin=b"", timeout=120, env=None, unprivileged=False):
    """Runs build/bin/<program> (through Wine for a Windows build) with the
    directory, when given, as its operand; as nobody when `unprivileged` and
    the tests run as root."""
    argv = command(program_file(program)) + list(args)
    if directory is not None:
        argv.append(directory)
    if unprivileged and os.geteuid() == 0:
        argv = UNPRIVILEGED + argv
    return subprocess.run(argv, input=stdin, capture_output=True, timeout=timeout, env=env)


class ScratchTestCase(unittest.TestCase):
    """Gives each test a fresh scratch directory in self.dir."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zt-e2e-")

    def tearDown(self):
        for root, dirs, files in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.dir, ignore_errors=True)


class Tmux:
    """A shell of our choice in a private tmux server with an 80 x 25 window
    and no user configuration, for testing what a program shows and what it
    does to the terminal.  The terminal's modes are read from outside the
    pane, so the shell's own handling of them cannot hide anything."""

    BASH = ("bash", "--norc", "--noprofile")
    # dash puts back no terminal modes of its own after a job stops or dies
    # of a signal (bash does), so under it the modes are what the program
    # left behind.
    SH = ("sh",)

    def __init__(self, name, shell=BASH):
        self.socket = "zt-%s-%d" % (name, os.getpid())
        self.run_tmux("-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25", "-s", "t",
                      "env", "PS1=$ ", "TERM=xterm", *shell)
        self.wait_for(lambda screen: "$" in screen)
        self.tty = self.run_tmux("display-message", "-p", "-t", "t", "#{pane_tty}").stdout.strip()

    @staticmethod
    def available():
        return shutil.which("tmux") is not None

    def run_tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args),
                              capture_output=True, text=True, timeout=30)

    def send(self, *keys):
        self.run_tmux("send-keys", "-t", "t", *keys)

    def type_line(self, text):
        self.send("-l", text)
        self.send("Enter")

    def screen(self):
        return self.run_tmux("capture-pane", "-p", "-t", "t").stdout

    def rows(self):
        """The screen as 25 rows of 80 characters."""
        lines = self.screen().split("\n")[:25]
        lines += [""] * (25 - len(lines))
        return [line.ljust(80) for line in lines]

    def wait_for(self, condition, seconds=20):
        """Polls the screen until condition(screen_text) holds."""
        deadline = time.monotonic() + seconds
        while True:
            text = self.screen()
            if condition(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError("screen never matched:\n" + text)
            time.sleep(0.02)

    def modes(self):
        """The terminal's settings as stty shows them, e.g. {"icanon",
        "-echo", ...}, read from outside the pane."""
        out = subprocess.run(["stty", "-a", "-F", self.tty], capture_output=True, text=True).stdout
        return set(out.replace(";", " ").split())

    def wait_for_modes(self, wanted, seconds=20):
        """Until every setting of `wanted` is on the terminal."""
        deadline = time.monotonic() + seconds
        while not set(wanted) <= self.modes():
            if time.monotonic() > deadline:
                raise AssertionError("the terminal never got %s" % sorted(wanted))
            time.sleep(0.02)

    def wait_for_key_mode(self):
        """Until a program waits for a key: non-canonical, no echo."""
        self.wait_for_modes({"-icanon", "-echo"})

    def shell_modes(self, path):
        """The settings as the shell itself finds them when it runs a
        command (bash edits its lines in a mode of its own)."""
        self.type_line("stty -a > %s.part && mv %s.part %s" % (path, path, path))
        deadline = time.monotonic() + 20
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise AssertionError("stty did not answer")
            time.sleep(0.02)
        with open(path) as f:
            return set(f.read().replace(";", " ").split())

    def status(self):
        """The exit status that a command line ending in `echo STATUS=$?`
        printed."""
        found = re.search(r"STATUS=(\d+)", self.wait_for(lambda s: re.search(r"STATUS=\d", s)))
        return int(found.group(1))

    def close(self):
        self.run_tmux("kill-server")
