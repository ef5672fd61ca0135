"""Real file systems for the end-to-end tests, each set up in a scratch
directory of its own and always taken down again: a tmpfs, ext4 on a loop
device, FAT and exFAT on loop devices (through the kernel's driver where it
has one, otherwise through FUSE), and a Samba share on the loopback address
reached through the kernel's cifs client or smbnetfs.

    with media.Media() as place:
        directory = place.mount("exfat-everyone")

Mounting takes the superuser.  A medium this machine cannot give raises
Unavailable with the reason.  Whatever a run left behind when it was killed
(mounts, loop devices, servers) is taken down by the next run.

python3 media_probe.py shows what each medium does with owners, modes,
locks and syncs.
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SCRATCH_PREFIX = "zt-media-"
TIMEOUT = 20  # seconds for a mount or a server to come up


class Unavailable(Exception):
    """This machine cannot give the medium; the message says why."""


class NotInstalled(Unavailable):
    """A program the medium needs is not installed (scripts/install-deps
    media brings it)."""


def kernel_has(file_system):
    with open("/proc/filesystems") as f:
        return any(line.split()[-1] == file_system for line in f if line.strip())


def need(*programs):
    for program in programs:
        if shutil.which(program) is None:
            raise NotInstalled("%s is not installed" % program)


def quiet(argv, timeout=60):
    """Runs a set-up command; its output only when it fails."""
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    if result.returncode != 0:
        raise Unavailable("%s failed (exit status %d): %s"
                          % (" ".join(argv), result.returncode,
                             (result.stderr or result.stdout).decode(errors="replace").strip()))
    return result.stdout.decode().strip()


def wait_until(condition, what, process=None):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if process is not None and process.poll() is not None:
            raise Unavailable("%s: the process ended with status %d" % (what, process.returncode))
        if time.monotonic() > deadline:
            raise Unavailable("%s: not there after %d s" % (what, TIMEOUT))
        time.sleep(0.05)


def mounted_under(root):
    """The mount points at or below root, deepest first."""
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == root or point.startswith(root + "/"):
                points.append(point)
    return sorted(points, key=len, reverse=True)


def unmount(point):
    for _ in range(50):
        if subprocess.run(["umount", point], capture_output=True).returncode == 0:
            return
        if not os.path.ismount(point):
            return
        time.sleep(0.1)  # still busy: a program or the daemon is letting go
    subprocess.run(["umount", "-l", point], capture_output=True)


def loop_devices_under(root):
    devices = []
    for name in os.listdir("/sys/block"):
        try:
            with open("/sys/block/%s/loop/backing_file" % name) as f:
                backing = f.read().strip()
        except OSError:
            continue
        if backing.startswith(root + "/"):
            devices.append("/dev/" + name)
    return devices


def processes_naming(root):
    """The processes whose command line names something below root: the
    daemons and servers a run started there."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if (root + "/").encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return [pid for pid in found if pid != os.getpid()]


def take_down(root):
    """Everything below root: mounts, then the daemons still running, then
    the loop devices, then the files."""
    for point in mounted_under(root):
        unmount(point)
    for pid in processes_naming(root):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    for device in loop_devices_under(root):
        subprocess.run(["losetup", "-d", device], capture_output=True)
    shutil.rmtree(root, ignore_errors=True)


