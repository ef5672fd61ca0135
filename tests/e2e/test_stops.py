"""What stops a rename or a deletion, on real files: an immutable or
append-only attribute, another user's data file in a sticky directory, a
data file that is a bind mount, a read-only bind mount of the directory, a
directory the user may not write.  Each is refused before anything is
written, naming the file and the cause in one line, and zt-check and the
dry run foresee it in the same words.  A first rename that fails for a
cause nobody could see first (injected with strace) is undone.  On a
read-only mount, data with nothing to write is left alone without a word.

Runs as root, the other users through setpriv; mounting takes the
superuser, and the attributes a file system that keeps them (the scratch
directory's, else ext4 on a loop device).  Run it under
`flock /tmp/zt-media.lock` beside other tests that mount."""

import contextlib
import os
import shutil
import subprocess
import tempfile
import unittest

import media
import ztdata as z
from test_hardening import current_database, old_database

ROOT, ALICE, BOB, NOBODY = 0, 1001, 1002, 65534
STRACE = shutil.which("strace")
RENAMES = "rename,renameat,renameat2"
DATA = ("REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF")
NOT_HERE = (z.WINDOWS and "attributes, owners and mounts are the Linux build's"
            or os.geteuid() != 0 and "setting the stops up takes the superuser" or None)


def argv_as(user, program, args, directory):
    argv = z.command(z.program_file(program)) + list(args) + [directory]
    if user == ROOT:
        return argv
    return ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + argv


def run_as(user, program, directory, args=(), env=None):
    return subprocess.run(argv_as(user, program, args, directory), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60, env=env)


def files(directory):
    return {name: z.read(directory, name) for name in z.entries(directory)}


def chattr(flag, path):
    subprocess.run(["chattr", flag, path], check=True, capture_output=True)


def takes_attributes(directory):
    probe = os.path.join(directory, "probe")
    z.write(directory, "probe", b"")
    try:
        return subprocess.run(["chattr", "+i", probe], capture_output=True).returncode == 0
    finally:
        subprocess.run(["chattr", "-i", probe], capture_output=True)
        os.remove(probe)


class StopsCase(z.ScratchTestCase):
    def setUp(self):
        if NOT_HERE:
            self.skipTest(NOT_HERE)
        super().setUp()
        os.chmod(self.dir, 0o755)  # the way in for the other users
        self.place = contextlib.ExitStack()

    def tearDown(self):
        self.place.close()  # attributes lifted, mounts taken down
        super().tearDown()

    def database(self, build, where=None):
        """A database directory anyone may enter, in the scratch directory
        or `where`."""
        directory = tempfile.mkdtemp(dir=where or self.dir, prefix="db-")
        os.chmod(directory, 0o755)
        build(directory)
        return directory

    def attributes_directory(self):
        """A directory whose file system keeps immutable and append-only
        attributes (tmpfs does only since Linux 6.0)."""
        if takes_attributes(self.dir):
            return self.dir
        place = self.place.enter_context(media.Media())
        return place.mount("ext4").directory

    # -- the set-ups: each builds the database, puts the stop in place (and
    # its removal on the stack), and returns the directory to run on and the
    # directory the data lies in.

    def attribute(self, name, flag, build=current_database):
        directory = self.database(build, self.attributes_directory())
        path = directory if name == "." else os.path.join(directory, name)
        chattr("+" + flag, path)
        self.place.callback(chattr, "-" + flag, path)
        return directory, directory

    def sticky(self):
        """Alice's database in root's directory that anyone may write, with
        the sticky bit; the index is bob's, and writable for her."""
        directory = self.database(current_database)
        os.chmod(directory, 0o1777)
        for name in DATA:
            os.chown(os.path.join(directory, name), ALICE, ALICE)
            os.chmod(os.path.join(directory, name), 0o666)
        os.chown(os.path.join(directory, "INDEX.ZTF"), BOB, BOB)
        return directory, directory

    def bind_mounted_index(self):
        directory = self.database(current_database)
        other = os.path.join(self.dir, "other-index")
        z.write(self.dir, "other-index", z.read(directory, "INDEX.ZTF"))
        target = os.path.join(directory, "INDEX.ZTF")
        subprocess.run(["mount", "--bind", other, target], check=True)
        self.place.callback(media.unmount, target)
        return directory, directory

    def read_only_view(self, build):
        directory = self.database(build)
        view = tempfile.mkdtemp(dir=self.dir, prefix="read-only-")
        subprocess.run(["mount", "--bind", "-o", "ro", directory, view], check=True)
        self.place.callback(media.unmount, view)
        return view, directory

    def unwritable(self, build):
        """Root's directory, 0755, whose data files anyone may write."""
        directory = self.database(build)
        for name in z.entries(directory):
            os.chmod(os.path.join(directory, name), 0o666)
        return directory, directory


