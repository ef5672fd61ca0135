"""zt-sort, the real executable, on scratch database directories: what it
writes, what it leaves alone, and how it refuses."""

import os
import subprocess
import unittest

import ztdata as z
from ztdata import ScratchTestCase

BLANK = b" " * 8


def key(text):
    return z.pad(text, 8)


class SortCase(ScratchTestCase):
    def make(self, titles, latest=None, names=None):
        """Review n has title titles[n - 1]; its review and index records
        carry its number."""
        names = names or {}
        z.write(self.dir, names.get("REVIEW.ZTF", "REVIEW.ZTF"),
                b"".join(z.review("r%d" % n) for n in range(1, len(titles) + 1)))
        z.write(self.dir, names.get("INDEX.ZTF", "INDEX.ZTF"),
                b"".join(z.index("i%d" % n) for n in range(1, len(titles) + 1)))
        z.write(self.dir, names.get("TITLE.ZTF", "TITLE.ZTF"), b"".join(titles))
        if latest is not None:
            z.write(self.dir, names.get("LATEST.ZTF", "LATEST.ZTF"), latest)

    def expect_files(self, titles, sources, names=None):
        """The three data files hold the reviews of `sources`, in order."""
        names = names or {}
        self.assertEqual(z.read(self.dir, names.get("TITLE.ZTF", "TITLE.ZTF")),
                         b"".join(titles[s - 1] for s in sources))
        self.assertEqual(z.read(self.dir, names.get("REVIEW.ZTF", "REVIEW.ZTF")),
                         b"".join(z.review("r%d" % s) for s in sources))
        self.assertEqual(z.read(self.dir, names.get("INDEX.ZTF", "INDEX.ZTF")),
                         b"".join(z.index("i%d" % s) for s in sources))

    def sort(self, status=0, **kwargs):
        result = z.run("zt-sort", self.dir, **kwargs)
        self.assertEqual(result.returncode, status, result.stderr.decode("latin-1"))
        return result

    def names(self):
        return z.entries(self.dir)


