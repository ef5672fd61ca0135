"""zt-sort and zt-fix beside the other programs of their directory: the DOS
application, which an emulator keeps open for as long as it runs, and which
may append or edit a review while a run works; what a DOS program cut short
left behind; index and title files longer than the reviews; zt-export while
a replacement waits to be finished; and a Linux run and a Windows run on one
directory at once.

A Linux run is stopped where a test needs it by strace, which stops it with
SIGSTOP at a chosen system call (the first sync of a temporary comes after
every read the run relies on, and before its commit checks the data files
again); the test then does what the other program would, and lets it go on
with SIGCONT."""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import tools
import ztdata as z
from ztdata import ScratchTestCase, journal

STRACE = shutil.which("strace")
SETPRIV = shutil.which("setpriv")
NOBODY = 65534
ROOT = os.geteuid() == 0
JOURNAL = "ZT-REPL.JNL"

# Under Wine, strace sees Wine's calls, not the program's: a Windows run
# cannot be stopped at a call of its own.
LINUX_TRACEABLE = STRACE is not None and not z.WINDOWS
NOT_TRACEABLE = ("strace cannot stop a Windows program at a call of its own under Wine"
                 if z.WINDOWS else "strace is not installed")
# Another user's files, and programs run as that user, take the superuser
# to set up (CI runs as root).
AS_NOBODY = ROOT and SETPRIV is not None
NOT_AS_NOBODY = "running programs as nobody on root's files takes the superuser and setpriv"


# ------------------------------------------------------------ databases

def current_database(directory, order=(3, 1, 2)):
    """4.00 data, its title keys in `order` (out of order, so that zt-sort
    rewrites it), and a latest list it renumbers."""
    z.write(directory, "REVIEW.ZTF", b"".join(z.review("r%d" % n) for n in order))
    z.write(directory, "INDEX.ZTF", b"".join(z.index("i%d" % n) for n in order))
    z.write(directory, "TITLE.ZTF", b"".join(b"KEY%05d" % n for n in order))
    z.write(directory, "LATEST.ZTF", z.latest(1) + z.latest(3))


def old_database(directory, count=3):
    """3.00 data, which zt-fix converts."""
    z.write(directory, "REVIEW.ZTF", b"".join(z.review("r%d" % n, old=True) for n in range(count)))
    z.write(directory, "INDEX.ZTF", b"".join(z.index("i%d" % n, old=True) for n in range(count)))
    z.write(directory, "TITLE.ZTF", b"".join(b"KEY%05d" % n for n in range(count)))


DATABASES = {"zt-sort": current_database, "zt-fix": old_database}
ARGUMENTS = {"zt-sort": [], "zt-fix": ["--yes"]}
# The data files each program relies on, in the order it checks them.
RELIED_ON = {"zt-sort": ["REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF"],
             "zt-fix": ["REVIEW.ZTF", "INDEX.ZTF"]}


def files(directory):
    """Every entry's bytes, the lock file left out."""
    return {name: z.read(directory, name) for name in z.entries(directory)}


def run(program, directory, args=(), unprivileged=False):
    return z.run(program, directory, args=ARGUMENTS[program] + list(args),
                 unprivileged=unprivileged)


def said(result):
    return "exit status %d\n%s" % (result.returncode, result.stderr.decode(errors="replace"))


def give(directory, owner, mode):
    """The directory open to everyone, its files owner's with `mode`."""
    os.chmod(directory, 0o777)
    for name in os.listdir(directory):
        os.chown(os.path.join(directory, name), owner, owner)
        os.chmod(os.path.join(directory, name), mode)


# ------------------------------------------------------------ other programs

# A process standing in for the DOS application in its emulator: it opens
# the file, calls itself dosbox (as the run names it), says "held" and keeps
# the file open until its standard input ends.  With "wait" its open is a
# plain one that a lease holds up: it says "held" only once it gets the
# file, then prints what it read.
HOLDER = r"""
import os, sys
with open("/proc/self/comm", "w") as comm:
    comm.write("dosbox")
path, access = sys.argv[1], sys.argv[2]
fd = os.open(path, os.O_RDWR if "w" in access else os.O_RDONLY)
print("held", flush=True)
if "wait" in access:
    sys.stdout.buffer.write(os.pread(fd, os.fstat(fd).st_size, 0))
    sys.stdout.flush()
sys.stdin.read()
"""


class Holder:
    """A process that opens `path` and holds it: as nobody when
    `unprivileged`."""

    def __init__(self, path, access="rw", unprivileged=False):
        argv = [sys.executable, "-c", HOLDER, path, access]
        if unprivileged:
            argv = z.UNPRIVILEGED + argv
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pid = self.process.pid  # setpriv runs python in its own place

    def held(self):
        line = self.process.stdout.readline()
        if line != b"held\n":
            raise AssertionError("the holder did not get %r" % line)
        return self

    def waiting_on_a_lease(self, seconds=20):
        """Until its open waits for the lease holder to let the file go."""
        deadline = time.monotonic() + seconds
        while True:
            with open("/proc/%d/wchan" % self.pid) as f:
                if "break_lease" in f.read():
                    return self
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError("the holder's open never waited on a lease")
            time.sleep(0.01)

    def name(self):
        return "process %d, dosbox" % self.pid

    def close(self):
        """Lets go; returns what it read, when it was told to."""
        self.process.stdin.close()
        read = self.process.stdout.read()  # past "held", which held() took
        self.process.stdout.close()
        self.process.wait(timeout=60)
        return read


@contextlib.contextmanager
def holding(path, access="rw", unprivileged=False):
    holder = Holder(path, access, unprivileged).held()
    try:
        yield holder
    finally:
        holder.close()


