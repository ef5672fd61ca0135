"""The hardening of the Linux programs, read back from the built files with
readelf: what a missing or overridden compiler or linker flag would lose
without any other test noticing."""

import os
import re
import shutil
import subprocess
import unittest

BIN = os.environ.get("ZT_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
PROGRAMS = ("zt-sort", "zt-fix", "zt-check", "zt-export", "zt-import")

# What each flag leaves in the file, or must not:
# (what, readelf option, pattern, whether it must be there).
CHECKS = (
    # -pie, and no text relocations that would make its code writable.
    ("position-independent executable", "--dynamic", r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", True),
    ("text relocations", "--dynamic", r"\bTEXTREL\b", False),
    # -z relro: a segment made read-only once relocated; -z now: all of it
    # relocated at start-up, so that the GOT is read-only too.
    ("RELRO", "--program-headers", r"\bGNU_RELRO\b", True),
    ("BIND_NOW", "--dynamic", r"\(FLAGS\)\s+.*\bBIND_NOW\b", True),
    ("executable stack", "--program-headers", r"\bGNU_STACK\b.*\bRWE\b", False),
    # -D_FORTIFY_SOURCE: calls checked against the buffer's size.
    ("fortified calls", "--dyn-syms", r"\bUND __(?!stack_chk_)\w+_chk\b", True),
    # -fstack-protector-strong: the canary's failure handler.
    ("stack protector", "--dyn-syms", r"\bUND __stack_chk_fail\b", True),
)


@unittest.skipUnless(shutil.which("readelf"), "readelf (binutils) is not installed")
class Hardening(unittest.TestCase):
    def readelf(self, program, option):
        result = subprocess.run(["readelf", "--wide", option, os.path.join(BIN, program)],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_each_program_has_every_protection(self):
        for program in PROGRAMS:
            output = {}
            for what, option, pattern, wanted in CHECKS:
                with self.subTest(program=program, what=what):
                    if option not in output:
                        output[option] = self.readelf(program, option)
                    found = re.search(pattern, output[option]) is not None
                    self.assertEqual(found, wanted, "%s: readelf %s %s /%s/" % (
                        program, option, "lacks" if wanted else "shows", pattern))


if __name__ == "__main__":
    unittest.main()
