"""Folder names in any script and of any length, the command line's own
conventions and the text for the user, on either build.  A Windows build
reads its command line in UTF-16 (never through the ANSI code page), takes
/? for --help, and writes text for the user as UTF-16 on a console and as
UTF-8 with CR LF line ends to a file or a pipe."""

import json
import os
import subprocess
import unittest

import ztdata as z
from ztdata import ScratchTestCase, Tmux
import tools

PROGRAMS = ("zt-sort", "zt-fix", "zt-check", "zt-export")

FOLDER_NAMES = {
    "Polish": "Recenzje Łódź",
    "Cyrillic": "Отзывы",
    "Japanese": "レビュー",
    "spaces": "My Reviews  2024",
}


def current_database(directory):
    """4.00 reviews out of order: zt-sort rewrites them."""
    z.write(directory, "REVIEW.ZTF", z.review("b") + z.review("a"))
    z.write(directory, "INDEX.ZTF", z.index("b") + z.index("a"))
    z.write(directory, "TITLE.ZTF", b"B       A       ")


def old_database(directory):
    """3.00 data: zt-fix converts it."""
    z.write(directory, "REVIEW.ZTF", z.review("a", True) + z.review("b", True))
    z.write(directory, "INDEX.ZTF", z.index("a", True) + z.index("b", True))
    z.write(directory, "TITLE.ZTF", b"A       B       ")


class FolderNames(ScratchTestCase):
    def use_folder(self, directory):
        """Every program run on `directory`, zt-export also writing into a
        folder of the same name beside it."""
        current_database(directory)
        check = z.run("zt-check", directory, args=["--json"])
        self.assertEqual(check.returncode, 1, check.stderr)
        self.assertFalse(json.loads(check.stdout)["order"]["keys_in_order"])
        result = z.run("zt-sort", directory)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(z.read(directory, "TITLE.ZTF"), b"A       B       ")
        output_folder = directory + " out"
        os.mkdir(output_folder)
        output = os.path.join(output_folder, os.path.basename(directory) + ".jsonl")
        result = z.run("zt-export", directory, args=["--output", output])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(output_folder), [os.path.basename(output)])
        self.assertEqual(z.read(output_folder, os.path.basename(output)).count(b"\n"), 2)
        old = directory + " 3.00"
        os.mkdir(old)
        old_database(old)
        result = z.run("zt-fix", old, args=["--yes"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(z.read(old, "REVIEW.ZTF")), 2 * z.REVIEW_LEN)

    def test_folders_named_in_any_script_as_operand_and_output(self):
        for what, name in FOLDER_NAMES.items():
            with self.subTest(what):
                directory = os.path.join(self.dir, name)
                os.mkdir(directory)
                self.use_folder(directory)

    def test_folders_that_differ_only_outside_the_ansi_code_page_are_told_apart(self):
        # Code page 1252 has ó but neither Ł nor ź, which it gives as L and z.
        meant, other = (os.path.join(self.dir, name) for name in ("Łódź", "Lódz"))
        for directory in (meant, other):
            os.mkdir(directory)
            current_database(directory)
        untouched = z.snapshot(other)
        result = z.run("zt-sort", meant)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(z.read(meant, "TITLE.ZTF"), b"A       B       ")
        self.assertEqual(z.snapshot(other), untouched)
        output = os.path.join(self.dir, "Łódź.jsonl")
        result = z.run("zt-export", meant, args=["--output", output])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(output))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "Lódz.jsonl")))

    def test_a_path_of_1500_characters(self):
        directory = self.dir
        while len(directory) < 1500:
            directory = os.path.join(directory, "folder %d of a database kept deep down in a tree of "
                                     "folders" % len(directory))
        os.makedirs(directory)
        self.assertGreaterEqual(len(directory), 1500)
        self.use_folder(directory)


