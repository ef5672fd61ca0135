"""The manual pages render without warnings and document what the programs
say in --help: every option and every exit status."""

import os
import re
import subprocess
import unittest

import ztdata as z
import tools

MAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "man")
PROGRAMS = ("zt-sort", "zt-fix", "zt-check", "zt-export", "zt-import")
SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
            "NOTES", "SEE ALSO")


@tools.needs("test", "groff")
class ManualPages(unittest.TestCase):
    def render(self, program):
        result = subprocess.run(
            ["groff", "-man", "-Tutf8", "-ww", os.path.join(MAN, program + ".1")],
            capture_output=True, timeout=60, env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"", result.stderr.decode())
        # Strip the overstrike bold and underline of the terminal output.
        return re.sub(r".\x08", "", result.stdout.decode("utf-8"))

    def test_each_page_renders_cleanly_with_its_sections(self):
        for program in PROGRAMS:
            with self.subTest(program):
                text = self.render(program)
                for section in SECTIONS:
                    self.assertRegex(text, r"(?m)^%s$" % section)
                self.assertRegex(text, r"%s +- " % program)

    def test_options_and_exit_statuses_of_help_are_in_the_page(self):
        for program in PROGRAMS:
            with self.subTest(program):
                text = self.render(program)
                help_text = z.run(program, None, args=["--help"]).stdout.decode()
                for option in set(re.findall(r"--[a-z]+", help_text)):
                    self.assertIn(option, text)
                statuses = re.findall(r"(?m)^ *(\d+) ", help_text.split("Exit status:")[1])
                self.assertTrue(statuses)
                exit_section = text.split("EXIT STATUS")[1].split("FILES")[0]
                for status in statuses:
                    self.assertRegex(exit_section, r"(?m)^ +%s\b" % status)


if __name__ == "__main__":
    unittest.main()