class Stopped:
    """A run under strace, stopped with SIGSTOP at every call of `calls` and
    let go on by the test.  The tracee is the program itself (setpriv, for
    a run as nobody, makes way for it in the same process)."""

    STOP = "--- stopped by SIGSTOP ---"
    CONTINUED = "--- SIGCONT "
    CALL = re.compile(r"^[a-z_0-9]+\(")

    def __init__(self, test, argv, calls):
        self.log = os.path.join(test.dir, "strace-%d.log" % len(os.listdir(test.dir)))
        self.out, self.err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        self.strace = subprocess.Popen(
            [STRACE, "-qq", "-y", "-o", self.log, "-e", "trace=" + calls,
             "-e", "inject=%s:signal=STOP" % calls, "--"] + argv,
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err, env=z.traced_env())
        self.stops = 0
        self.pid = None
        test.addCleanup(self.kill)

    def _log(self):
        with open(self.log) as f:
            return f.read()

    def next_stop(self, seconds=60):
        """The call the run stopped after next, as strace shows it (with the
        files' paths), or None once the run has ended."""
        deadline = time.monotonic() + seconds
        while True:
            text = self._log() if os.path.exists(self.log) else ""
            if text.count(self.STOP) > self.stops:
                self.stops += 1
                if self.pid is None:
                    children = "/proc/%d/task/%d/children" % (self.strace.pid, self.strace.pid)
                    with open(children) as f:
                        self.pid = int(f.read().split()[0])
                return [line for line in text.splitlines() if self.CALL.match(line)][-1]
            if self.strace.poll() is not None:
                return None
            if time.monotonic() > deadline:
                raise AssertionError("the run neither stopped nor ended:\n" + text)
            time.sleep(0.005)

    def go_on(self, seconds=60):
        """SIGCONT, again until strace shows it delivered: one that comes
        between strace seeing the stop and its letting the stop be ended
        by a signal (PTRACE_LISTEN) is lost."""
        delivered = self._log().count(self.CONTINUED)
        deadline = time.monotonic() + seconds
        while self.strace.poll() is None and self._log().count(self.CONTINUED) == delivered:
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGCONT)
            if time.monotonic() > deadline:
                raise AssertionError("the run never went on:\n" + self._log())
            time.sleep(0.02)

    def stop_at(self, wanted):
        """Lets the run go on until it stops after a call `wanted` accepts."""
        while True:
            call = self.next_stop()
            if call is None:
                raise AssertionError("the run ended before the call the test waits for:\n" +
                                     self.result().stderr.decode(errors="replace"))
            if wanted(call):
                return call
            self.go_on()

    def finish(self):
        """Lets the run go on to its end; its result."""
        self.go_on()
        while self.next_stop() is not None:
            self.go_on()
        return self.result()

    def result(self):
        self.strace.wait(timeout=60)
        self.out.seek(0)
        self.err.seek(0)
        result = subprocess.CompletedProcess(self.strace.args, self.strace.returncode,
                                             self.out.read(), self.err.read())
        self.out.close()
        self.err.close()
        return result

    def kill(self):
        if self.strace.poll() is None:
            if self.pid is not None:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.pid, signal.SIGKILL)
            self.strace.kill()
            self.strace.wait(timeout=60)
        self.out.close()
        self.err.close()


def first_sync_of_a_temporary(call):
    return call.startswith("fsync(") and ".TMP>" in call


def rename_of(name):
    return lambda call: call.startswith("rename") and '"%s"' % name in call


def program_argv(program, directory, unprivileged=False):
    argv = z.command(z.program_file(program)) + ARGUMENTS[program] + [directory]
    return z.UNPRIVILEGED + argv if unprivileged else argv


class BesideCase(ScratchTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)  # for the runs as nobody
        self.data = os.path.join(self.dir, "data")
        os.mkdir(self.data)

    def fresh(self, build, owner=None, mode=0o666):
        """The data directory holding only what `build` makes, given to
        `owner` when one is named."""
        for name in os.listdir(self.data):
            os.remove(os.path.join(self.data, name))
        build(self.data)
        if owner is not None:
            give(self.data, owner, mode)

    def clean_run(self, program, build, args=()):
        """What the program leaves, and says, after a run on what `build`
        makes, in a directory of its own."""
        directory = tempfile.mkdtemp(dir=self.dir, prefix="clean-")
        build(directory)
        result = run(program, directory, args)
        return result, files(directory)

    def assertRefused(self, result, program, lines, unchanged):
        """Exit status 1, each line on standard error, no log of a failure,
        and the directory as `unchanged`: no temporary, no journal."""
        self.assertEqual(z.text(result.stderr),
                         b"".join(b"%s: %s\n" % (program.encode(), line.encode()) for line in lines))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(files(self.data), unchanged)


# ------------------------------------------------------------ Linux

# What another program does to a data file.  Each is given the directory
# and what the files held before, and returns what the files it changes
# hold now: it must not read a data file to learn that, as an open of a
# file the run holds a lease on would count as the other program's open.

def append_a_review(program):
    """A review appended with its index record and (for a 4.00 database)
    its title key, as the application adds one."""
    old = program == "zt-fix"
    added = {"REVIEW.ZTF": z.review("new", old), "INDEX.ZTF": z.index("new", old)}
    if not old:
        added["TITLE.ZTF"] = b"KEY00000"

    def change(directory, before):
        for name, data in added.items():
            with open(os.path.join(directory, name), "ab") as f:
                f.write(data)
        return {name: before[name] + data for name, data in added.items()}
    return change


def edit_in_place(name, offset):
    """A few bytes rewritten in place; the length stays, and the time is
    put back, so that only the bytes tell."""
    def change(directory, before):
        path = os.path.join(directory, name)
        was = os.stat(path)
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(b"EDITED")
        os.utime(path, ns=(was.st_atime_ns, was.st_mtime_ns))
        return {name: before[name][:offset] + b"EDITED" + before[name][offset + 6:]}
    return change


