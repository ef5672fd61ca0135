"""The real executables started by a shell that hands them one of the
database's own files as a descriptor, and beside a lock file someone else
planted or holds: a FIFO, a directory, a link, another user's file in a
sticky directory, a read lock of a user who may only read the data; the
lock file's bits after a run; closed standard descriptors.

Every comparison takes in the whole directory, the lock file's bytes
included.  Each run that could hang (on a FIFO, on a held lock) has a
timeout of seconds of its own."""

import contextlib
import fcntl
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import ztdata as z
from ztdata import ScratchTestCase
from test_hardening import current_database, old_database

SETPRIV = shutil.which("setpriv")
ROOT = os.geteuid() == 0
ALICE = 1001
NOBODY = 65534
AS_USERS = ROOT and SETPRIV is not None and not z.WINDOWS
NOT_AS_USERS = ("runs as other users take the superuser, setpriv, and a build with "
                "permission bits")
# A run that hangs fails in seconds, not at the test's limit.
QUICK = 20

DATA_FILES = ("REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF")


def everything(directory):
    """Every entry with what it is, its bytes, mode and owner: the lock file
    too."""
    result = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        st = os.lstat(path)
        data = None
        if stat.S_ISREG(st.st_mode):
            data = z.read(directory, name)
        elif stat.S_ISLNK(st.st_mode):
            data = os.readlink(path)
        result[name] = (data, st.st_mode, st.st_uid)
    return result


def as_user(uid):
    return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]


def run(program, args, user=None, timeout=QUICK, **kwargs):
    argv = z.command(z.program_file(program)) + list(args)
    if user is not None:
        argv = as_user(user) + argv
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(argv, timeout=timeout, **kwargs)


# The four programs, each on the data it would change (zt-check and
# zt-export change nothing, and must not be turned into writers either).
PROGRAMS = (
    ("zt-sort", [], current_database),
    ("zt-fix", ["--yes"], old_database),
    ("zt-check", [], current_database),
    ("zt-export", [], current_database),
)

STREAM_NAMES = {0: "standard input", 1: "standard output", 2: "standard error",
                3: "descriptor 3"}

# How a shell hands the file over: `< F`, `>> F`, `1<> F`, `3< F`.
OPENINGS = [(0, "<", os.O_RDONLY), (1, ">>", os.O_WRONLY | os.O_APPEND),
            (1, "1<>", os.O_RDWR), (2, "2>>", os.O_WRONLY | os.O_APPEND),
            (3, "3<", os.O_RDONLY)]


def with_descriptor(number, fd):
    """A preexec_fn that puts the open descriptor `fd` under `number`, and
    leaves it open there only."""
    def place():
        if fd != number:
            os.dup2(fd, number)
            os.close(fd)
    return place


# Under Wine the standard handles of a program a Unix shell started cannot
# be asked which file they are (GetFileInformationByHandle fails on them).
NOT_UNDER_WINE = "under Wine a standard handle cannot tell which file it is"


