"""What the programs tell a user about their run, the real executables in
scratch directories: the line that says what was done, a directory that
holds no database, index and title files shorter than the reviews (and
zt-check's states for them and for what a run leaves), every refusal seen
at once, zt-fix refusing before it asks and -y off a terminal, and
zt-check on a review file it may not read."""

import json
import os
import re
import shutil
import stat
import subprocess
import unittest

import ztdata as z
from ztdata import ScratchTestCase, Tmux

PROGRAMS = ("zt-sort", "zt-fix", "zt-check", "zt-export")


def key(text):
    return z.pad(text, z.TITLE_LEN)


def current(directory, keys, index_count=None, title_count=None):
    """A 4.00 database with these title keys; the index and title files cut
    to the given number of records."""
    n = len(keys)
    z.write(directory, "REVIEW.ZTF", b"".join(z.review("r%d" % i) for i in range(n)))
    z.write(directory, "INDEX.ZTF",
            b"".join(z.index("i%d" % i) for i in range(n if index_count is None else index_count)))
    z.write(directory, "TITLE.ZTF",
            b"".join(key(k) for k in keys[:n if title_count is None else title_count]))
    z.write(directory, "LATEST.ZTF", z.latest(1) + z.latest(n))


def old(directory, count, index_count=None):
    """A 3.00 database of `count` reviews."""
    z.write(directory, "REVIEW.ZTF", b"".join(z.review("r%d" % i, old=True) for i in range(count)))
    z.write(directory, "INDEX.ZTF", b"".join(
        z.index("i%d" % i, old=True) for i in range(count if index_count is None else index_count)))
    z.write(directory, "TITLE.ZTF", b"".join(key("T%d" % i) for i in range(count)))


def check_json(directory):
    result = z.run("zt-check", directory, args=["--json"])
    return result.returncode, json.loads(z.text(result.stdout))


class WhatWasDone(ScratchTestCase):
    """One line on standard error after the screens, singular and plural
    right; --quiet leaves it out and nothing else."""

    CASES = [  # (program, database, stdin, exit status, the line)
        ("zt-sort", lambda d: current(d, ["C", "", "A", "B", ""]), b"", 0,
         "3 reviews sorted, 2 without a title dropped, 1 latest entry renumbered"),
        ("zt-sort", lambda d: current(d, ["B", "A"]), b"", 0,
         "2 reviews sorted, 2 latest entries renumbered"),
        ("zt-sort", lambda d: current(d, ["A", "", "B"]), b"", 0,
         "2 reviews sorted, 1 without a title dropped, 1 latest entry renumbered"),
        ("zt-sort", lambda d: current(d, ["A", "B", "C"]), b"", 0,
         "3 reviews already in title order: nothing to do"),
        ("zt-sort", lambda d: current(d, ["A"]), b"", 0,
         "1 review already in title order: nothing to do"),
        ("zt-sort", lambda d: current(d, [""]), b"", 0,
         "no review kept, 1 without a title dropped"),
        ("zt-sort", lambda d: z.write(d, "REVIEW.ZTF", b""), b"", 0,
         "no review to sort: nothing to do; the empty REVIEW.ZTF was deleted"),
        ("zt-sort", lambda d: z.write(d, "LATEST.ZTF", z.latest(1)), b"", 0,
         "no review to sort: nothing to do"),
        ("zt-fix", lambda d: old(d, 3), b"y", 0, "3 reviews converted to the 4.00 layout"),
        ("zt-fix", lambda d: old(d, 1), b"y", 0, "1 review converted to the 4.00 layout"),
        ("zt-fix", lambda d: old(d, 3), b"n", 3,
         "the prompt was not answered Y; nothing converted"),
        ("zt-fix", lambda d: z.write(d, "REVIEW.ZTF", b""), b"y", 0,
         "REVIEW.ZTF is empty; nothing to convert"),
    ]

    def test_each_run_ends_with_what_it_did_and_quiet_leaves_only_that_out(self):
        for program, build, stdin, status, line in self.CASES:
            with self.subTest(program=program, line=line):
                for quiet in (False, True):
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    build(self.dir)
                    result = z.run(program, self.dir, args=["--quiet"] if quiet else [],
                                   stdin=stdin)
                    self.assertEqual(result.returncode, status, result.stderr)
                    said = "" if quiet else "%s: %s\n" % (program, line)
                    self.assertEqual(z.text(result.stderr).decode(), said)

    def test_the_line_comes_after_the_last_screen(self):
        current(self.dir, ["B", "A"])
        result = z.run("zt-sort", self.dir)
        # Off a terminal the screens are plain lines; the line of what was
        # done goes to standard error, never between them.
        self.assertEqual(z.text(result.stdout).decode().splitlines(),
                         ["Vendrake Sort Program", "Sorting files, please wait"])
        self.assertEqual(z.text(result.stderr).count(b"\n"), 1)


