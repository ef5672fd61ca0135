"""What each medium of media.py does with owners, modes, locks and syncs,
as root and as nobody: the facts the programs' replacement and locking
have to live with.  Run as root:

    python3 tests/e2e/media_probe.py [MEDIUM...]

Each fact is "yes", what the call gave back, or the error it met.
"""

import contextlib
import errno
import fcntl
import os
import signal
import struct
import subprocess
import sys

import media

NOBODY = 65534
FLOCK = "hhqqi4x"  # struct flock: type, whence, start, length, pid


def outcome(call):
    try:
        result = call()
        return "yes" if result is None else result
    except OSError as e:
        return errno.errorcode.get(e.errno, str(e.errno))


@contextlib.contextmanager
def opened(path, flags):
    fd = os.open(path, flags)
    try:
        yield fd
    finally:
        os.close(fd)


def shows(path):
    st = os.stat(path)
    return "owner %d, group %d, mode %04o" % (st.st_uid, st.st_gid, st.st_mode & 0o7777)


def chmod_keeps(path, mode):
    result = outcome(lambda: os.chmod(path, mode))
    return "%s, then %04o" % (result, os.stat(path).st_mode & 0o7777)


def ofd_lock(fd):
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack(FLOCK, fcntl.F_WRLCK, 0, 0, 1, 0))


def flock(fd):
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


def second_open_blocked(path, lock, flags=os.O_RDWR):
    """Whether a lock taken through one open keeps a second open of the
    same file from taking it: "yes", "no", or the error of the first."""
    with opened(path, flags) as first, opened(path, flags) as second:
        taken = outcome(lambda: lock(first))
        if taken != "yes":
            return taken
        again = outcome(lambda: lock(second))
        return {"yes": "no", "EAGAIN": "yes", "EACCES": "yes"}.get(again, again)


def lease(path, kind):
    with opened(path, os.O_RDONLY if kind == fcntl.F_RDLCK else os.O_RDWR) as fd:
        fcntl.fcntl(fd, fcntl.F_SETLEASE, kind)
        fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_UNLCK)


def lease_with_a_holder(path):
    """Whether a write lease is refused while another process has the file
    open: the way a holder is seen."""
    opened_it, done = os.pipe(), os.pipe()
    pid = os.fork()
    if pid == 0:
        with open(path, "rb"):
            os.write(opened_it[1], b"o")
            os.read(done[0], 1)
        os._exit(0)
    try:
        os.read(opened_it[0], 1)
        result = outcome(lambda: lease(path, fcntl.F_WRLCK))
        return {"yes": "no, granted", "EAGAIN": "yes (EAGAIN)"}.get(result, result)
    finally:
        os.write(done[1], b"d")
        os.waitpid(pid, 0)
        for fd in opened_it + done:
            os.close(fd)


def fsync_directory(path):
    with opened(path, os.O_RDONLY | os.O_DIRECTORY) as fd:
        os.fsync(fd)


def rename_while_open(directory):
    a, b = os.path.join(directory, "OPEN.TMP"), os.path.join(directory, "OPEN.DAT")
    try:
        with open(a, "wb") as f:
            f.write(b"x")
            f.flush()
            return outcome(lambda: os.rename(a, b))
    finally:
        for p in (a, b):
            with contextlib.suppress(OSError):
                os.remove(p)


REWIND = """import ctypes, sys
c = ctypes.CDLL(None)
c.opendir.restype = c.readdir.restype = ctypes.c_void_p
d = ctypes.c_void_p(c.opendir(sys.argv[1].encode()))
def count():
    n = 0
    while c.readdir(d):
        n += 1
    return n
first = count()
c.rewinddir(d)
print(first, count())
"""


def rewound_listing(directory):
    """Whether a directory stream read again after rewinddir() shows as
    many entries (os.scandir never rewinds, so this goes through libc)."""
    counts = subprocess.run([sys.executable, "-c", REWIND, directory], capture_output=True,
                            text=True, check=True).stdout.split()
    return "yes" if counts[0] == counts[1] else "no: %s entries, then %s" % tuple(counts)


