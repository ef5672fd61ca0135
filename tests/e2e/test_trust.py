"""Journals another user planted, and journals another member of the group
left: a run obeys a journal only when its writer could have done by hand
everything the recovery would do.

Run as root, with the other users played through setpriv: alice (1001)
owns a database in a root-owned sticky directory open to everyone, where
nobody (65534) plants journals; bob (1002) and alice share a database in a
group directory (2775, files 0664), where one's killed run is finished by
the other."""

import os
import shutil
import signal
import subprocess
import unittest

import ztdata as z
from ztdata import ScratchTestCase, journal

ALICE, BOB, NOBODY, GROUP = 1001, 1002, 65534, 2000
STRACE = shutil.which("strace")
SETPRIV = shutil.which("setpriv")
REFUSAL = (b"ZT-REPL.JNL belongs to nobody, who may not replace these files: ask them "
           b"or the superuser to remove it; nothing was changed")
TITLES = ["ZEBRA", "", "APPLE", "MANGO"]


def as_user(uid, *groups):
    ids = ["--reuid=%d" % uid, "--regid=%d" % uid]
    return [SETPRIV, *ids, "--groups=" + ",".join(map(str, groups))] if groups else \
        [SETPRIV, *ids, "--clear-groups"]


def run(who, program, directory, *args, stdin=b""):
    argv = (who or []) + z.command(z.program_file(program)) + list(args) + [directory]
    return subprocess.run(argv, input=stdin, capture_output=True, timeout=60)


def database(directory):
    n = len(TITLES)
    z.write(directory, "REVIEW.ZTF", b"".join(z.review("r%d" % i) for i in range(n)))
    z.write(directory, "INDEX.ZTF", b"".join(z.index("i%d" % i) for i in range(n)))
    z.write(directory, "TITLE.ZTF", b"".join(z.pad(t, 8) for t in TITLES))
    z.write(directory, "LATEST.ZTF", b"".join(z.latest(k) for k in (1, 3, 4)))


def give(directory, name, uid, gid, mode):
    path = os.path.join(directory, name)
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def data_files(directory):
    return {name: data for name, (data, _) in z.snapshot(directory).items()
            if name.endswith(".ZTF")}


# What nobody plants beside alice's database: a journal for a roll forward
# (reviews of nobody's in place of alice's), one for a roll back (its
# temporary not what the journal records: alice's reviews deleted), and an
# empty one beside a DOS program's INDEX.TMP with INDEX.ZTF missing (the
# only copy of her index, deleted).
def roll_forward(d):
    evil = z.review("evil") * len(TITLES)
    z.write(d, "ZTREVIEW.TMP", evil)
    z.write(d, "ZT-REPL.JNL", journal([("ZTREVIEW.TMP", "REVIEW.ZTF", evil)]))
    return ["ZTREVIEW.TMP", "ZT-REPL.JNL"]


def roll_back(d):
    z.write(d, "ZTREVIEW.TMP", b"half")
    z.write(d, "ZT-REPL.JNL", journal([("ZTREVIEW.TMP", "REVIEW.ZTF", b"whole")]))
    return ["ZTREVIEW.TMP", "ZT-REPL.JNL"]


def empty(d):
    os.rename(os.path.join(d, "INDEX.ZTF"), os.path.join(d, "INDEX.TMP"))
    z.write(d, "ZT-REPL.JNL", b"")
    return ["ZT-REPL.JNL"]


PLANTED = {"roll forward": roll_forward, "roll back": roll_back, "empty": empty}


@unittest.skipIf(z.WINDOWS, "Windows folders have no sticky bit: only the names rule holds there")
@unittest.skipUnless(SETPRIV, "setpriv is not installed")
@unittest.skipUnless(os.geteuid() == 0, "playing other users takes the superuser")
class PlantedInAStickyDirectory(ScratchTestCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "upload")
        os.mkdir(self.data)
        os.chmod(self.data, 0o1777)

    def plant(self, how):
        for name in os.listdir(self.data):
            os.remove(os.path.join(self.data, name))
        database(self.data)
        for name in os.listdir(self.data):
            give(self.data, name, ALICE, ALICE, 0o644)
        for name in PLANTED[how](self.data):
            give(self.data, name, NOBODY, NOBODY, 0o644)
        return z.snapshot(self.data)

    def test_each_planted_journal_is_refused_untouched_by_every_writing_run(self):
        runs = [  # (who, program, arguments, standard input)
            (as_user(ALICE), "zt-sort", [], b""),
            (as_user(ALICE), "zt-fix", ["--yes"], b""),
            (None, "zt-fix", ["--yes"], b""),  # the superuser obeys it no more
            (None, "zt-sort", ["--dry-run"], b""),
        ]
        for how in PLANTED:
            for who, program, args, stdin in runs:
                with self.subTest(journal=how, program=program, args=args, root=who is None):
                    before = self.plant(how)
                    result = run(who, program, self.data, *args, stdin=stdin)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    if "--dry-run" in args:  # foreseen in the same words
                        self.assertIn(b"would refuse: " + REFUSAL, result.stdout)
                    else:
                        self.assertEqual(result.stderr, b"%s: %s\n" % (program.encode(), REFUSAL))
                    self.assertEqual(z.snapshot(self.data), before)
                    self.assertFalse(os.path.exists(os.path.join(self.data, "ZT-SORT.ERR")))

    def test_check_reports_it_in_the_same_words_and_export_goes_on_with_a_warning(self):
        for how in PLANTED:
            with self.subTest(journal=how):
                before = self.plant(how)
                check = run(as_user(ALICE), "zt-check", self.data)
                self.assertIn(REFUSAL, check.stdout)
                self.assertNotIn(b"the next run undoes it", check.stdout)
                export = run(as_user(ALICE), "zt-export", self.data)
                self.assertIn(b"zt-export: " + REFUSAL + b" (exported all the same", export.stderr)
                if how != "empty":  # without INDEX.ZTF the export has its own say
                    self.assertEqual(export.returncode, 0, export.stderr)
                    self.assertEqual(export.stdout.count(b"\n"), len(TITLES))
                self.assertEqual(z.snapshot(self.data), before)

    def test_alices_own_run_cut_short_is_still_finished(self):
        self.plant("roll forward")
        for name in ("ZTREVIEW.TMP", "ZT-REPL.JNL"):
            give(self.data, name, ALICE, ALICE, 0o644)
        result = run(as_user(ALICE), "zt-sort", self.data)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"cut short by an earlier run was finished (REVIEW.ZTF put in place)",
                      result.stderr)
        self.assertEqual(sorted(os.listdir(self.data)),
                         sorted(["REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF", z.LOCK_FILE]))


