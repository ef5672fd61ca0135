"""The README's command blocks run as shown.

A block meant to run is marked by an HTML comment on the line before its
fence, which the rendered README does not show:

    <!-- test: run [status=N] [input=TEXT] -->     a shell block: run with
                                                    bash, exit status N (0)
    <!-- test: transcript [sample=LAYOUT at=PATH] -->
                                                    "$ command" lines, each
                                                    followed by what it shows;
                                                    "..." stands for lines
                                                    left out; with a sample,
                                                    PATH in the commands is a
                                                    fresh copy of the demo's
                                                    sample in that layout
                                                    (3.00, or 4.00 converted)

The blocks run in their order in the README, in a scratch home directory
that holds the demo's sample database as ~/dosbox/VENDRAKE, with the built
programs first on PATH."""

import os
import re
import subprocess
import sys
import unittest

import ztdata as z

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "demo"))
import make_sample  # noqa: E402

MARK = re.compile(r"^([ \t]*)<!-- test: (run|transcript)((?: \w+=\S+)*) -->\n"
                  r"[ \t]*```\w*\n(.*?)^[ \t]*```", re.M | re.S)


def blocks(text):
    """(kind, options, the block's lines without the indentation, line
    number) for each marked block."""
    found = []
    for m in MARK.finditer(text):
        indent = len(m.group(1))
        options = dict(word.split("=", 1) for word in m.group(3).split())
        lines = [line[indent:] for line in m.group(4).split("\n")[:-1]]
        found.append((m.group(2), options, lines, text.count("\n", 0, m.start()) + 1))
    return found


def in_order(shown, actual):
    """Whether every line shown (with "..." for lines left out) is a line
    of `actual`, in the same order, with nothing between where no "..."
    stands; the first failing line, or None."""
    position, gap = 0, True
    for line in shown:
        if line.strip() == "...":
            gap = True
            continue
        try:
            found = actual.index(line, position) if gap else (
                position if actual[position:position + 1] == [line] else -1)
        except ValueError:
            found = -1
        if found < 0:
            return line
        position, gap = found + 1, False
    return None


@unittest.skipIf(z.WINDOWS, "the README's commands are for Linux (windows/README.txt "
                 "holds the Windows ones)")
class ReadmeBlocks(z.ScratchTestCase):
    def run_shell(self, script, stdin=""):
        env = dict(os.environ, HOME=self.dir, LC_ALL="C.UTF-8",
                   PATH=os.path.abspath(z.BIN) + os.pathsep + os.environ.get("PATH", ""))
        env.pop("TERM", None)
        return subprocess.run(["bash", "-c", script], input=stdin.encode(), capture_output=True,
                              cwd=self.dir, env=env, timeout=120)

    def sample(self, layout):
        """A fresh copy of the demo's sample in the layout given."""
        self.samples = getattr(self, "samples", 0) + 1
        directory = os.path.join(self.dir, "sample-%d" % self.samples)
        os.mkdir(directory)
        make_sample.generate(directory)
        if layout == "4.00":
            result = z.run("zt-fix", directory, args=["--yes"])
            self.assertEqual(result.returncode, 0, result.stderr)
        else:
            self.assertEqual(layout, "3.00")
        return directory

    def test_the_marked_blocks_run_as_shown(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            marked = blocks(f.read())
        self.assertGreaterEqual(len(marked), 2, "no marked block in README.md")
        data = os.path.join(self.dir, "dosbox", "VENDRAKE")
        os.makedirs(data)
        make_sample.generate(data)
        for kind, options, lines, number in marked:
            with self.subTest(line=number):
                if kind == "run":
                    result = self.run_shell("\n".join(lines), options.get("input", ""))
                    self.assertEqual(result.returncode, int(options.get("status", "0")),
                                     result.stderr.decode(errors="replace"))
                    continue
                if "sample" in options:
                    lines = [line.replace(options["at"], self.sample(options["sample"]))
                             if line.startswith("$ ") else line for line in lines]
                commands = [i for i, line in enumerate(lines) if line.startswith("$ ")]
                self.assertTrue(commands, "a transcript without a command")
                for k, start in enumerate(commands):
                    end = commands[k + 1] if k + 1 < len(commands) else len(lines)
                    result = self.run_shell(lines[start][2:])
                    actual = result.stdout.decode().split("\n")
                    missing = in_order(lines[start + 1:end], actual)
                    self.assertIsNone(missing, "%s\nshows:\n%s" % (lines[start],
                                                                   result.stdout.decode()))


class Matching(unittest.TestCase):
    CASES = [  # (shown, actual, the line that fails or None)
        (["a", "b"], ["a", "b", "c"], None),
        (["a", "c"], ["a", "b", "c"], "c"),
        (["a", "...", "c"], ["a", "b", "c"], None),
        (["...", "b"], ["a", "b"], None),
        (["b", "a"], ["a", "b"], "a"),
    ]

    def test_shown_lines_in_order(self):
        for shown, actual, failing in self.CASES:
            with self.subTest(shown=shown):
                self.assertEqual(in_order(shown, actual), failing)


if __name__ == "__main__":
    unittest.main()
