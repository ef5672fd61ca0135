"""What the real programs ask of the disk, seen with strace: every temporary
synced, then the journal and the directory (the commit point), before the
first rename; the renames in their order; the directory synced after the
last one, and again after the journal is deleted.  A power cut then finds
each data file old or new, or a journal that finishes the replacement."""

import os
import re
import subprocess
import unittest

import ztdata
from ztdata import ScratchTestCase
import tools

CALL = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+= (-?\d+)")
PATH = re.compile(r"^\d+<(.*)>")
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
JOURNAL = "ZT-REPL.JNL"


@tools.needs("test", "strace")
@unittest.skipIf(ztdata.WINDOWS, "strace sees Wine's calls, not the program's")
class SyncsAndRenames(ScratchTestCase):
    def setUp(self):
        super().setUp()
        self.data = os.path.realpath(os.path.join(self.dir, "data"))
        os.mkdir(self.data)

    def traced(self, program, stdin=b"", options=()):
        """Runs the program on the data directory under strace; returns its
        syncs, renames and deletions in order, as ("sync", path), ("rename",
        from, to) and ("delete", name)."""
        log = os.path.join(self.dir, "trace")
        result = subprocess.run(
            ["strace", "-f", "-qq", "-y", "-o", log,
             "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
             os.path.join(ztdata.BIN, program), *options, self.data],
            input=stdin, capture_output=True, timeout=120, env=ztdata.traced_env())
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = []
        with open(log) as f:
            for line in f:
                found = CALL.match(line)
                if not found or found.group(3) != "0":
                    continue
                name, args = found.group(1), found.group(2)
                if name in ("fsync", "fdatasync"):
                    calls.append(("sync", PATH.match(args).group(1)))
                elif name.startswith("unlink"):
                    calls.append(("delete", QUOTED.findall(args)[0]))
                else:
                    calls.append(("rename",) + tuple(QUOTED.findall(args)[:2]))
        return calls

    def assert_replaced(self, calls, replacements):
        """The temporaries, the journal and the directory synced before the
        first rename, the renames in the order given, the directory synced
        after the last, and after the journal's deletion."""
        directory = ("sync", self.data)
        renames = [c for c in calls if c[0] == "rename"]
        self.assertEqual([c[1:] for c in renames], replacements)
        first = calls.index(renames[0])
        last = calls.index(renames[-1])
        for temp in [temp for temp, _ in replacements] + [JOURNAL]:
            self.assertIn(("sync", os.path.join(self.data, temp)), calls[:first], temp)
        commit_point = calls.index(("sync", os.path.join(self.data, JOURNAL)))
        self.assertIn(directory, calls[commit_point:first], "no commit point")
        deleted = calls.index(("delete", JOURNAL))
        self.assertGreater(deleted, last)
        self.assertIn(directory, calls[last:deleted], "no directory sync after the renames")
        self.assertIn(directory, calls[deleted:], "the journal's deletion not synced")

    def test_zt_sort(self):
        keys = [b"ZEBRA   ", b"        ", b"APPLE   ", b"MANGO   "]
        ztdata.write(self.data, "REVIEW.ZTF", b"".join(ztdata.review("r%d" % n) for n in range(4)))
        ztdata.write(self.data, "INDEX.ZTF", b"".join(ztdata.index("i%d" % n) for n in range(4)))
        ztdata.write(self.data, "TITLE.ZTF", b"".join(keys))
        ztdata.write(self.data, "LATEST.ZTF", ztdata.latest(1))
        self.assert_replaced(self.traced("zt-sort"), [
            ("ZTREVIEW.TMP", "REVIEW.ZTF"), ("ZTINDEX.TMP", "INDEX.ZTF"), ("ZTTITLE.TMP", "TITLE.ZTF"),
            ("ZTLATEST.TMP", "LATEST.ZTF")])
        self.assertEqual(ztdata.read(self.data, "TITLE.ZTF"), b"APPLE   MANGO   ZEBRA   ")

    def test_zt_fix(self):
        ztdata.write(self.data, "REVIEW.ZTF", ztdata.review("r", old=True) * 3)
        ztdata.write(self.data, "INDEX.ZTF", ztdata.index("i", old=True) * 3)
        self.assert_replaced(self.traced("zt-fix", stdin=b"y"), [
            ("ZTREVIEW.TMP", "REVIEW.ZTF"), ("ZTINDEX.TMP", "INDEX.ZTF")])
        self.assertEqual(ztdata.read(self.data, "REVIEW.ZTF"), ztdata.review("r") * 3)

    def test_zt_export_into_a_file(self):
        """A power cut at any moment leaves under the output's name the old
        file or the whole export: the temporary is synced before it is
        renamed there, and the rename is on the disk (the directory synced)
        before the export says it is done."""
        ztdata.write(self.data, "REVIEW.ZTF", b"".join(ztdata.review("r%d" % n) for n in range(3)))
        ztdata.write(self.data, "INDEX.ZTF", b"".join(ztdata.index("i%d" % n) for n in range(3)))
        ztdata.write(self.data, "TITLE.ZTF", b"AAA     BBB     CCC     ")
        out_dir = os.path.realpath(os.path.join(self.dir, "out"))
        os.mkdir(out_dir)
        output = os.path.join(out_dir, "export.jsonl")
        for existing in (False, True):
            with self.subTest(existing=existing):
                if existing:
                    with open(output, "wb") as f:
                        f.write(b"the last export\n")
                calls = self.traced("zt-export", options=("--output", output))
                renames = [c for c in calls if c[0] == "rename"]
                self.assertEqual(len(renames), 1, calls)
                temporary, target = renames[0][1:]
                self.assertEqual(os.path.join(out_dir, os.path.basename(target)), output)
                at = calls.index(renames[0])
                self.assertIn(("sync", os.path.join(out_dir, os.path.basename(temporary))),
                              calls[:at], "the export renamed into place unsynced")
                self.assertIn(("sync", out_dir), calls[at:], "the rename not synced")
                with open(output, "rb") as f:
                    self.assertEqual(f.read().count(b"\n"), 3)


if __name__ == "__main__":
    unittest.main()