class NamesAJournalMayNotHold(ScratchTestCase):
    """Everywhere, on every system: a journal puts only the programs' own
    temporaries in place of their own data files, whoever wrote it."""

    CASES = {  # what the journal holds: (its lines, the files planted with it)
        "another file in place of the reviews": (
            [("EVIL.DAT", "REVIEW.ZTF", z.review("evil") * 3)], ["EVIL.DAT"]),
        "a data file as the temporary": (
            [("REVIEW.ZTF", "INDEX.ZTF", z.review("r0"))], []),
        "a temporary in place of another data file": (
            [("ZTINDEX.TMP", "REVIEW.ZTF", z.review("evil"))], ["ZTINDEX.TMP"]),
    }

    def test_each_is_refused_untouched(self):
        for what, (lines, planted) in self.CASES.items():
            for program, args in (("zt-fix", ["--yes"]), ("zt-sort", [])):
                with self.subTest(what, program=program):
                    for name in os.listdir(self.dir):
                        os.remove(os.path.join(self.dir, name))
                    database(self.dir)
                    for temp, _, data in lines:
                        if temp in planted:
                            z.write(self.dir, temp, data)
                    z.write(self.dir, "ZT-REPL.JNL", journal(lines))
                    before = z.snapshot(self.dir)
                    result = z.run(program, self.dir, args=args)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(b"ZT-REPL.JNL is no journal of zt-sort or zt-fix (it names ",
                                  result.stderr)
                    self.assertIn(b"nothing was changed", result.stderr)
                    self.assertEqual(z.snapshot(self.dir), before)


@unittest.skipIf(z.WINDOWS, "Windows files have no user and group ids")
@unittest.skipUnless(SETPRIV and STRACE, "setpriv or strace is not installed")
@unittest.skipUnless(os.geteuid() == 0, "playing other users takes the superuser")
class SharedByAGroup(ScratchTestCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.data = os.path.join(self.dir, "shared")
        os.mkdir(self.data)
        os.chown(self.data, 0, GROUP)
        os.chmod(self.data, 0o2775)

    def test_one_members_killed_run_is_finished_by_another(self):
        clean = os.path.join(self.dir, "clean")
        os.mkdir(clean)
        database(clean)
        self.assertEqual(run(None, "zt-sort", clean).returncode, 0)
        members = [("bob", BOB, "alice", ALICE), ("alice", ALICE, "bob", BOB)]
        for killed, killed_uid, finisher, finisher_uid in members:
            with self.subTest(killed=killed, finished_by=finisher):
                for name in os.listdir(self.data):
                    os.remove(os.path.join(self.data, name))
                database(self.data)
                for name in os.listdir(self.data):
                    give(self.data, name, killed_uid, GROUP, 0o664)
                # Killed at the second rename: REVIEW.ZTF replaced, the rest
                # waiting with the journal.
                argv = as_user(killed_uid, GROUP) + z.command(z.program_file("zt-sort")) + [self.data]
                subprocess.run([STRACE, "-qq", "-o", os.devnull, "-e", "trace=rename,renameat,renameat2",
                                "-e", "inject=rename,renameat,renameat2:signal=KILL:when=2", "--", *argv],
                               capture_output=True, timeout=60, env=z.traced_env())
                jnl = os.stat(os.path.join(self.data, "ZT-REPL.JNL"))
                self.assertEqual(jnl.st_mode & 0o7777, 0o664)
                self.assertEqual(jnl.st_gid, GROUP)
                result = run(as_user(finisher_uid, GROUP), "zt-sort", self.data)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b"cut short by an earlier run was finished", result.stderr)
                self.assertEqual(data_files(self.data), data_files(clean))
                self.assertEqual([n for n in os.listdir(self.data) if not n.endswith(".ZTF")],
                                 [z.LOCK_FILE])


if __name__ == "__main__":
    unittest.main()