def saved_anew(name, extra):
    """A new file put in place of the data file by rename, as an editor
    saves: no open of the data file itself, which a lease would see."""
    def change(directory, before):
        path = os.path.join(directory, name)
        with open(path + ".new", "wb") as f:
            f.write(before[name] + extra)
        os.rename(path + ".new", path)
        return {name: before[name] + extra}
    return change


def touched(name):
    """Only the modification time changed, which needs no open either."""
    def change(directory, before):
        path = os.path.join(directory, name)
        was = os.stat(path)
        os.utime(path, ns=(was.st_atime_ns, was.st_mtime_ns + 1000))
        return {}
    return change


@unittest.skipUnless(LINUX_TRACEABLE, NOT_TRACEABLE)
class ChangedMeanwhile(BesideCase):
    """Another program changes a data file after the run read it and before
    its commit point: the run removes its temporaries and refuses, and the
    change is kept.

    Under a lease (the run's own files) every write needs an open of the
    file, which breaks the lease and is refused as an open (OpenedMeanwhile);
    what gets past a lease is a file saved anew under the name, or a time
    set.  Writes through an open, which only the bytes, the length and the
    time can tell, are made to a run as nobody on root's files: it may take
    no lease there, and the writer has closed the file by the time the run
    looks for holders."""

    CASES = [  # (program, user, what the other program does, the file named)
        ("zt-sort", "nobody", append_a_review("zt-sort"), "REVIEW.ZTF"),
        ("zt-sort", "nobody", edit_in_place("REVIEW.ZTF", z.REVIEW_LEN + 40), "REVIEW.ZTF"),
        ("zt-sort", "nobody", edit_in_place("TITLE.ZTF", 8), "TITLE.ZTF"),
        ("zt-sort", "nobody", edit_in_place("LATEST.ZTF", 0), "LATEST.ZTF"),
        ("zt-sort", "root", saved_anew("INDEX.ZTF", z.index("new")), "INDEX.ZTF"),
        ("zt-sort", "root", touched("TITLE.ZTF"), "TITLE.ZTF"),
        ("zt-fix", "nobody", append_a_review("zt-fix"), "REVIEW.ZTF"),
        ("zt-fix", "nobody", edit_in_place("INDEX.ZTF", 12), "INDEX.ZTF"),
        ("zt-fix", "root", saved_anew("REVIEW.ZTF", z.review("new", old=True)), "REVIEW.ZTF"),
        ("zt-fix", "root", touched("INDEX.ZTF"), "INDEX.ZTF"),
    ]

    def test_a_change_between_the_read_and_the_commit_is_kept_and_the_run_refused(self):
        for program, user, change, name in self.CASES:
            with self.subTest(program=program, user=user, change=change.__qualname__, file=name):
                if user == "nobody" and not AS_NOBODY:
                    self.skipTest(NOT_AS_NOBODY)
                self.fresh(DATABASES[program], owner=0 if ROOT else None)
                changed = files(self.data)
                stopped = Stopped(self, program_argv(program, self.data, user == "nobody"), "fsync")
                stopped.stop_at(first_sync_of_a_temporary)
                changed.update(change(self.data, changed))
                result = stopped.finish()
                self.assertRefused(result, program, [
                    "%s changed while %s was running (is the application using the database?); "
                    "nothing was changed" % (name, program)], changed)


@unittest.skipUnless(LINUX_TRACEABLE, NOT_TRACEABLE)
class HeldElsewhere(BesideCase):
    """A program that has a data file open (the DOS application in its
    emulator) keeps the run from replacing it: refused before anything is
    written, the holder named where the system shows it."""

    # Whose run, whose files, whose holder, and whether it is named:
    #   the owner's run takes a lease, which any other open keeps from it,
    #     and then finds the holder in /proc;
    #   nobody's run on root's files may take no lease and looks in /proc
    #     alone, where it sees its own user's processes;
    #   the owner's run beside another user's holder: the lease says the
    #     file is open, /proc cannot say by whom.
    PATHS = [  # (run as, files of, holder as, named)
        ("root", "root", "root", True),
        ("nobody", "root", "nobody", True),
        ("nobody", "nobody", "root", False),
    ]

    def test_a_data_file_open_in_another_program_is_refused_before_anything_is_written(self):
        for run_as, files_of, holder_as, named in self.PATHS:
            for program, names in RELIED_ON.items():
                for name in names:
                    access = "rw" if name in ("REVIEW.ZTF", "INDEX.ZTF") else "r"
                    with self.subTest(run=run_as, files=files_of, holder=holder_as,
                                      program=program, file=name, access=access):
                        if "nobody" in (run_as, files_of, holder_as) and not AS_NOBODY:
                            self.skipTest(NOT_AS_NOBODY)
                        self.fresh(DATABASES[program],
                                   owner={"root": 0, "nobody": NOBODY}[files_of] if ROOT else None)
                        before = files(self.data)
                        with holding(os.path.join(self.data, name), access,
                                     holder_as == "nobody") as holder:
                            result = run(program, self.data, unprivileged=run_as == "nobody")
                        who = " (%s)" % holder.name() if named else ""
                        self.assertRefused(result, program, [
                            "%s is open in another program%s: close it and run again" % (name, who)],
                            before)
                        # Once it is closed, the run goes through.
                        result = run(program, self.data, unprivileged=run_as == "nobody")
                        self.assertEqual(result.returncode, 0, said(result))


