"""The demo runs through with the real programs, and its sample database is
what it says it is."""

import os
import subprocess
import sys
import unittest

import ztdata as z

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
sys.path.insert(0, DEMO)
import make_sample  # noqa: E402


class Sample(z.ScratchTestCase):
    def test_sample_is_a_3_00_database_out_of_order_with_blank_titles(self):
        made = make_sample.generate(self.dir)
        n = made["reviews"]
        self.assertGreaterEqual(n, 24)
        self.assertEqual(len(z.read(self.dir, "REVIEW.ZTF")), n * z.OLD_REVIEW_LEN)
        self.assertEqual(len(z.read(self.dir, "INDEX.ZTF")), n * z.OLD_INDEX_LEN)
        self.assertEqual(len(z.read(self.dir, "LATEST.ZTF")), 10 * z.LATEST_LEN)
        titles = z.read(self.dir, "TITLE.ZTF")
        keys = [titles[i:i + 8] for i in range(0, len(titles), 8)]
        self.assertEqual(len(keys), n)
        self.assertEqual(keys.count(b" " * 8), made["blank"])
        self.assertNotEqual(keys, sorted(keys))
        # Each review's field 1 is its title key.
        reviews = z.read(self.dir, "REVIEW.ZTF")
        for i, key in enumerate(keys):
            self.assertEqual(reviews[i * z.OLD_REVIEW_LEN:][:8], key)
        # The latest entries point at reviews that have a title.
        latest = z.read(self.dir, "LATEST.ZTF")
        for e in range(10):
            number = int(latest[e * 69 + 64:e * 69 + 69])
            self.assertNotEqual(keys[number - 1], b" " * 8)

    def test_same_seed_same_files(self):
        other = os.path.join(self.dir, "again")
        os.mkdir(other)
        make_sample.generate(self.dir)
        make_sample.generate(other)
        for name in ("REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF"):
            self.assertEqual(z.read(self.dir, name), z.read(other, name))


class Demo(z.ScratchTestCase):
    def test_demo_runs_every_step(self):
        database = os.path.join(self.dir, "demo")
        os.mkdir(database)
        z.write(database, "LEFTOVER.ZTF", b"from an earlier run")
        utf8 = dict(os.environ, LC_ALL="C.UTF-8")
        result = subprocess.run(
            [sys.executable, os.path.join(DEMO, "run_demo.py"), "--bin", z.BIN,
             "--dir", database], capture_output=True, timeout=300, env=utf8)
        out = result.stdout.decode("utf-8")
        self.assertEqual(result.returncode, 0, out + result.stderr.decode())
        for heading in ("1. zt-check", "2. zt-fix", "3. zt-check", "4. zt-sort",
                        "5. zt-check"):
            self.assertIn(heading, out)
        self.assertEqual(out.count("exit status 1 (the database needs attention)"), 2)
        self.assertIn("Good: 4.00 layout, consistent and in order.", out)
        # The scratch directory was made anew.
        self.assertNotIn("LEFTOVER.ZTF", os.listdir(database))
        # The programs' output as they wrote it: the last report, byte for
        # byte, PC text in the locale's characters.
        check = z.run("zt-check", database, env=utf8)
        self.assertIn(b"".join((b"    " + line).rstrip() + b"\n"
                               for line in check.stdout.splitlines()), result.stdout)
        if not z.WINDOWS:  # a Windows console's code page is not the locale's
            self.assertIn("AM\u00c9LIE".encode(), check.stdout)

    def test_an_unexpected_status_fails_the_demo(self):
        fake_bin = os.path.join(self.dir, "bin")
        os.mkdir(fake_bin)
        for program in ("zt-check", "zt-fix", "zt-sort"):
            path = os.path.join(fake_bin, program)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        # The fake programs are shell scripts, whatever the build.
        native = {k: v for k, v in os.environ.items() if k not in ("ZT_RUNNER", "ZT_EXE_SUFFIX")}
        result = subprocess.run(
            [sys.executable, os.path.join(DEMO, "run_demo.py"), "--bin", fake_bin,
             "--dir", os.path.join(self.dir, "demo")], capture_output=True, timeout=60,
            env=native)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"step 1: zt-check gave exit status 0, expected 1", result.stderr)


if __name__ == "__main__":
    unittest.main()
