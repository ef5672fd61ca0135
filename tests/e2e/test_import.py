"""End-to-end tests of zt-import: the round trip of random databases through
zt-export's JSON Lines and CSV with the whole latest list, input from a file,
a pipe and a redirected file, edits that zt-check and zt-sort then take, the
refusals (bad input, a database there, files changed since the export, an
input that is a data file), folders named outside the ANSI code page, and a
CSV saved again with CR LF line ends."""

import json
import os
import random
import subprocess
import unittest

import ztdata as z
from ztdata import ScratchTestCase

FILES = ("REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF")


def random_database(directory, count, seed):
    """Random bytes in every field (every byte value), a latest list with
    entries past the tenth, entries pointing at no review, number fields in
    every form zt-sort reads, and a partial last entry."""
    rng = random.Random(seed)
    review = bytearray(rng.randbytes(count * z.REVIEW_LEN))
    review[:256] = bytes(range(256))
    latest = b""
    for _ in range(13):
        number = rng.choice([b" %4d" % rng.randint(1, count), (b" %d" % rng.randint(1, count)).ljust(5),
                             b"abcde", b"    0", b" %4d" % (count + 4)])
        latest += rng.randbytes(64) + number
    latest += rng.randbytes(17)
    files = {"REVIEW.ZTF": bytes(review), "INDEX.ZTF": rng.randbytes(count * z.INDEX_LEN),
             "TITLE.ZTF": rng.randbytes(count * z.TITLE_LEN), "LATEST.ZTF": latest}
    for name, data in files.items():
        z.write(directory, name, data)
    return files


def in_order_database(directory):
    """Three reviews in title order with a latest list: zt-check calls it
    good."""
    keys = [b"ALIEN", b"BRAZIL", b"CASINO"]
    z.write(directory, "REVIEW.ZTF",
            b"".join(z.record([k, b"The film " + k] + [b""] * 22, z.REVIEW_WIDTHS) for k in keys))
    z.write(directory, "INDEX.ZTF", b"".join(z.record([b"F", b"5", k], z.INDEX_WIDTHS) for k in keys))
    z.write(directory, "TITLE.ZTF", b"".join(z.pad(k, 8) for k in keys))
    z.write(directory, "LATEST.ZTF", z.latest(3, "third") + z.latest(1, "first"))


def files_of(directory):
    return {name: z.read(directory, name) for name in FILES if os.path.exists(os.path.join(directory, name))}


class ImportTestCase(ScratchTestCase):
    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.dir, "db")
        self.new = os.path.join(self.dir, "new")
        os.mkdir(self.db)
        os.mkdir(self.new)
        self.reviews = os.path.join(self.dir, "reviews.jsonl")
        self.latest = os.path.join(self.dir, "latest.jsonl")

    def export(self, *args):
        result = z.run("zt-export", self.db, args=["--output", self.reviews, "--latest", self.latest] + list(args))
        self.assertEqual(result.returncode, 0, result.stderr)

    def imported(self, directory, *args, **kwargs):
        return z.run("zt-import", directory, args=list(args), **kwargs)