def user_facts(directory, name):
    """What a user meets with a file of their own making."""
    path = os.path.join(directory, name)
    try:
        with open(path, "wb") as f:
            f.write(b"probe")
    except OSError as e:
        return [("a new file", "cannot be made: %s" % e.strerror)]
    st = os.stat(path)
    facts = [
        ("a new file shows", shows(path)),
        ("chown to the owner it shows", outcome(lambda: os.chown(path, st.st_uid, st.st_gid))),
        ("chmod 0644", chmod_keeps(path, 0o644)),
        ("chmod 0444", chmod_keeps(path, 0o444)),
    ]
    with contextlib.suppress(OSError):
        os.chmod(path, 0o666)
    facts += [
        ("flock, a second open kept out", second_open_blocked(path, flock)),
        ("F_OFD_SETLK, a second open kept out", second_open_blocked(path, ofd_lock)),
        ("F_SETLEASE read lease", outcome(lambda: lease(path, fcntl.F_RDLCK))),
        ("F_SETLEASE write lease", outcome(lambda: lease(path, fcntl.F_WRLCK))),
        ("write lease refused while another has it open", lease_with_a_holder(path)),
    ]
    os.remove(path)
    return facts


def probe(directory):
    """The facts, as (what, as root, as nobody)."""
    root = user_facts(directory, "ROOT.DAT")
    nobody = [tuple(line.split("\t")) for line in media.as_user(NOBODY, lambda: "\n".join(
        "%s\t%s" % fact for fact in user_facts(directory, "NOBODY.DAT"))).split("\n")]
    nobody = dict(line for line in nobody if len(line) == 2)
    path = os.path.join(directory, "ROOT.DAT")
    with open(path, "wb") as f:
        f.write(b"probe")
    facts = [(what, answer, nobody.get(what, "-")) for what, answer in root]
    facts += [
        ("chown of root's file to nobody", outcome(lambda: os.chown(path, NOBODY, NOBODY))
         + ", then " + shows(path), "-"),
        ("fsync of the directory", outcome(lambda: fsync_directory(directory)), "-"),
        ("flock of the directory, a second open kept out", second_open_blocked(
            directory, flock, os.O_RDONLY | os.O_DIRECTORY), "-"),
        ("rename of a file that is open", rename_while_open(directory), "-"),
        ("a rewound listing shows as many", rewound_listing(directory), "-"),
    ]
    os.remove(path)
    return facts


def first_byte_lock_holder(path):
    """The pid that holds a lock on path's first byte, or None."""
    with opened(path, os.O_RDWR) as fd:
        kind, _, _, _, pid = struct.unpack(FLOCK, fcntl.fcntl(
            fd, fcntl.F_GETLK, struct.pack(FLOCK, fcntl.F_WRLCK, 0, 0, 1, 0)))
    return None if kind == fcntl.F_UNLCK else pid


def lock_first_byte(fd):
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)


def share_lock_facts(share):
    """Whether byte-range locks cross between the share's client and the
    server, either way.  smbd maps the SMB locks it grants to fcntl locks
    on the share's files (POSIX locking), and refuses an SMB lock that a
    local fcntl lock conflicts with."""
    path = os.path.join(share.directory, "LOCKED.DAT")
    on_server = os.path.join(share.server_side, "LOCKED.DAT")
    with open(path, "wb") as f:
        f.write(b"locked")
    with opened(path, os.O_RDWR) as fd:
        lock_first_byte(fd)
        holder = first_byte_lock_holder(on_server)
    with opened(on_server, os.O_RDWR) as fd:
        lock_first_byte(fd)
        # From another process: a lock of this one's would not conflict.
        client = media.as_user(0, lambda: outcome(lambda: lock_first_byte(os.open(path, os.O_RDWR))))
    os.remove(path)
    return [
        ("a client's byte-range lock reaches smbd", "yes, pid %d holds it" % holder if holder else "no", "-"),
        ("a lock on the server keeps the client out", "no, the client got it" if client == "yes"
         else "yes (%s)" % client, "-"),
    ]


def main(wanted):
    with media.Media() as place:
        for medium in wanted or media.MEDIA:
            print("%s: %s" % (medium, media.MEDIA[medium]))
            try:
                mounted = place.mount(medium)
            except media.Unavailable as e:
                print("  not available: %s" % e)
                continue
            directory = mounted.directory
            print("  reached through %s" % mounted.via)
            with contextlib.suppress(OSError):  # where the medium keeps modes, nobody's way in
                os.chmod(directory, 0o777)
            facts = probe(directory)
            if medium == "samba":
                facts += share_lock_facts(mounted)
            print("  %-48s %-36s %s" % ("", "as root", "as nobody"))
            for what, root, nobody in facts:
                print("  %-48s %-36s %s" % (what, root, nobody))


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    main(sys.argv[1:])