def running(pid):
    """Whether the process is there and not a zombie (a killed run whose
    parent has not reaped it yet)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def sweep_stale():
    """Takes down the scratch directories of runs that were killed."""
    base = tempfile.gettempdir()
    for name in os.listdir(base):
        root = os.path.join(base, name)
        if not name.startswith(SCRATCH_PREFIX) or not os.path.isdir(root):
            continue
        owner = name[len(SCRATCH_PREFIX):].split("-")[0]
        if not (owner.isdigit() and running(int(owner))):
            take_down(root)


def as_user(uid, call):
    """call() in a child process with uid as its user and group, no other
    groups; what it returned, which must be a string."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.setgroups([])
            os.setresgid(uid, uid, uid)
            os.setresuid(uid, uid, uid)
            text = call()
        except BaseException as e:  # whatever it is goes to the parent
            text = "%s: %s" % (type(e).__name__, e)
        os.write(write_end, text.encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        text = f.read().decode()
    os.waitpid(pid, 0)
    return text


def can_write(directory, uid):
    """Whether the user can create a file in the directory: "" when so,
    otherwise the reason."""
    def attempt():
        path = os.path.join(directory, "WRITE.TST")
        try:
            with open(path, "wb"):
                pass
            os.remove(path)
            return ""
        except OSError as e:
            return e.strerror

    return as_user(uid, attempt)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def can_list(directory):
    try:
        os.listdir(directory)
        return True
    except OSError:
        return False


SMB_CONF = """[global]
  server role = standalone server
  smb ports = {port}
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  map to guest = Bad User
  guest account = nobody
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  passdb backend = tdbsam:{state}/passdb.tdb
  private dir = {state}/private
  lock directory = {state}/lock
  state directory = {state}/state
  cache directory = {state}/cache
  pid directory = {state}/pid
  ncalrpc dir = {state}/ncalrpc
  log file = {state}/log.%m
[zt]
  path = {share}
  read only = no
  guest ok = yes
  guest only = yes
"""

SMB_STATE_DIRS = ("private", "lock", "state", "cache", "pid", "ncalrpc")

# smbnetfs reads its configuration and libsmbclient's from $HOME/.smb: its
# own home keeps the machine's out.  No browsing: nothing but the server
# named is ever asked.
SMBNETFS_CONF = 'auth "guest" ""\nsmb_query_browsers "false"\n'
CLIENT_SMB_CONF = "[global]\n  disable netbios = yes\n  client min protocol = SMB2\n"

# (file system, how the whole medium is handed to everyone): the owner root
# and the mode 0777, as a stick is mounted for all users of a machine.
EVERYONE = {"vfat": "uid=0,gid=0,umask=0000", "exfat": "uid=0,gid=0,umask=0000"}

# name: what the medium is, for messages
MEDIA = {
    "tmpfs": "tmpfs",
    "ext4": "ext4 on a loop device",
    "fat": "FAT on a loop device, mounted with the default options",
    "fat-everyone": "FAT on a loop device, mounted for everyone (root's, mode 0777)",
    "exfat": "exFAT on a loop device, mounted with the default options",
    "exfat-everyone": "exFAT on a loop device, mounted for everyone (root's, mode 0777)",
    "samba": "a Samba share on the loopback address",
}


class Medium:
    """One medium set up: a directory on it that everyone may enter, what
    it was reached through, and for a share the directory the server
    keeps it in."""

    def __init__(self, directory, via, server_side=None):
        self.directory, self.via, self.server_side = directory, via, server_side


class Media:
    """A scratch directory that holds any number of media; closing it takes
    every one down, in the reverse order."""

    def __init__(self):
        if os.geteuid() != 0:
            raise Unavailable("mounting a file system takes the superuser")
        sweep_stale()
        # Named after this process, so that no other run takes it down.
        self.root = tempfile.mkdtemp(prefix="%s%d-" % (SCRATCH_PREFIX, os.getpid()))
        os.chmod(self.root, 0o755)  # the way in for nobody
        self.stack = contextlib.ExitStack()
        self.stack.callback(take_down, self.root)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.stack.close()

    def mount(self, medium, label=None):
        """Sets the medium up in a directory of its own, named `label` or
        after the medium."""
        here = os.path.join(self.root, label or medium)
        os.mkdir(here)
        os.chmod(here, 0o755)
        setup = {"tmpfs": self.tmpfs, "ext4": self.ext4, "samba": self.samba,
                 "fat": lambda h: self.fat(h, "vfat", False),
                 "fat-everyone": lambda h: self.fat(h, "vfat", True),
                 "exfat": lambda h: self.fat(h, "exfat", False),
                 "exfat-everyone": lambda h: self.fat(h, "exfat", True)}[medium]
        return setup(here)

    def mounted(self, argv, point):
        os.mkdir(point)
        quiet(argv)
        self.stack.callback(unmount, point)
        return point

    def daemon(self, argv, log, env=None):
        """A FUSE daemon or a server, run in the foreground in a process
        group of its own and ended at close; its output goes to `log`."""
        out = open(log, "wb")
        self.stack.callback(out.close)
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                   env=env, start_new_session=True)

        def end():
            for sig in (None, signal.SIGTERM, signal.SIGKILL):
                if sig is not None:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(process.pid, sig)
                with contextlib.suppress(subprocess.TimeoutExpired):
                    process.wait(timeout=10)  # an unmounted FUSE daemon ends by itself
                    return

        self.stack.callback(end)
        return process

    def fuse(self, argv, point, env=None):
        os.mkdir(point)
        process = self.daemon(argv, point + ".log", env)
        self.stack.callback(unmount, point)  # before the daemon is ended
        wait_until(lambda: os.path.ismount(point), "the %s mount" % argv[0], process)
        return point

    def loop_device(self, here, size_mib, mkfs):
        image = os.path.join(here, "image")
        with open(image, "wb") as f:
            f.truncate(size_mib << 20)
        quiet(mkfs + [image])
        device = quiet(["losetup", "--find", "--show", image])
        self.stack.callback(subprocess.run, ["losetup", "-d", device], capture_output=True)
        return device

    def tmpfs(self, here):
        point = os.path.join(here, "mnt")
        return Medium(self.mounted(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "tmpfs", point],
                                   point), "tmpfs")

    def ext4(self, here):
        need("mkfs.ext4", "losetup")
        if not kernel_has("ext4"):
            raise Unavailable("the kernel has no ext4 driver")
        device = self.loop_device(here, 32, ["mkfs.ext4", "-q", "-F"])
        point = os.path.join(here, "mnt")
        return Medium(self.mounted(["mount", "-t", "ext4", device, point], point), "ext4")

    def fat(self, here, kind, everyone):
        """FAT (kind "vfat") or exFAT, through the kernel where it has the
        driver, otherwise through fusefat or exfat-fuse."""
        mkfs = {"vfat": "mkfs.vfat", "exfat": "mkfs.exfat"}[kind]
        fuse = {"vfat": "fusefat", "exfat": "mount.exfat-fuse"}[kind]
        need(mkfs, "losetup")
        if not kernel_has(kind):
            need(fuse)
        options = ["-o", EVERYONE[kind]] if everyone else []
        device = self.loop_device(here, 32, [mkfs])
        point = os.path.join(here, "mnt")
        if kernel_has(kind):
            return Medium(self.mounted(["mount", "-t", kind] + options + [device, point], point),
                          "the kernel's %s driver" % kind)
        if kind == "vfat":
            # fusefat mounts read-only unless told, and a FUSE mount is its
            # owner's alone without allow_other (exfat-fuse sets it itself).
            options = ["-o", ",".join(["rw+", "allow_other"] + options[1:])]
            argv = ["fusefat", "-f"] + options + [device, point]
        else:
            argv = ["mount.exfat-fuse", "-d"] + options + [device, point]
        return Medium(self.fuse(argv, point), fuse)

    def samba(self, here):
        """smbd on a private port of 127.0.0.1 with a guest share; the
        directory is the share as the client shows it."""
        need("smbd")
        state, share = os.path.join(here, "server"), os.path.join(here, "share")
        for d in [share] + [os.path.join(state, d) for d in SMB_STATE_DIRS]:
            os.makedirs(d)
        os.chmod(share, 0o777)  # the guest is nobody on the server
        port = free_port()
        conf = os.path.join(state, "smb.conf")
        with open(conf, "w") as f:
            f.write(SMB_CONF.format(port=port, state=state, share=share))
        server = self.daemon(["smbd", "--foreground", "--no-process-group", "--debug-stdout",
                              "-s", conf], os.path.join(state, "smbd.log"))
        wait_until(lambda: port_open(port), "smbd on port %d" % port, server)
        point = os.path.join(here, "mnt")
        if kernel_has("cifs"):
            need("mount.cifs")
            self.mounted(["mount", "-t", "cifs", "//127.0.0.1/zt", point, "-o",
                          "port=%d,guest,file_mode=0777,dir_mode=0777" % port], point)
            return Medium(point, "the kernel's cifs client", share)
        need("smbnetfs")
        home = os.path.join(here, "client")
        os.makedirs(os.path.join(home, ".smb"))
        for name, text in (("smbnetfs.conf", SMBNETFS_CONF), ("smb.conf", CLIENT_SMB_CONF)):
            path = os.path.join(home, ".smb", name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o600)  # smbnetfs ignores the guest line otherwise
        self.fuse(["smbnetfs", "-f", "-o", "allow_other,log_file=%s/smbnetfs.log" % home, point],
                  point, dict(os.environ, HOME=home))
        # smbnetfs shows every server as a directory named after it; a port
        # goes after a colon.
        directory = os.path.join(point, "127.0.0.1:%d" % port, "zt")
        wait_until(lambda: can_list(directory), "the share through smbnetfs")
        return Medium(directory, "smbnetfs", share)