@unittest.skipUnless(LINUX_TRACEABLE, NOT_TRACEABLE)
class OpenedMeanwhile(BesideCase):
    """A program that opens a data file while the run works, before its
    commit point: the run removes its temporaries and refuses.  One whose
    open waits on the run's lease then gets the file as it was, which
    nothing replaced."""

    CASES = [  # (program, file, run and opener as, how it opens, the opener named)
        # An open that does not wait: it fails (EWOULDBLOCK), but the lease
        # is broken all the same.
        ("zt-sort", "REVIEW.ZTF", "root", "nonblocking", False),
        # The application starting: its open waits on the lease.
        ("zt-fix", "INDEX.ZTF", "root", "wait", False),
        ("zt-sort", "LATEST.ZTF", "root", "wait", False),
        # Where no lease can be had, /proc shows it, open, and by whom.
        ("zt-sort", "TITLE.ZTF", "nobody", "r", True),
        ("zt-fix", "REVIEW.ZTF", "nobody", "rw", True),
    ]

    def test_an_open_during_the_run_is_refused_at_the_commit(self):
        for program, name, user, how, named in self.CASES:
            with self.subTest(program=program, file=name, user=user, how=how):
                if user == "nobody" and not AS_NOBODY:
                    self.skipTest(NOT_AS_NOBODY)
                self.fresh(DATABASES[program], owner=0 if ROOT else None)
                before = files(self.data)
                path = os.path.join(self.data, name)
                stopped = Stopped(self, program_argv(program, self.data, user == "nobody"), "fsync")
                stopped.stop_at(first_sync_of_a_temporary)
                holder = None
                if how == "nonblocking":
                    with self.assertRaises(BlockingIOError):
                        os.close(os.open(path, os.O_RDWR | os.O_NONBLOCK))
                elif how == "wait":
                    holder = Holder(path, "rw wait").waiting_on_a_lease()
                else:
                    holder = Holder(path, how, unprivileged=True).held()
                result = stopped.finish()
                who = " (%s)" % holder.name() if named else ""
                self.assertRefused(result, program, [
                    "%s was opened by another program while %s was running%s: close it and run "
                    "again; nothing was changed" % (name, program, who)], before)
                if how == "wait":
                    # Let in once the run has let the file go: the file as it
                    # was, not a replaced one.
                    self.assertEqual(holder.held().close(), before[name])
                elif holder is not None:
                    holder.close()

    @unittest.skipUnless(AS_NOBODY, NOT_AS_NOBODY)
    def test_a_program_that_opens_a_file_during_the_renames_is_named_in_a_warning(self):
        # The window that is left: past the commit point the replacement
        # goes on, and the one who opened the old file is told of.
        for program, name in (("zt-sort", "INDEX.ZTF"), ("zt-fix", "INDEX.ZTF")):
            with self.subTest(program=program, file=name):
                self.fresh(DATABASES[program], owner=0)
                clean, expected = self.clean_run(program, DATABASES[program])
                stopped = Stopped(self, program_argv(program, self.data, True),
                                  "rename,renameat,renameat2")
                stopped.stop_at(rename_of("ZTREVIEW.TMP"))
                with holding(os.path.join(self.data, name), "rw", unprivileged=True) as holder:
                    result = stopped.finish()
                    self.assertIn(
                        ("%s: %s was replaced while another program had it open (%s): what that "
                         "program writes to it from now on is lost (close it, and check that its "
                         "latest changes are in the database)\n" % (program, name, holder.name())
                         ).encode(), result.stderr)
                self.assertEqual(result.returncode, 0, said(result))
                self.assertEqual(files(self.data), expected)


# ------------------------------------------------------------ Windows

@contextlib.contextmanager
def zt_hold(argv):
    """zt_hold (tests/hold_win32.cc) holding what `argv` tells it to, a
    lock or a file, until the block ends."""
    holder = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=dict(os.environ, WINEDEBUG="-all"))
    try:
        if holder.stdout.readline().strip() != b"held":
            raise AssertionError("zt_hold held nothing: %s" % argv)
        yield
    finally:
        holder.stdin.close()
        holder.stdout.close()
        holder.wait(timeout=60)


@unittest.skipUnless(z.WINDOWS, "the Windows build's sharing modes, under Wine")
class SharingModes(BesideCase):
    """Another program holding a data file open, with each sharing mode it
    may ask for (zt_hold file PATH ACCESS SHARING): whoever would write, or
    keeps the file from being renamed or deleted, is refused before
    anything is written; a reader who shares everything is no obstacle (the
    file it holds is renamed aside, and goes when it closes)."""

    MODES = [  # (access, sharing, refused)
        ("rw", "rw", True),    # a writer, the application in an emulator
        ("r", "rw", True),     # fopen(..., "rb"): a reader not sharing deletion
        ("r", "r", True),      # a reader sharing with readers only
        ("rw", "rwd", True),   # a writer sharing everything is still a writer
        ("r", "rwd", False),   # a reader sharing everything
    ]

    def test_a_holder_with_each_sharing_mode(self):
        for program, names in RELIED_ON.items():
            clean, expected = self.clean_run(program, DATABASES[program])
            self.assertEqual(clean.returncode, 0, said(clean))
            for name in names:
                for access, sharing, refused in self.MODES:
                    with self.subTest(program=program, file=name, access=access, sharing=sharing):
                        self.fresh(DATABASES[program])
                        before = files(self.data)
                        with zt_hold(z.command(z.program_file("zt_hold")) +
                                     ["file", os.path.join(self.data, name), access, sharing]):
                            result = run(program, self.data)
                        if refused:
                            self.assertRefused(result, program, [
                                "%s is open in another program: close it and run again" % name],
                                before)
                        else:
                            self.assertEqual(result.returncode, 0, said(result))
                            # The held file, renamed aside, went as the holder closed it.
                            self.assertEqual(files(self.data), expected)

    def test_the_forecasts_of_a_held_file_are_the_real_runs_refusal(self):
        # zt-check and --dry-run run the program over a view of the folder:
        # the held file is found held there too, not a file that cannot be
        # opened (a failure with its error code).
        for program, names in RELIED_ON.items():
            for name in names:
                with self.subTest(program=program, file=name):
                    self.fresh(DATABASES[program])
                    before = files(self.data)
                    refusal = "%s is open in another program: close it and run again" % name
                    with zt_hold(z.command(z.program_file("zt_hold")) +
                                 ["file", os.path.join(self.data, name), "rw", "rw"]):
                        dry = run(program, self.data, ["--dry-run"])
                        check = z.run("zt-check", self.data, args=["--json"])
                    self.assertEqual(dry.returncode, 1, said(dry))
                    self.assertTrue(z.text(dry.stdout).startswith(
                        b"%s would refuse: %s" % (program.encode(), refusal.encode())),
                        said(dry))
                    forecast = json.loads(check.stdout)[program.replace("zt-", "")]
                    self.assertEqual(forecast["action"], "refuse", forecast)
                    self.assertIn(refusal, json.dumps(forecast))
                    self.assertEqual(files(self.data), before)

    # The old TITLE.ZTF that the reader still holds keeps the name it was put
    # aside under until the reader closes it: the next run puts its own
    # aside under another name, chosen before its commit point.
    def test_a_second_run_while_the_reader_still_holds_the_old_file(self):
        clean, expected = self.clean_run("zt-sort", current_database)
        self.fresh(current_database)
        with zt_hold(z.command(z.program_file("zt_hold")) +
                     ["file", os.path.join(self.data, "TITLE.ZTF"), "r", "rwd"]):
            first = run("zt-sort", self.data)
            self.assertEqual(first.returncode, 0, said(first))
            current_database(self.data)  # out of order again
            second = run("zt-sort", self.data)
        self.assertEqual(second.returncode, 0, said(second))
        self.assertEqual(files(self.data), expected)