class NoDatabase(ScratchTestCase):
    """None of the four data files: every program says so in the same words
    and exits with status 1, and the directory stays as it was (no lock
    file either)."""

    WORDS = ("no database here: none of REVIEW.ZTF, INDEX.ZTF, TITLE.ZTF and LATEST.ZTF "
             "is in this directory")

    def test_every_program_refuses_a_directory_without_any_data_file(self):
        for contents in ({}, {"NOTES.TXT": b"not a database", "FOO.TMP": b"x"}):
            for program in PROGRAMS:
                with self.subTest(program=program, contents=sorted(contents)):
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    for name, data in contents.items():
                        z.write(self.dir, name, data)
                    result = z.run(program, self.dir, stdin=b"y")
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(sorted(os.listdir(self.dir)), sorted(contents))
                    text = z.text(result.stdout if program == "zt-check" else result.stderr)
                    self.assertIn(self.WORDS.encode(), text)
                    if program in ("zt-sort", "zt-fix"):
                        self.assertRegex(z.text(result.stderr).decode(),
                                         r"^%s: %s; nothing (was changed|converted) \(give the "
                                         r"database directory as the operand\)\n$"
                                         % (program, re.escape(self.WORDS)))
                    if program == "zt-fix":
                        self.assertEqual(result.stdout, b"", "refused before it asks")

    def test_any_one_of_the_four_makes_a_database(self):
        for name in ("review.ztf", "INDEX.ZTF", "Title.Ztf", "LATEST.ZTF"):
            with self.subTest(name=name):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                z.write(self.dir, name, b"")
                result = z.run("zt-sort", self.dir)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn(b"no database", result.stderr)


