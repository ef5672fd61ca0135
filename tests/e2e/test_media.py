"""zt-fix and zt-sort on the media a database lives on: a tmpfs, ext4, FAT
and exFAT sticks (mounted with the default options, and for everyone as
root's with mode 0777), and a Samba share on the loopback address.  On
each, as root and as nobody, a run leaves byte for byte what the same run
leaves on a tmpfs, and a run killed after its commit point is finished by
the next as it is on a tmpfs.

Mounting takes the superuser; a medium this machine cannot give is skipped
with the reason.  Every medium is taken down when the script ends, however
it ends (one killed outright is taken down by the next run)."""

import contextlib
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import unittest

import media
import ztdata
import tools

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
sys.path.insert(0, DEMO)
import make_sample  # noqa: E402

STRACE = shutil.which("strace")
NOBODY = 65534
USERS = {"root": False, "nobody": True}  # name: run unprivileged
# program: its arguments; zt-sort works on what zt-fix made on the tmpfs,
# so that each is seen on its own whatever the other does.
PROGRAMS = {"zt-fix": ["-y"], "zt-sort": []}
CASES = [(user, program) for user in USERS for program in PROGRAMS]
RENAMES = "rename,renameat,renameat2"
PLACE = None  # the media of this run
REFERENCE = {}  # program: what it does on a tmpfs (see reference())


def files_of(directory):
    data = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            data[name] = f.read()
    return data


def digest(directory):
    """Each entry with its length and a hash of its bytes: comparable, and
    short enough to read in a failure."""
    return {name: "%d bytes, sha256 %s" % (len(data), hashlib.sha256(data).hexdigest()[:16])
            for name, data in files_of(directory).items()}


def fill(directory, files, user):
    """The directory holding only `files`, given to the user where the
    medium keeps owners (the files of FAT and of a share have the owner
    of the mount)."""
    for name in os.listdir(directory):
        os.remove(os.path.join(directory, name))
    for name, data in files.items():
        ztdata.write(directory, name, data)
    if user == "nobody":
        for path in [directory] + [os.path.join(directory, name) for name in files]:
            with contextlib.suppress(OSError):
                os.chown(path, NOBODY, NOBODY)


def command(program, directory, user):
    argv = ztdata.command(ztdata.program_file(program)) + PROGRAMS[program] + [directory]
    return ztdata.UNPRIVILEGED + argv if USERS[user] else argv


def run(program, directory, user):
    return subprocess.run(command(program, directory, user), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=120)


def killed_at_first_rename(program, directory, user):
    """The run, killed where it renames its first temporary over a data
    file: past its commit point."""
    return subprocess.run(
        [STRACE, "-qq", "-o", os.devnull, "-e", "trace=" + RENAMES,
         "-e", "inject=%s:signal=KILL:when=1" % RENAMES, "--"] + command(program, directory, user),
        stdin=subprocess.DEVNULL, capture_output=True, timeout=120, env=ztdata.traced_env())


def said(argv, result):
    return "\n$ %s\nexit status %d\n%s%s" % (
        " ".join(argv), result.returncode, result.stdout.decode(errors="replace")[-600:],
        result.stderr.decode(errors="replace"))


def reference():
    """For each program, on a tmpfs, as root: the files it starts from,
    the files it leaves, and the exit status of a rerun after a kill at its
    first rename (which must leave the same files)."""
    if REFERENCE:
        return REFERENCE
    found = {}
    directory = os.path.join(PLACE.mount("tmpfs", "reference").directory, "data")
    os.mkdir(directory)
    make_sample.generate(directory)
    start = files_of(directory)
    for program in PROGRAMS:
        fill(directory, start, "root")
        clean = run(program, directory, "root")
        if clean.returncode != 0:
            raise AssertionError("%s fails on a tmpfs:%s" % (program, said([program], clean)))
        made = files_of(directory)
        found[program] = {"start": start, "digest": digest(directory)}
        if STRACE:
            fill(directory, start, "root")
            killed_at_first_rename(program, directory, "root")
            rerun = run(program, directory, "root")
            if digest(directory) != found[program]["digest"]:
                raise AssertionError("%s killed and rerun on a tmpfs does not leave what a clean "
                                     "run leaves:%s" % (program, said([program], rerun)))
            found[program]["rerun"] = rerun.returncode
        start = made  # zt-sort starts where zt-fix ends
    REFERENCE.update(found)
    return REFERENCE


def setUpModule():
    global PLACE
    if ztdata.WINDOWS:
        raise unittest.SkipTest("a Windows build runs under Wine, which reaches these media only "
                                "through the same Linux mounts")
    try:
        PLACE = media.Media()
    except media.Unavailable as e:
        raise unittest.SkipTest(str(e))


def tearDownModule():
    if PLACE is not None:
        PLACE.close()


class OnMedium:
    """The tests, for the medium a subclass names."""

    medium = None
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        try:
            cls.mounted = PLACE.mount(cls.medium)
        except media.NotInstalled as e:
            tools.missing("media", "%s: %s" % (media.MEDIA[cls.medium], e))
        except media.Unavailable as e:
            raise unittest.SkipTest("%s: %s" % (media.MEDIA[cls.medium], e))
        print("\n%s: %s, reached through %s" % (cls.medium, media.MEDIA[cls.medium], cls.mounted.via),
              file=sys.stderr)

    def fresh(self, case, user, program):
        """A new directory for the case, holding what the program starts
        from: nothing an earlier case left on the medium comes into it."""
        directory = os.path.join(self.mounted.directory, "%s-%s-%s" % (case, user, program))
        os.mkdir(directory)
        fill(directory, reference()[program]["start"], user)
        refused = media.can_write(directory, NOBODY) if USERS[user] else ""
        if refused:
            st = os.stat(directory)
            self.skipTest("%s cannot write in a directory of this medium as mounted (owner %d, "
                          "mode %04o): %s" % (user, st.st_uid, st.st_mode & 0o7777, refused))
        return directory

    def test_each_run_leaves_the_bytes_it_leaves_on_a_tmpfs(self):
        for user, program in CASES:
            with self.subTest(user=user, program=program):
                directory = self.fresh("clean", user, program)
                result = run(program, directory, user)
                self.assertEqual((result.returncode, digest(directory)),
                                 (0, REFERENCE[program]["digest"]),
                                 said(command(program, directory, user), result))

    @tools.needs("test", "strace")
    def test_a_run_killed_after_its_commit_point_is_finished_by_the_next(self):
        for user, program in CASES:
            with self.subTest(user=user, program=program):
                directory = self.fresh("killed", user, program)
                argv = command(program, directory, user)
                killed = killed_at_first_rename(program, directory, user)
                self.assertEqual(killed.returncode, -signal.SIGKILL,
                                 "the run never came to its first rename:" + said(argv, killed))
                rerun = run(program, directory, user)
                self.assertEqual((rerun.returncode, digest(directory)),
                                 (REFERENCE[program]["rerun"], REFERENCE[program]["digest"]),
                                 "the run after the kill:" + said(argv, rerun))


for _medium in media.MEDIA:
    _name = "".join(part.capitalize() for part in _medium.split("-"))
    globals()[_name] = type(_name, (OnMedium, unittest.TestCase), {"medium": _medium})


def interrupted(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


if __name__ == "__main__":
    # A run stopped by a signal still takes its media down.
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    try:
        unittest.main()
    finally:
        tearDownModule()