class RefusedBeforeAnythingIsWritten(StopsCase):
    """Each stop, with its refusal, its dry run and zt-check's forecast."""

    def cases(self):
        sorted_, converted = "nothing was changed", "nothing converted"
        return [  # (what, program, user, set-up, what the refusal says)
            ("an immutable index", "zt-sort", ROOT,
             lambda: self.attribute("INDEX.ZTF", "i"),
             "INDEX.ZTF is immutable (chattr +i), which stops its replacement; %s (to have it "
             "rewritten, lift the attribute first: chattr -i INDEX.ZTF)" % sorted_),
            ("an append-only title file", "zt-sort", ROOT,
             lambda: self.attribute("TITLE.ZTF", "a"),
             "TITLE.ZTF is append-only (chattr +a), which stops its replacement; %s" % sorted_),
            ("an immutable 3.00 review file", "zt-fix", ROOT,
             lambda: self.attribute("REVIEW.ZTF", "i", old_database),
             "REVIEW.ZTF is immutable (chattr +i), which stops its replacement; %s" % converted),
            ("an append-only directory", "zt-sort", ROOT,
             lambda: self.attribute(".", "a"),
             "REVIEW.ZTF cannot be replaced: the directory is append-only (chattr +a); %s"
             % sorted_),
            ("bob's index in root's sticky directory, for alice", "zt-sort", ALICE, self.sticky,
             "INDEX.ZTF belongs to user %d in a directory with the sticky bit, where only its "
             "owner, the directory's owner (root) or the superuser may replace it; %s" % (
                 BOB, sorted_)),
            ("an index bind-mounted from another file", "zt-sort", ROOT,
             self.bind_mounted_index,
             "INDEX.ZTF is a mount point (a file or file system is mounted on it), which no "
             "rename can replace; %s (to have it rewritten, unmount it first)" % sorted_),
            ("out-of-order data through a read-only bind mount", "zt-sort", ROOT,
             lambda: self.read_only_view(current_database),
             "REVIEW.ZTF cannot be replaced: the directory is on a read-only medium; %s (to have "
             "it rewritten, mount it for writing first)" % sorted_),
            ("3.00 data through a read-only bind mount", "zt-fix", ROOT,
             lambda: self.read_only_view(old_database),
             "REVIEW.ZTF cannot be replaced: the directory is on a read-only medium; %s"
             % converted),
            ("out-of-order data in root's 0755 directory, for nobody", "zt-sort", NOBODY,
             lambda: self.unwritable(current_database),
             "REVIEW.ZTF cannot be replaced: this user may not change the directory's entries "
             "(its permissions); %s (to have it rewritten, run as a user who may write the "
             "directory)" % sorted_),
            ("3.00 data in root's 0755 directory, for nobody", "zt-fix", NOBODY,
             lambda: self.unwritable(old_database),
             "REVIEW.ZTF cannot be replaced: this user may not change the directory's entries "
             "(its permissions); %s" % converted),
        ]

    def test_each_stop_is_refused_and_foreseen_in_the_same_words(self):
        for what, program, user, set_up, says in self.cases():
            with self.subTest(what):
                with self.place:
                    run_on, data = set_up()
                    before = files(data)
                    yes = ["-y"] if program == "zt-fix" else []
                    dry = run_as(user, program, run_on, yes + ["--dry-run"])
                    self.assertEqual(dry.returncode, 1, dry)
                    self.assertIn(("%s would refuse: %s" % (program, says)).encode(),
                                  z.text(dry.stdout))
                    check = run_as(user, "zt-check", run_on)
                    forecast = b" ".join(z.text(check.stdout).split())
                    self.assertIn(("%s would refuse: %s" % (program, says)).encode(), forecast)
                    real = run_as(user, program, run_on, yes)
                    self.assertEqual(real.returncode, 1, real)
                    said = z.text(real.stderr)
                    self.assertTrue(said.startswith(("%s: " % program).encode()), said)
                    self.assertIn(says.encode(), said)
                    self.assertEqual(said.count(b"\n"), 1, said)
                    self.assertNotIn("ZT-SORT.ERR", os.listdir(data))
                    self.assertEqual(files(data), before)