# ------------------------------------------------------------ both builds

def cut_short_dos_fix_index(directory):
    """The DOS ZT-FIX cut short between deleting INDEX.ZTF and renaming
    INDEX.TMP: the converted index only in INDEX.TMP."""
    current_database(directory)
    os.rename(os.path.join(directory, "INDEX.ZTF"), os.path.join(directory, "INDEX.TMP"))


def cut_short_dos_fix_reviews(directory):
    """The DOS ZT-FIX cut short between deleting REVIEW.ZTF and renaming
    REVIEW.TMP: the converted reviews only there, beside both indexes."""
    old_database(directory)
    z.write(directory, "REVIEW.TMP", b"".join(z.review("r%d" % n) for n in range(3)))
    z.write(directory, "INDEX.TMP", b"".join(z.index("i%d" % n) for n in range(3)))
    os.remove(os.path.join(directory, "REVIEW.ZTF"))


def cut_short_dos_sort(directory):
    """The DOS ZT-SORT cut short while copying its temporaries over the data
    files: REVIEW.ZTF sorted, INDEX.ZTF and TITLE.ZTF not, all three
    temporaries there."""
    sorted_dir = tempfile.mkdtemp(dir=os.path.dirname(directory))
    current_database(sorted_dir)
    run("zt-sort", sorted_dir)
    current_database(directory)
    for name in ("REVIEW", "INDEX", "TITLE"):
        z.write(directory, name + ".TMP", z.read(sorted_dir, name + ".ZTF"))
    z.write(directory, "REVIEW.ZTF", z.read(sorted_dir, "REVIEW.ZTF"))
    shutil.rmtree(sorted_dir)


def stale_latest(directory):
    """A LATEST.TMP that no journal names."""
    current_database(directory)
    z.write(directory, "LATEST.TMP", z.latest(2))


def ours(journal_text):
    """Temporaries of our own, half written, beside our journal as a run
    killed before its commit point leaves it: empty, or torn."""
    def build(directory, base):
        base(directory)
        z.write(directory, JOURNAL, journal_text)
        z.write(directory, "REVIEW.TMP", z.review("half"))
        z.write(directory, "INDEX.TMP", z.index("half"))
    return build


def foreign(name, target, what, job):
    """The refusal of a temporary no journal marks as the programs' own."""
    if target is None:
        where = "; compare it with %s, then rename or delete it" % name.replace(".TMP", ".ZTF")
    else:
        where = (", and %s is missing: if it does, rename it to %s, otherwise delete it"
                 % (target, target))
    return ("%s was not left by zt-sort or zt-fix: it may hold %s of %s did not finish%s; nothing "
            "was changed (--delete-temporaries deletes it knowingly)" % (name, what, job, where))


DOS_SORT_OR_FIX = "a sort or conversion the DOS ZT-SORT or ZT-FIX"
INDEX_ONLY_IN_TMP = foreign("INDEX.TMP", "INDEX.ZTF", "the index", "a conversion the DOS ZT-FIX")
DOS_SORT_LINES = [foreign("REVIEW.TMP", None, "the reviews", DOS_SORT_OR_FIX),
                  foreign("INDEX.TMP", None, "the index", DOS_SORT_OR_FIX),
                  foreign("TITLE.TMP", None, "the title keys", "a sort the DOS ZT-SORT")]
DOS_FIX_LINES = [foreign("REVIEW.TMP", "REVIEW.ZTF", "the reviews", "a conversion the DOS ZT-FIX"),
                 foreign("INDEX.TMP", None, "the index", DOS_SORT_OR_FIX)]
LATEST_LINES = [foreign("LATEST.TMP", None, "the latest list", "a sort an earlier zt-sort")]


