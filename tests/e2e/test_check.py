"""End-to-end tests of zt-check: it leaves the directory exactly as it was,
its JSON parses, its exit statuses, what a terminal shows of its report, and
that what it says zt-sort and zt-fix would do is what they then do."""

import json
import os
import shutil
import unittest

import ztdata as z
import tools


def titles(keys):
    return b"".join(z.pad(k, z.TITLE_LEN) for k in keys)


def database(directory, keys, old=False, names=None):
    """Reviews, index records and title keys in parallel, one per key."""
    names = names or {}
    reviews = b"".join(z.review("r%d" % i, old) for i in range(len(keys)))
    indexes = b"".join(z.index("i%d" % i, old) for i in range(len(keys)))
    z.write(directory, names.get("review", "REVIEW.ZTF"), reviews)
    z.write(directory, names.get("index", "INDEX.ZTF"), indexes)
    z.write(directory, names.get("title", "TITLE.ZTF"), titles(keys))


def check(directory, *args, unprivileged=False):
    return z.run("zt-check", directory, args=args, unprivileged=unprivileged)


def check_json(test, directory):
    result = check(directory, "--json")
    test.assertIn(result.returncode, (0, 1), result.stderr)
    return result.returncode, json.loads(result.stdout.decode("ascii"))


class CaseTestCase(z.ScratchTestCase):
    def case_directory(self, what, build):
        """A directory of its own for one case of a table, built by `build`."""
        directory = os.path.join(self.dir, what.replace(" ", "-"))
        os.mkdir(directory)
        build(directory)
        return directory


def full_snapshot(directory):
    """Names, bytes, modes and modification times of every entry."""
    snap = z.snapshot(directory)
    return {name: (data, mode, os.lstat(os.path.join(directory, name)).st_mtime_ns)
            for name, (data, mode) in snap.items()}


