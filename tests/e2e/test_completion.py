"""The bash completion (completion/zt-tools.bash): sourced into bash, it
offers each program's options, the values of --format, files where an
option names one, and directories for the operand; and it offers every
option a program's --help lists."""

import os
import re
import subprocess
import unittest

import ztdata as z
import tools

COMPLETION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                          "completion", "zt-tools.bash")
PROGRAMS = ["zt-sort", "zt-fix", "zt-check", "zt-export", "zt-import"]


def offered(words, cwd):
    """What the completion offers when the cursor is on the last of
    `words`, as bash would call it."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
              'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}; '
              'how=$(complete -p "$1"); fn=${how#*-F }; fn=${fn%% *}; '
              '"$fn" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION]
                            + words, cwd=cwd, capture_output=True, text=True, timeout=30)
    if result.returncode != 0 or result.stderr:
        raise AssertionError("bash: status %d: %s" % (result.returncode, result.stderr))
    return sorted(line for line in result.stdout.split("\n") if line)


@tools.needs("test", "bash")
class Offered(z.ScratchTestCase):
    def setUp(self):
        super().setUp()
        for d in ("REVIEWS", "old-copy", "-dashed"):
            os.mkdir(os.path.join(self.dir, d))
        for f in ("reviews.jsonl", "REVIEW.ZTF"):
            open(os.path.join(self.dir, f), "w").close()

    CASES = [  # (the words, the cursor on the last; what is offered)
        (["zt-export", "--format", ""], ["csv", "jsonl"]),
        (["zt-export", "--format", "j"], ["jsonl"]),
        (["zt-export", "--format=c"], ["csv"]),
        (["zt-export", "--format", "=", ""], ["csv", "jsonl"]),  # bash splits at =
        (["zt-import", "--format", ""], ["csv", "jsonl"]),
        (["zt-sort", ""], ["-dashed", "REVIEWS", "old-copy"]),  # directories only
        (["zt-check", "--json", "o"], ["old-copy"]),
        (["zt-fix", "-y", "R"], ["REVIEWS"]),
        (["zt-sort", "--", "-"], ["-dashed"]),  # after --, a directory
        (["zt-sort", "--d"], ["--delete-temporaries", "--drop-extra", "--drop-partial",
                              "--dry-run"]),
        (["zt-check", "--j"], ["--json"]),
        (["zt-export", "--output", "r"], ["reviews.jsonl"]),
        (["zt-import", "--input", ""], ["-dashed", "REVIEW.ZTF", "REVIEWS", "old-copy",
                                        "reviews.jsonl"]),
        (["zt-import", "--re"], ["--replace"]),
        (["zt-export", "--v"], ["--version"]),
    ]

    def test_offers(self):
        for words, expected in self.CASES:
            with self.subTest(words=words):
                self.assertEqual(offered(words, self.dir), expected)

    @unittest.skipIf(z.WINDOWS, "bash completion is for the Linux programs")
    def test_every_option_of_the_help_is_offered(self):
        for program in PROGRAMS:
            path = z.program_file(program)
            if not os.path.exists(path):
                continue  # not built on this branch of the tree
            with self.subTest(program=program):
                help_text = z.run(program, args=["--help"]).stdout.decode()
                listed = set(re.findall(r"(?m)^\s+(?:-\w, )?(--?[\w-]+)", help_text))
                listed |= set(re.findall(r"(?m)^\s+(-\w),", help_text))
                self.assertTrue(listed, help_text)
                self.assertLessEqual(listed, set(offered([program, "-"], self.dir)))


if __name__ == "__main__":
    unittest.main()