class Leftovers(BesideCase):
    """What a DOS program cut short leaves (its temporaries have our names)
    is refused untouched, with what the file may hold and what to do, and
    deleted only knowingly; our own temporaries, beside the journal a run
    begins with, are deleted by the next run, even when the journal is
    empty or torn."""

    REFUSED = [  # (program, state, the lines on standard error)
        ("zt-sort", cut_short_dos_fix_index, [INDEX_ONLY_IN_TMP]),
        ("zt-fix", cut_short_dos_fix_index, [INDEX_ONLY_IN_TMP]),
        ("zt-sort", cut_short_dos_sort, DOS_SORT_LINES),
        ("zt-fix", cut_short_dos_sort, DOS_SORT_LINES),
        ("zt-fix", cut_short_dos_fix_reviews, DOS_FIX_LINES),
        ("zt-sort", cut_short_dos_fix_reviews, DOS_FIX_LINES),
        ("zt-sort", stale_latest, LATEST_LINES),
    ]

    def test_a_temporary_no_journal_marks_as_ours_is_refused_untouched(self):
        for program, state, lines in self.REFUSED:
            with self.subTest(program=program, state=state.__name__):
                self.fresh(state)
                before = files(self.data)
                self.assertRefused(run(program, self.data), program, lines, before)
                # Foreseen: by the program's own dry run, and by zt-check,
                # with the same advice.
                dry = run(program, self.data, ["--dry-run"])
                self.assertEqual(dry.returncode, 1)
                check = z.text(z.run("zt-check", self.data).stdout)
                for line in lines:
                    self.assertIn(line.encode(), z.text(dry.stdout) + z.text(dry.stderr))
                    self.assertIn(line.encode(), check)
                self.assertEqual(files(self.data), before)

    def test_delete_temporaries_deletes_them_and_the_run_goes_on_as_without_them(self):
        for program, state, lines in self.REFUSED:
            with self.subTest(program=program, state=state.__name__):
                def without_them(directory):
                    state(directory)
                    for name in os.listdir(directory):
                        if name.endswith(".TMP"):
                            os.remove(os.path.join(directory, name))
                clean, expected = self.clean_run(program, without_them)
                self.fresh(state)
                result = run(program, self.data, ["--delete-temporaries"])
                self.assertEqual((result.returncode, result.stderr), (clean.returncode, clean.stderr))
                self.assertEqual(files(self.data), expected)

    def test_the_advice_for_an_index_only_in_its_temporary_gets_the_database_back(self):
        self.fresh(cut_short_dos_fix_index)
        os.rename(os.path.join(self.data, "INDEX.TMP"), os.path.join(self.data, "INDEX.ZTF"))
        clean, expected = self.clean_run("zt-sort", current_database)
        result = run("zt-sort", self.data)
        self.assertEqual(result.returncode, 0, said(result))
        self.assertEqual(files(self.data), expected)

    def test_our_own_temporaries_beside_an_empty_or_torn_journal_are_deleted(self):
        torn = journal([("REVIEW.TMP", "REVIEW.ZTF", z.review("half"))]).split(b"sum")[0]
        for program in DATABASES:
            for what, text in (("empty", b""), ("torn", torn), ("torn mid-line", torn[:20])):
                with self.subTest(program=program, journal=what):
                    clean, expected = self.clean_run(program, DATABASES[program])
                    self.fresh(lambda d: ours(text)(d, DATABASES[program]))
                    result = run(program, self.data)
                    self.assertEqual((result.returncode, result.stderr), (0, clean.stderr))
                    self.assertEqual(files(self.data), expected)
                    # The same temporaries without the journal are not ours.
                    self.fresh(lambda d: ours(text)(d, DATABASES[program]))
                    os.remove(os.path.join(self.data, JOURNAL))
                    before = files(self.data)
                    self.assertEqual(run(program, self.data).returncode, 1)
                    self.assertEqual(files(self.data), before)


class LongFiles(BesideCase):
    """INDEX.ZTF or TITLE.ZTF holding more than the reviews' records (what a
    review file cut short leaves; for zt-fix also a 4.00 index beside 3.00
    reviews) is refused, naming the file and both counts; --drop-extra
    drops the records past the last review knowingly, except from an index
    already converted."""

    @staticmethod
    def longer(name, extra, base=current_database):
        def build(directory):
            base(directory)
            with open(os.path.join(directory, name), "ab") as f:
                f.write(extra)
        build.__name__ = "%s + %d bytes" % (name, len(extra))
        return build

    @staticmethod
    def current_index(directory):
        old_database(directory)
        z.write(directory, "INDEX.ZTF", b"".join(z.index("i%d" % n) for n in range(3)))

    CONVERTED = ("INDEX.ZTF holds 4.00 index records of 11 bytes for the 3 3.00 reviews of "
                 "REVIEW.ZTF: it is already converted; nothing converted (put the 3.00 index "
                 "back, or restore both files from a copy)")

    @staticmethod
    def refusal(name, records, length, more, reviews, changed, old=False):
        return ("%s holds %d record%s of %d bytes%s for the %d%s review%s of REVIEW.ZTF; %s (a "
                "review file cut short leaves this: restore REVIEW.ZTF from a copy, or run again "
                "with --drop-extra to drop what lies past review %d)" % (
                    name, records, "" if records == 1 else "s", length,
                    " and %d byte%s more" % (more, "" if more == 1 else "s") if more else "", reviews, " 3.00" if old else "",
                    "" if reviews == 1 else "s", changed, reviews))

    def cases(self):
        sort_changed, fix_changed = "nothing was changed", "nothing converted"
        one_review = lambda d: current_database(d, order=(1,))
        in_order = lambda d: current_database(d, order=(1, 2, 3))
        return [  # (program, state, the refusal, the same data without the extra bytes)
            ("zt-fix", self.current_index, self.CONVERTED, None),
            ("zt-fix", self.longer("INDEX.ZTF", z.index("x", old=True), old_database),
             self.refusal("INDEX.ZTF", 4, 10, 0, 3, fix_changed, old=True), old_database),
            ("zt-fix", self.longer("INDEX.ZTF", b"xxxx", old_database),
             self.refusal("INDEX.ZTF", 3, 10, 4, 3, fix_changed, old=True), old_database),
            ("zt-sort", self.longer("TITLE.ZTF", b"KEY00009"),
             self.refusal("TITLE.ZTF", 4, 8, 0, 3, sort_changed), current_database),
            ("zt-sort", self.longer("TITLE.ZTF", b"KEY"),
             self.refusal("TITLE.ZTF", 3, 8, 3, 3, sort_changed), current_database),
            ("zt-sort", self.longer("INDEX.ZTF", z.index("x") * 2),
             self.refusal("INDEX.ZTF", 5, 11, 0, 3, sort_changed), current_database),
            ("zt-sort", self.longer("TITLE.ZTF", b"KEY00009", one_review),
             self.refusal("TITLE.ZTF", 2, 8, 0, 1, sort_changed), one_review),
            # The keys in order: without the extra records nothing would be
            # written, and still they are not dropped without a word.
            ("zt-sort", self.longer("TITLE.ZTF", b"KEY00009", in_order),
             self.refusal("TITLE.ZTF", 4, 8, 0, 3, sort_changed), in_order),
            # A partial record past them alone, the keys in order: its bytes
            # go too.
            ("zt-sort", self.longer("TITLE.ZTF", b"KEY", in_order),
             self.refusal("TITLE.ZTF", 3, 8, 3, 3, sort_changed), in_order),
            # Both long: both are named, the index first.
            ("zt-sort", self.longer("INDEX.ZTF", b"x", self.longer("TITLE.ZTF", b"K")),
             [self.refusal("INDEX.ZTF", 3, 11, 1, 3, sort_changed),
              self.refusal("TITLE.ZTF", 3, 8, 1, 3, sort_changed)], current_database),
        ]

    def test_records_past_the_last_review_are_refused_or_dropped_knowingly(self):
        for program, state, refusals, trimmed in self.cases():
            with self.subTest(program=program, state=state.__name__):
                refusals = refusals if isinstance(refusals, list) else [refusals]
                self.fresh(state)
                before = files(self.data)
                self.assertRefused(run(program, self.data), program, refusals, before)
                dry = run(program, self.data, ["--dry-run"])
                self.assertEqual(dry.returncode, 1)
                for refusal in refusals:
                    self.assertIn(refusal.encode(), z.text(dry.stdout))
                    self.assertIn(refusal.encode(), z.text(z.run("zt-check", self.data).stdout))
                dropped = run(program, self.data, ["--drop-extra"])
                if trimmed is None:
                    # An index already converted is never read as a 3.00 one.
                    self.assertRefused(dropped, program, refusals, before)
                    continue
                self.assertEqual(dropped.returncode, 0, said(dropped))
                # Exactly what the same run leaves of the data without them
                # (for data in order: that data, written anew).
                clean, expected = self.clean_run(program, trimmed)
                self.assertEqual(clean.returncode, 0)
                self.assertEqual(files(self.data), expected)


