#!/usr/bin/env python3
"""The demo behind `make demo`: a sample database in the 3.00 layout is
converted with zt-fix and sorted with zt-sort, and zt-check shows the state
of the files before, between and after.

    python3 demo/run_demo.py --bin build/bin --dir build/demo

DIR is removed and made anew each time.  Every step prints the command, what
the program wrote and its exit status.  The demo fails (exit status 1) only
when a program gives a status other than the one the step expects.
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_sample  # noqa: E402

RULE = "=" * 78

# (heading, what the step is about, program, standard input, expected status)
STEPS = [
    ("1. zt-check: the sample as it was made",
     "The files are in the 3.00 layout, so zt-sort would refuse them and\n"
     "zt-fix would convert them.  Exit status 1: the database needs attention.\n"
     "In a UTF-8 locale zt-check shows PC text as it was typed; in any other,\n"
     "a byte that is not printable ASCII is shown as \\xNN: \\x82 and \\x90 are\n"
     "the PC's e and E with an acute accent.",
     "zt-check", None, 1),
    ("2. zt-fix: convert to the 4.00 layout, answered \"y\"",
     "zt-fix shows its screen and waits for a key; \"y\" comes from standard\n"
     "input here.  REVIEW.ZTF and INDEX.ZTF are rewritten with the wider\n"
     "fields; TITLE.ZTF and LATEST.ZTF are not touched.",
     "zt-fix", b"y", 0),
    ("3. zt-check: converted, not yet sorted",
     "Now in the 4.00 layout, but the titles are out of order and some are\n"
     "blank, so zt-sort has work to do: exit status 1 again.",
     "zt-check", None, 1),
    ("4. zt-sort: title order, blank titles dropped, latest list renumbered",
     "zt-sort writes the three files anew in title order and puts them in\n"
     "place by rename; each latest entry follows its review.",
     "zt-sort", None, 0),
    ("5. zt-check: sorted",
     "The latest entries hold new record numbers but point at the same\n"
     "titles as in step 3.  Exit status 0: nothing needs attention.",
     "zt-check", None, 0),
]

MEANING = {
    "zt-check": {0: "4.00 layout, consistent and in order",
                 1: "the database needs attention", 2: "bad usage or unreadable"},
    "zt-fix": {0: "converted", 1: "failed or already converted", 2: "bad usage",
               3: "refused at the prompt"},
    "zt-sort": {0: "sorted, or nothing to do", 1: "failed or refused", 2: "bad usage"},
}


def small_fields(database, widths):
    """Fields 4 to 8 of review record 1, where the layouts differ."""
    with open(os.path.join(database, "REVIEW.ZTF"), "rb") as f:
        data = f.read(sum(widths))
    offsets = [sum(widths[:i]) for i in range(len(widths) + 1)]
    fields = [data[offsets[i]:offsets[i + 1]] for i in range(3, 8)]
    return "|" + "|".join(f.decode("ascii", "backslashreplace") for f in fields) + "|"


def show_widened_field(database, before):
    """What zt-fix changed, on record 1: field 7 grows from 1 byte to 2."""
    old = make_sample.OLD_REVIEW_WIDTHS
    new = old[:6] + [2] + old[7:]
    if before is None:
        return small_fields(database, old)
    print("  REVIEW.ZTF record 1, fields 4 to 8 (field 7 is the format code):")
    print("    before  " + before)
    print("    after   " + small_fields(database, new))
    print()
    return None


def show_output(label, data):
    """What a program wrote, byte for byte as it wrote it (text in the
    terminal's characters, as the program chose them), indented."""
    if not data:
        return
    print("  %s:" % label)
    # Terminal control sequences (a cleared screen) would hide the output.
    data = data.replace(b"\x1b", b"\\e")
    sys.stdout.flush()
    sys.stdout.buffer.write(b"".join((b"    " + line).rstrip() + b"\n"
                                     for line in data.splitlines()))
    sys.stdout.buffer.flush()


# A Windows build's programs (zt-check.exe and so on) are run through the
# command in ZT_RUNNER, wine.
RUNNER = os.environ.get("ZT_RUNNER", "").split()


def program_file(binary_dir, program):
    return os.path.join(binary_dir, program + os.environ.get("ZT_EXE_SUFFIX", ""))


def run_step(number, step, binary_dir, database):
    heading, about, program, stdin, expected = step
    print(RULE)
    print(heading)
    print(RULE)
    print(about)
    print()
    shown = os.path.relpath(database)
    command = "%s %s" % (program, shown)
    if stdin is not None:
        command = "echo %s | %s" % (stdin.decode(), command)
    print("$ " + command)
    before = show_widened_field(database, None) if program == "zt-fix" else None
    result = subprocess.run(RUNNER + [program_file(binary_dir, program), database],
                            input=stdin or b"", capture_output=True, timeout=300)
    show_output("standard output", result.stdout)
    show_output("standard error", result.stderr)
    status = result.returncode
    meaning = MEANING[program].get(status, "unexpected")
    print("  exit status %d (%s)" % (status, meaning))
    print()
    if before is not None and status == 0:
        show_widened_field(database, before)
    if status != expected:
        print("demo: step %d: %s gave exit status %d, expected %d"
              % (number, program, status, expected), file=sys.stderr)
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description="Run the zt-tools demo.")
    parser.add_argument("--bin", required=True, help="directory of the built programs")
    parser.add_argument("--dir", required=True, help="scratch database directory (recreated)")
    args = parser.parse_args()

    for program in MEANING:
        if not os.access(program_file(args.bin, program), os.X_OK):
            print("demo: %s not found in %s; build first (make)" % (program, args.bin),
                  file=sys.stderr)
            return 1
    database = os.path.abspath(args.dir)
    if os.path.lexists(database):
        shutil.rmtree(database)
    os.makedirs(database)
    made = make_sample.generate(database)

    print(RULE)
    print("The sample database")
    print(RULE)
    print("demo/make_sample.py wrote %(reviews)d reviews, %(blank)d of them with a blank\n"
          "title, in no particular order, and a latest list of %(latest)d entries, in\n"
          "the 3.00 record layout (reviews of 1186 bytes, index records of 10)."
          % made)
    print("Directory: %s" % os.path.relpath(database))
    for name in sorted(os.listdir(database)):
        print("  %-12s %6d bytes" % (name, os.path.getsize(os.path.join(database, name))))
    print()

    for number, step in enumerate(STEPS, 1):
        if not run_step(number, step, args.bin, database):
            return 1
    print(RULE)
    print("Done.  The database is left in %s; try\n  %s --json %s"
          % (os.path.relpath(database), os.path.join(args.bin, "zt-check"),
             os.path.relpath(database)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
