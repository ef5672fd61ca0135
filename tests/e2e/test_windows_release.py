"""The Windows programs as Windows reads them, and the zip they ship in.

objdump -p reads the built .exe files: ASLR with high entropy and DEP, and
the resources (the version resource Explorer's Properties show, the
manifest the loader reads), whose bytes come from the .rsrc section.  The
zip is made by scripts/windows-package into scratch folders: what it
holds, text with CR LF line ends, a README.txt with no Linux command in
it, manual pages without overstriking, and the same bytes when made
again."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
import zipfile

import ztdata as z

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BUILD = os.path.dirname(os.path.abspath(z.BIN))
OBJDUMP = shutil.which("x86_64-w64-mingw32-objdump")
PROGRAMS = ("zt-sort", "zt-fix", "zt-check", "zt-export", "zt-import")
RT_VERSION, RT_MANIFEST = 16, 24


def objdump(*args):
    return subprocess.run([OBJDUMP, *args], capture_output=True, text=True, check=True,
                          env=dict(os.environ, TZ="UTC")).stdout


def dll_characteristics(headers):
    """The flags objdump lists under DllCharacteristics."""
    block = headers.split("DllCharacteristics", 1)[1].split("\n")[1:]
    flags = []
    for line in block:
        if not line.startswith("\t\t"):
            break
        flags.append(line.strip())
    return flags


def resources(path):
    """{type: bytes} of the first resource of each type: the leaves of the
    resource directory objdump -p prints, cut from the .rsrc section's bytes
    (objdump -s), whose addresses are the image base plus the leaves'."""
    headers = objdump("-p", path)
    image_base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", headers, re.M).group(1), 16)
    section = {}
    for line in objdump("-s", "-j", ".rsrc", path).splitlines():
        found = re.match(r"^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if found:
            address = int(found.group(1), 16)
            data = bytes.fromhex(found.group(2).replace(" ", ""))
            for i, byte in enumerate(data):
                section[address + i] = byte
    kinds, kind = {}, None
    for line in headers.split("The .rsrc Resource Directory section:", 1)[1].splitlines():
        entry = re.match(r"^[0-9a-f]{3}   Entry: ID: 0x([0-9a-f]+)", line)  # of the type table
        if entry:
            kind = int(entry.group(1), 16)
        leaf = re.search(r"Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+)", line)
        if leaf and kind not in kinds:
            start, size = image_base + int(leaf.group(1), 16), int(leaf.group(2), 16)
            kinds[kind] = bytes(section[a] for a in range(start, start + size))
    return kinds


def version_info(data):
    """The file version (four numbers) and the strings of a VS_VERSIONINFO
    resource: nodes of length, value length, type (1: text), a UTF-16 key
    and a value, each on a four-byte boundary, children after the value."""
    strings = {}

    def node(offset):
        length, value_length, text = struct.unpack_from("<HHH", data, offset)
        end = offset + 6
        while data[end:end + 2] != b"\0\0":
            end += 2
        key = data[offset + 6:end].decode("utf-16-le")
        value = (end + 2 + 3) & ~3
        value_size = value_length * 2 if text else value_length
        if text and value_length:
            strings[key] = data[value:value + value_size].decode("utf-16-le").rstrip("\0")
        child = (value + value_size + 3) & ~3
        while child < offset + length:
            child = (node(child) + 3) & ~3
        return offset + length

    node(0)
    value = (6 + len("VS_VERSION_INFO\0") * 2 + 3) & ~3
    signature, _, ms, ls = struct.unpack_from("<IIII", data, value)
    assert signature == 0xFEEF04BD, hex(signature)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), strings


def copyright_line():
    with open(os.path.join(ROOT, "LICENSE")) as f:
        return next(line.strip() for line in f if line.startswith("Copyright "))


class ProgramFiles(unittest.TestCase):
    def check_program(self, program, path):
        """ASLR, DEP and the resources of the program file at `path`."""
        headers = objdump("-p", path)
        self.assertTrue({"HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"}
                        <= set(dll_characteristics(headers)), headers)
        self.assertIn("large address aware", headers.split("Time/Date")[0])
        # Without its relocations an image cannot be moved, whatever its flags.
        relocations = re.search(r"^Entry 5 [0-9a-f]+ ([0-9a-f]+) Base Relocation", headers, re.M)
        self.assertNotEqual(int(relocations.group(1), 16), 0)

        found = resources(path)
        # "zt-sort (zt-tools) 1.2.0": the version is the first line's last word.
        version = z.text(z.run(program, None, args=["--version"]).stdout).decode().split("\n")[0]
        version = version.split()[-1]
        numbers, strings = version_info(found[RT_VERSION])
        self.assertEqual(numbers, tuple(int(n) for n in version.split(".")) + (0,))
        self.assertEqual(strings["ProductName"], "zt-tools")
        self.assertEqual((strings["FileVersion"], strings["ProductVersion"]), (version, version))
        self.assertEqual(strings["InternalName"], program)
        self.assertEqual(strings["OriginalFilename"], program + ".exe")
        self.assertEqual(strings["LegalCopyright"], copyright_line() + ", MIT License")
        manifest = ElementTree.fromstring(found[RT_MANIFEST])
        settings = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
        self.assertEqual([e.text for e in manifest.iter(settings + "longPathAware")], ["true"])
        levels = [e.get("level") for e in manifest.iter() if e.tag.endswith("requestedExecutionLevel")]
        self.assertEqual(levels, ["asInvoker"])
        return strings["FileDescription"]