class ShortFiles(ScratchTestCase):
    """An index or title file shorter than the reviews: zt-check calls it
    short, the writing programs warn and write the missing records as NUL
    bytes, and zt-check then calls those records made up.  Neither state is
    good."""

    CASES = [  # (program, database, stdin, file, records it holds, reviews)
        ("zt-sort", lambda d: current(d, ["C", "B", "A"], index_count=1), b"", "INDEX.ZTF", 1, 3),
        ("zt-sort", lambda d: current(d, ["C", "B", "A"], title_count=2), b"", "TITLE.ZTF", 2, 3),
        ("zt-sort", lambda d: current(d, ["C", "B", "A"], index_count=0), b"", "INDEX.ZTF", 0, 3),
        ("zt-fix", lambda d: old(d, 3, index_count=2), b"y", "INDEX.ZTF", 2, 3),
    ]

    def test_short_then_warned_then_made_up(self):
        for program, build, stdin, name, holds, reviews in self.CASES:
            with self.subTest(program=program, file=name, holds=holds):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                build(self.dir)
                missing = reviews - holds
                status, report = check_json(self.dir)
                self.assertEqual(status, 1)
                facts = report["files"][name]
                self.assertEqual((facts["state_id"], facts["state"]), ("short", "short"))
                self.assertEqual(facts["missing_records"], missing)
                self.assertTrue(any(p.startswith(name + " is short") for p in report["problems"]),
                                report["problems"])
                text = z.text(z.run("zt-check", self.dir).stdout).decode()
                self.assertRegex(text, r"(?m)^%s .*short, %d missing$" % (re.escape(name), missing))

                dry = z.run(program, self.dir, args=["--dry-run"])
                result = z.run(program, self.dir, stdin=stdin)
                self.assertEqual(result.returncode, 0, result.stderr)
                warning = "%s: %s holds %d record%s for the %d reviews: %s written as NUL " \
                    "bytes\n" % (program, name, holds, "" if holds == 1 else "s", reviews,
                                 "the record missing is" if missing == 1
                                 else "the %d records missing are" % missing)
                lines = z.text(result.stderr).decode().splitlines(keepends=True)
                self.assertEqual(len(lines), 2, lines)
                self.assertEqual(lines[0], warning)
                # Foreseen by the dry run, on a line of its own.
                self.assertIn("\n  " + warning.split(": ", 1)[1], z.text(dry.stdout).decode())
                # Written, as the DOS programs wrote them.
                length = z.INDEX_LEN if name == "INDEX.ZTF" else z.TITLE_LEN
                self.assertEqual(len(z.read(self.dir, name)), reviews * length)

                status, report = check_json(self.dir)
                self.assertEqual(status, 1, "what a short file leaves is not good")
                facts = report["files"][name]
                self.assertEqual((facts["state_id"], facts["state"]), ("made_up", "made up"))
                self.assertEqual(facts["made_up_records"], missing)
                self.assertTrue(any(p.startswith(name + " is made up") for p in report["problems"]),
                                report["problems"])
                text = z.text(z.run("zt-check", self.dir).stdout).decode()
                self.assertRegex(text, r"(?m)^%s .*made up: %d of NUL bytes$" % (re.escape(name), missing))
                self.assertNotIn("Good:", text)

    def test_no_warning_when_nothing_is_written(self):
        # Keys of NUL bytes past the end sort first: with no title file at
        # all and one review, nothing moves and nothing is written.
        current(self.dir, ["A"], title_count=0)
        result = z.run("zt-sort", self.dir)
        self.assertEqual(z.text(result.stderr), b"zt-sort: 1 review already in title order: nothing to do\n")


class EveryRefusalAtOnce(ScratchTestCase):
    """What can be seen at one step is refused at once, one line each, in
    the stated order; zt-check and the dry runs name them all."""

    def test_a_partial_record_and_records_past_the_last_review(self):
        cases = [  # (program, database, the refusals' beginnings)
            ("zt-sort", lambda d: (current(d, ["A", "B"], index_count=3, title_count=2),
                                   z.write(d, "REVIEW.ZTF", z.read(d, "REVIEW.ZTF") + b"stray"),
                                   z.write(d, "TITLE.ZTF", z.read(d, "TITLE.ZTF") + key("X"))),
             ["REVIEW.ZTF ends in a partial record", "INDEX.ZTF holds 3 records of 11 bytes",
              "TITLE.ZTF holds 3 records of 8 bytes"]),
            ("zt-fix", lambda d: (old(d, 2, index_count=3),
                                  z.write(d, "REVIEW.ZTF", z.read(d, "REVIEW.ZTF") + b"stray")),
             ["REVIEW.ZTF ends in a partial record", "INDEX.ZTF holds 3 records of 10 bytes"]),
        ]
        for program, build, refusals in cases:
            with self.subTest(program=program):
                shutil.rmtree(self.dir)
                os.mkdir(self.dir)
                build(self.dir)
                before = z.snapshot(self.dir)
                result = z.run(program, self.dir, stdin=b"y")
                self.assertEqual(result.returncode, 1)
                lines = z.text(result.stderr).decode().splitlines()
                self.assertEqual(len(lines), len(refusals), lines)
                for line, start in zip(lines, refusals):
                    self.assertTrue(line.startswith("%s: %s" % (program, start)), line)
                self.assertEqual(z.snapshot(self.dir), before)
                dry = z.text(z.run(program, self.dir, args=["--dry-run"]).stdout).decode()
                _, report = check_json(self.dir)
                forecast = report["sort" if program == "zt-sort" else "fix"]
                said = [line.split(": ", 1)[1] for line in lines]
                self.assertEqual(forecast["refusals"], said)
                for refusal in said:
                    self.assertIn("\n  %s\n" % refusal, dry, "a line of its own")
                self.assertIn("would refuse, on %d counts:" % len(said), dry)