class ChangesNothing(CaseTestCase):
    """Byte for byte, in every state, missing files included."""

    STATES = {
        "empty directory": lambda d: None,
        "only a review file": lambda d: z.write(d, "REVIEW.ZTF", z.review("a") * 3),
        "only a latest list": lambda d: z.write(d, "LATEST.ZTF", z.latest(1)),
        "out of order, blank titles": lambda d: database(d, ["B", "", "A"]),
        "3.00 layout": lambda d: database(d, ["B", "A"], old=True),
        "lower-case names": lambda d: database(
            d, ["A", "B"], names={"review": "review.ztf", "index": "index.ztf",
                                  "title": "Title.Ztf"}),
        "names that differ only by case": lambda d: (
            database(d, ["A"]), z.write(d, "title.ztf", b"A       ")),
        "stale temporaries": lambda d: (
            database(d, ["A"]), z.write(d, "REVIEW.TMP", b"x"), z.write(d, "FOO.TMP", b"y")),
        "the programs' own temporaries left by a run cut short": lambda d: (
            database(d, ["A"]), z.write(d, "ZTREVIEW.TMP", b"x"), z.write(d, "zttitle.tmp", b"y")),
        "an empty journal beside a temporary": lambda d: (
            database(d, ["A"]), z.write(d, "ZTINDEX.TMP", b"x"), z.write(d, "ZT-REPL.JNL", b"")),
    }

    def test_every_state_is_left_as_it_was(self):
        for what, build in self.STATES.items():
            with self.subTest(what):
                directory = self.case_directory(what, build)
                z.write(directory, "notes.txt", b"someone else's file\n")
                before = full_snapshot(directory)
                for args in ((), ("--json",)):
                    result = check(directory, *args)
                    self.assertIn(result.returncode, (0, 1), result.stderr)
                    self.assertEqual(full_snapshot(directory), before)

    def test_missing_files_are_reported_and_not_created(self):
        z.write(self.dir, "REVIEW.ZTF", z.review("a"))
        status, report = check_json(self, self.dir)
        self.assertEqual(status, 1)
        self.assertTrue(report["files"]["REVIEW.ZTF"]["present"])
        for name in ("INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF"):
            self.assertFalse(report["files"][name]["present"])
            self.assertEqual(report["files"][name]["state"], "missing")
        self.assertEqual(z.entries(self.dir), ["REVIEW.ZTF"])

    def test_works_in_the_current_directory_without_operand(self):
        database(self.dir, ["A", "B"])
        result = z.subprocess.run(z.command(z.program_file("zt-check")), cwd=self.dir,
                                  capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn(b"Good:", result.stdout)


class Report(CaseTestCase):
    def test_json_and_human_output_of_a_3_00_database(self):
        database(self.dir, ["ZEBRA", "", "APPLE", "\xe9CLAIR"], old=True)
        z.write(self.dir, "LATEST.ZTF", z.latest(3, "third") + z.latest(99, "gone"))
        status, report = check_json(self, self.dir)
        self.assertEqual(status, 1)
        self.assertEqual(report["status"], 1)
        self.assertEqual(report["layout"], "3.00")
        self.assertEqual(report["reviews"], 4)
        review = report["files"]["REVIEW.ZTF"]
        self.assertEqual((review["bytes"], review["old_records"], review["old_partial_bytes"]),
                         (4 * 1186, 4, 0))
        self.assertEqual((review["records"], review["partial_bytes"]), (3, 1186 * 4 - 3 * 1187))
        self.assertTrue(report["parallel"]["agree"])
        self.assertEqual(report["order"], {"examined": True, "keys_in_order": False,
                                           "blank_titles": 1})
        self.assertEqual(report["sort"]["action"], "refuse")
        self.assertEqual((report["fix"]["action"], report["fix"]["records"]), ("convert", 4))
        latest = report["latest"]
        self.assertEqual(len(latest), 10)
        self.assertEqual((latest[0]["record"], latest[0]["title"]), (3, "APPLE   "))
        self.assertEqual((latest[1]["record"], latest[1]["title"]), (99, None))
        self.assertFalse(latest[2]["in_file"])
        self.assertTrue(any("3.00" in p for p in report["problems"]))

        human = check(self.dir)
        self.assertEqual(human.returncode, 1)
        text = human.stdout.decode("ascii")
        for expected in ("3.00: REVIEW.ZTF and INDEX.ZTF hold 4 records each",
                         "keys out of order, 1 blank title",
                         "would refuse", "would convert 4 reviews",
                         '"APPLE   "', "points at no review", "Needs attention:"):
            self.assertIn(expected, text)

    def test_pc_text_decoded_as_code_page_437(self):
        database(self.dir, [b"AM\x90LIE", b"\x1b[2J"])
        # Every byte value in the latest entries' texts, 64 to an entry.
        every_byte = bytes(range(256))
        z.write(self.dir, "LATEST.ZTF", b"".join(
            z.latest(1 + n % 2, every_byte[64 * n:64 * n + 64]) for n in range(4)))
        result = check(self.dir, "--json")
        result.stdout.decode("ascii")  # plain ASCII
        self.assertIn(b'"AM\\u00c9LIE  "', result.stdout)
        report = json.loads(result.stdout)
        self.assertEqual(report["latest"][0]["title"], "AM\u00c9LIE  ")
        texts = "".join(entry["text"] for entry in report["latest"][:4])
        # Exactly Python's codec, both ways, control bytes and NUL included.
        self.assertEqual(texts, every_byte.decode("cp437"))
        self.assertEqual(texts.encode("cp437"), every_byte)

        for env, expected in (({"LC_ALL": "C.UTF-8"}, '"AM\u00c9LIE  "'),
                              ({"LC_ALL": "C"}, '"AM\\x90LIE  "'),
                              ({"LC_ALL": "", "LC_CTYPE": "", "LANG": "C.UTF-8"},
                               '"AM\u00c9LIE  "')):
            if z.WINDOWS:
                # No locale decides there: a report in a file or a pipe is
                # UTF-8, as the console shows every character.
                expected = '"AM\u00c9LIE  "'
            with self.subTest(env):
                text = z.run("zt-check", self.dir, env=dict(os.environ, **env)).stdout
                self.assertIn(expected, text.decode("utf-8"))
                # No escape sequence from the data reaches the terminal.
                self.assertNotIn(b"\x1b", text)
                self.assertIn(b'"\\x1b[2J    "', text)

    def test_exit_statuses(self):
        cases = [
            ("sorted 4.00", lambda d: database(d, ["A", "B", "C"]), 0),
            ("no database", lambda d: None, 1),
            ("empty files", lambda d: [z.write(d, n, b"") for n in
                                       ("REVIEW.ZTF", "INDEX.ZTF", "TITLE.ZTF", "LATEST.ZTF")], 0),
            ("out of order", lambda d: database(d, ["B", "A"]), 1),
            ("blank title", lambda d: database(d, ["", "A"]), 1),
            ("3.00", lambda d: database(d, ["A", "B"], old=True), 1),
            ("parallel files disagree",
             lambda d: (database(d, ["A", "B"]), z.write(d, "TITLE.ZTF", titles(["A"]))), 1),
            ("layout not clear",
             lambda d: (database(d, ["A", "B"]), z.write(d, "INDEX.ZTF", b"x" * 15)), 1),
        ]
        for what, build, expected in cases:
            with self.subTest(what):
                directory = self.case_directory(what, build)
                self.assertEqual(check(directory).returncode, expected)
                self.assertEqual(check(directory, "--json").returncode, expected)

    def test_usage(self):
        for args in (["--bogus"], ["a", "b"], ["-j"]):
            with self.subTest(args):
                result = z.run("zt-check", None, args=args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"Usage: zt-check", result.stderr)
                self.assertEqual(result.stdout, b"")
        result = z.run("zt-check", os.path.join(self.dir, "no-such-directory"))
        self.assertEqual(result.returncode, 2)
        self.assertIn(b"zt-check:", result.stderr)
        help_ = z.run("zt-check", None, args=["--help"])
        self.assertEqual(help_.returncode, 0)
        self.assertIn(b"--json", help_.stdout)
        self.assertIn(b"Exit status", help_.stdout)
        version = z.run("zt-check", None, args=["--version"])
        self.assertEqual((version.returncode, z.text(version.stdout).split(b"\n")[0]),
                         (0, b"zt-check (zt-tools) 1.2.0"))

    @unittest.skipIf(z.WINDOWS, "user 65534 cannot run Wine from root's prefix; a file "
                     "held open without sharing is the Windows case, in the unit tests")
    def test_an_unreadable_file_is_status_2(self):
        database(self.dir, ["A", "B"])
        os.chmod(self.dir, 0o755)
        self.assertEqual(check(self.dir, unprivileged=True).returncode, 0)
        os.chmod(os.path.join(self.dir, "TITLE.ZTF"), 0)
        result = check(self.dir, unprivileged=True)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"TITLE.ZTF", result.stderr)

    def test_a_directory_instead_of_a_file(self):
        database(self.dir, ["A"])
        os.remove(os.path.join(self.dir, "TITLE.ZTF"))
        os.mkdir(os.path.join(self.dir, "TITLE.ZTF"))
        status, report = check_json(self, self.dir)
        self.assertEqual(status, 1)
        self.assertEqual(report["files"]["TITLE.ZTF"]["state"], "not a regular file")
        self.assertEqual(report["sort"]["action"], "fail")


