"""zt-fix, the real executable: conversions checked byte for byte in scratch
directories, the refusals, self-deletion, the command line, and the screens
and key handling in a real terminal (tmux)."""

import os
import re
import shutil
import subprocess
import time
import unittest

import ztdata
from ztdata import ScratchTestCase, Tmux
import tools

FIELD7 = 51  # offset of review field 7, one byte in the old layout
INDEX_FIELD2 = 1  # offset of index field 2


def pattern_record(number, length):
    """An old record in which every byte value occurs and every byte depends
    on its place, so that any shift or lost byte shows."""
    return bytes((number * 37 + k * 11) % 256 for k in range(length))


def widened(record, offset):
    """The converted record: the old byte at `offset`, then one space."""
    return record[:offset + 1] + b" " + record[offset + 1:]


def old_database(directory, count, index_count=None, names=None):
    """A 3.00 database; returns the expected 4.00 review and index bytes."""
    names = names or {}
    index_count = count if index_count is None else index_count
    reviews = [pattern_record(n, ztdata.OLD_REVIEW_LEN) if n % 2 else ztdata.review("r%d" % n, old=True)
               for n in range(1, count + 1)]
    indexes = [pattern_record(n + 100, ztdata.OLD_INDEX_LEN) for n in range(1, index_count + 1)]
    ztdata.write(directory, names.get("REVIEW.ZTF", "REVIEW.ZTF"), b"".join(reviews))
    ztdata.write(directory, names.get("INDEX.ZTF", "INDEX.ZTF"), b"".join(indexes))
    ztdata.write(directory, names.get("TITLE.ZTF", "TITLE.ZTF"), b"".join(b"T%07d" % n for n in range(count)))
    ztdata.write(directory, names.get("LATEST.ZTF", "LATEST.ZTF"), b"".join(ztdata.latest(n) for n in range(1, 11)))
    # Past its end the index reads as NUL bytes.
    indexes += [bytes(ztdata.OLD_INDEX_LEN)] * (count - index_count)
    return (b"".join(widened(r, FIELD7) for r in reviews),
            b"".join(widened(i, INDEX_FIELD2) for i in indexes))


def untouched_state(directory, name):
    """What shows that a file was not touched: bytes, inode, mtime."""
    st = os.stat(os.path.join(directory, name))
    return ztdata.read(directory, name), st.st_ino, st.st_mtime_ns


