"""The real programs killed with SIGKILL at every system call of a real run
in turn, then run again as a user would after the crash: the directory must
end up byte for byte as one clean run leaves it.  Also what the replacement
owes the user besides: owners and groups kept, temporaries removed when a
run fails or is interrupted before its commit point, and the journal that
recovery finishes."""

import os
import re
import shutil
import signal
import subprocess
import unittest

import ztdata
from ztdata import ScratchTestCase

TITLES = ["ZEBRA", "", "APPLE", "MANGO", "", "BANANA"]
STRACE = shutil.which("strace")
SETPRIV = shutil.which("setpriv")
NOBODY = 65534
CALL = re.compile(r"^(?:\d+\s+)?([a-z_0-9]+)\(")
# The first write to standard output, the first screen.
WRITE_OUT = re.compile(r"^(?:\d+\s+)?write\(1[<,]")
# A call that changes a file or the directory.  The log names each
# descriptor's file (strace -y): a write into a pipe changes nothing (the
# sanitizers' run-time writes into one of its own to probe memory).
CHANGES = re.compile(r"^(?:\d+\s+)?(?:rename\w*|unlink\w*|mkdir\w*|ftruncate|truncate|"
                     r"fsync|fdatasync|pwrite\w*|fchmod\w*|fchown\w*|"
                     r"write\((?:[3-9]|\d\d)(?!<pipe:))|O_CREAT|O_WRONLY|O_RDWR|F_(?:OFD_)?SETLK")


def sort_database(directory):
    ztdata.write(directory, "REVIEW.ZTF", b"".join(ztdata.review("r%d" % i) for i in range(len(TITLES))))
    ztdata.write(directory, "INDEX.ZTF", b"".join(ztdata.index("i%d" % i) for i in range(len(TITLES))))
    ztdata.write(directory, "TITLE.ZTF", b"".join(ztdata.pad(t, 8) for t in TITLES))
    ztdata.write(directory, "LATEST.ZTF", b"".join(ztdata.latest(n) for n in (1, 3, 4, 6)))


def fix_database(directory):
    ztdata.write(directory, "REVIEW.ZTF", b"".join(ztdata.review("r%d" % i, old=True) for i in range(3)))
    ztdata.write(directory, "INDEX.ZTF", b"".join(ztdata.index("i%d" % i, old=True) for i in range(3)))
    ztdata.write(directory, "TITLE.ZTF", b"T1      T2      T3      ")


PROGRAMS = {  # program: (database, standard input)
    "zt-sort": (sort_database, b""),
    "zt-fix": (fix_database, b"y"),
}


def contents(directory):
    return {name: data for name, (data, mode) in ztdata.snapshot(directory).items()}


def fresh(directory, build):
    for name in os.listdir(directory):
        os.remove(os.path.join(directory, name))
    build(directory)


def traced(argv, stdin, *strace_args):
    return subprocess.run([STRACE, "-qq", "-o", os.devnull, *strace_args, "--", *argv],
                          input=stdin, capture_output=True, timeout=60, env=ztdata.traced_env())


# Under Wine, strace sees Wine's calls rather than the program's, and a
# signal from it ends Wine, not the program as Windows would: the Windows
# build's crash safety is shown by the crash loops of its unit tests.
TRACEABLE = STRACE and not ztdata.WINDOWS
NOT_TRACEABLE = "strace is not installed" if not STRACE else "strace cannot trace a Windows program under Wine"


