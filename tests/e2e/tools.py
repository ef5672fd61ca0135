"""Tests that need a tool this machine may not have.

    @tools.needs("test", "strace")
    class WhatReachesTheDisk(unittest.TestCase): ...

A test whose tool is missing is skipped, and the group of scripts/install-deps
that brings the tool is written to $ZT_SKIP_LOG (once for each test or case
so marked), so that make test can name,
at its end, every group it left out and the command that brings it:

    python3 tools.py report LOG      what make test prints at its end
    python3 tools.py missing GROUP REASON
                                     a test that is only the skip (no
                                     GoogleTest: no unit test was built)

With ZT_ALL_TOOLS=1 in the environment (continuous integration, which
installs every group) a missing tool fails the test instead.
"""

import functools
import os
import re
import shutil
import sys
import unittest

# group: what brings it
COMMANDS = {
    "test": "scripts/install-deps test",
    "media": "scripts/install-deps media, then make media-test as root",
    "windows-test": "make windows-test (it installs Wine and builds the Windows programs)",
}
STRICT = os.environ.get("ZT_ALL_TOOLS") == "1"
SKIP_EXIT = 77  # ctest's SKIP_RETURN_CODE for a test that is only the skip


def record(group, reason):
    log = os.environ.get("ZT_SKIP_LOG")
    if log:
        with open(log, "a") as f:
            f.write("%s\t%s\n" % (group, reason.replace("\n", " ")))


def missing(group, reason):
    """Skips the test that is running (fails it under ZT_ALL_TOOLS)."""
    record(group, reason)
    if STRICT:
        raise AssertionError("%s; every tool should be here (ZT_ALL_TOOLS=1): %s"
                             % (reason, COMMANDS[group]))
    raise unittest.SkipTest("%s (%s)" % (reason, COMMANDS[group]))


def absent(*programs):
    return [p for p in programs if shutil.which(p) is None]


def needs(group, *programs):
    """A decorator for a test case or a test: skipped, and recorded under
    `group` when the script is loaded, when one of `programs` is not on
    PATH (failed instead under ZT_ALL_TOOLS)."""
    lacking = absent(*programs)

    def decorate(thing):
        if not lacking:
            return thing
        reason = "%s not installed" % ", ".join(lacking)
        record(group, reason)
        if not STRICT:
            return unittest.skip("%s (%s)" % (reason, COMMANDS[group]))(thing)
        if isinstance(thing, type):
            def set_up_class(cls):
                missing(group, reason)
            thing.setUpClass = classmethod(set_up_class)
            return thing

        @functools.wraps(thing)
        def failed(*args, **kwargs):
            missing(group, reason)
        return failed

    return decorate


def report(log):
    """The groups left out, one line each, and the one command that brings
    them all; nothing when no test lacked a tool."""
    try:
        with open(log) as f:
            lines = [line.rstrip("\n").split("\t", 1) for line in f if "\t" in line]
    except FileNotFoundError:
        return ""
    reasons = {}
    for group, reason in lines:
        reasons.setdefault(group, {})
        reasons[group][reason] = reasons[group].get(reason, 0) + 1
    if not reasons:
        return ""
    out = ["", "Left out, for want of what they need:"]
    for group in sorted(reasons):
        counts = reasons[group]
        # "FAT on a loop device: mkfs.vfat is not installed": the programs,
        # once each, say it shortest.
        lacking = sorted({name for reason in counts
                          for m in re.finditer(r"([\w.+-]+(?:, [\w.+-]+)*) (?:is )?not installed",
                                               reason)
                          for name in m.group(1).split(", ")})
        said = ", ".join(lacking) + " not installed" if lacking else "; ".join(sorted(counts))
        out.append("  %s (%d tests or cases): %s" % (group, sum(counts.values()), said))
        out.append("    to run them: %s" % COMMANDS.get(group, "scripts/install-deps " + group))
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) == 3 and argv[1] == "report":
        sys.stdout.write(report(argv[2]))
        return 0
    if len(argv) == 4 and argv[1] == "missing":
        try:
            missing(argv[2], argv[3])
        except unittest.SkipTest as skip:
            print("skipped:", skip)
            return SKIP_EXIT
        except AssertionError as failure:
            print(failure)
            return 1
    sys.stderr.write("usage: tools.py report LOG | tools.py missing GROUP REASON\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
