# ctest: timeout=120
"""The built programs carry Debian's hardening, read from their ELF headers as lintian reads a
package's: position-independent, relocations read-only after start (GNU_RELRO with BIND_NOW),
the stack protector, and in optimised builds without sanitizers _FORTIFY_SOURCE's checked
functions."""

import re
import subprocess
import unittest

from qgtest import BIN, BUILD_TYPE

OUR_PROGRAMS = ["QGSvc", "qgreg", "qgctl", "UninstQG", "QGAdmin", "QGAccounts"]
OUR_LIBRARIES = ["libqgras.so", "libqgui.so"]
# Where _FORTIFY_SOURCE is left out: it needs optimisation, and beside a sanitizer the checked
# functions would bypass its interceptors.
UNFORTIFIED = ("asan", "tsan", "debug")


def readelf(path, *options):
    r = subprocess.run(["readelf", "--wide", *options, str(path)], capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"readelf {' '.join(options)} {path}: {r.stderr}")
    return r.stdout


def dynamic_flags(path):
    """The words of the dynamic section's FLAGS and FLAGS_1 entries."""
    words = set()
    for line in readelf(path, "--dynamic").splitlines():
        m = re.search(r"\((FLAGS(?:_1)?)\)\s+(?:Flags:)?\s*(.*)$", line)
        if m:
            words.update(m.group(2).split())
    return words


def segments(path):
    return set(re.findall(r"^\s+([A-Z_]+)\s+0x", readelf(path, "--program-headers"), re.MULTILINE))


def imported(path):
    """Names of the functions the file takes from shared libraries."""
    names = set()
    for line in readelf(path, "--dyn-syms").splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == "UND":
            names.add(fields[7].split("@")[0])
    return names


class Hardening(unittest.TestCase):
    def built(self, names):
        found = [BIN / n for n in names if (BIN / n).exists()]
        self.assertIn(BIN / names[0], found, f"{names[0]} is not built")
        return found

    def test_programs_and_libraries_are_relro_with_bind_now_and_stack_protected(self):
        for path in self.built(OUR_PROGRAMS) + self.built(OUR_LIBRARIES):
            with self.subTest(path.name):
                flags = dynamic_flags(path)
                self.assertTrue({"BIND_NOW", "NOW"} & flags, f"no BIND_NOW: {flags}")
                self.assertIn("GNU_RELRO", segments(path))
                self.assertIn("__stack_chk_fail", imported(path))

    def test_programs_are_position_independent(self):
        for path in self.built(OUR_PROGRAMS):
            with self.subTest(path.name):
                self.assertIn("PIE", dynamic_flags(path))
                self.assertRegex(readelf(path, "--file-header"), r"Type:\s+DYN")

    def test_optimised_builds_use_the_checked_functions(self):
        if BUILD_TYPE.lower() in UNFORTIFIED:
            self.skipTest(f"no _FORTIFY_SOURCE in a {BUILD_TYPE} build")
        for path in self.built(["QGSvc", "qgreg", "qgctl"]):
            with self.subTest(path.name):
                checked = sorted(n for n in imported(path) if re.fullmatch(r"__\w+_chk", n)
                                 and n != "__stack_chk_fail")
                self.assertTrue(checked, "no _FORTIFY_SOURCE checked function is called")


if __name__ == "__main__":
    unittest.main()
