"""Shared helpers for the end-to-end tests: building record files in the
current and the old layout, scratch directories, and running the real
executables.  Each test script imports this module."""

import os
import shutil
import subprocess
import tempfile
import unittest

BIN = os.environ.get("ZT_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))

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


def write(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def read(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


def snapshot(directory):
    """Every entry of the directory with its bytes and mode."""
    result = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        data = read(directory, name) if os.path.isfile(path) and not os.path.islink(path) else None
        result[name] = (data, st.st_mode)
    return result


def run(program, directory=None, args=(), stdin=b"", timeout=120, env=None):
    """Runs build/bin/<program> with the directory as operand (or as the
    working directory when `directory` is None is not wanted)."""
    argv = [os.path.join(BIN, program)] + list(args)
    if directory is not None:
        argv.append(directory)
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
    """A shell in a private tmux server with an 80 x 25 window, for testing
    what a program shows and does to the terminal."""

    def __init__(self, name):
        self.socket = "zt-%s-%d" % (name, os.getpid())
        self.run_tmux("new-session", "-d", "-x", "80", "-y", "25", "-s", "t",
                      "env", "PS1=$ ", "TERM=xterm", "bash", "--norc", "--noprofile")
        self.wait_for(lambda screen: "$" in screen)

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
        import time
        deadline = time.monotonic() + seconds
        while True:
            text = self.screen()
            if condition(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError("screen never matched:\n" + text)
            time.sleep(0.05)

    def stty(self, path):
        """The terminal's settings as the shell sees them, via a file."""
        import time
        if os.path.exists(path):
            os.remove(path)
        self.type_line("stty -g > %s" % path)
        deadline = time.monotonic() + 20
        while not (os.path.exists(path) and os.path.getsize(path) > 0):
            if time.monotonic() > deadline:
                raise AssertionError("stty did not answer")
            time.sleep(0.05)
        with open(path) as f:
            return f.read().strip()

    def close(self):
        self.run_tmux("kill-server")