class Conversion(ScratchTestCase):
    def run_fix(self, stdin=b"y", args=None, **kwargs):
        return ztdata.run("zt-fix", None, args=[self.dir] if args is None else args, stdin=stdin, **kwargs)

    def assert_done(self, result, reviews, warnings=()):
        """Converted, and nothing said but the warnings and what was done."""
        self.assertEqual(result.returncode, 0, result.stderr)
        said = [b"zt-fix: " + w + b"\n" for w in warnings]
        said.append(b"zt-fix: %d review%s converted to the 4.00 layout\n"
                    % (reviews, b"" if reviews == 1 else b"s"))
        self.assertEqual(ztdata.text(result.stderr), b"".join(said))

    def test_converts_byte_for_byte_leaving_title_and_latest_untouched(self):
        review, index = old_database(self.dir, 40)
        # A leftover temporary, longer than the result, that the user knows
        # to be of no use.
        ztdata.write(self.dir, "REVIEW.TMP", b"x" * ztdata.REVIEW_LEN * 50)
        os.chmod(os.path.join(self.dir, "REVIEW.ZTF"), 0o640)
        kept = {name: untouched_state(self.dir, name) for name in ("TITLE.ZTF", "LATEST.ZTF")}
        result = self.run_fix(args=["--delete-temporaries", self.dir])
        self.assert_done(result, 40)
        self.assertEqual(ztdata.read(self.dir, "REVIEW.ZTF"), review)
        self.assertEqual(ztdata.read(self.dir, "INDEX.ZTF"), index)
        # The readable review built in the 4.00 layout directly agrees.
        self.assertEqual(review[ztdata.REVIEW_LEN:2 * ztdata.REVIEW_LEN], ztdata.review("r2"))
        for name, state in kept.items():
            self.assertEqual(untouched_state(self.dir, name), state, name)
        self.assertEqual(ztdata.entries(self.dir), ["INDEX.ZTF", "LATEST.ZTF", "REVIEW.ZTF", "TITLE.ZTF"])
        if ztdata.KEEPS_MODES:
            self.assertEqual(os.stat(os.path.join(self.dir, "REVIEW.ZTF")).st_mode & 0o777, 0o640)
        # Plain output: the texts as lines, no escape sequences, no numbers.
        self.assertEqual(result.stdout.decode().splitlines(), [
            "Vendrake Fix",
            "This will converet 3.00 and under data to 4.00",
            "This program need be run only one time, self deleting",
            "Press <Y>es to continue or <ANY OTHER> key to abort",
            "Working, please wait",
        ])

    def test_index_shorter_than_review(self):
        review, index = old_database(self.dir, 5, index_count=2)
        self.assert_done(self.run_fix(stdin=b"Y"), 5, [
            b"INDEX.ZTF holds 2 records for the 5 reviews: the 3 records missing are written as NUL bytes"])
        self.assertEqual(ztdata.read(self.dir, "REVIEW.ZTF"), review)
        self.assertEqual(ztdata.read(self.dir, "INDEX.ZTF"), index)
        self.assertEqual(len(index), 5 * ztdata.INDEX_LEN)

    def test_no_database_is_refused_and_no_review_left_alone(self):
        """None writes a file; a copy of the program beside the data stays."""
        cases = [
            ([], 1, b"zt-fix: no database here: none of REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF and "
                    b"LATEST.ZTF is in this directory; nothing converted (give the database "
                    b"directory as the operand)\n"),
            (["TITLE.ZTF"], 0, b"zt-fix: no REVIEW.ZTF here; nothing to convert\n"),
            (["TITLE.ZTF", "INDEX.ZTF"], 0, b"zt-fix: no REVIEW.ZTF here; nothing to convert\n"),
            (["TITLE.ZTF", "REVIEW.ZTF", "INDEX.ZTF"], 0, b"zt-fix: REVIEW.ZTF is empty; nothing to convert\n"),
            (["REVIEW.ZTF"], 0, b"zt-fix: REVIEW.ZTF is empty; nothing to convert\n"),
        ]
        for present, status, message in cases:
            with self.subTest(present=present):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                for name in present:
                    ztdata.write(self.dir, name, b"")
                program = os.path.join(self.dir, "zt-fix" + ztdata.EXE_SUFFIX)
                shutil.copy2(ztdata.program_file("zt-fix"), program)
                before = ztdata.snapshot(self.dir)
                result = subprocess.run(ztdata.command(program) + [self.dir], input=b"y",
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(ztdata.text(result.stderr), message)
                # Nothing to ask about: no introduction.
                self.assertEqual(result.stdout, b"")
                self.assertEqual(ztdata.snapshot(self.dir), before)

    def test_lower_case_names_are_converted_under_their_own_names(self):
        names = {n: n.lower() for n in ("REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF")}
        review, index = old_database(self.dir, 3, names=names)
        self.assert_done(self.run_fix(), 3)
        self.assertEqual(ztdata.entries(self.dir), sorted(names.values()))
        self.assertEqual(ztdata.read(self.dir, "review.ztf"), review)
        self.assertEqual(ztdata.read(self.dir, "index.ztf"), index)

    def test_refusals_touch_nothing(self):
        old_database(self.dir, 3)
        before = ztdata.snapshot(self.dir)
        for key in (b"n", b"N\n", b" ", b"\x1b[15~", b""):
            with self.subTest(key=key):
                result = self.run_fix(stdin=key)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertEqual(ztdata.snapshot(self.dir), before)

    def test_a_second_run_finds_the_data_converted_and_refuses(self):
        old_database(self.dir, 4)
        self.assert_done(self.run_fix(), 4)
        before = ztdata.snapshot(self.dir)
        result = self.run_fix()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(ztdata.text(result.stderr),
                         b"zt-fix: REVIEW.ZTF and INDEX.ZTF are already in the "
                         b"4.00 layout; nothing converted\n")
        self.assertNotIn(b"Working", result.stdout)
        self.assertEqual(ztdata.snapshot(self.dir), before)

    def test_echo_y_through_a_pipe(self):
        review, _ = old_database(self.dir, 2)
        result = subprocess.run("echo y | %s '%s'" % (ztdata.shell_command(ztdata.program_file("zt-fix")), self.dir),
                                shell=True, capture_output=True, timeout=60)
        self.assert_done(result, 2)
        self.assertEqual(ztdata.read(self.dir, "REVIEW.ZTF"), review)

    def test_failure_shows_code_and_block_and_ends_at_the_end_of_input(self):
        old_database(self.dir, 3)
        os.remove(os.path.join(self.dir, "INDEX.ZTF"))
        os.mkdir(os.path.join(self.dir, "INDEX.ZTF"))
        review = ztdata.read(self.dir, "REVIEW.ZTF")
        result = self.run_fix()
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.decode().splitlines()[-4:], [
            "", "Error 75 has occured in line 1 ", "", "Press any key to exit program"])
        self.assertIn(b"zt-fix: Error 75 in line 1: open INDEX.ZTF: Is a directory", result.stderr)
        self.assertEqual(ztdata.read(self.dir, "REVIEW.ZTF"), review)