class CommandLine(ScratchTestCase):
    def test_the_windows_ways_of_asking_for_help(self):
        for program in PROGRAMS:
            help_ = z.run(program, None, args=["--help"]).stdout
            for asked in ("/?", "/h", "/H", "/help", "/HELP", "-?"):
                with self.subTest(program=program, asked=asked):
                    result = z.run(program, None, args=[asked])
                    if z.WINDOWS:
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(result.stdout, help_)
                    elif asked.startswith("/"):  # a directory name like any other
                        self.assertEqual(result.returncode, 2)
                        self.assertIn(b"cannot use directory '%s'" % asked.encode(),
                                      result.stderr)
                    else:
                        self.assertEqual(result.returncode, 2)
                        self.assertIn(b"unknown option '-?'", result.stderr)

    def test_a_path_split_at_a_space_gets_the_advice_to_quote_it(self):
        os.mkdir(os.path.join(self.dir, "Vendrake Data"))
        os.mkdir(os.path.join(self.dir, "Other"))
        first = os.path.join(self.dir, "Vendrake")
        for words, hinted in (([first, "Data"], True),
                              ([os.path.join(self.dir, "Other"), "Data"], False)):
            with self.subTest(words):
                result = z.run("zt-check", None, args=words)
                self.assertEqual(result.returncode, 2)
                said = z.text(result.stderr).decode()
                self.assertIn("zt-check: more than one directory given", said)
                quoted = ("('%s' is no directory: a path with spaces is written in quotes, "
                          "\"%s Data\")" % (first, first))
                self.assertEqual(quoted in said, hinted, said)
                self.assertEqual("quotes" in said, hinted, said)

    def test_a_directory_as_the_output_is_said_to_be_one(self):
        database = os.path.join(self.dir, "db")
        os.mkdir(database)
        current_database(database)
        folder = os.path.join(self.dir, "out")
        os.mkdir(folder)
        result = z.run("zt-export", database, args=["--output", folder])
        self.assertEqual(result.returncode, 2)
        self.assertEqual(z.text(result.stderr),
                         b"zt-export: cannot write the output: open %s: Is a directory\n"
                         % folder.encode())
        self.assertEqual(os.listdir(folder), [])

    @unittest.skipUnless(z.WINDOWS, "the trap of the Windows command line's quoting rules")
    def test_a_backslash_before_a_closing_quote_gets_a_hint(self):
        folder = os.path.join(self.dir, "out")
        os.mkdir(folder)
        # Typed in cmd.exe as users type it (Wine's Z: is the root).
        typed = "Z:" + folder.replace("/", "\\")
        script = os.path.join(self.dir, "typed.bat")
        program = "Z:" + z.program_file("zt-check").replace("/", "\\")
        for line, status in (('"%s\\"' % typed, 2), ('"%s\\\\"' % typed, 1)):
            with self.subTest(line):
                with open(script, "w", newline="\r\n") as f:
                    f.write("@%s %s\n" % (program, line))
                result = subprocess.run(z.RUNNER + ["cmd", "/c", script], capture_output=True,
                                        timeout=120)
                self.assertEqual(result.returncode, status, result.stderr)
                hint = ("zt-check: '%s\"': a backslash right before a closing quote keeps the "
                        "quote in the argument, with what follows it; write that backslash "
                        "twice: \"%s\\\\\"\r\n" % (typed, typed))
                if status == 2:
                    self.assertTrue(result.stderr.decode().endswith(hint), result.stderr)
                else:
                    self.assertNotIn(b"backslash", result.stderr)
        # An output that cannot be written, for a database that can be read.
        database = os.path.join(self.dir, "db")
        os.mkdir(database)
        z.write(database, "REVIEW.ZTF", b"")
        result = z.run("zt-export", database, args=["--output", folder + '"'])
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"write that backslash twice", result.stderr)


class Messages(ScratchTestCase):
    MISSING = "Łódź Отзывы レビュー"

    def test_a_message_in_a_file_is_utf8_text(self):
        missing = os.path.join(self.dir, self.MISSING)
        errors = os.path.join(self.dir, "errors.txt")
        for program in PROGRAMS:
            with self.subTest(program):
                with open(errors, "wb") as f:
                    result = subprocess.run(z.command(z.program_file(program)) + [missing],
                                            stderr=f, timeout=120)
                self.assertEqual(result.returncode, 2)
                with open(errors, "rb") as f:
                    text = z.text(f.read()).decode("utf-8")
                self.assertTrue(text.startswith(
                    "%s: cannot use directory '%s': " % (program, missing)), text)
                self.assertTrue(text.endswith("\n"))

    @tools.needs("test", "tmux")
    def test_a_message_on_the_console_shows_the_folder_name(self):
        term = Tmux("unicode-%d" % os.getpid())
        self.addCleanup(term.close)
        missing = os.path.join(self.dir, self.MISSING)
        # A UTF-8 terminal (Wine draws its console with the locale's
        # characters); Wine starts from a blank screen of its own.
        term.type_line("clear; LC_ALL=C.UTF-8 %s '%s'; echo STATUS=$?" % (
            z.shell_command(z.program_file("zt-check")), missing))
        self.assertEqual(term.status(), 2)
        screen = term.run_tmux("capture-pane", "-p", "-J", "-t", "t").stdout
        self.assertIn("zt-check: cannot use directory '%s'" % missing, screen)


@unittest.skipUnless(z.WINDOWS, "a Windows console's wide output")
@unittest.skipUnless(Tmux.available(), "tmux is not installed")
class ExportToTheConsole(ScratchTestCase):
    def test_csv_on_the_console_is_its_text_without_the_byte_order_mark(self):
        z.write(self.dir, "REVIEW.ZTF", z.record(["AMELIE", "Am\x82lie"] + [""] * 22,
                                                z.REVIEW_WIDTHS))
        z.write(self.dir, "INDEX.ZTF", z.index("a"))
        z.write(self.dir, "TITLE.ZTF", b"AMELIE  ")
        term = Tmux("export-console-%d" % os.getpid())
        self.addCleanup(term.close)
        for args in ("--format csv", "--format csv --output CON", ""):
            with self.subTest(args):
                term.type_line("clear; LC_ALL=C.UTF-8 %s %s '%s'; echo STATUS=$?" % (
                    z.shell_command(z.program_file("zt-export")), args, self.dir))
                self.assertEqual(term.status(), 0)
                screen = term.run_tmux("capture-pane", "-p", "-J", "-t", "t").stdout
                if args:
                    row = next(line for line in screen.splitlines() if "record," in line)
                    self.assertTrue(row.startswith("record,title,review_1"), screen)
                    self.assertIn('"Amélie"', screen)
                else:
                    self.assertIn('"review_2":"Am\\u00e9lie', screen)
                for garbled in ("\u2229\u2557\u2510", "\u00ef\u00bb\u00bf", "\u251c\u2310"):
                    self.assertNotIn(garbled, screen)


if __name__ == "__main__":
    unittest.main()
