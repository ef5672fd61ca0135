"""Real faults against the real executables: a directory where a file
belongs, a file-size limit, a planted link at a temporary name, a latest list
that cannot be opened."""

import os
import resource
import unittest

import ztdata
from ztdata import ScratchTestCase

TITLES = ["ZEBRA", "", "APPLE", "MANGO", "", "BANANA"]


def sort_database(directory, count=None):
    titles = TITLES if count is None else ["T%05d" % (count - i) for i in range(count)]
    ztdata.write(directory, "REVIEW.ZTF", b"".join(ztdata.review("r%d" % i) for i in range(len(titles))))
    ztdata.write(directory, "INDEX.ZTF", b"".join(ztdata.index("i%d" % i) for i in range(len(titles))))
    ztdata.write(directory, "TITLE.ZTF", b"".join(ztdata.pad(t, 8) for t in titles))
    ztdata.write(directory, "LATEST.ZTF", b"".join(ztdata.latest(n) for n in (1, 3, 4, 6)))


def fix_database(directory, count=3):
    ztdata.write(directory, "REVIEW.ZTF", b"".join(ztdata.review("r%d" % i, old=True) for i in range(count)))
    ztdata.write(directory, "INDEX.ZTF", b"".join(ztdata.index("i%d" % i, old=True) for i in range(count)))


def data_of(snapshot):
    return {name: data for name, (data, mode) in snapshot.items()}


def database_with_a_directory_at(directory, build_database, name):
    """Empties the scratch directory, builds the database in it, and puts a
    directory where the file `name` belongs."""
    for entry in os.listdir(directory):
        path = os.path.join(directory, entry)
        os.rmdir(path) if os.path.isdir(path) else os.remove(path)
    build_database(directory)
    path = os.path.join(directory, name)
    if os.path.exists(path):
        os.remove(path)
    os.mkdir(path)


class SortFaults(ScratchTestCase):
    def log(self):
        return ztdata.read(self.dir, "ZT-SORT.ERR")

    def expect_failure(self, result, code, block):
        message = "Error %d in line %d" % (code, block)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(message.encode(), result.stderr)
        self.assertEqual(self.log(), message.encode().ljust(25) + b"\n")

    def test_a_directory_where_a_file_belongs(self):
        cases = [  # (name made a directory, block of the failure)
            ("REVIEW.ZTF", 850),
            ("INDEX.ZTF", 850),
            ("TITLE.ZTF", 850),
        ]
        for name, block in cases:
            with self.subTest(name=name):
                database_with_a_directory_at(self.dir, sort_database, name)
                before = data_of(ztdata.snapshot(self.dir))
                result = ztdata.run("zt-sort", self.dir)
                self.expect_failure(result, 75, block)
                after = data_of(ztdata.snapshot(self.dir))
                del after["ZT-SORT.ERR"]
                self.assertEqual(after, before)  # data untouched, no temporary left

    def test_latest_list_that_cannot_be_opened_leaves_every_file_as_it_was(self):
        # The latest list is renumbered into a copy before anything is
        # replaced, so the data files stay together with it.
        sort_database(self.dir)
        os.remove(os.path.join(self.dir, "LATEST.ZTF"))
        os.mkdir(os.path.join(self.dir, "LATEST.ZTF"))
        before = data_of(ztdata.snapshot(self.dir))
        result = ztdata.run("zt-sort", self.dir)
        self.expect_failure(result, 75, 881)
        after = data_of(ztdata.snapshot(self.dir))
        del after["ZT-SORT.ERR"]
        self.assertEqual(after, before)

    @unittest.skipIf(ztdata.WINDOWS, "a POSIX resource limit: under Wine it stops the Wine server too")
    def test_file_size_limit_makes_the_writes_fail_with_error_61(self):
        sort_database(self.dir, count=200)  # 237 400 bytes of reviews
        before = data_of(ztdata.snapshot(self.dir))
        limit = 100 * 1024

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        import subprocess
        result = subprocess.run(ztdata.command(ztdata.program_file("zt-sort")) + [self.dir],
                                capture_output=True, preexec_fn=limited, timeout=120)
        self.expect_failure(result, 61, 900)
        after = data_of(ztdata.snapshot(self.dir))
        del after["ZT-SORT.ERR"]
        self.assertEqual(after, before)

    @unittest.skipIf(ztdata.WINDOWS, "Wine shows a Unix symbolic link as the file it points at, "
                     "not as a reparse point; the Windows check has a unit test")
    def test_planted_link_at_a_temporary_name_is_not_followed(self):
        sort_database(self.dir)
        victim = os.path.join(self.dir, "victim")
        with open(victim, "wb") as f:
            f.write(b"precious")
        os.symlink(victim, os.path.join(self.dir, "TITLE.TMP"))
        # Not ours: refused, the link left as it is.
        result = ztdata.run("zt-sort", self.dir)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"TITLE.TMP was not left by zt-sort or zt-fix", result.stderr)
        self.assertTrue(os.path.islink(os.path.join(self.dir, "TITLE.TMP")))
        # Deleted knowingly: the link goes, never what it points at.
        result = ztdata.run("zt-sort", self.dir, args=["--delete-temporaries"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(ztdata.read(self.dir, "victim"), b"precious")
        self.assertEqual(ztdata.read(self.dir, "TITLE.ZTF"), b"APPLE   BANANA  MANGO   ZEBRA   ")
        self.assertFalse(os.path.islink(os.path.join(self.dir, "TITLE.ZTF")))


class FixFaults(ScratchTestCase):
    def expect_failure(self, result, code):
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"Error %d has occured in line 1 " % code, result.stdout)

    def test_a_directory_where_a_file_belongs(self):
        for name in ("REVIEW.ZTF", "INDEX.ZTF"):
            with self.subTest(name=name):
                database_with_a_directory_at(self.dir, fix_database, name)
                before = data_of(ztdata.snapshot(self.dir))
                result = ztdata.run("zt-fix", self.dir, stdin=b"y")
                self.expect_failure(result, 75)
                after = data_of(ztdata.snapshot(self.dir))
                for data_file in ("REVIEW.ZTF", "INDEX.ZTF"):
                    self.assertEqual(after.get(data_file), before.get(data_file))

    @unittest.skipIf(ztdata.WINDOWS, "a POSIX resource limit: under Wine it stops the Wine server too")
    def test_file_size_limit_makes_the_writes_fail_with_error_61(self):
        fix_database(self.dir, count=200)
        before = data_of(ztdata.snapshot(self.dir))
        limit = 100 * 1024

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        import subprocess
        result = subprocess.run(ztdata.command(ztdata.program_file("zt-fix")) + [self.dir], input=b"y",
                                capture_output=True, preexec_fn=limited, timeout=120)
        self.expect_failure(result, 61)
        after = data_of(ztdata.snapshot(self.dir))
        for data_file in ("REVIEW.ZTF", "INDEX.ZTF"):
            self.assertEqual(after[data_file], before[data_file])


if __name__ == "__main__":
    unittest.main()