class ExportWhileAJournalWaits(BesideCase):
    """Halfway through a replacement the files do not belong together:
    zt-export refuses until zt-sort or zt-fix has finished it.  A journal
    whose renames are all done, or one never committed, leaves files that
    do."""

    REFUSAL = (b"zt-export: a replacement cut short is waiting to be finished: run zt-sort or "
               b"zt-fix, which finish it first; nothing was exported\n")

    def states(self):
        """Each state a killed sort leaves, made by hand from what a clean
        sort writes: (name, the files, whether it waits)."""
        start = tempfile.mkdtemp(dir=self.dir, prefix="start-")
        current_database(start)
        old = files(start)
        clean, new = self.clean_run("zt-sort", current_database)
        names = ["REVIEW", "INDEX", "TITLE", "LATEST"]
        entries = [(n + ".TMP", n + ".ZTF", new[n + ".ZTF"]) for n in names]
        committed = journal(entries)
        temporaries = {n + ".TMP": new[n + ".ZTF"] for n in names}

        def state(replaced, temps, text):
            made = dict(old)
            made.update({n + ".ZTF": new[n + ".ZTF"] for n in replaced})
            made.update({n + ".TMP": temporaries[n + ".TMP"] for n in temps})
            made[JOURNAL] = text
            return made
        return old, new, [
            ("committed, nothing renamed yet", state([], names, committed), True),
            ("committed, REVIEW.ZTF renamed", state(names[:1], names[1:], committed), True),
            ("committed, all renamed", state(names, [], committed), False),
            ("never committed", state([], names[:2], b""), False),
        ]

    def test_zt_export_refuses_until_the_replacement_is_finished(self):
        old, new, states = self.states()
        exports = {}
        for label, data in (("old", old), ("new", new)):
            self.fresh(lambda d: [z.write(d, n, b) for n, b in data.items()])
            exports[label] = z.run("zt-export", self.data)
            self.assertEqual(exports[label].returncode, 0)
        for name, data, waits in states:
            with self.subTest(state=name):
                self.fresh(lambda d: [z.write(d, n, b) for n, b in data.items()])
                result = z.run("zt-export", self.data)
                if waits:
                    self.assertEqual((result.returncode, result.stdout, z.text(result.stderr)),
                                     (1, b"", self.REFUSAL))
                else:
                    done = "new" if name.endswith("all renamed") else "old"
                    self.assertEqual((result.returncode, result.stdout),
                                     (0, exports[done].stdout))
                self.assertEqual(files(self.data), data)  # only read
                # Either program finishes what waits, in one run; zt-export
                # then has the sorted files.
                finished = run("zt-sort", self.data)
                self.assertEqual(finished.returncode, 0, said(finished))
                self.assertEqual(files(self.data), new)
                self.assertEqual(z.run("zt-export", self.data).stdout, exports["new"].stdout)

    def test_a_journal_stuck_by_hand_keeps_zt_export_out_too(self):
        _, _, states = self.states()
        data = dict(states[1][1])
        del data["INDEX.TMP"]  # deleted by hand after REVIEW.ZTF was replaced
        self.fresh(lambda d: [z.write(d, n, b) for n, b in data.items()])
        result = z.run("zt-export", self.data)
        self.assertEqual((result.returncode, result.stdout, z.text(result.stderr)),
                         (1, b"", self.REFUSAL))


# ------------------------------------------------------------ Linux and Windows at once

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LINUX_BIN = os.environ.get("ZT_LINUX_BIN") or (
    os.path.join(REPOSITORY, "build", "bin") if z.WINDOWS else z.BIN)