@unittest.skipUnless(TRACEABLE, NOT_TRACEABLE)
class KilledAtEveryCall(ScratchTestCase):
    def calls_of(self, argv, stdin):
        """Every system call of a clean run, in order, by name, and how many
        of them come before its first screen: zt-fix looks at the directory
        before its introduction asks, which only reads (checked here), so a
        kill there leaves nothing to heal."""
        log = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        subprocess.run([STRACE, "-qq", "-y", "-o", log, "--", *argv], input=stdin,
                       capture_output=True, timeout=60, check=True, env=ztdata.traced_env())
        with open(log) as f:
            lines = [line for line in f if CALL.match(line)]
        calls = [CALL.match(line).group(1) for line in lines]
        first_screen = next(i for i, line in enumerate(lines) if WRITE_OUT.match(line))
        for line in lines[:first_screen]:
            self.assertIsNone(CHANGES.search(line), "before the screen: " + line)
        return calls, first_screen

    def test_a_rerun_after_a_kill_at_any_call_leaves_what_a_clean_run_leaves(self):
        data = os.path.join(self.dir, "data")
        os.mkdir(data)
        for program, (build, stdin) in PROGRAMS.items():
            with self.subTest(program=program):
                argv = [os.path.join(ztdata.BIN, program), data]
                fresh(data, build)
                calls, first_screen = self.calls_of(argv, stdin)
                clean = contents(data)
                seen = {}
                killed = 0
                for at, name in enumerate(calls):
                    seen[name] = seen.get(name, 0) + 1
                    if at < first_screen:
                        continue
                    fresh(data, build)
                    result = traced(argv, stdin, "-e", "trace=" + name,
                                    "-e", "inject=%s:signal=KILL:when=%d" % (name, seen[name]))
                    if result.returncode == -signal.SIGKILL:
                        killed += 1
                    for _ in range(2):  # the rerun, and at most one more
                        if contents(data) == clean:
                            break
                        ztdata.run(program, data, stdin=stdin)
                    self.assertEqual(contents(data), clean,
                                     "killed at %s #%d" % (name, seen[name]))
                self.assertGreater(killed, (len(calls) - first_screen) // 2)


class Replacement(ScratchTestCase):
    def test_a_journal_left_by_a_crash_is_finished_by_either_program(self):
        # The state after a kill between the renames, made by hand: the
        # reviews replaced, the rest waiting with the journal.
        sort_database(self.dir)
        sorted_dir = os.path.join(self.dir, "sorted")
        os.mkdir(sorted_dir)
        sort_database(sorted_dir)
        self.assertEqual(ztdata.run("zt-sort", sorted_dir).returncode, 0)
        if not TRACEABLE:
            self.skipTest(NOT_TRACEABLE)
        # Killed at the second rename: REVIEW.ZTF replaced, the rest not.
        traced([os.path.join(ztdata.BIN, "zt-sort"), self.dir], b"", "-e", "trace=rename,renameat,renameat2",
               "-e", "inject=rename,renameat,renameat2:signal=KILL:when=2")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "ZT-REPL.JNL")))
        shutil.rmtree(sorted_dir + "-copy", ignore_errors=True)
        for program, stdin in (("zt-fix", b"y"), ("zt-sort", b"")):
            with self.subTest(program=program):
                work = os.path.join(self.dir, program)
                shutil.copytree(self.dir, work, ignore=shutil.ignore_patterns("sorted", "zt-*"))
                result = ztdata.run(program, work, stdin=stdin)
                self.assertIn(b"cut short by an earlier run was finished", result.stderr)
                self.assertEqual(contents(work), contents(sorted_dir))

    def test_a_full_disk_or_an_interrupt_before_the_commit_takes_the_temporaries_away(self):
        if not TRACEABLE:
            self.skipTest(NOT_TRACEABLE)
        for program, (build, stdin) in PROGRAMS.items():
            for how, inject, status in (
                    ("a full disk", "inject=pwrite64:error=ENOSPC:when=1", 1),
                    ("SIGINT", "inject=fsync:signal=INT:when=1", -signal.SIGINT),
                    ("SIGTERM", "inject=fsync:signal=TERM:when=2", -signal.SIGTERM),
                    ("SIGHUP", "inject=fsync:signal=HUP:when=1", -signal.SIGHUP)):
                with self.subTest(program=program, how=how):
                    fresh(self.dir, build)
                    before = contents(self.dir)
                    result = traced([os.path.join(ztdata.BIN, program), self.dir], stdin,
                                    "-e", "trace=" + inject.split("=")[1].split(":")[0], "-e", inject)
                    self.assertEqual(result.returncode, status, result.stderr)
                    after = contents(self.dir)
                    after.pop("ZT-SORT.ERR", None)
                    self.assertEqual(after, before)  # no temporary, no journal

    def test_an_interrupt_as_a_temporary_is_made_leaves_no_temporary_and_no_journal(self):
        # The signal comes as the openat that made the temporary returns,
        # before the program could have armed it after the fact.
        if not TRACEABLE:
            self.skipTest(NOT_TRACEABLE)
        log = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        for program, (build, stdin) in PROGRAMS.items():
            argv = [os.path.join(ztdata.BIN, program), self.dir]
            fresh(self.dir, build)
            subprocess.run([STRACE, "-qq", "-o", log, "-e", "trace=openat", "--", *argv],
                           input=stdin, capture_output=True, timeout=60, check=True,
                           env=ztdata.traced_env())
            with open(log) as f:
                opens = [line for line in f if line.startswith("openat(")]
            # Counted among the opens of that name alone (strace -P): how
            # many other files a run opens before (zt-fix's look for other
            # programs' holds reads /proc) is no matter.
            made, seen = [], {}
            for line in opens:
                found = re.search(r'"(ZT[A-Z]+\.TMP)"', line)
                if not found:
                    continue
                temp = found.group(1)
                seen[temp] = seen.get(temp, 0) + 1
                if "O_CREAT" in line:
                    made.append((seen[temp], temp))
            self.assertGreaterEqual(len(made), 2, opens)
            for sig in (signal.SIGINT, signal.SIGTERM):
                for when, temp in made:
                    with self.subTest(program=program, temporary=temp, signal=sig.name):
                        fresh(self.dir, build)
                        before = contents(self.dir)
                        result = traced(argv, stdin, "-e", "trace=openat", "-P", temp, "-e",
                                        "inject=openat:signal=%s:when=%d" % (sig.name[3:], when))
                        self.assertEqual(result.returncode, -sig, result.stderr)
                        self.assertEqual(contents(self.dir), before)  # no temporary, no journal


