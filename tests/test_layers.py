#!/usr/bin/env python3
"""The run-time layer's include graph keeps its layers.

Every unit of common/ includes the headers it uses, never the umbrella
runtime.h, and only headers of its own layer or below it: failures at the
bottom, the file-system interface on them, names, then record files, the
journal, the recovery and the replacement on that, the program frame on top.
Console and keyboard stand on nothing of ours.
"""
import pathlib
import re
import sys
import unittest

COMMON = pathlib.Path(__file__).resolve().parent.parent / "common"

# Layer of each header; a unit may include headers of a lower or equal layer
# only (its own header included).  A header not listed here fails the test,
# so that a new unit is placed on purpose.
LAYERS = {
    "records.h": 0,
    "errors.h": 0,
    "numbers.h": 0,
    "cp437.h": 0,
    "checksum.h": 0,
    "console.h": 0,
    "keyboard.h": 0,
    "process.h": 0,
    "phase_times.h": 0,
    "win32.h": 0,
    "file_system.h": 1,
    "output.h": 1,
    "input.h": 1,
    "posix_file_system.h": 2,
    "memory_file_system.h": 2,
    "dry_run_file_system.h": 2,
    "file_reader.h": 2,
    "win32_file_system.h": 2,
    "platform.h": 3,
    "names.h": 3,
    "journal.h": 4,
    "recovery.h": 4,
    "replacement.h": 4,
    "directory_lock.h": 4,
    "inherited.h": 4,
    "record_files.h": 4,
    "command_line.h": 5,
    "runtime.h": 6,
}

# A unit's header is its own name, or for one system's form of a unit
# (console_win32.cc, platform_posix.cc) the name without the system.
PLATFORM_FORM = re.compile(r"_(posix|win32)$")

INCLUDE = re.compile(r'^\s*#\s*include\s+"common/([^"]+)"', re.M)


def includes(path):
    return INCLUDE.findall(path.read_text())


class IncludeLayers(unittest.TestCase):
    def units(self):
        return sorted(p for p in COMMON.iterdir() if p.suffix in (".h", ".cc"))

    def test_no_unit_includes_the_umbrella_header(self):
        for path in self.units():
            if path.name == "runtime.h":
                continue
            with self.subTest(unit=path.name):
                self.assertNotIn("runtime.h", includes(path))

    def test_every_include_goes_down_or_sideways(self):
        for path in self.units():
            header = path.stem + ".h"
            if header not in LAYERS:
                header = PLATFORM_FORM.sub("", path.stem) + ".h"
            with self.subTest(unit=path.name):
                self.assertIn(header, LAYERS, "a unit of no known layer")
                for included in includes(path):
                    self.assertIn(included, LAYERS, f"{included}: no known layer")
                    self.assertLessEqual(
                        LAYERS[included], LAYERS[header],
                        f"{path.name} (layer {LAYERS[header]}) includes "
                        f"{included} (layer {LAYERS[included]})")

    def test_the_umbrella_header_includes_every_service(self):
        umbrella = set(includes(COMMON / "runtime.h"))
        for path in self.units():
            if path.suffix == ".h" and path.name not in ("runtime.h", "records.h"):
                with self.subTest(header=path.name):
                    self.assertIn(path.name, umbrella)


if __name__ == "__main__":
    sys.exit(unittest.main())