WINDOWS_BIN = os.environ.get("ZT_WINDOWS_BIN") or (
    z.BIN if z.WINDOWS else os.path.join(REPOSITORY, "build-windows", "bin"))
WINE_RUN = z.RUNNER if z.WINDOWS else [os.path.join(REPOSITORY, "scripts", "wine-run")]


def both_builds():
    """Why the cross-build tests cannot run here, or None."""
    linux = os.path.join(LINUX_BIN, "zt-sort")
    windows = os.path.join(WINDOWS_BIN, "zt_hold.exe")
    if not os.path.exists(linux):
        return "no Linux build at %s (ZT_LINUX_BIN names another)" % LINUX_BIN
    if not os.path.exists(windows):
        return "no Windows build at %s (ZT_WINDOWS_BIN names another)" % WINDOWS_BIN
    if not shutil.which("wine"):
        return "Wine is not installed"
    if not STRACE:
        return "strace is not installed"
    return None


BOTH_BUILDS = both_builds()
if BOTH_BUILDS:
    # Named at the end of make test; not a failure even in CI, whose first
    # run of the Linux tests comes before the Windows build.
    tools.record("windows-test", BOTH_BUILDS)
BUSY = (b"another zt-sort or zt-fix is at work on this directory; nothing was changed (run it "
        b"again when that one has ended)\n")
EXPORT_BUSY = (b"zt-export: a zt-sort or zt-fix run is at work on this directory; nothing was "
               b"exported (run zt-export again when it has ended)\n")


def linux(program, *args):
    return [os.path.join(LINUX_BIN, program)] + list(args)


def windows(program, *args):
    return WINE_RUN + [os.path.join(WINDOWS_BIN, program + ".exe")] + list(args)


def crlf_free(data):
    return data.replace(b"\r\n", b"\n")


WINE_ENV = dict(os.environ, WINEDEBUG="-all")


def run_command(argv):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                          env=WINE_ENV)


@unittest.skipIf(BOTH_BUILDS, BOTH_BUILDS)
class OneLockForBothBuilds(BesideCase):
    """A Linux run and a Windows run on one directory see each other's lock
    (ZT-TOOLS.LCK, its first byte locked: an OFD lock on Linux, LockFileEx
    on Windows, which Wine makes a fcntl lock)."""

    def kept_out(self, command):
        """zt-sort, zt-fix and zt-export of one build (`linux` or `windows`)
        each refused while a run of the other is at work."""
        for program, args, refusal in (("zt-sort", [], b"zt-sort: " + BUSY),
                                       ("zt-fix", ["--yes"], b"zt-fix: " + BUSY),
                                       ("zt-export", [], EXPORT_BUSY)):
            with self.subTest(build=command.__name__, program=program):
                result = run_command(command(program, *args, self.data))
                self.assertEqual((result.returncode, crlf_free(result.stderr)), (1, refusal))

    def test_a_linux_run_at_work_keeps_the_windows_programs_out(self):
        clean, expected = self.clean_run("zt-sort", current_database)
        self.fresh(current_database)
        stopped = Stopped(self, linux("zt-sort", self.data), "fsync")
        stopped.stop_at(lambda call: True)  # the journal made: the lock is long taken
        # Nothing here reads a data file while the run holds its leases:
        # that would be another program's open.
        self.kept_out(windows)
        result = stopped.finish()
        # Their refusals opened no data file either: the run went through.
        self.assertEqual(result.returncode, 0, said(result))
        self.assertEqual(files(self.data), expected)
        self.assertIn(b'"locked": false', run_command(windows("zt-check", "--json", self.data)).stdout)

    def test_a_windows_run_at_work_keeps_the_linux_programs_out(self):
        clean, expected = self.clean_run("zt-sort", current_database)
        self.fresh(current_database)
        before = files(self.data)
        with zt_hold(windows("zt_hold", "lock", self.data)):
            self.kept_out(linux)
            self.assertIn(b'"locked": true', run_command(linux("zt-check", "--json", self.data)).stdout)
        self.assertEqual(files(self.data), before)
        result = run_command(linux("zt-sort", self.data))
        self.assertEqual(result.returncode, 0, said(result))
        self.assertEqual(files(self.data), expected)


LINUX_RUN = (None if STRACE and os.path.exists(os.path.join(LINUX_BIN, "zt-sort")) else
             "a Linux run to stop takes strace and the Linux build (ZT_LINUX_BIN)")


@unittest.skipIf(LINUX_RUN, LINUX_RUN)
class ReadersBesideARun(BesideCase):
    """zt-check and zt-export of either build while a Linux run is at work:
    they must read no data file, since an open, even a reader's, breaks the
    run's lease, and the run then refuses at its commit as if the
    application had opened the file."""

    def readers(self, program, *args):
        found = [linux(program, *args, self.data)]
        if not BOTH_BUILDS:
            found.append(windows(program, *args, self.data))
        return found

    def beside_a_run(self, readers, expect):
        clean, expected = self.clean_run("zt-sort", current_database)
        for argv in readers:
            with self.subTest(reader=" ".join(os.path.basename(word) for word in argv[-3:])):
                self.fresh(current_database)
                stopped = Stopped(self, linux("zt-sort", self.data), "fsync")
                stopped.stop_at(first_sync_of_a_temporary)
                expect(run_command(argv))
                result = stopped.finish()
                self.assertEqual(result.returncode, 0, said(result))
                self.assertEqual(files(self.data), expected)

    def test_zt_export_reports_the_run_and_reads_nothing(self):
        def expect(result):
            self.assertEqual((result.returncode, crlf_free(result.stderr)), (1, EXPORT_BUSY))
        self.beside_a_run(self.readers("zt-export"), expect)

    def test_zt_check_reports_the_run_and_reads_no_data_file(self):
        def expect(result):
            self.assertIn(b'"locked": true', result.stdout)
        self.beside_a_run(self.readers("zt-check", "--json"), expect)


if __name__ == "__main__":
    unittest.main()