class NothingToDo(SortCase):
    def test_files_in_order_are_left_byte_for_byte_and_the_screen_shows(self):
        self.make([key("ALIEN"), key("BRAZIL"), key("BRAZIL"), key("zardoz")],
                  latest=z.latest(4) + z.latest(1))
        z.write(self.dir, "FOO.TMP", b"other")
        before = z.snapshot(self.dir)
        result = self.sort()
        self.assertEqual(z.snapshot(self.dir), before)
        self.assertEqual(z.text(result.stderr), b"zt-sort: 4 reviews already in title order: nothing to do\n")
        self.assertIn(b"Vendrake Sort Program", result.stdout)
        self.assertIn(b"Sorting files, please wait", result.stdout)

    def test_an_empty_directory_is_no_database_and_stays_empty_also_as_the_working_directory(self):
        result = self.sort(status=1)
        self.assertIn(b"zt-sort: no database here: none of REVIEW.ZTF", result.stderr)
        self.assertEqual(os.listdir(self.dir), [], "not even a lock file")
        result = subprocess.run(z.command(z.program_file("zt-sort")), cwd=self.dir,
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(os.listdir(self.dir), [])

    def test_an_empty_review_file_is_deleted_but_a_short_one_is_refused_and_kept(self):
        z.write(self.dir, "REVIEW.ZTF", b"")
        self.sort()
        self.assertEqual(self.names(), [])
        short = z.review("r1")[:-2]  # two bytes short of a record
        z.write(self.dir, "REVIEW.ZTF", short)
        result = self.sort(status=1)
        self.assertIn(b"REVIEW.ZTF ends in a partial record", result.stderr)
        self.assertEqual(self.names(), ["REVIEW.ZTF"])
        self.assertEqual(z.read(self.dir, "REVIEW.ZTF"), short)

    def test_missing_index_and_title_files_are_created_empty(self):
        z.write(self.dir, "REVIEW.ZTF", z.review("r1") + z.review("r2"))
        self.sort()
        self.assertEqual(self.names(), ["INDEX.ZTF", "REVIEW.ZTF", "TITLE.ZTF"])
        self.assertEqual(z.read(self.dir, "REVIEW.ZTF"), z.review("r1") + z.review("r2"))
        self.assertEqual(z.read(self.dir, "TITLE.ZTF"), b"")


class Rewrite(SortCase):
    def test_blank_titles_are_dropped_and_the_latest_list_follows(self):
        # Two blank titles: review 6 ("E") lands in record 5, and its latest
        # entry must say 5 (not 7, its position in the sorted table).
        titles = [key("C"), BLANK, key("A"), key("D"), BLANK, key("E"), key("B")]
        latest = [z.latest(6), z.latest(3), z.latest(2, "dropped"),
                  z.latest(42, "no such review"), z.latest(6, "again"),
                  z.latest(1)]
        self.make(titles, latest=b"".join(latest))
        self.sort()
        self.expect_files(titles, [3, 7, 1, 4, 6])
        self.assertEqual(z.read(self.dir, "LATEST.ZTF"), b"".join(
            [z.latest(5), z.latest(1), z.latest(2, "dropped"),
             z.latest(42, "no such review"), z.latest(5, "again"),
             z.latest(3)]))
        self.assertEqual(self.names(),
                         ["INDEX.ZTF", "LATEST.ZTF", "REVIEW.ZTF", "TITLE.ZTF"])

    def test_keys_differing_in_case_and_above_127_sort_by_their_codes(self):
        titles = [key(b"b"), key(b"\xe9t\xe9"), key(b"B"), key(b"a"),
                  key(b"\x80"), key(b"A"), key(b"Z")]
        self.make(titles)
        self.sort()
        self.expect_files(titles, [6, 3, 7, 4, 1, 5, 2])

    def test_a_short_title_file_gives_nul_keys_that_sort_first(self):
        self.make([key("ZZZ")])
        z.write(self.dir, "REVIEW.ZTF", z.review("r1") + z.review("r2") + z.review("r3"))
        self.sort()
        self.assertEqual(z.read(self.dir, "TITLE.ZTF"), b"\0" * 16 + key("ZZZ"))
        self.assertEqual(z.read(self.dir, "REVIEW.ZTF"),
                         z.review("r2") + z.review("r3") + z.review("r1"))
        self.assertEqual(z.read(self.dir, "INDEX.ZTF"),
                         b"\0" * 22 + z.index("i1"))

    def test_a_missing_latest_list_is_created_empty(self):
        self.make([key("B"), key("A")])
        self.sort()
        self.assertEqual(z.read(self.dir, "LATEST.ZTF"), b"")

    def test_lower_case_names_are_kept_with_their_modes(self):
        names = {"REVIEW.ZTF": "review.ztf", "INDEX.ZTF": "index.ztf",
                 "TITLE.ZTF": "Title.Ztf", "LATEST.ZTF": "latest.ztf"}
        titles = [key("B"), BLANK, key("A")]
        self.make(titles, latest=z.latest(3), names=names)
        os.chmod(os.path.join(self.dir, "review.ztf"), 0o640)
        self.sort()
        self.expect_files(titles, [3, 1], names=names)
        self.assertEqual(z.read(self.dir, "latest.ztf"), z.latest(1))
        self.assertEqual(self.names(), sorted(names.values()))
        if z.KEEPS_MODES:
            self.assertEqual(os.stat(os.path.join(self.dir, "review.ztf")).st_mode & 0o777, 0o640)

    def test_other_temporaries_and_data_files_are_left_alone(self):
        titles = [key("B"), key("A")]
        self.make(titles)
        z.write(self.dir, "FOO.TMP", b"someone else's temporary")
        z.write(self.dir, "FOO.ZTF", b"someone else's data")
        self.sort()
        self.expect_files(titles, [2, 1])
        self.assertEqual(z.read(self.dir, "FOO.TMP"), b"someone else's temporary")
        self.assertEqual(z.read(self.dir, "FOO.ZTF"), b"someone else's data")

    def test_a_temporary_no_journal_marks_as_ours_is_refused_or_deleted_knowingly(self):
        titles = [key("B"), key("A")]
        self.make(titles)
        z.write(self.dir, "REVIEW.TMP", z.review("stale") * 5)
        z.write(self.dir, "title.tmp", b"stale")
        before = z.snapshot(self.dir)
        result = self.sort(status=1)
        self.assertEqual(z.snapshot(self.dir), before)
        self.assertEqual(result.stderr.count(b"\n"), 2, result.stderr)
        self.assertIn(b"zt-sort: REVIEW.TMP was not left by zt-sort or zt-fix", result.stderr)
        self.assertIn(b"zt-sort: title.tmp was not left by zt-sort or zt-fix", result.stderr)
        self.sort(args=["--delete-temporaries"])
        self.expect_files(titles, [2, 1])
        self.assertEqual(self.names(), ["INDEX.ZTF", "LATEST.ZTF", "REVIEW.ZTF", "TITLE.ZTF"])


class Refusals(SortCase):
    def test_data_in_the_old_layout_is_refused_untouched(self):
        z.write(self.dir, "REVIEW.ZTF", z.review("r1", old=True) + z.review("r2", old=True))
        z.write(self.dir, "INDEX.ZTF", z.index("i1", old=True) + z.index("i2", old=True))
        z.write(self.dir, "LATEST.ZTF", z.latest(2))
        before = z.snapshot(self.dir)
        result = self.sort(status=1)
        self.assertEqual(z.snapshot(self.dir), before)
        self.assertRegex(result.stderr, rb"^zt-sort: .*3\.00 layout.*zt-fix.*\n$")

    def test_more_than_2000_reviews_are_refused_through_the_log(self):
        count = 2001
        self.make([key("T%05d" % (count - n)) for n in range(count)])
        before = z.snapshot(self.dir)
        result = self.sort(status=1)
        self.assertEqual(z.read(self.dir, "ZT-SORT.ERR"), b"Error 9 in line 860".ljust(25) + b"\n")
        self.assertTrue(result.stderr.startswith(
            b"zt-sort: Error 9 in line 860 (recorded in ZT-SORT.ERR): "), result.stderr)
        after = z.snapshot(self.dir)
        del after["ZT-SORT.ERR"]
        self.assertEqual(after, before)

    def test_bad_usage_touches_nothing_and_help_and_version_answer(self):
        z.write(self.dir, "TITLE.ZTF", key("B") + key("A"))
        z.write(self.dir, "REVIEW.ZTF", z.review("r1") + z.review("r2"))
        before = z.snapshot(self.dir)
        for args in (["--bogus"], ["-x"], [self.dir]):  # the last: two operands
            with self.subTest(args=args):
                result = z.run("zt-sort", self.dir, args=args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"Usage: zt-sort", result.stderr)
        for args, text in ((["--help"], b"Exit status:"), (["--version"], b"zt-sort (zt-tools) 1.2.0\n")):
            with self.subTest(args=args):
                result = z.run("zt-sort", None, args=args + [self.dir])
                self.assertEqual(result.returncode, 0)
                self.assertIn(text, z.text(result.stdout))
        self.assertEqual(z.snapshot(self.dir), before)
        missing = os.path.join(self.dir, "no-such-directory")
        self.assertEqual(z.run("zt-sort", missing).returncode, 2)


if __name__ == "__main__":
    unittest.main()