@unittest.skipUnless(z.WINDOWS, "the .exe files of a Windows build")
@unittest.skipUnless(OBJDUMP, "x86_64-w64-mingw32-objdump is not installed")
class Executables(ProgramFiles):
    def test_aslr_dep_version_resource_and_manifest(self):
        descriptions = set()
        for program in PROGRAMS:
            with self.subTest(program):
                descriptions.add(self.check_program(program, z.program_file(program)))
        self.assertEqual(len(descriptions), len(PROGRAMS), "a description of each program")
        self.assertNotIn("", descriptions)


# A line that only a Linux user can type.
LINUX_COMMANDS = re.compile(
    r"(?m)^\s*(\$ )?(make|sudo|apt|apt-get|dpkg|man|cat|ls|chmod|export|\./)\b"
    r"|\|\s*(head|tail|less|jq|grep)\b|(^|\s)(/srv|/usr|/tmp|/home|~)/")


@unittest.skipUnless(z.WINDOWS, "the zip is made from a Windows build")
@unittest.skipUnless(OBJDUMP and shutil.which("zip") and shutil.which("groff"),
                     "mingw-w64's binutils, zip and groff make the zip")
class Package(ProgramFiles):
    def package(self):
        output = tempfile.mkdtemp(prefix="zt-e2e-package-")
        self.addCleanup(shutil.rmtree, output, ignore_errors=True)
        result = subprocess.run([os.path.join(ROOT, "scripts", "windows-package"), BUILD, output],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_what_the_zip_holds(self):
        path = self.package()
        name = os.path.basename(path)[:-len(".zip")]
        with zipfile.ZipFile(path) as archive:
            entries = archive.infolist()
            names = [e.filename for e in entries]
            self.assertEqual(names, sorted(names))
            self.assertEqual(set(names), {name + "/"} | {name + "/" + f for f in (
                "README.txt", "LICENSE.txt", "zt-sort.exe", "zt-fix.exe", "zt-check.exe",
                "zt-export.exe", "zt-import.exe", "zt-sort.txt", "zt-fix.txt", "zt-check.txt",
                "zt-export.txt", "zt-import.txt")})
            # One time for every entry, and no extra field with owners or
            # access times.
            self.assertEqual(len({e.date_time for e in entries}), 1)
            self.assertEqual([e.extra for e in entries], [b""] * len(entries))
            texts = {n.split("/")[1]: archive.read(n) for n in names if n.endswith(".txt")}
            staged = tempfile.mkdtemp(prefix="zt-e2e-exe-")
            self.addCleanup(shutil.rmtree, staged, ignore_errors=True)
            for program in PROGRAMS:
                archive.extract("%s/%s.exe" % (name, program), staged)

        for file, data in texts.items():
            with self.subTest(file):
                self.assertNotRegex(data, rb"(?<!\r)\n", "a line feed without its CR")
                text = data.decode("utf-8")
                self.assertNotRegex(text, "[\x08\x1b]", "overstriking or escapes")
        readme = texts["README.txt"].decode("utf-8")
        self.assertIsNone(LINUX_COMMANDS.search(readme), LINUX_COMMANDS.search(readme))
        for needed in (name, "PATH", "setx", "SmartScreen", "%ERRORLEVEL%", "$LASTEXITCODE",
                       "[Console]::OutputEncoding", "LICENSE.txt", "zt-check.txt"):
            self.assertIn(needed, readme)
        with open(os.path.join(ROOT, "LICENSE"), "rb") as f:
            self.assertEqual(z.text(texts["LICENSE.txt"]), f.read())
        # Justified text: the words may stand apart by more than one space.
        self.assertIn("the byte 0x90 as \u00c9",
                      " ".join(texts["zt-check.txt"].decode("utf-8").split()))
        for program in PROGRAMS:
            self.assertRegex(texts[program + ".txt"].decode("utf-8"), r"\n +%s +- " % program)
            # Stripped, they keep what Windows reads.
            exe = os.path.join(staged, name, program + ".exe")
            with self.subTest(program):
                self.check_program(program, exe)
                epoch = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
                    ["git", "-C", ROOT, "log", "-1", "--format=%ct"], capture_output=True,
                    text=True).stdout.strip()
                if epoch:
                    self.assertIn("Time/Date\t\t%s\n" % time.asctime(time.gmtime(int(epoch))),
                                  objdump("-p", exe))

    def test_packaged_again_later_the_same_bytes(self):
        first = self.package()
        time.sleep(2.1)  # past the two-second steps of a zip's times
        second = self.package()
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertTrue(a.read() == b.read(), "the zips differ")


if __name__ == "__main__":
    unittest.main()