@unittest.skipIf(z.WINDOWS, NOT_UNDER_WINE)
class InheritedDescriptors(ScratchTestCase):
    def test_a_data_file_as_a_descriptor_is_refused_and_left_as_it_was(self):
        for program, args, database in PROGRAMS:
            for number, shell, flags in OPENINGS:
                for name in DATA_FILES:
                    with self.subTest(program=program, opened="%s %s" % (shell, name)):
                        directory = tempfile.mkdtemp(dir=self.dir)
                        database(directory)
                        before = everything(directory)
                        fd = os.open(os.path.join(directory, name), flags)
                        try:
                            result = run(program, args + [directory],
                                         preexec_fn=with_descriptor(number, fd),
                                         pass_fds=(number,) if number > 2 else ())
                        finally:
                            os.close(fd)
                        self.assertEqual(result.returncode, 2, result.stderr)
                        self.assertEqual(everything(directory), before)
                        said = z.text(result.stdout if number == 2 else result.stderr)
                        self.assertEqual(
                            said.decode(),
                            "%s: %s is %s, a file of this database: run %s again with it "
                            "elsewhere; nothing was changed\n"
                            % (program, STREAM_NAMES[number], name, program))

    def test_both_output_streams_data_files_is_status_2_without_a_word(self):
        for program, args, database in PROGRAMS:
            with self.subTest(program=program):
                directory = tempfile.mkdtemp(dir=self.dir)
                database(directory)
                before = everything(directory)
                out = os.open(os.path.join(directory, "REVIEW.ZTF"), os.O_WRONLY | os.O_APPEND)
                err = os.open(os.path.join(directory, "LATEST.ZTF"), os.O_WRONLY | os.O_APPEND)
                try:
                    result = run(program, args + [directory], stdout=out, stderr=err)
                finally:
                    os.close(out)
                    os.close(err)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(everything(directory), before)

    def test_a_file_that_is_none_of_the_databases_goes_on_as_ever(self):
        current_database(self.dir)
        with open(os.path.join(self.dir, "NOTES.TXT"), "ab") as notes:
            result = run("zt-export", [self.dir], stdout=notes)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(z.read(self.dir, "NOTES.TXT").splitlines()), 3)


@contextlib.contextmanager
def lock_held_by(uid, path, write=False):
    """A read lock (or with `write` a write lock, as a run takes) on the lock
    file's first byte, held by a process of user `uid` until the block
    ends."""
    ready_r, ready_w = os.pipe()
    done_r, done_w = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(ready_r)
            os.close(done_w)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            fd = os.open(path, os.O_RDWR if write else os.O_RDONLY)
            fcntl.lockf(fd, (fcntl.LOCK_EX if write else fcntl.LOCK_SH) | fcntl.LOCK_NB, 1, 0,
                        os.SEEK_SET)
            os.write(ready_w, b"held")
            os.read(done_r, 1)
        finally:
            os._exit(0)
    os.close(ready_w)
    os.close(done_r)
    try:
        if os.read(ready_r, 4) != b"held":
            raise AssertionError("the read lock could not be taken")
        yield
    finally:
        os.close(done_w)
        os.close(ready_r)
        os.waitpid(child, 0)


def may_open(uid, path):
    """Whether user `uid` may open `path` for reading."""
    child = os.fork()
    if child == 0:
        try:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
            os._exit(0)
        except OSError:
            os._exit(1)
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status) == 0


