"""End-to-end tests of zt-export: the round trip of a random database through
JSON Lines and through CSV read by Python's csv module, the refusals, that
the directory is left exactly as it was, and the output errors."""

import csv
import io
import json
import os
import random
import signal
import stat
import subprocess
import threading
import time
import unittest

import ztdata as z


def export(directory, *args, **kwargs):
    return z.run("zt-export", directory, args=args, **kwargs)


def random_database(directory, count, seed):
    """Three parallel files of `count` whole records of random bytes (every
    byte value: NUL, control bytes, quotes, commas, CR and LF included) and a
    latest list pointing at some of them."""
    rng = random.Random(seed)
    files = {
        "REVIEW.ZTF": rng.randbytes(count * z.REVIEW_LEN),
        "INDEX.ZTF": rng.randbytes(count * z.INDEX_LEN),
        "TITLE.ZTF": rng.randbytes(count * z.TITLE_LEN),
    }
    files["LATEST.ZTF"] = b"".join(z.latest(rng.randint(0, count + 2), rng.randbytes(64))
                                   for _ in range(12))
    for name, data in files.items():
        z.write(directory, name, data)
    return files


def shown(stored):
    """A field as the PC's screen shows it, as the CSV gives it: a NUL as a
    space, without trailing spaces."""
    return stored.replace(b"\0", b" ").rstrip(b" ")


def fields(record, widths):
    out, at = [], 0
    for width in widths:
        out.append(record[at:at + width])
        at += width
    return out


def out_directory(test):
    """A scratch directory for the output, outside the database's."""
    path = z.tempfile.mkdtemp(prefix="zt-e2e-out-")
    test.addCleanup(lambda: (os.chmod(path, 0o755), z.shutil.rmtree(path, ignore_errors=True)))
    return path


def full_snapshot(directory):
    snap = z.snapshot(directory)
    return {name: (data, mode, os.lstat(os.path.join(directory, name)).st_mtime_ns)
            for name, (data, mode) in snap.items()}


