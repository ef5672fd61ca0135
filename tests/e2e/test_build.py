"""What each make target asks scripts/install-deps for, and what each group
holds: the programs' own build brings no Wine, cross compiler, Samba, FUSE,
clang or lintian."""

import os
import subprocess
import unittest

import ztdata as z

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
INSTALL_DEPS = os.path.join(ROOT, "scripts", "install-deps")
HEAVY = {"wine", "wine64", "g++-mingw-w64-x86-64-posix", "samba", "smbnetfs", "fuse3",
         "fusefat", "exfat-fuse", "clang", "lintian"}


def group(*names):
    result = subprocess.run([INSTALL_DEPS, "--list"] + list(names), capture_output=True,
                            text=True, timeout=30)
    if result.returncode != 0:
        raise AssertionError(result.stderr)
    return set(result.stdout.split())


@unittest.skipIf(z.WINDOWS, "the build machine's scripts, not the programs")
class Groups(unittest.TestCase):
    CASES = [  # (group, packages it must hold, packages it must not)
        ("build", {"cmake", "make", "g++", "python3", "rapidjson-dev"},
         HEAVY | {"libgtest-dev", "dpkg-dev", "nlohmann-json3-dev"}),
        ("test", {"libgtest-dev", "libgmock-dev", "strace", "tmux", "procps", "g++"}, HEAVY),
        ("package", {"dpkg-dev", "file", "cmake"}, HEAVY),
        ("bench", {"libbenchmark-dev", "strace"}, HEAVY),
        ("windows", {"g++-mingw-w64-x86-64-posix", "googletest", "zip"}, {"wine", "samba"}),
        ("windows-test", {"wine", "wine64", "g++-mingw-w64-x86-64-posix", "libgtest-dev"},
         {"samba"}),
        ("media", {"samba", "fusefat", "exfat-fuse", "dosfstools", "strace", "libgtest-dev"},
         {"wine", "lintian"}),
        ("lint", {"lintian", "dpkg-dev"}, {"wine", "samba"}),
        ("fuzz", {"clang", "libclang-rt-14-dev"}, {"wine", "samba"}),
    ]

    def test_each_group_holds_what_its_targets_need_and_no_more(self):
        for name, needed, unwanted in self.CASES:
            with self.subTest(group=name):
                packages = group(name)
                self.assertLessEqual(needed, packages)
                self.assertFalse(packages & unwanted, packages & unwanted)

    def test_all_is_every_group(self):
        everything = group("--all")
        for name, _, _ in self.CASES:
            self.assertLessEqual(group(name), everything, name)

    def test_an_unknown_group_is_refused(self):
        result = subprocess.run([INSTALL_DEPS, "--list", "everything"], capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.returncode, 2)
        self.assertIn("no group 'everything'", result.stderr)


@unittest.skipIf(z.WINDOWS, "the build machine's make targets, not the programs")
class Targets(unittest.TestCase):
    CASES = [  # (make target, the group it installs)
        ("all", "build"), ("demo", "build"), ("install", "build"), ("install-strip", "build"),
        ("test", "test"), ("bench", "bench"), ("package", "package"),
        ("windows", "windows"), ("windows-package", "windows"),
        ("windows-test", "windows-test"), ("media-test", "media"),
    ]

    def test_each_target_installs_its_own_group(self):
        for target, name in self.CASES:
            with self.subTest(target=target):
                result = subprocess.run(["make", "-n", "-C", ROOT, target, "BUILD=build-dry"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("scripts/install-deps %s\n" % name, result.stdout)

    def test_the_default_build_makes_no_test_or_benchmark(self):
        result = subprocess.run(["make", "-n", "-C", ROOT, "all", "BUILD=build-dry"],
                                capture_output=True, text=True, timeout=60)
        self.assertNotIn("test_programs", result.stdout)
        self.assertNotIn("benchmarks", result.stdout)


if __name__ == "__main__":
    unittest.main()
