"""The real executables in a hostile directory and environment: links where
the data files belong, a planted log link, a second run while one is at
work, closed standard descriptors, full and closed outputs, a dumb
terminal, a FIFO for a data file."""

import contextlib
import fcntl
import os
import pty
import signal
import subprocess
import unittest

import ztdata as z
from ztdata import ScratchTestCase


def current_database(directory, count=3):
    """4.00 reviews out of order: zt-sort rewrites them."""
    z.write(directory, "REVIEW.ZTF", b"".join(z.review("r%d" % n) for n in range(count)))
    z.write(directory, "INDEX.ZTF", b"".join(z.index("i%d" % n) for n in range(count)))
    z.write(directory, "TITLE.ZTF", b"".join(b"K%07d" % (count - n) for n in range(count)))
    z.write(directory, "LATEST.ZTF", z.latest(1) + z.latest(2))


def old_database(directory, count=3):
    """3.00 data: zt-fix converts it."""
    z.write(directory, "REVIEW.ZTF", b"".join(z.review("r%d" % n, True) for n in range(count)))
    z.write(directory, "INDEX.ZTF", b"".join(z.index("i%d" % n, True) for n in range(count)))
    z.write(directory, "TITLE.ZTF", b"".join(b"K%07d" % n for n in range(count)))
    z.write(directory, "LATEST.ZTF", z.latest(1))


# Wine shows a Unix symbolic link as the file it points at, and cannot make
# a reparse point: the links a Windows build refuses cannot be planted.
LINK_KINDS = ("hard link",) if z.WINDOWS else ("symbolic link", "dangling link", "hard link")


@contextlib.contextmanager
def lock_held(directory):
    """The directory's one-writer lock held, as a run at work holds it: the
    first byte of the lock file locked with fcntl(), or on Windows by a
    helper that locks it with LockFileEx."""
    if z.WINDOWS:
        holder = subprocess.Popen(z.command(z.program_file("zt_hold")) + ["lock", directory],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            assert holder.stdout.readline().strip() == b"held"
            yield
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
        return
    held = os.open(os.path.join(directory, z.LOCK_FILE), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0, os.SEEK_SET)
        yield
    finally:
        os.close(held)


def run_with(program, directory, stdin=b"y", **kwargs):
    return subprocess.run(z.command(z.program_file(program)) + [directory], input=stdin,
                          capture_output=True, timeout=60, **kwargs)


class Links(ScratchTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.dir, "db")
        self.elsewhere = os.path.join(self.dir, "elsewhere")
        os.mkdir(self.data)
        os.mkdir(self.elsewhere)

    def test_a_data_file_that_is_a_link_or_has_other_names_is_refused(self):
        for program, build, files in (
                ("zt-sort", current_database, ("REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF")),
                ("zt-fix", old_database, ("REVIEW.ZTF", "INDEX.ZTF"))):
            for name in files:
                for kind in LINK_KINDS:
                    with self.subTest(program=program, file=name, kind=kind):
                        for d in (self.data, self.elsewhere):
                            for entry in os.listdir(d):
                                os.remove(os.path.join(d, entry))
                        build(self.data)
                        path = os.path.join(self.data, name)
                        real = os.path.join(self.elsewhere, name)
                        if kind == "symbolic link":
                            os.rename(path, real)
                            os.symlink(real, path)
                        elif kind == "dangling link":
                            os.remove(path)
                            os.symlink(real, path)
                        else:
                            os.link(path, real)
                        before = (z.snapshot(self.data), z.snapshot(self.elsewhere))
                        result = run_with(program, self.data)
                        self.assertEqual(result.returncode, 1, result.stderr)
                        self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                        self.assertIn(name.encode(), result.stderr)
                        self.assertIn(b"nothing was changed", result.stderr)
                        self.assertEqual((z.snapshot(self.data), z.snapshot(self.elsewhere)), before)

    @unittest.skipIf(z.WINDOWS, "Wine follows a Unix symbolic link as the file it points at")
    def test_a_planted_log_link_is_left_alone_and_its_target_untouched(self):
        current_database(self.data)
        os.remove(os.path.join(self.data, "TITLE.ZTF"))
        os.mkdir(os.path.join(self.data, "TITLE.ZTF"))  # the run fails
        victim = os.path.join(self.elsewhere, "victim")
        z.write(self.elsewhere, "victim", b"precious bytes, more than 26 of them\n")
        os.symlink(victim, os.path.join(self.data, "ZT-SORT.ERR"))
        result = run_with("zt-sort", self.data)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"not recorded", result.stderr)
        self.assertEqual(z.read(self.elsewhere, "victim"), b"precious bytes, more than 26 of them\n")
        self.assertTrue(os.path.islink(os.path.join(self.data, "ZT-SORT.ERR")))


class TwoRunsAtOnce(ScratchTestCase):
    """A run at work is stood in for by this test holding the lock, so that
    the second run meets it every time."""

    def test_a_second_run_is_refused_while_the_lock_is_held(self):
        for program, build, stdin in (("zt-sort", current_database, b""),
                                      ("zt-fix", old_database, b"y")):
            with self.subTest(program):
                for entry in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, entry))
                build(self.dir)
                before = z.snapshot(self.dir)
                with lock_held(self.dir):
                    result = run_with(program, self.dir, stdin=stdin)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(b"another zt-sort or zt-fix is at work on this directory",
                                  result.stderr)
                    self.assertEqual(z.snapshot(self.dir), before)
                    check = z.run("zt-check", self.dir, args=["--json"])
                    self.assertIn(b'"locked": true', check.stdout)
                result = run_with(program, self.dir, stdin=stdin)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b'"locked": false', z.run("zt-check", self.dir, args=["--json"]).stdout)
                # The lock file stays, for every user's runs to lock.
                self.assertIn(z.LOCK_FILE, os.listdir(self.dir))