class RefusedBeforeTheQuestion(ScratchTestCase):
    """zt-fix says every refusal it can decide without the key before its
    introduction asks for it: no screen, no key read, nothing touched."""

    def cases(self):
        def converted(d):
            old(d, 2)
            z.run("zt-fix", d, args=["-y", "--quiet"])
            os.remove(os.path.join(d, z.LOCK_FILE))  # that run's

        def write_protected(d):
            old(d, 2)
            os.chmod(os.path.join(d, "REVIEW.ZTF"), 0o444)

        def foreign_temporary(d):
            old(d, 2)
            z.write(d, "INDEX.TMP", b"x" * 11)

        def linked(d):
            old(d, 2)
            os.link(os.path.join(d, "INDEX.ZTF"), os.path.join(d, "INDEX.BAK"))

        return [  # (what, build, the refusal's words)
            ("already converted", converted, "are already in the 4.00 layout"),
            ("write-protected", write_protected, "REVIEW.ZTF is write-protected"),
            ("a temporary not ours", foreign_temporary, "INDEX.TMP was not left by zt-sort"),
            ("hard links", linked, "INDEX.ZTF has 2 names"),
            ("no database", lambda d: None, "no database here"),
        ]

    def test_a_refusal_comes_before_the_introduction(self):
        for what, build, words in self.cases():
            for args in ([], ["-y"]):
                with self.subTest(what=what, args=args):
                    shutil.rmtree(self.dir)
                    os.mkdir(self.dir)
                    build(self.dir)
                    before = z.snapshot(self.dir)
                    result = z.run("zt-fix", self.dir, args=args, stdin=b"y")
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(words.encode(), result.stderr)
                    self.assertEqual(result.stdout, b"", "no introduction, no prompt")
                    self.assertEqual(z.snapshot(self.dir), before)
                    self.assertNotIn(z.LOCK_FILE, os.listdir(self.dir), "no lock taken")

    def test_the_conversions_own_failure_keeps_its_screen_after_the_key(self):
        old(self.dir, 2)
        os.remove(os.path.join(self.dir, "REVIEW.ZTF"))
        os.mkdir(os.path.join(self.dir, "REVIEW.ZTF"))
        result = z.run("zt-fix", self.dir, stdin=b"y")
        self.assertEqual(result.returncode, 1)
        lines = z.text(result.stdout).decode().splitlines()
        self.assertIn("Press <Y>es to continue or <ANY OTHER> key to abort", lines)
        self.assertEqual(lines[-4:], ["", "Error 75 has occured in line 1 ", "",
                                      "Press any key to exit program"])


class AnsweredBeforehand(ScratchTestCase):
    """-y off a terminal writes no question; a failure waits for no key."""

    def test_no_question_off_a_terminal(self):
        old(self.dir, 2)
        result = z.run("zt-fix", self.dir, args=["-y"], stdin=None)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(z.text(result.stdout).decode().splitlines(), [
            "Vendrake Fix",
            "This will converet 3.00 and under data to 4.00",
            "This program need be run only one time, self deleting",
            "Working, please wait",
        ])

    def test_a_failure_off_a_terminal_waits_for_no_key(self):
        old(self.dir, 2)
        os.remove(os.path.join(self.dir, "INDEX.ZTF"))
        os.mkdir(os.path.join(self.dir, "INDEX.ZTF"))
        # Standard input stays open and gives nothing: a wait would hang.
        with subprocess.Popen(z.command(z.program_file("zt-fix")) + ["-y", self.dir],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as process:
            out, err = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 1)
        lines = z.text(out).decode().splitlines()
        self.assertEqual(lines[-1], "Error 75 has occured in line 1 ")
        self.assertNotIn("Press any key to exit program", lines)
        self.assertIn(b"zt-fix: Error 75 in line 1: open INDEX.ZTF", err)