class SelfDeletion(ScratchTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)
        self.review, _ = old_database(self.data, 2)

    def copy_program(self, directory, name="zt-fix"):
        path = os.path.join(directory, name)
        shutil.copy(ztdata.program_file("zt-fix"), path)
        return path

    def assert_deleted(self, program):
        # Windows deletes a program's file only once the program has ended,
        # which the helper that deletes it waits for.
        deadline = time.monotonic() + (20 if ztdata.WINDOWS else 0)
        while os.path.exists(program) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(program))

    def test_a_copy_in_the_data_directory_deletes_itself(self):
        for args, cwd in (([], self.data), (["."], self.data), ([self.data], self.dir)):
            with self.subTest(args=args, cwd=cwd):
                for name in os.listdir(self.data):
                    os.remove(os.path.join(self.data, name))
                self.review, _ = old_database(self.data, 2)
                program = self.copy_program(self.data, "ZT-FIX.EXE")
                result = subprocess.run(ztdata.command(program) + args, cwd=cwd, input=b"y",
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_deleted(program)
                self.assertEqual(ztdata.read(self.data, "REVIEW.ZTF"), self.review)

    def test_a_program_elsewhere_deletes_nothing(self):
        elsewhere = os.path.join(self.dir, "bin")
        os.mkdir(elsewhere)
        # A look-alike beside the data is not the running program.
        look_alike = self.copy_program(self.data)
        for program in (ztdata.program_file("zt-fix"), self.copy_program(elsewhere)):
            with self.subTest(program=program):
                for name in ("REVIEW.ZTF", "INDEX.ZTF"):
                    os.remove(os.path.join(self.data, name))
                self.review, _ = old_database(self.data, 2)
                result = subprocess.run(ztdata.command(program) + [self.data], input=b"y",
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(ztdata.text(result.stderr), b"zt-fix: 2 reviews converted to the 4.00 layout\n")
                self.assertTrue(os.path.exists(program))
                self.assertTrue(os.path.exists(look_alike))
                self.assertEqual(ztdata.read(self.data, "REVIEW.ZTF"), self.review)

    def test_a_refusal_keeps_the_copy(self):
        program = self.copy_program(self.data)
        result = subprocess.run(ztdata.command(program), cwd=self.data, input=b"n",
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 3)
        self.assertTrue(os.path.exists(program))


class CommandLine(ScratchTestCase):
    def test_help_version_and_bad_usage_touch_nothing(self):
        old_database(self.dir, 2)
        before = ztdata.snapshot(self.dir)
        usage = b"Usage: zt-fix [OPTION]... [DIR]\n"
        cases = [  # (arguments, status, texts expected on stdout, on stderr)
            (["--help", self.dir], 0, [usage, b"Exit status:"], []),
            (["--version"], 0, [b"zt-fix (zt-tools) 1.2.0\n"], []),
            (["--bogus", self.dir], 2, [], [b"unknown option '--bogus'", usage]),
            ([self.dir, self.dir], 2, [], [b"more than one directory given", usage]),
            ([os.path.join(self.dir, "missing")], 2, [], [b"cannot use directory"]),
            ([os.path.join(self.dir, "REVIEW.ZTF")], 2, [], [b"cannot use directory"]),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                result = ztdata.run("zt-fix", None, args=args, stdin=b"y")
                self.assertEqual(result.returncode, status, result.stderr)
                for text in out:
                    self.assertIn(text, ztdata.text(result.stdout))
                for text in err:
                    self.assertIn(text, ztdata.text(result.stderr))
                if status == 2:
                    self.assertEqual(result.stdout, b"")
                self.assertEqual(ztdata.snapshot(self.dir), before)


@tools.needs("test", "tmux")
class Screens(ScratchTestCase):
    BASH, SH = Tmux.BASH, Tmux.SH

    def setUp(self):
        super().setUp()
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)

    def start(self, shell=BASH):
        self.term = Tmux("fix-" + self.id().split(".")[-1], shell)
        self.addCleanup(self.term.close)
        # Wine's console starts from a blank screen of its own and sends the
        # terminal only what changes, so the shell's lines would stay.
        clear = "clear; " if ztdata.WINDOWS else ""
        self.term.type_line("%s%s %s; echo STATUS=$?" % (
            clear, ztdata.shell_command(ztdata.program_file("zt-fix")), self.data))
        self.term.wait_for(lambda s: "Press <Y>es to continue" in s)
        self.term.wait_for_key_mode()

    def assert_normal_modes(self):
        modes = self.term.shell_modes(os.path.join(self.dir, "modes"))
        self.assertIn("icanon", modes)
        self.assertIn("echo", modes)
        self.assertIn("isig", modes)

    def test_introduction_at_its_rows_and_columns_then_a_refusal(self):
        old_database(self.data, 3)
        before = ztdata.snapshot(self.data)
        self.start()
        rows = self.term.rows()
        expected = {
            8: (31, "Vendrake Fix"),
            10: (16, "This will converet 3.00 and under data to 4.00"),
            12: (16, "This program need be run only one time, self deleting"),
            14: (16, "Press <Y>es to continue or <ANY OTHER> key to abort"),
        }
        for row in range(1, 15):
            column, text = expected.get(row, (1, ""))
            self.assertEqual(rows[row - 1], (" " * (column - 1) + text).ljust(80), "row %d" % row)
        self.term.send("-l", "n")
        self.assertEqual(self.term.status(), 3)
        self.assertEqual(self.term.rows()[7:14], rows[7:14], "the screen stays as it was")
        self.assertEqual(ztdata.snapshot(self.data), before)

    def test_working_screen_is_left_with_the_last_record_number(self):
        review, _ = old_database(self.data, 3000)
        self.start()
        self.term.send("-l", "y")
        self.assertEqual(self.term.status(), 0)
        rows = self.term.rows()
        self.assertEqual(rows[7], " " * 29 + "Working, please wait".ljust(51))
        self.assertEqual(rows[9], " " * 37 + " 3000".ljust(43))
        self.assertEqual(ztdata.read(self.data, "REVIEW.ZTF"), review)

    def test_failure_screen_waits_for_a_key(self):
        old_database(self.data, 3)
        # A directory where the index belongs: it cannot be opened.
        os.remove(os.path.join(self.data, "INDEX.ZTF"))
        os.mkdir(os.path.join(self.data, "INDEX.ZTF"))
        ztdata.write(os.path.join(self.data, "INDEX.ZTF"), "keep", b"so it is kept")
        before = ztdata.snapshot(self.data)
        self.start()
        self.term.send("-l", "y")
        self.term.wait_for(lambda s: "Press any key to exit program" in s)
        self.term.wait_for_key_mode()
        rows = self.term.rows()
        self.assertEqual(rows[0:4], [
            "".ljust(80),
            "Error 75 has occured in line 1 ".ljust(80),
            "".ljust(80),
            "Press any key to exit program".ljust(80),
        ])
        self.term.send("-l", "x")
        self.assertEqual(self.term.status(), 1)
        self.assertEqual(ztdata.snapshot(self.data), before)

    def test_function_key_refuses_leaving_nothing_for_the_shell(self):
        old_database(self.data, 3)
        before = ztdata.snapshot(self.data)
        self.start()
        self.term.send("F5")
        self.assertEqual(self.term.status(), 3)
        # A leftover of the key's sequence would be read by the shell as the
        # start of its next command line.
        self.term.type_line("echo next")
        text = self.term.wait_for(lambda s: "\nnext\n" in s or "not found" in s)
        self.assertNotIn("[15~", text)
        self.assertIn("\n$ echo next\nnext\n", text)
        self.assert_normal_modes()
        self.assertEqual(ztdata.snapshot(self.data), before)

    def test_ctrl_c_leaves_the_terminal_in_its_normal_mode(self):
        old_database(self.data, 3)
        before = ztdata.snapshot(self.data)
        self.start(shell=self.SH)
        self.term.send("C-c")
        self.term.type_line("echo STATUS=$?")
        self.assertEqual(self.term.status(), 130)
        self.assert_normal_modes()
        self.assertEqual(ztdata.snapshot(self.data), before)


if __name__ == "__main__":
    unittest.main()