def closing(*fds):
    return lambda: [os.close(fd) for fd in fds]


class Environment(ScratchTestCase):
    @unittest.skipIf(z.WINDOWS, "Wine's own start-up takes closed descriptors for its files, "
                     "so the program never starts without them")
    def test_closed_standard_descriptors_never_become_data_files(self):
        old_database(self.dir)
        expected = subprocess.run(["cp", "-a", self.dir, self.dir + ".copy"])
        self.assertEqual(expected.returncode, 0)
        # A refusal (an INDEX.TMP that is not ours) is reported with both
        # closed.
        os.mkdir(os.path.join(self.dir, "INDEX.TMP"))
        before = z.snapshot(self.dir)
        result = subprocess.run(z.command(z.program_file("zt-fix")) + [self.dir], input=b"yy",
                                preexec_fn=closing(1, 2), timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(z.snapshot(self.dir), before)
        # And a conversion with all three closed (answered by --yes).
        copy = self.dir + ".copy"
        result = subprocess.run(z.command(z.program_file("zt-fix")) + ["--yes", copy],
                                preexec_fn=closing(0, 1, 2), timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(len(z.read(copy, "REVIEW.ZTF")), 3 * z.REVIEW_LEN)
        subprocess.run(["rm", "-rf", copy])

    def test_output_that_does_not_arrive_is_status_2(self):
        current_database(self.dir)
        cases = [("zt-check", [self.dir]), ("zt-check", ["--json", self.dir])]
        cases += [(p, [flag]) for p in ("zt-sort", "zt-fix", "zt-check") for flag in ("--help", "--version")]
        cases += [("zt-sort", ["--dry-run", self.dir])]
        for program, args in cases:
            argv = z.command(z.program_file(program)) + args
            with self.subTest(program=program, args=args, output="/dev/full"):
                with open("/dev/full", "wb") as full:
                    result = subprocess.run(argv, stdout=full, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"write error on standard output: No space left on device", result.stderr)
            with self.subTest(program=program, args=args, output="closed"):
                result = subprocess.run(argv, stderr=subprocess.PIPE, preexec_fn=closing(1), timeout=60)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"write error on standard output", result.stderr)
            with self.subTest(program=program, args=args, output="pipe without a reader"):
                read_end, write_end = os.pipe()
                os.close(read_end)
                result = subprocess.run(argv, stdout=write_end, stderr=subprocess.PIPE, timeout=60)
                os.close(write_end)
                if program == "zt-check" and self.dir in args:
                    # A report's reader gone ends it as cat ends
                    # (test_closed_pipe.py).
                    self.assertEqual(result.returncode, 141 if z.WINDOWS else -signal.SIGPIPE)
                    self.assertEqual(result.stderr, b"")
                    continue
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"Broken pipe", result.stderr)

    def test_a_screen_nobody_reads_does_not_stop_a_sort(self):
        current_database(self.dir)
        read_end, write_end = os.pipe()
        os.close(read_end)
        result = subprocess.run(z.command(z.program_file("zt-sort")) + [self.dir], stdout=write_end,
                                stderr=subprocess.PIPE, timeout=60)
        os.close(write_end)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(z.read(self.dir, "TITLE.ZTF"), b"K0000001K0000002K0000003")

    @unittest.skipIf(z.WINDOWS, "TERM means nothing to Windows: a terminal is a console there, "
                     "which Wine itself draws with escapes")
    def test_a_dumb_terminal_gets_plain_lines(self):
        current_database(self.dir)
        for term in ("dumb", None):
            with self.subTest(term=term):
                env = {k: v for k, v in os.environ.items() if k != "TERM"}
                if term:
                    env["TERM"] = term
                master, slave = pty.openpty()
                process = subprocess.Popen(z.command(z.program_file("zt-sort")) + [self.dir],
                                           stdout=slave, stderr=subprocess.DEVNULL, env=env)
                os.close(slave)
                output = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:
                        break
                    if not chunk:
                        break
                    output += chunk
                process.wait(timeout=60)
                os.close(master)
                self.assertEqual(process.returncode, 0)
                self.assertIn(b"Vendrake Sort Program", output)
                self.assertNotIn(b"\x1b", output)

    @unittest.skipIf(z.WINDOWS, "a folder on Windows holds no FIFO; Wine fails to stat one")
    def test_a_fifo_for_a_data_file_is_not_a_regular_file(self):
        current_database(self.dir)
        os.remove(os.path.join(self.dir, "TITLE.ZTF"))
        os.mkfifo(os.path.join(self.dir, "TITLE.ZTF"))
        result = run_with("zt-sort", self.dir)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"TITLE.ZTF: not a regular file", result.stderr)
        self.assertNotIn(b"Invalid argument", result.stderr)


if __name__ == "__main__":
    unittest.main()