@unittest.skipUnless(Tmux.available(), "tmux is not installed")
class OnATerminal(ScratchTestCase):
    def start(self, args):
        self.term = Tmux("say-" + self.id().split(".")[-1])
        self.addCleanup(self.term.close)
        clear = "clear; " if z.WINDOWS else ""
        self.term.type_line("%s%s %s %s; echo STATUS=$?" % (
            clear, z.shell_command(z.program_file("zt-fix")), " ".join(args), self.dir))

    def test_yes_on_a_terminal_shows_the_question_and_a_failure_waits_for_no_key(self):
        old(self.dir, 2)
        os.remove(os.path.join(self.dir, "INDEX.ZTF"))
        os.mkdir(os.path.join(self.dir, "INDEX.ZTF"))
        self.start(["-y"])
        # No key is ever sent.
        self.assertEqual(self.term.status(), 1)
        screen = self.term.screen()
        self.assertIn("Error 75 has occured in line 1", screen)
        self.assertNotIn("Press any key to exit program", screen)

    def test_a_refusal_never_shows_the_question(self):
        old(self.dir, 2)
        os.chmod(os.path.join(self.dir, "INDEX.ZTF"), 0o444)
        self.start([])
        self.assertEqual(self.term.status(), 1)
        screen = self.term.screen()
        self.assertIn("INDEX.ZTF is write-protected", screen)
        self.assertNotIn("Press <Y>es", screen)
        self.assertNotIn("Vendrake Fix", screen)

    @unittest.skipIf(z.WINDOWS, "the lock is looked at from Linux")
    def test_the_failure_screen_waits_without_the_lock(self):
        old(self.dir, 2)
        os.remove(os.path.join(self.dir, "INDEX.ZTF"))
        os.mkdir(os.path.join(self.dir, "INDEX.ZTF"))
        self.start([])
        self.term.wait_for(lambda s: "Press <Y>es" in s)
        self.term.wait_for_key_mode()
        self.term.send("-l", "y")
        self.term.wait_for(lambda s: "Press any key to exit program" in s)
        # While the screen waits, nobody is told a run is at work.
        status, report = check_json(self.dir)
        self.assertEqual(report["lock"], "free")
        self.assertFalse(report["locked"])
        self.term.send("-l", "x")
        self.assertEqual(self.term.status(), 1)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and not z.WINDOWS,
                     "runs a program as another user: the superuser and setpriv")
class UnreadableReviews(ScratchTestCase):
    def test_zt_check_cannot_read_the_database_as_nobody(self):
        os.chmod(self.dir, 0o755)
        for name in ("REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF"):
            with self.subTest(unreadable=name):
                current(self.dir, ["A", "B"])
                for entry in os.listdir(self.dir):
                    os.chmod(os.path.join(self.dir, entry), 0o644)
                os.chmod(os.path.join(self.dir, name), 0)
                for json_flag in ([], ["--json"]):
                    result = z.run("zt-check", self.dir, args=json_flag, unprivileged=True)
                    self.assertEqual(result.returncode, 2, result.stdout[:300])
                    self.assertEqual(result.stdout, b"")
                    self.assertIn(b"zt-check: cannot read the database: ", result.stderr)
                    self.assertIn(b"Permission denied", result.stderr)


if __name__ == "__main__":
    unittest.main()