class LockFile(ScratchTestCase):
    def lock(self, directory=None):
        return os.path.join(directory or self.dir, z.LOCK_FILE)

    def test_a_lock_file_that_is_no_regular_file_is_refused_by_name(self):
        kinds = [("directory", os.mkdir, "is a directory, not a lock file")]
        if not z.WINDOWS:
            # Wine shows a link as what it leads to, and hangs on a FIFO
            # of its own accord.
            kinds += [
                ("FIFO", os.mkfifo, "is a FIFO, not a lock file"),
                ("link", lambda path: os.symlink("/etc/passwd", path),
                 "is a symbolic link, not a lock file"),
                ("dangling link", lambda path: os.symlink("NOWHERE", path),
                 "is a symbolic link, not a lock file"),
            ]
        for kind, make, said in kinds:
            with self.subTest(kind=kind):
                sorting = tempfile.mkdtemp(dir=self.dir)
                current_database(sorting)
                make(self.lock(sorting))
                fixing = tempfile.mkdtemp(dir=self.dir)
                old_database(fixing)
                make(self.lock(fixing))
                in_order = tempfile.mkdtemp(dir=self.dir)
                current_database(in_order, count=1)
                make(self.lock(in_order))
                before = {d: everything(d) for d in (sorting, fixing, in_order)}

                # The readers say what it is, and go on.
                check = run("zt-check", [sorting])
                self.assertIn(b"unknown: ZT-TOOLS.LCK " + said.encode(), z.text(check.stdout))
                self.assertNotEqual(check.returncode, 2, check.stderr)
                export = run("zt-export", [sorting])
                self.assertEqual(export.returncode, 0, export.stderr)
                self.assertEqual(len(export.stdout.splitlines()), 3)
                # The writers, and their dry runs, refuse naming it.
                for program, args, directory in (("zt-sort", ["--dry-run"], sorting),
                                                 ("zt-fix", ["--dry-run"], fixing),
                                                 ("zt-sort", [], sorting),
                                                 ("zt-fix", ["--yes"], fixing)):
                    result = run(program, args + [directory])
                    self.assertEqual(result.returncode, 1, (program, args, result.stderr))
                    self.assertIn("ZT-TOOLS.LCK " + said, (result.stdout + result.stderr).decode())
                # A run with nothing to write goes on without the lock.
                result = run("zt-sort", [in_order])
                self.assertEqual(result.returncode, 0, result.stderr)
                for d, state in before.items():
                    self.assertEqual(everything(d), state)

    def alices_database(self, sticky):
        """Alice's database in a directory everyone may write: sticky and
        root's (a share's upload area), or not sticky."""
        os.chmod(self.dir, 0o755)
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777 if sticky else 0o777)
        current_database(shared)
        for name in DATA_FILES:
            os.chown(os.path.join(shared, name), ALICE, ALICE)
        return shared

    @unittest.skipUnless(AS_USERS, NOT_AS_USERS)
    def test_another_users_private_lock_file_in_a_shared_directory(self):
        for sticky in (True, False):
            with self.subTest(sticky=sticky):
                shared = self.alices_database(sticky)
                # nobody plants a lock file alice may not even open.
                planted = subprocess.run(as_user(NOBODY) + ["sh", "-c", "umask 077; : > \"$0\"",
                                                            self.lock(shared)])
                self.assertEqual(planted.returncode, 0)
                before = everything(shared)

                check = run("zt-check", [shared], user=ALICE)
                export = run("zt-export", [shared], user=ALICE)
                self.assertEqual(export.returncode, 0, export.stderr)
                self.assertEqual(len(export.stdout.splitlines()), 3)
                dry = run("zt-sort", ["--dry-run", shared], user=ALICE)
                sort = run("zt-sort", [shared], user=ALICE)
                if sticky:
                    # alice can neither use it nor delete it: every writing
                    # run is refused, naming its owner.
                    said = ("ZT-TOOLS.LCK belongs to nobody, and this user may neither use it "
                            "nor make it again: ask them or the superuser to remove it")
                    self.assertIn(b"Lock         unknown: " + said.encode(), check.stdout)
                    self.assertEqual(check.returncode, 1, check.stderr)
                    self.assertEqual(dry.returncode, 1)
                    self.assertIn(said.encode(), dry.stdout)
                    self.assertEqual(sort.returncode, 1)
                    self.assertEqual(sort.stderr.decode(),
                                     "zt-sort: " + said + "; nothing was changed\n")
                    self.assertEqual(everything(shared), before)
                else:
                    # Nobody holds it, and alice may delete it: made again,
                    # hers, for her alone.
                    self.assertIn(b"Lock         free", check.stdout)
                    self.assertEqual(dry.returncode, 0, dry.stdout)
                    self.assertEqual(sort.returncode, 0, sort.stderr)
                    st = os.stat(self.lock(shared))
                    self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (ALICE, 0o600))
                    self.assertNotEqual(z.read(shared, "TITLE.ZTF"), before["TITLE.ZTF"][0])
                shutil.rmtree(shared)

    @unittest.skipUnless(AS_USERS, NOT_AS_USERS)
    def test_a_missing_data_file_is_made_only_under_the_lock(self):
        # Making a missing file is a change: without the lock (another
        # user's private lock file in a sticky directory) nothing is made,
        # and the refusal's "nothing was changed" holds.
        def in_order(d):
            current_database(d)
            z.write(d, "TITLE.ZTF", b"K0000001K0000002K0000003")

        cases = [  # (program, arguments, database, file removed)
            ("zt-sort", [], in_order, "INDEX.ZTF"),
            ("zt-sort", [], in_order, "TITLE.ZTF"),
            ("zt-sort", [], current_database, "INDEX.ZTF"),
            ("zt-sort", [], current_database, "LATEST.ZTF"),
            ("zt-fix", ["--yes"], old_database, "INDEX.ZTF"),
        ]
        said = ("ZT-TOOLS.LCK belongs to nobody, and this user may neither use it "
                "nor make it again: ask them or the superuser to remove it; nothing was changed")
        for program, args, make, missing in cases:
            with self.subTest(program=program, database=make.__name__, missing=missing):
                shutil.rmtree(os.path.join(self.dir, "shared"), ignore_errors=True)
                shared = self.alices_database(True)
                make(shared)
                os.remove(os.path.join(shared, missing))
                for name in os.listdir(shared):
                    os.chown(os.path.join(shared, name), ALICE, ALICE)
                planted = subprocess.run(as_user(NOBODY) + ["sh", "-c", "umask 077; : > \"$0\"",
                                                            self.lock(shared)])
                self.assertEqual(planted.returncode, 0)
                before = everything(shared)
                result = run(program, args + [shared], user=ALICE)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.decode(), "%s: %s\n" % (program, said))
                self.assertEqual(everything(shared), before)

    @unittest.skipUnless(AS_USERS, NOT_AS_USERS)
    def test_a_group_shares_the_lock_of_a_sticky_group_directory(self):
        # A sticky directory of group 1500, files 0664 of that group: bob's
        # run makes the lock file, which alice, a member, may lock after
        # him, though she may not delete it.
        bob, group = 1002, 1500
        os.chmod(self.dir, 0o755)
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chown(shared, 0, group)
        os.chmod(shared, 0o1775)
        current_database(shared, count=1)  # in order: bob writes nothing
        for name in DATA_FILES:
            os.chown(os.path.join(shared, name), ALICE, group)
            os.chmod(os.path.join(shared, name), 0o664)
        member = lambda uid: ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                              "--groups=%d" % group]
        result = subprocess.run(member(bob) + z.command(z.program_file("zt-sort")) + [shared],
                                capture_output=True, timeout=QUICK)
        self.assertEqual(result.returncode, 0, result.stderr)
        st = os.stat(self.lock(shared))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (bob, group, 0o660))
        current_database(shared)  # out of order now, the files still alice's
        result = subprocess.run(member(ALICE) + z.command(z.program_file("zt-sort")) + [shared],
                                capture_output=True, timeout=QUICK)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(z.read(shared, "TITLE.ZTF"), b"K0000001K0000002K0000003")

    @unittest.skipUnless(AS_USERS, NOT_AS_USERS)
    def test_another_users_lock_file_held_by_their_run_is_a_run_at_work(self):
        # One alice may not even open: its holder is seen in /proc/locks,
        # and it is not made again under that run.
        shared = self.alices_database(sticky=False)
        planted = subprocess.run(as_user(NOBODY) + ["sh", "-c", "umask 077; : > \"$0\"",
                                                    self.lock(shared)])
        self.assertEqual(planted.returncode, 0)
        before = everything(shared)
        with lock_held_by(NOBODY, self.lock(shared), write=True):
            check = run("zt-check", [shared], user=ALICE)
            self.assertIn(b"a zt-sort or zt-fix run is at work", check.stdout)
            sort = run("zt-sort", [shared], user=ALICE)
            self.assertEqual(sort.returncode, 1)
            self.assertIn(b"is at work on this directory", sort.stderr)
            export = run("zt-export", [shared], user=ALICE)
            self.assertEqual(export.returncode, 1)
        self.assertEqual(everything(shared), before)

    @unittest.skipUnless(AS_USERS, NOT_AS_USERS)
    def test_a_read_lock_of_a_user_who_may_only_read_the_data_holds_nothing(self):
        os.chmod(self.dir, 0o755)
        database = os.path.join(self.dir, "db")
        os.mkdir(database)
        current_database(database)
        # An earlier version's lock file, open to all.
        z.write(database, z.LOCK_FILE, b"")
        os.chmod(self.lock(database), 0o666)
        for path in [database] + [os.path.join(database, n) for n in os.listdir(database)]:
            os.chown(path, ALICE, ALICE)
        before = z.read(database, "TITLE.ZTF")
        with lock_held_by(NOBODY, self.lock(database)):
            # No run of ours takes a read lock: nobody's is none.
            check = run("zt-check", [database], user=ALICE)
            self.assertIn(b"Lock         free", check.stdout)
            export = run("zt-export", [database], user=ALICE)
            self.assertEqual(export.returncode, 0, export.stderr)
            sort = run("zt-sort", [database], user=ALICE)
            self.assertEqual(sort.returncode, 0, sort.stderr)
        self.assertNotEqual(z.read(database, "TITLE.ZTF"), before)
        # Made again for alice alone, so nobody cannot even open it now.
        st = os.stat(self.lock(database))
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (ALICE, 0o600))
        self.assertFalse(may_open(NOBODY, self.lock(database)))
        self.assertEqual(z.read(database, z.LOCK_FILE), b"")

    @unittest.skipUnless(z.KEEPS_MODES, "Windows files have no permission bits")
    def test_the_lock_file_gets_the_bits_of_those_who_may_write_the_reviews(self):
        cases = [  # the reviews' bits, the lock file's bits before, after
            (0o644, None, 0o600),
            (0o664, None, 0o660),
            (0o666, None, 0o666),
            (0o644, 0o666, 0o600),  # an earlier version's, given its bits
            (0o664, 0o600, 0o660),
        ]
        for data_mode, lock_before, lock_after in cases:
            for umask in (0o022, 0o077):
                with self.subTest(data=oct(data_mode), lock=lock_before and oct(lock_before),
                                  umask=oct(umask)):
                    directory = tempfile.mkdtemp(dir=self.dir)
                    current_database(directory)
                    for name in DATA_FILES:
                        os.chmod(os.path.join(directory, name), data_mode)
                    if lock_before is not None:
                        z.write(directory, z.LOCK_FILE, b"")
                        os.chmod(self.lock(directory), lock_before)
                    old = os.umask(umask)
                    try:
                        result = run("zt-sort", [directory])
                    finally:
                        os.umask(old)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    st = os.stat(self.lock(directory))
                    self.assertEqual(oct(stat.S_IMODE(st.st_mode)), oct(lock_after))
                    self.assertEqual(z.read(directory, z.LOCK_FILE), b"")

    @unittest.skipIf(z.WINDOWS, "Wine's own start-up takes closed descriptors for its files")
    def test_closed_standard_descriptors_write_nothing_into_the_lock_file(self):
        runs = [("zt-sort", [], current_database), ("zt-fix", ["--yes"], old_database),
                ("zt-sort", ["--dry-run"], current_database), ("zt-check", [], current_database)]
        for program, args, database in runs:
            for closed in ((0, 1), (1, 2), (0, 2), (0, 1, 2)):
                with self.subTest(program=program, args=args, closed=closed):
                    directory = tempfile.mkdtemp(dir=self.dir)
                    database(directory)
                    # An earlier run's lock file, and a refusal that has
                    # something to say: an INDEX.TMP that is not ours.
                    z.write(directory, z.LOCK_FILE, b"")
                    os.chmod(self.lock(directory), 0o600)
                    os.mkdir(os.path.join(directory, "INDEX.TMP"))
                    before = everything(directory)
                    result = subprocess.run(
                        z.command(z.program_file(program)) + args + [directory],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL,
                        preexec_fn=lambda: [os.close(fd) for fd in closed], timeout=QUICK)
                    self.assertIn(result.returncode, (1, 2))
                    self.assertEqual(everything(directory), before)
                    # And a run that writes, with the refusal out of the way.
                    os.rmdir(os.path.join(directory, "INDEX.TMP"))
                    result = subprocess.run(
                        z.command(z.program_file(program)) + args + [directory],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL,
                        preexec_fn=lambda: [os.close(fd) for fd in closed], timeout=QUICK)
                    self.assertEqual(z.read(directory, z.LOCK_FILE), b"")
                    self.assertFalse(any(n.endswith(".TMP") for n in os.listdir(directory)))


if __name__ == "__main__":
    unittest.main()
