"""What every program says the same way: --version as GNU programs give it,
and in --help and the manual page the same exit statuses, signals
included, and the end of options, --."""

import os
import re
import unittest

import ztdata as z

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# program: the statuses its --help, manual page and README table give
STATUSES = {
    "zt-sort": ["0", "1", "2", "130", "143"],
    "zt-fix": ["0", "1", "2", "3", "130", "143"],
    "zt-check": ["0", "1", "2", "130", "141", "143"],
    "zt-export": ["0", "1", "2", "130", "141", "143"],
}


def copyright_line():
    with open(os.path.join(ROOT, "LICENSE")) as f:
        return next(line.strip() for line in f if line.startswith("Copyright "))


def version_of_project():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(zt-tools VERSION (\S+)", f.read()).group(1)


class OneVoice(unittest.TestCase):
    def test_version_names_the_package_the_copyright_and_the_license(self):
        for program in STATUSES:
            with self.subTest(program=program):
                result = z.run(program, args=["--version"])
                lines = z.text(result.stdout).decode().split("\n")
                self.assertEqual(result.returncode, 0)
                self.assertEqual(lines[0], "%s (zt-tools) %s" % (program, version_of_project()))
                self.assertEqual(lines[1], copyright_line())
                self.assertRegex(lines[2], r"^License MIT: <https://\S+>\.$")

    def test_help_gives_every_exit_status_and_the_end_of_options(self):
        for program, statuses in STATUSES.items():
            with self.subTest(program=program):
                help_text = z.text(z.run(program, args=["--help"]).stdout).decode()
                block = help_text.split("Exit status:\n", 1)[1]
                self.assertEqual(re.findall(r"(?m)^ {2,4}(\d+)  \S", block), statuses)
                self.assertRegex(help_text, r"(?m)^      -- +end of options")

    def test_manual_page_gives_the_same_statuses_and_names_the_others(self):
        for program, statuses in STATUSES.items():
            with self.subTest(program=program):
                with open(os.path.join(ROOT, "man", program + ".1")) as f:
                    page = f.read()
                section = page.split(".SH EXIT STATUS\n", 1)[1].split("\n.SH ", 1)[0]
                self.assertEqual(re.findall(r"(?m)^\.B (\d+)$", section), statuses)
                self.assertIn(".B \\-\\-\nEnd of options", page)
                see_also = page.split(".SH SEE ALSO\n", 1)[1]
                others = [p for p in list(STATUSES) + ["zt-import"] if p != program]
                for other in others:
                    self.assertIn(".BR %s (1)" % other.replace("-", "\\-"), see_also)

    def test_readme_table_gives_the_same_statuses(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        table = readme.split("## Exit statuses\n", 1)[1].strip().split("\n\n", 1)[0]
        header = [cell.strip(" `") for cell in table.split("\n")[0].strip("|").split("|")]
        rows = [[cell.strip() for cell in line.strip("|").split("|")]
                for line in table.split("\n")[2:] if line.startswith("|")]
        for program, statuses in STATUSES.items():
            with self.subTest(program=program):
                column = header.index(program)
                self.assertEqual([row[0] for row in rows if row[column]], statuses)


if __name__ == "__main__":
    unittest.main()