def file_changes(before, after):
    """The entries a run wrote or deleted, as a dry run lists them."""
    changes = []
    for name in sorted(set(before) | set(after)):
        if name not in after:
            changes.append({"name": name, "change": "delete"})
        elif name not in before:
            changes.append({"name": name, "change": "create", "bytes": len(after[name])})
        elif after[name] != before[name]:
            changes.append({"name": name, "change": "write", "bytes": len(after[name])})
    return changes


@tools.needs("test", "tmux")
class Terminal(z.ScratchTestCase):
    def test_the_report_shows_pc_text_as_it_was_typed(self):
        database(self.dir, [b"AM\x90LIE", b"ZOO"])
        z.write(self.dir, "LATEST.ZTF", z.latest(1, b"Caf\x82 cr\x8ame"))
        term = z.Tmux("check-%d" % os.getpid())
        self.addCleanup(term.close)
        # A terminal of a UTF-8 locale, whose characters Wine's console
        # draws too; Wine starts from a blank screen of its own.
        term.type_line("clear; LC_ALL=C.UTF-8 %s %s; echo STATUS=$?" % (
            z.shell_command(z.program_file("zt-check")), self.dir))
        self.assertEqual(term.status(), 0)
        screen = term.screen()
        self.assertIn('"AM\u00c9LIE  "', screen)
        self.assertIn("Caf\u00e9 cr\u00e8me", screen)