class RoundTrip(ImportTestCase):
    def test_json_lines_with_the_whole_latest_list_give_every_byte_back(self):
        for seed in range(4):
            with self.subTest(seed=seed):
                original = random_database(self.db, 3 + seed * 7, seed)
                self.export()
                new = os.path.join(self.dir, "new%d" % seed)
                os.mkdir(new)
                result = self.imported(new, "--input", self.reviews, "--latest", self.latest)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(files_of(new), original)
                self.assertIn(b"reviews imported", z.text(result.stderr))

    def test_the_export_itself_is_the_same_with_the_whole_latest_list(self):
        random_database(self.db, 6, 11)
        for form in ([], ["--format", "csv"]):
            with self.subTest(form=form):
                plain = z.run("zt-export", self.db, args=form)
                with_list = z.run("zt-export", self.db, args=form + ["--latest", self.latest])
                self.assertEqual(with_list.returncode, 0, with_list.stderr)
                self.assertEqual(with_list.stdout, plain.stdout)
                first = json.loads(z.read(self.dir, "latest.jsonl").splitlines()[0])
                self.assertEqual(first["files"]["REVIEW.ZTF"]["length"], 6 * z.REVIEW_LEN)

    def test_csv_gives_every_byte_back_but_the_nul_bytes(self):
        original = random_database(self.db, 9, 77)
        self.export("--format", "csv")
        result = self.imported(self.new, "--format", "csv", "--input", self.reviews, "--latest", self.latest)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = {name: data.replace(b"\0", b" ") if name != "LATEST.ZTF" else data
                    for name, data in original.items()}
        self.assertEqual(files_of(self.new), expected)

    def test_standard_input_from_a_pipe_and_from_a_redirected_file(self):
        original = random_database(self.db, 5, 3)
        self.export()
        piped = self.imported(self.new, "--latest", self.latest, stdin=z.read(self.dir, "reviews.jsonl"))
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(files_of(self.new), original)
        dash = os.path.join(self.dir, "dash")
        os.mkdir(dash)
        piped = self.imported(dash, "--input", "-", "--latest", self.latest, stdin=z.read(self.dir, "reviews.jsonl"))
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(files_of(dash), original)
        redirected = os.path.join(self.dir, "redirected")
        os.mkdir(redirected)
        with open(self.reviews, "rb") as stdin:
            result = subprocess.run(z.command(z.program_file("zt-import")) + ["--latest", self.latest, redirected],
                                    stdin=stdin, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(files_of(redirected), original)

    def test_a_csv_saved_again_with_cr_lf_line_ends_inside_its_fields_too(self):
        in_order_database(self.db)
        record = bytearray(z.read(self.db, "REVIEW.ZTF"))
        record[92:92 + 9] = b"Line one."
        record[165:165 + 9] = b"Line two."
        z.write(self.db, "REVIEW.ZTF", bytes(record))
        original = files_of(self.db)
        self.export("--format", "csv")
        data = z.read(self.dir, "reviews.jsonl")
        self.assertIn(b"Line one.\nLine two.", data)
        z.write(self.dir, "reviews.jsonl", data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
        result = self.imported(self.new, "--format", "csv", "--input", self.reviews, "--latest", self.latest)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(files_of(self.new), original)


class Edits(ImportTestCase):
    def lines(self):
        return [json.loads(line) for line in z.read(self.dir, "reviews.jsonl").decode().splitlines()]

    def write_lines(self, lines):
        z.write(self.dir, "reviews.jsonl", b"".join(json.dumps(line).encode() + b"\n" for line in lines))

    def test_a_field_changed_keeps_the_database_good(self):
        in_order_database(self.db)
        self.export()
        lines = self.lines()
        lines[1]["review_2"] = "Brazil, the director's cut"
        self.write_lines(lines)
        result = self.imported(self.db, "--replace", "--input", self.reviews, "--latest", self.latest)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(z.read(self.db, "REVIEW.ZTF")[z.REVIEW_LEN + 8:z.REVIEW_LEN + 38],
                         z.pad(b"Brazil, the director's cut", 30))
        check = z.run("zt-check", self.db)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_lines_reordered_are_sorted_again_by_zt_sort_with_the_latest_list(self):
        in_order_database(self.db)
        before = files_of(self.db)
        self.export()
        lines = self.lines()
        lines.reverse()
        self.write_lines(lines)
        result = self.imported(self.db, "--replace", "--input", self.reviews, "--latest", self.latest)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(z.read(self.db, "TITLE.ZTF"), b"CASINO  BRAZIL  ALIEN   ")
        self.assertEqual(z.read(self.db, "LATEST.ZTF"), z.latest(1, "third") + z.latest(3, "first"))
        self.assertEqual(z.run("zt-check", self.db).returncode, 1)  # out of order
        result = z.run("zt-sort", self.db)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(files_of(self.db), before)


class Refusals(ImportTestCase):
    def test_bad_input_is_named_and_nothing_is_made(self):
        in_order_database(self.db)
        self.export()
        lines = z.read(self.dir, "reviews.jsonl").splitlines()
        lines[1] = lines[1].replace(b'"title":', b'"titel":')
        z.write(self.dir, "reviews.jsonl", b"\n".join(lines) + b"\n")
        result = self.imported(self.new, "--input", self.reviews)
        self.assertEqual(result.returncode, 1)
        message = z.text(result.stderr)
        self.assertIn(b'line 2, column ', message)
        self.assertIn(b'unknown member "titel"', message)
        self.assertIn(b"line 2: title is missing", message)
        self.assertIn(b"nothing was imported", message)
        self.assertEqual(os.listdir(self.new), [])

    def test_a_database_there_is_replaced_only_when_asked_to(self):
        in_order_database(self.db)
        before = z.snapshot(self.db)
        self.export()
        result = self.imported(self.db, "--input", self.reviews)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"--replace", result.stderr)
        self.assertEqual(z.snapshot(self.db), before)

    def test_files_the_application_saved_since_the_export(self):
        in_order_database(self.db)
        self.export()
        z.write(self.db, "LATEST.ZTF", z.latest(2, "saved since"))
        before = z.snapshot(self.db)
        result = self.imported(self.db, "--replace", "--input", self.reviews, "--latest", self.latest)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"LATEST.ZTF holds 69 bytes, not 138", result.stderr)
        self.assertEqual(z.snapshot(self.db), before)
        result = self.imported(self.db, "--replace", "--ignore-changes", "--input", self.reviews,
                               "--latest", self.latest)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_an_input_that_is_a_data_file_of_the_directory(self):
        in_order_database(self.db)
        before = z.snapshot(self.db)
        program = z.command(z.program_file("zt-import"))
        # Wine cannot describe a standard handle inherited from a Unix
        # descriptor; Windows itself can.
        if not z.WINDOWS:
            with open(os.path.join(self.db, "REVIEW.ZTF"), "rb") as stdin:
                result = subprocess.run(program + ["--replace", self.db], stdin=stdin, capture_output=True,
                                        timeout=120)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(b"standard input is REVIEW.ZTF", result.stderr)
        result = self.imported(self.db, "--replace", "--input", os.path.join(self.db, "LATEST.ZTF"))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"is LATEST.ZTF of the database directory", result.stderr)
        self.assertEqual(z.snapshot(self.db), before)

    def test_a_dry_run_foretells_and_changes_nothing(self):
        in_order_database(self.db)
        before = z.snapshot(self.db)
        self.export()
        result = self.imported(self.db, "--dry-run", "--replace", "--input", self.reviews, "--latest", self.latest)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = z.text(result.stdout)
        self.assertIn(b"zt-import would import 3 reviews, replacing the database", out)
        self.assertIn(b"REVIEW.ZTF  would be written, 3561 bytes", out)
        self.assertEqual(z.snapshot(self.db), before)

    @unittest.skipIf(z.WINDOWS, "POSIX permissions")
    def test_a_directory_the_user_may_not_write(self):
        in_order_database(self.db)
        self.export()
        os.chmod(self.dir, 0o755)
        os.chmod(self.new, 0o755)
        os.chmod(self.reviews, 0o644)
        result = self.imported(self.new, "--input", self.reviews, unprivileged=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"nothing was changed", result.stderr)
        self.assertEqual(os.listdir(self.new), [])


class FolderNames(ImportTestCase):
    def test_folders_named_outside_the_ansi_code_page(self):
        in_order_database(self.db)
        original = files_of(self.db)
        self.export()
        for name in ("Recenzje Łódź", "Отзывы", "レビュー"):
            with self.subTest(name):
                folder = os.path.join(self.dir, name)
                os.mkdir(folder)
                reviews = os.path.join(folder + " export.jsonl")
                z.write(self.dir, os.path.basename(reviews), z.read(self.dir, "reviews.jsonl"))
                result = self.imported(folder, "--input", reviews, "--latest", self.latest)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(files_of(folder), original)


if __name__ == "__main__":
    unittest.main()
