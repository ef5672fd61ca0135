"""A reader of zt-export's or zt-check's standard output that goes away ends
the program as it ends cat: nothing more written, nothing said, ended by
SIGPIPE (status 141 in a shell).  zt-sort and zt-fix keep ignoring it."""

import os
import signal
import subprocess
import unittest

import ztdata as z

# Large enough that the output fills a pipe's buffer many times over.
REVIEWS = 3000


def database(directory, count):
    z.write(directory, "REVIEW.ZTF", b"".join(z.review("r%05d" % i) for i in range(count)))
    z.write(directory, "INDEX.ZTF", b"".join(z.index("r%05d" % i) for i in range(count)))
    z.write(directory, "TITLE.ZTF", b"".join(z.pad("T%05d" % i, 8) for i in range(count)))


def gone_reader_pipe():
    """A pipe whose reader is gone before the program starts: its first
    write finds it so, whatever the timing."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


# Each program that ends quietly, with what it writes to standard output.
QUIET = [
    ("zt-export", []),
    ("zt-export", ["--format", "csv"]),
    ("zt-export", ["--output", "-"]),
    ("zt-check", []),
    ("zt-check", ["--json"]),
]
if not z.WINDOWS:
    QUIET.append(("zt-export", ["--output", "/dev/stdout"]))


class ClosedPipe(z.ScratchTestCase):
    def setUp(self):
        super().setUp()
        database(self.dir, REVIEWS)
        self.before = z.snapshot(self.dir)

    def run_into_gone_reader(self, argv):
        write_end = gone_reader_pipe()
        try:
            return subprocess.run(argv, stdout=write_end, stderr=subprocess.PIPE, timeout=120)
        finally:
            os.close(write_end)

    @unittest.skipIf(z.WINDOWS, "Windows has no SIGPIPE: the next test gives its status")
    def test_a_reader_gone_ends_the_program_by_sigpipe_and_nothing_is_said(self):
        for program, args in QUIET:
            with self.subTest(program=program, args=args):
                result = self.run_into_gone_reader(
                    z.command(z.program_file(program)) + args + [self.dir])
                self.assertEqual(result.returncode, -signal.SIGPIPE, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(z.snapshot(self.dir), self.before)

    def test_a_shell_sees_status_141(self):
        # On Windows the program chooses the status a POSIX shell shows.
        for program, args in QUIET:
            with self.subTest(program=program, args=args):
                line = "%s %s %s; echo status=$? >&2" % (
                    z.shell_command(z.program_file(program)),
                    " ".join(args), self.dir)
                result = self.run_into_gone_reader(["sh", "-c", line])
                self.assertEqual(result.stderr, b"status=141\n")  # the shell's echo

    @unittest.skipIf(z.WINDOWS, "bash's PIPESTATUS of a Wine program: the status is tested above")
    def test_export_into_head_stops_quietly(self):
        line = "%s %s | head -n 1; echo \"${PIPESTATUS[0]}\" >&2" % (
            z.shell_command(z.program_file("zt-export")), self.dir)
        result = subprocess.run(["bash", "-c", line], capture_output=True, timeout=120)
        self.assertEqual(result.stderr, b"141\n")
        self.assertEqual(result.stdout.count(b"\n"), 1)
        self.assertTrue(result.stdout.startswith(b'{"record":1,'))

    def test_sort_and_fix_keep_ignoring_sigpipe(self):
        # Their screens go to a reader that is gone; the run goes on, and
        # only the failed write is reported.  (A FIFO named as zt-export's
        # output is no standard output either: test_export.py.)
        if z.WINDOWS:
            self.skipTest("Windows has no SIGPIPE to ignore")
        for program, args in (("zt-sort", ["--dry-run"]), ("zt-fix", ["--dry-run"])):
            with self.subTest(program=program):
                result = self.run_into_gone_reader(
                    z.command(z.program_file(program)) + args + [self.dir])
                self.assertGreaterEqual(result.returncode, 0)
                self.assertIn(b"Broken pipe", result.stderr)


if __name__ == "__main__":
    unittest.main()