class ForecastsHold(CaseTestCase):
    """What zt-check says the other programs would do, they do; and each
    program's --dry-run says the same, changing nothing."""

    def dry_run_then_real_run(self, program, directory, forecast, stdin=b""):
        """Checks --dry-run against the forecast, then makes the real run and
        checks it against both.  Returns the real run and the contents
        before and after it."""
        whole = z.snapshot(directory)
        dry = z.run(program, directory, args=["--dry-run"])
        self.assertEqual(z.snapshot(directory), whole, "--dry-run changed the directory")
        data = {n: d for n, (d, _) in whole.items()}
        # The forecast's message is what the run says, but for the line of
        # what it did, which the forecast says in words of its own.
        result = z.run(program, directory, args=["--quiet"], stdin=stdin)
        after = {n: d for n, (d, _) in z.snapshot(directory).items()}
        self.assertEqual(dry.returncode, result.returncode, dry.stdout)
        self.assertEqual(forecast["status"], result.returncode)
        self.assertEqual(forecast["message"], z.text(result.stderr).decode())
        self.assertEqual(forecast["files"], file_changes(data, after))
        self.assertIn(b"exit status %d" % result.returncode, dry.stdout)
        for change in forecast["files"]:
            self.assertIn(change["name"].encode(), dry.stdout)
        return result, data, after

    SORT_CASES = {
        "in order": (lambda d: database(d, ["A", "B"]), "nothing"),
        "reverse order": (lambda d: database(d, ["C", "B", "A"]), "rewrite"),
        "blank titles": (lambda d: database(d, ["", "A", "", "B"]), "rewrite"),
        "short title file": (lambda d: (database(d, ["A", "B", "C"]),
                                        z.write(d, "TITLE.ZTF", titles(["A", "B"]))), "rewrite"),
        "3.00": (lambda d: database(d, ["B", "A"], old=True), "refuse"),
        "too many": (lambda d: database(d, ["K"] * 2001), "fail"),
        "case twins": (lambda d: (database(d, ["B", "A"]),
                                  z.write(d, "index.ztf", b"")), "fail"),
    }

    def test_zt_sort_does_what_was_forecast(self):
        for what, (build, action) in self.SORT_CASES.items():
            with self.subTest(what):
                directory = self.case_directory(what, build)
                z.write(directory, "LATEST.ZTF", z.latest(1) + z.latest(2))
                _, report = check_json(self, directory)
                self.assertEqual(report["sort"]["action"], action, report["sort"])
                result, data, after = self.dry_run_then_real_run(
                    "zt-sort", directory, report["sort"])
                if action == "nothing":
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(after, data)
                elif action == "rewrite":
                    self.assertEqual(result.returncode, 0, result.stderr)
                    keeps = report["sort"]["keeps"]
                    self.assertEqual(len(after["TITLE.ZTF"]), keeps * z.TITLE_LEN)
                    self.assertEqual(len(after["REVIEW.ZTF"]), keeps * z.REVIEW_LEN)
                    status, sorted_report = check_json(self, directory)
                    if what == "short title file":
                        # The key the file lacked is written as NUL bytes,
                        # which zt-check then calls made up.
                        self.assertEqual(status, 1)
                        self.assertEqual(sorted_report["files"]["TITLE.ZTF"]["state_id"], "made_up")
                    else:
                        self.assertEqual(status, 0, sorted_report["problems"])
                else:
                    self.assertEqual(result.returncode, 1)
                    after.pop("ZT-SORT.ERR", None)
                    self.assertEqual(after, data)

    def test_latest_entries_point_at_the_same_titles_after_the_sort(self):
        database(self.dir, ["MOBY", "", "EMMA", "DUNE", "", "ULYSSES"])
        z.write(self.dir, "LATEST.ZTF",
                b"".join(z.latest(n, "entry %d" % n) for n in (6, 1, 2, 4, 3, 0, 17)))
        _, before = check_json(self, self.dir)
        # Sorted: DUNE (was 4), EMMA (3), MOBY (1), ULYSSES (6).
        self.assertEqual(before["sort"]["renumbered"],
                         [{"entry": 1, "from": 6, "to": 4},
                          {"entry": 2, "from": 1, "to": 3},
                          {"entry": 4, "from": 4, "to": 1},
                          {"entry": 5, "from": 3, "to": 2}])
        self.assertEqual(z.run("zt-sort", self.dir).returncode, 0)
        status, after = check_json(self, self.dir)
        self.assertEqual(status, 0, after["problems"])
        for old, new in zip(before["latest"], after["latest"]):
            with self.subTest(old["entry"]):
                self.assertEqual(new["in_file"], old["in_file"])
                if not old["in_file"]:
                    continue
                self.assertEqual(new["text"], old["text"])
                if old["title"] is not None and old["title"].strip():
                    self.assertEqual(new["title"], old["title"])
                else:
                    # Dropped or pointing at nothing: left as it was.
                    self.assertEqual(new["number_field"], old["number_field"])

    FIX_CASES = {
        "3.00": (lambda d: database(d, ["B", "A"], old=True), "convert"),
        "4.00": (lambda d: database(d, ["B", "A"]), "refuse"),
        "review converted, index not": (
            lambda d: (database(d, ["B", "A"]),
                       z.write(d, "INDEX.ZTF", z.index("a", True) * 2)), "refuse"),
        "no database": (lambda d: None, "refuse"),
        "empty": (lambda d: z.write(d, "REVIEW.ZTF", b""), "nothing"),
    }

    def test_zt_fix_does_what_was_forecast(self):
        for what, (build, action) in self.FIX_CASES.items():
            with self.subTest(what):
                directory = self.case_directory(what, build)
                _, report = check_json(self, directory)
                self.assertEqual(report["fix"]["action"], action, report["fix"])
                result, _, _ = self.dry_run_then_real_run(
                    "zt-fix", directory, report["fix"], stdin=b"y")
                if action == "convert":
                    self.assertEqual(result.returncode, 0, result.stderr)
                    status, converted = check_json(self, directory)
                    self.assertIn(converted["layout"], ("4.00", "empty"))
                    self.assertEqual(converted["reviews"], report["fix"]["records"])
                elif action == "nothing":
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    unittest.main()