class RoundTrip(z.ScratchTestCase):
    COUNT = 60

    def setUp(self):
        super().setUp()
        self.files = random_database(self.dir, self.COUNT, seed=14)
        self.before = full_snapshot(self.dir)

    def latest_for(self, record):
        entries = []
        for e in range(10):
            entry = self.files["LATEST.ZTF"][e * z.LATEST_LEN:(e + 1) * z.LATEST_LEN]
            number = entry[64:].strip()
            if number.lstrip(b"-").isdigit() and int(number) == record:
                entries.append((e + 1, entry[:64]))
        return entries

    def test_json_lines_encode_back_to_the_files_byte_for_byte(self):
        result = export(self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        lines = result.stdout.decode("ascii").split("\n")
        self.assertEqual(lines.pop(), "")
        self.assertEqual(len(lines), self.COUNT)
        rebuilt = {"REVIEW.ZTF": b"", "INDEX.ZTF": b"", "TITLE.ZTF": b""}
        for n, line in enumerate(lines, 1):
            review = json.loads(line)
            self.assertEqual(review["record"], n)
            rebuilt["REVIEW.ZTF"] += b"".join(
                review["review_%d" % f].encode("cp437") for f in range(1, 25))
            rebuilt["INDEX.ZTF"] += b"".join(
                review["index_%d" % f].encode("cp437") for f in range(1, 4))
            rebuilt["TITLE.ZTF"] += review["title"].encode("cp437")
            self.assertEqual([(e["entry"], e["text"].encode("cp437")) for e in review["latest"]],
                             self.latest_for(n))
        for name, data in rebuilt.items():
            self.assertEqual(data, self.files[name], name)
        self.assertEqual(full_snapshot(self.dir), self.before)

    def test_csv_parses_with_python_csv_to_the_fields_as_the_screen_shows_them(self):
        out = os.path.join(out_directory(self), "reviews.csv")
        result = export(self.dir, "--format=csv", "--output", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")
        with open(out, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        self.assertTrue(data.endswith(b"\r\n"))
        rows = list(csv.reader(io.StringIO(data.decode("utf-8-sig"), newline="")))
        header = rows.pop(0)
        self.assertEqual(header[:3], ["record", "title", "review_1"])
        self.assertEqual(len(rows), self.COUNT)
        for n, row in enumerate(rows, 1):
            values = dict(zip(header, row))
            record = self.files["REVIEW.ZTF"][(n - 1) * z.REVIEW_LEN:n * z.REVIEW_LEN]
            index = self.files["INDEX.ZTF"][(n - 1) * z.INDEX_LEN:n * z.INDEX_LEN]
            self.assertEqual(values["record"], str(n))
            self.assertEqual(values["title"].encode("cp437"),
                             shown(self.files["TITLE.ZTF"][(n - 1) * 8:n * 8]))
            for f, stored in enumerate(fields(record, z.REVIEW_WIDTHS), 1):
                self.assertEqual(values["review_%d" % f].encode("cp437"), shown(stored))
            for f, stored in enumerate(fields(index, z.INDEX_WIDTHS), 1):
                self.assertEqual(values["index_%d" % f].encode("cp437"), shown(stored))
            self.assertEqual(values["latest"], " ".join(str(e) for e, _ in self.latest_for(n)))
        self.assertEqual(full_snapshot(self.dir), self.before)

    def test_body_is_the_readable_form_of_fields_10_to_24(self):
        lines = [b"First line   ", b"", b"Caf\x82 \x90", b"   ", b"NUL\0 \0", b"\0"] + [b""] * 9
        z.write(self.dir, "REVIEW.ZTF", b"".join(z.pad(f, w) for f, w in zip(
            [b"K"] * 9 + lines, z.REVIEW_WIDTHS)))
        z.write(self.dir, "INDEX.ZTF", z.index("K"))
        z.write(self.dir, "TITLE.ZTF", z.pad(b"K", 8))
        for args in ((), ("--format", "csv")):
            with self.subTest(args):
                result = export(self.dir, *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                if args:
                    row = list(csv.DictReader(io.StringIO(result.stdout.decode("utf-8-sig"),
                                                          newline="")))[0]
                    body = row["body"]
                else:
                    body = json.loads(result.stdout)["body"]
                # JSON keeps every byte but the padding; CSV shows a NUL
                # as the space it was on the screen.
                self.assertEqual(body, "First line\n\nCaf\u00e9 \u00c9\n\n" +
                                 ("NUL" if args else "NUL\0 \0\n\0"))


class Refusals(z.ScratchTestCase):
    CASES = {
        "3.00 layout": (z.review("a", old=True) * 2, z.index("a", old=True) * 2),
        "conversion cut short": (z.review("a") * 2, z.index("a", old=True) * 2),
        "partial review record": (z.review("a") * 2 + b"xyz", z.index("a") * 2),
    }

    def test_data_not_plainly_4_00_is_refused_and_nothing_written(self):
        out_dir = out_directory(self)
        for what, (reviews, indexes) in self.CASES.items():
            with self.subTest(what):
                z.write(self.dir, "REVIEW.ZTF", reviews)
                z.write(self.dir, "INDEX.ZTF", indexes)
                before = full_snapshot(self.dir)
                out = os.path.join(out_dir, what)
                for args in ((), ("--format", "csv"), ("--output", out)):
                    result = export(self.dir, *args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                    self.assertIn(b"nothing was", result.stderr)
                    self.assertFalse(os.path.exists(out))
                    self.assertEqual(full_snapshot(self.dir), before)

    def test_an_output_in_the_database_directory_is_refused(self):
        z.write(self.dir, "REVIEW.ZTF", z.review("a"))
        z.write(self.dir, "INDEX.ZTF", z.index("a"))
        os.symlink(os.path.join(self.dir, "REVIEW.ZTF"), os.path.join(self.dir, "..",
                   os.path.basename(self.dir) + "-link"))
        link = os.path.join(os.path.dirname(self.dir), os.path.basename(self.dir) + "-link")
        try:
            before = full_snapshot(self.dir)
            for out in ("REVIEW.ZTF", "new.jsonl", link):
                with self.subTest(out):
                    path = out if os.path.isabs(out) else os.path.join(self.dir, out)
                    result = export(self.dir, "--output", path)
                    self.assertEqual(result.returncode, 2)
                    self.assertIn(b"only read", result.stderr)
                    self.assertEqual(full_snapshot(self.dir), before)
        finally:
            os.remove(link)


class OutputErrors(z.ScratchTestCase):
    def setUp(self):
        super().setUp()
        random_database(self.dir, 40, seed=2)

    def test_a_full_disk_is_status_2_with_a_message(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run(z.command(z.program_file("zt-export")) + [self.dir],
                                    stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"zt-export: cannot write the output", result.stderr)
        self.assertIn(b"No space left on device", result.stderr)

    def test_a_closed_standard_output_is_status_2(self):
        result = subprocess.run(z.command(z.program_file("zt-export")) + [self.dir],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=60, preexec_fn=lambda: os.close(1))
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"Bad file descriptor", result.stderr)

    @unittest.skipIf(z.WINDOWS, "user 65534 cannot run Wine from root's prefix; "
                     "the next test makes the file fail another way")
    def test_an_output_file_that_cannot_be_made_or_written_is_status_2(self):
        # A folder the user may not write in; a file the user may not write,
        # in a folder they may: the rename would be allowed, the user's
        # wish is not.
        for folder_mode, old in ((0o555, None), (0o777, b"root's own\n")):
            with self.subTest(folder_mode=oct(folder_mode)):
                out_dir = out_directory(self)
                out = os.path.join(out_dir, "reviews.jsonl")
                if old is not None:
                    z.write(out_dir, "reviews.jsonl", old)
                    os.chmod(out, 0o644)
                os.chmod(out_dir, folder_mode)
                os.chmod(self.dir, 0o755)
                result = subprocess.run(
                    z.UNPRIVILEGED + z.command(z.program_file("zt-export")) + [
                        "--output", out, self.dir],
                    capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"Permission denied", result.stderr)
                # The output the user named, never the new file beside it.
                self.assertIn(out.encode(), result.stderr)
                self.assertNotIn(b".tmp", result.stderr)
                if old is None:
                    self.assertIn(b"may not make a file in its directory " + out_dir.encode(),
                                  result.stderr)
                self.assertEqual(os.listdir(out_dir), [] if old is None else ["reviews.jsonl"])
                if old is not None:
                    self.assertEqual(z.read(out_dir, "reviews.jsonl"), old)


    def test_an_output_file_in_a_missing_folder_is_status_2(self):
        out = os.path.join(out_directory(self), "missing", "reviews.jsonl")
        result = export(self.dir, "--output", out)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"No such file or directory", result.stderr)


class OutputFile(z.ScratchTestCase):
    """An output file is replaced whole or not at all, and nothing the
    export did not make is ever emptied or deleted."""

    def setUp(self):
        super().setUp()
        random_database(self.dir, 40, seed=5)
        self.expected = export(self.dir).stdout
        self.out_dir = out_directory(self)
        self.out = os.path.join(self.out_dir, "reviews.jsonl")

    def export_to(self, out, **kwargs):
        return subprocess.run(z.command(z.program_file("zt-export")) + ["--output", out, self.dir],
                              capture_output=True, timeout=120, **kwargs)

    def test_an_output_that_is_a_data_file_under_another_name_is_refused(self):
        before = full_snapshot(self.dir)
        for name in ("REVIEW.ZTF", "LATEST.ZTF"):
            with self.subTest(name):
                link = os.path.join(self.out_dir, name + ".jsonl")
                os.link(os.path.join(self.dir, name), link)
                result = self.export_to(link)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"(a hard link)", result.stderr)
                self.assertIn(name.encode(), result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(full_snapshot(self.dir), before)

    def test_an_existing_output_is_replaced_keeping_its_owner_and_mode(self):
        z.write(self.out_dir, "reviews.jsonl", b"the old export\n")
        if z.KEEPS_MODES:
            os.chmod(self.out, 0o640)
            if os.geteuid() == 0:
                os.chown(self.out, 65534, 65534)
        before = os.stat(self.out)
        result = self.export_to(self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(z.read(self.out_dir, "reviews.jsonl"), self.expected)
        self.assertEqual(os.listdir(self.out_dir), ["reviews.jsonl"])
        after = os.stat(self.out)
        if z.KEEPS_MODES:
            self.assertEqual((after.st_mode, after.st_uid, after.st_gid),
                             (before.st_mode, before.st_uid, before.st_gid))

    @unittest.skipIf(z.WINDOWS, "Windows files have no owner to keep; user 65534 cannot "
                     "run Wine from root's prefix")
    def test_an_export_over_another_users_file_says_that_its_owner_changes(self):
        os.chmod(self.out_dir, 0o777)
        os.chmod(self.dir, 0o755)
        z.write(self.out_dir, "reviews.jsonl", b"the old export\n")
        os.chmod(self.out, 0o666)  # another's, that this user may write
        os.chown(self.out, 1001, 1001)
        result = subprocess.run(z.UNPRIVILEGED + z.command(z.program_file("zt-export")) + [
            "--output", self.out, self.dir], capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(z.read(self.out_dir, "reviews.jsonl"), self.expected)
        self.assertEqual(result.stderr, b"zt-export: " + self.out.encode() +
                         b" now belongs to user 65534 and group 65534, no longer to user 1001 "
                         b"and group 1001: only the superuser can give a file to another user\n")
        self.assertEqual(os.stat(self.out).st_uid, 65534)

    @unittest.skipIf(z.WINDOWS, "a file-size limit is POSIX's, and would stop Wine's "
                     "own files as well")
    def test_a_write_that_fails_removes_only_what_the_export_made(self):
        import resource
        limit = len(self.expected) // 2
        for old in (None, b"the old export\n"):
            with self.subTest(old=old):
                if old is not None:
                    z.write(self.out_dir, "reviews.jsonl", old)
                result = self.export_to(self.out, preexec_fn=lambda: resource.setrlimit(
                    resource.RLIMIT_FSIZE, (limit, limit)))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(b"File too large", result.stderr)
                self.assertEqual(os.listdir(self.out_dir), [] if old is None else ["reviews.jsonl"])
                if old is not None:
                    self.assertEqual(z.read(self.out_dir, "reviews.jsonl"), old)

    @unittest.skipIf(z.WINDOWS, "POSIX signals: a Windows program gets console events")
    def test_an_interrupted_export_leaves_the_old_output_and_nothing_else(self):
        # Large enough that the run is caught while it writes.
        random_database(self.dir, 20000, seed=6)
        z.write(self.out_dir, "reviews.jsonl", b"the old export\n")
        process = subprocess.Popen(z.command(z.program_file("zt-export")) + [
            "--output", self.out, self.dir], stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        deadline = time.monotonic() + 60
        while len(os.listdir(self.out_dir)) < 2 and process.poll() is None:
            self.assertLess(time.monotonic(), deadline)
        self.assertIsNone(process.poll(), "the export ended before it was seen at work")
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, -signal.SIGTERM)
        self.assertEqual(os.listdir(self.out_dir), ["reviews.jsonl"])
        self.assertEqual(z.read(self.out_dir, "reviews.jsonl"), b"the old export\n")

    @unittest.skipIf(z.WINDOWS, "POSIX signals: a Windows program gets console events")
    @unittest.skipUnless(z.shutil.which("strace"), "strace is not installed")
    def test_each_interrupt_removes_the_temporary(self):
        # strace sends the signal as the export syncs its temporary: the new
        # file is whole then, and is still not the output.
        import resource
        z.write(self.out_dir, "reviews.jsonl", b"the old export\n")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                result = subprocess.run(
                    ["strace", "-f", "-qq", "-o", "/dev/null",
                     "-e", "trace=fsync", "-e", "inject=fsync:signal=%d:when=1" % sig] +
                    z.command(z.program_file("zt-export")) + ["--output", self.out, self.dir],
                    capture_output=True, timeout=120, env=z.traced_env(),
                    # SIGQUIT would leave a core file behind.
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
                self.assertIn(result.returncode, (-sig, 128 + sig), result.stderr)
                self.assertEqual(os.listdir(self.out_dir), ["reviews.jsonl"])
                self.assertEqual(z.read(self.out_dir, "reviews.jsonl"), b"the old export\n")

    def test_what_is_not_a_regular_file_is_written_as_it_is_and_kept(self):
        # /dev/full: the disk is full at the first write, and the device
        # (which a root that deletes it would lose) stays.
        result = self.export_to("/dev/full")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"No space left on device", result.stderr)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))
        if z.WINDOWS:
            self.skipTest("a FIFO is a POSIX file: Wine's programs do not open it as a pipe")
        # A FIFO: read whole, or its reader gone at once.
        fifo = os.path.join(self.out_dir, "fifo")
        os.mkfifo(fifo)
        for whole in (True, False):
            with self.subTest(whole=whole):
                received = []

                def read():
                    with open(fifo, "rb") as reader:
                        received.append(reader.read() if whole else b"")

                reader = threading.Thread(target=read)
                reader.start()
                result = self.export_to(fifo)
                reader.join(60)
                if whole:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(received, [self.expected])
                else:
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(b"Broken pipe", result.stderr)
                self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
                self.assertEqual(os.listdir(self.out_dir), ["fifo"])

    def test_a_directory_without_a_database_is_refused_and_the_output_untouched(self):
        empty = out_directory(self)
        z.write(self.out_dir, "reviews.jsonl", b"the old export\n")
        before = full_snapshot(self.out_dir)
        for args in (("--output", self.out), ("--format=csv", "--output", self.out), ()):
            with self.subTest(args):
                result = export(empty, *args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(z.text(result.stderr),
                                 b"zt-export: no database here: none of REVIEW.ZTF, INDEX.ZTF, "
                                 b"TITLE.ZTF and LATEST.ZTF is in this directory; nothing was "
                                 b"exported (give the database directory as the operand)\n")
                self.assertEqual(full_snapshot(self.out_dir), before)
                self.assertEqual(os.listdir(empty), [])


class DescriptorOutputs(z.ScratchTestCase):
    """An output that names a descriptor is written through the descriptor
    the export inherited: appended to where it appends, never replaced,
    emptied or removed, also when the export fails."""

    # The output as named, and the descriptor the file is given on.
    CASES = [
        ("-", 1),
        ("/dev/stdout", 1),
        ("/dev/stderr", 2),
        ("/dev/fd/5", 5),
        ("/proc/self/fd/5", 5),
    ]

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.dir, "db")
        os.mkdir(self.db)
        random_database(self.db, 30, seed=8)
        self.expected = export(self.db).stdout
        self.log = os.path.join(self.dir, "log.txt")

    def export_appending(self, name, fd, database):
        """zt-export --output NAME with the log on descriptor `fd`, opened
        for appending as `>>` opens it."""
        with open(self.log, "ab") as log:
            def give():
                os.dup2(log.fileno(), fd)
            other = {1: subprocess.DEVNULL, 2: subprocess.DEVNULL}
            return subprocess.run(
                z.command(z.program_file("zt-export")) + ["--output", name, database],
                stdout=other.get(1) if fd != 1 else log,
                stderr=subprocess.PIPE if fd != 2 else log,
                pass_fds=(fd,) if fd > 2 else (), preexec_fn=give if fd > 2 else None,
                timeout=120)

    @unittest.skipIf(z.WINDOWS, "names of POSIX descriptors; Windows's - is tested by "
                     "test_closed_pipe.py")
    def test_the_descriptor_is_appended_to_and_kept(self):
        for name, fd in self.CASES:
            with self.subTest(name):
                z.write(self.dir, "log.txt", b"what the log held\n")
                inode = os.stat(self.log).st_ino
                result = self.export_appending(name, fd, self.db)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(z.read(self.dir, "log.txt"), b"what the log held\n" + self.expected)
                self.assertEqual(os.stat(self.log).st_ino, inode)
                self.assertEqual(sorted(os.listdir(self.dir)), ["db", "log.txt"])

    @unittest.skipIf(z.WINDOWS, "names of POSIX descriptors")
    def test_a_refused_export_leaves_the_descriptor_as_it_was(self):
        z.write(self.db, "REVIEW.ZTF", z.read(self.db, "REVIEW.ZTF") + b"partial")
        for name, fd in self.CASES:
            if fd == 2:
                continue  # the refusal itself goes there
            with self.subTest(name):
                z.write(self.dir, "log.txt", b"what the log held\n")
                inode = os.stat(self.log).st_ino
                result = self.export_appending(name, fd, self.db)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(z.read(self.dir, "log.txt"), b"what the log held\n")
                self.assertEqual(os.stat(self.log).st_ino, inode)

    def test_standard_output_is_no_file_in_the_database_directory(self):
        # Run in the database directory itself: "-" makes no file there.
        result = subprocess.run(z.command(z.program_file("zt-export")) + ["--output", "-"],
                                cwd=self.db, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, self.expected)

    @unittest.skipIf(z.WINDOWS, "names of POSIX descriptors")
    def test_a_descriptor_not_inherited_is_a_failed_write(self):
        result = export(self.db, "--output", "/dev/fd/9")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(z.text(result.stderr), b"zt-export: cannot write the output: "
                         b"write /dev/fd/9: Bad file descriptor\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["db"])


class RecordsPastTheLastReview(z.ScratchTestCase):
    """zt-sort's rule: index or title records past the last review belong to
    none, and are refused in zt-sort's words (but for what was not done: the
    export); --drop-extra exports the
    reviews without them; an empty review file is nothing to export."""

    def database(self, reviews, indexes, titles, review_bytes=None):
        z.write(self.dir, "REVIEW.ZTF", review_bytes if review_bytes is not None else
                b"".join(z.review("r%d" % i) for i in range(reviews)))
        z.write(self.dir, "INDEX.ZTF", b"".join(z.index("r%d" % i) for i in range(indexes)))
        z.write(self.dir, "TITLE.ZTF", b"".join(z.pad("T%d" % i, 8) for i in range(titles)))

    def test_records_past_the_last_review_are_refused_as_zt_sort_refuses_them(self):
        for what, indexes, titles, more in (("index", 25, 20, b""), ("title", 20, 25, b""),
                                           ("a partial title record", 20, 20, b"TT")):
            with self.subTest(what):
                self.database(20, indexes, titles)
                if more:
                    z.write(self.dir, "TITLE.ZTF", z.read(self.dir, "TITLE.ZTF") + more)
                before = full_snapshot(self.dir)
                sort = z.run("zt-sort", self.dir, args=["--dry-run"])
                refusal = z.text(sort.stdout).split(b"\n")[0].replace(b"zt-sort would refuse: ", b"")
                refusal = refusal.replace(b"; nothing was changed", b"; nothing was exported")
                result = export(self.dir)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(z.text(result.stderr), b"zt-export: " + refusal + b"\n")
                self.assertIn(b"--drop-extra", result.stderr)
                dropped = export(self.dir, "--drop-extra")
                self.assertEqual(dropped.returncode, 0, dropped.stderr)
                records = [json.loads(line)["record"] for line in dropped.stdout.splitlines()]
                self.assertEqual(records, list(range(1, 21)))
                self.assertIn(b"past review 20 left out (--drop-extra)", dropped.stderr)
                self.assertEqual(full_snapshot(self.dir), before)

    def test_an_empty_review_file_beside_records_exports_nothing_with_a_warning(self):
        for what, review_bytes in (("empty", b""), ("missing", None)):
            with self.subTest(what):
                self.database(0, 20, 20, review_bytes=b"")
                if review_bytes is None:
                    os.remove(os.path.join(self.dir, "REVIEW.ZTF"))
                for args in ((), ("--format", "csv")):
                    result = export(self.dir, *args)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    # No review: CSV's header alone.
                    self.assertEqual(result.stdout.count(b"\n"), 1 if args else 0)
                    self.assertIn(b"zt-export: REVIEW.ZTF is " + what.encode() +
                                  b" beside 220 bytes of INDEX.ZTF", z.text(result.stderr))
                    self.assertIn(b"nothing to do", result.stderr)


class Usage(z.ScratchTestCase):
    def test_usage_help_and_version(self):
        for args in (["--format", "xml"], ["--format"], ["--output"], ["--json"], ["a", "b"],
                     ["--format=csv", "--format=csv"]):
            with self.subTest(args):
                result = z.run("zt-export", None, args=args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"Usage: zt-export", result.stderr)
                self.assertEqual(result.stdout, b"")
        help_ = z.run("zt-export", None, args=["--help"])
        self.assertEqual(help_.returncode, 0)
        for option in (b"--format", b"--output", b"Exit status"):
            self.assertIn(option, help_.stdout)
        version = z.run("zt-export", None, args=["--version"])
        self.assertEqual((version.returncode, z.text(version.stdout).split(b"\n")[0]),
                         (0, b"zt-export (zt-tools) 1.2.0"))


if __name__ == "__main__":
    unittest.main()