class ARenameNobodyCouldForesee(StopsCase):
    """The first rename fails after the commit point (EIO injected): the
    replacement is undone, nothing of the data changes, and nothing of the
    run is left but its failure record."""

    def test_the_first_rename_failing_is_undone(self):
        if STRACE is None:
            self.fail("strace is not installed (scripts/install-deps installs it)")
        for program, build in (("zt-sort", current_database), ("zt-fix", old_database)):
            with self.subTest(program):
                data = self.database(build)
                before = files(data)
                args = ["-y"] if program == "zt-fix" else []
                run = subprocess.run(
                    [STRACE, "-f", "-o", "/dev/null", "-e", "trace=" + RENAMES,
                     "-e", "inject=%s:error=EIO:when=1" % RENAMES]
                    + argv_as(ROOT, program, args, data),
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                    env=z.traced_env())
                self.assertEqual(run.returncode, 1, run)
                self.assertIn(b"Input/output error; the replacement was undone, nothing was "
                              b"changed", run.stderr)
                after = files(data)
                after.pop("ZT-SORT.ERR", None)
                self.assertEqual(after, before)
                # The next run does the work as if nothing had happened.
                self.assertEqual(run_as(ROOT, program, data, args).returncode, 0)


class NothingToWriteOnAReadOnlyMount(StopsCase):
    """On a read-only mount a run with nothing to write takes no lock and
    refuses nothing; zt-fix refuses 4.00 data as it does anywhere, never
    for the lock."""

    def test_data_that_needs_nothing_is_left_alone(self):
        in_order = current_database_in_order
        cases = [  # (program, the data, with a lock file made before, exit status, stderr)
            ("zt-sort", in_order, False, 0, b""),
            ("zt-sort", in_order, True, 0, b""),
            ("zt-fix", in_order, False, 1,
             b"zt-fix: REVIEW.ZTF and INDEX.ZTF are already in the 4.00 layout"),
            ("zt-fix", in_order, True, 1,
             b"zt-fix: REVIEW.ZTF and INDEX.ZTF are already in the 4.00 layout"),
        ]
        for program, build, lock_file, status, says in cases:
            with self.subTest(program=program, lock_file=lock_file):
                with self.place:
                    def with_lock(directory):
                        build(directory)
                        if lock_file:
                            z.write(directory, z.LOCK_FILE, b"")

                    run_on, data = self.read_only_view(with_lock)
                    before = sorted(os.listdir(data))
                    run = run_as(ROOT, program, run_on, ["-y"] if program == "zt-fix" else [])
                    self.assertEqual(run.returncode, status, run)
                    self.assertTrue(z.text(run.stderr).startswith(says), run.stderr)
                    self.assertNotIn(b"lock", run.stderr.lower())
                    self.assertEqual(sorted(os.listdir(data)), before)


def current_database_in_order(directory):
    current_database(directory)
    z.write(directory, "TITLE.ZTF", b"".join(b"K%07d" % (n + 1) for n in range(3)))


if __name__ == "__main__":
    unittest.main()
