"""End-to-end tests of zt-export: the round trip of a random database through
JSON Lines and through CSV read by Python's csv module, the refusals, that
the directory is left exactly as it was, and the output errors."""

import csv
import io
import json
import os
import random
import subprocess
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

    def test_csv_parses_back_with_python_csv_to_the_same_values(self):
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
                             self.files["TITLE.ZTF"][(n - 1) * 8:n * 8])
            for f, stored in enumerate(fields(record, z.REVIEW_WIDTHS), 1):
                self.assertEqual(values["review_%d" % f].encode("cp437"), stored)
            for f, stored in enumerate(fields(index, z.INDEX_WIDTHS), 1):
                self.assertEqual(values["index_%d" % f].encode("cp437"), stored)
            self.assertEqual(values["latest"], " ".join(str(e) for e, _ in self.latest_for(n)))
        self.assertEqual(full_snapshot(self.dir), self.before)

    def test_body_is_the_readable_form_of_fields_10_to_24(self):
        lines = [b"First line   ", b"", b"Caf\x82 \x90", b"   "] + [b""] * 11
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
                self.assertEqual(body, "First line\n\nCaf\u00e9 \u00c9")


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

    def test_a_closed_pipe_is_status_2_with_a_message(self):
        process = subprocess.Popen(z.command(z.program_file("zt-export")) + [self.dir],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdout.close()  # the reader is gone before anything is read
        _, errors = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 2)
        self.assertIn(b"Broken pipe", errors)

    def test_a_closed_standard_output_is_status_2(self):
        result = subprocess.run(z.command(z.program_file("zt-export")) + [self.dir],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                timeout=60, preexec_fn=lambda: os.close(1))
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"Bad file descriptor", result.stderr)

    @unittest.skipIf(z.WINDOWS, "user 65534 cannot run Wine from root's prefix; "
                     "the next test makes the file fail another way")
    def test_an_output_file_that_cannot_be_made_is_status_2(self):
        out_dir = out_directory(self)
        os.chmod(out_dir, 0o555)
        os.chmod(self.dir, 0o755)
        out = os.path.join(out_dir, "reviews.jsonl")
        result = subprocess.run(z.UNPRIVILEGED + z.command(z.program_file("zt-export")) + [
                                                "--output", out, self.dir],
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"Permission denied", result.stderr)
        self.assertFalse(os.path.exists(out))


    def test_an_output_file_in_a_missing_folder_is_status_2(self):
        out = os.path.join(out_directory(self), "missing", "reviews.jsonl")
        result = export(self.dir, "--output", out)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"No such file or directory", result.stderr)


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
        self.assertEqual((version.returncode, z.text(version.stdout)), (0, b"zt-export 1.1.0\n"))


if __name__ == "__main__":
    unittest.main()