@unittest.skipUnless(SETPRIV, "setpriv is not installed")
@unittest.skipIf(ztdata.WINDOWS, "Windows files have no user and group ids to keep")
@unittest.skipUnless(os.geteuid() == 0, "giving files to another user takes the superuser")
class Owners(ScratchTestCase):
    def own(self, owner, group):
        for name in os.listdir(self.dir):
            os.chown(os.path.join(self.dir, name), owner, group)
            os.chmod(os.path.join(self.dir, name), 0o666)

    def owners(self):
        return {name: (os.stat(os.path.join(self.dir, name)).st_uid,
                       os.stat(os.path.join(self.dir, name)).st_gid)
                for name in ("REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF")}

    def test_the_superuser_keeps_another_users_files_theirs(self):
        sort_database(self.dir)
        self.own(NOBODY, 100)
        result = ztdata.run("zt-sort", self.dir, args=["--quiet"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"", "no word of the owner")
        self.assertEqual(set(self.owners().values()), {(NOBODY, 100)})
        self.assertEqual(os.stat(os.path.join(self.dir, "REVIEW.ZTF")).st_mode & 0o777, 0o666)

    def test_another_user_keeps_the_group_where_allowed_and_says_whose_the_files_are(self):
        os.chmod(self.dir, 0o777)
        cases = [  # (groups of the user, group the files end with, what stderr says)
            (["--groups=100"], 100, b"now belong to user 65534, no longer to user 0 (group 100 kept)"),
            (["--clear-groups"], NOBODY, b"now belong to user 65534 and group 65534, no longer to user 0 and group 100"),
        ]
        for groups, group, said in cases:
            with self.subTest(groups=groups):
                fresh(self.dir, sort_database)
                self.own(0, 100)
                argv = [SETPRIV, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, *groups,
                        os.path.join(ztdata.BIN, "zt-sort"), self.dir]
                result = subprocess.run(argv, capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertEqual(set(self.owners().values()), {(NOBODY, group)})


if __name__ == "__main__":
    unittest.main()
