# The registry tool against a temporary registry: reading, writing, export and import, and
# every refusal (exit 1, one line on stderr, nothing changed).
import os
import subprocess
import tempfile
import unittest

QGREG = os.path.join(os.environ.get("QG_BIN", "build/bin"), "qgreg")
ENTRIES = r"HKLM\System\CurrentControlSet\Services\Quillgate\Entries"


def read(path):
    with open(path) as f:
        return f.read()


class QgregTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.tmp.name, "registry")
        self.env = dict(os.environ, QUILLGATE_REGISTRY=self.folder)
        mime = os.path.join(self.tmp.name, "mime.types")
        with open(mime, "w") as f:
            f.write("text/plain txt\ntext/html html htm\n")
        self.env["QUILLGATE_MIME_TYPES"] = mime

    def tearDown(self):
        self.tmp.cleanup()

    def run_qgreg(self, *args):
        return subprocess.run([QGREG, *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)

    def ok(self, *args):
        result = self.run_qgreg(*args)
        self.assertEqual(result.returncode, 0, f"{args}: {result.stderr}")
        return result.stdout

    def snapshot(self):
        """Everything both hives hold, as exported text."""
        texts = []
        for root in ("HKLM", "HKCU"):
            path = os.path.join(self.tmp.name, root + ".snap")
            result = self.run_qgreg("export", root, path)
            texts.append(read(path) if result.returncode == 0 else "")
        return texts

    def fill(self):
        self.ok("add", ENTRIES + r"\Connection", "/v", "ConnectionType", "/t", "REG_DWORD", "/d", "1", "/f")
        self.ok("add", ENTRIES + r"\Connection", "/v", "wwwClientPort", "/t", "REG_DWORD", "/d", "0x1F90", "/f")
        self.ok("add", ENTRIES + r"\Setup", "/v", "Directory", "/t", "REG_SZ", "/d", r'C:\Program "Files"', "/f")
        self.ok("add", ENTRIES + r"\Setup", "/v", "Empty", "/d", "", "/f")
        self.ok("add", r"HKCU\Software\Velomar\Quillgate\Machines", "/v", "hourlyRate",
                "/t", "REG_BINARY", "/d", "0000000000001440", "/f")
        self.ok("add", r"HKCU\Software\Velomar\Quillgate\Access")

    def test_query_prints_key_then_values(self):
        self.fill()
        out = self.ok("query", ENTRIES.replace("HKLM", "HKEY_LOCAL_MACHINE") + r"\connection")
        self.assertEqual(out.splitlines(), [
            r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\Quillgate\Entries\connection",
            "    ConnectionType    REG_DWORD    0x1",
            "    wwwClientPort    REG_DWORD    0x1f90",
        ])
        out = self.ok("query", ENTRIES + r"\Connection", "/v", "connectiontype")
        self.assertEqual(out.splitlines()[1], "    ConnectionType    REG_DWORD    0x1")
        out = self.ok("query", r"HKCU\Software\Velomar\Quillgate\Machines")
        self.assertEqual(out.splitlines()[1], "    hourlyRate    REG_BINARY    0000000000001440")
        out = self.ok("query", ENTRIES + r"\Setup")
        self.assertEqual(out.splitlines()[1:], ['    Directory    REG_SZ    C:\\Program "Files"',
                                                "    Empty    REG_SZ    "])
        out = self.ok("query", r"HKCR\.HTM")
        self.assertEqual(out.splitlines()[1], "    Content Type    REG_SZ    text/html")

    def test_reading_creates_nothing(self):
        self.assertEqual(self.run_qgreg("query", r"HKLM\Software").returncode, 1)
        self.assertEqual(self.run_qgreg("query", r"HKCU\Software", "/v", "x").returncode, 1)
        self.assertFalse(os.path.exists(self.folder))

    def test_names_fold_case_and_keep_their_first_spelling(self):
        self.ok("add", ENTRIES + r"\Connection", "/v", "ConnectionType", "/t", "REG_DWORD", "/d", "1", "/f")
        self.ok("add", ENTRIES.upper() + r"\CONNECTION", "/v", "connectionType", "/t", "REG_DWORD", "/d", "2", "/f")
        out = self.ok("query", ENTRIES + r"\connection")
        self.assertEqual(out.splitlines()[1:], ["    ConnectionType    REG_DWORD    0x2"])

    def test_export_and_import_round_trip(self):
        self.fill()
        self.ok("add", ENTRIES + r"\Connection", "/v", "Max", "/t", "REG_DWORD", "/d", "4294967295", "/f")
        before = self.snapshot()
        reg = os.path.join(self.tmp.name, "all.reg")
        self.ok("export", r"HKLM\System", reg)
        text = read(reg)
        self.assertTrue(text.startswith("Windows Registry Editor Version 5.00\n"))
        self.assertIn('"Directory"="C:\\\\Program \\"Files\\""', text)
        self.assertIn('"Max"=dword:ffffffff', text)
        self.ok("delete", r"HKLM\System", "/f")
        self.assertEqual(self.run_qgreg("query", ENTRIES + r"\Setup").returncode, 1)
        self.ok("import", reg)
        self.assertEqual(self.snapshot(), before)

        # A hand-written file with CR LF, a continued hex list, a default value and deletions.
        hand = os.path.join(self.tmp.name, "hand.reg")
        with open(hand, "w", newline="") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                    "; a comment\r\n"
                    "[HKEY_CURRENT_USER\\Software\\Velomar\\Quillgate\\Access]\r\n"
                    '"ranges"=hex:01,00,\\\r\n  00,00\r\n'
                    '@="default"\r\n'
                    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Quillgate\\Entries\\Connection]\r\n"
                    '"wwwClientPort"=-\r\n'
                    "[-HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Quillgate\\Entries\\Setup]\r\n")
        self.ok("import", hand)
        out = self.ok("query", r"HKCU\Software\Velomar\Quillgate\Access")
        self.assertEqual(out.splitlines()[1:], ["    ranges    REG_BINARY    01000000",
                                                "    (Default)    REG_SZ    default"])
        self.assertNotIn("wwwClientPort", self.ok("query", ENTRIES + r"\Connection"))
        self.assertEqual(self.run_qgreg("query", ENTRIES + r"\Setup").returncode, 1)

    def test_refusals_change_nothing(self):
        self.fill()
        before = self.snapshot()
        bad_reg = {
            "header.reg": "REGEDIT5\n[HKEY_CURRENT_USER\\A]\n\"x\"=dword:1\n",
            "outside.reg": "Windows Registry Editor Version 5.00\n\"x\"=dword:1\n",
            "hkcr.reg": "Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\.x]\n\"a\"=\"b\"\n",
            "root.reg": "Windows Registry Editor Version 5.00\n[HKEY_NOWHERE\\A]\n",
            # Good lines first: the bad one later still leaves everything as it was.
            "late.reg": "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\New]\n\"x\"=dword:1\n"
                        "[HKEY_LOCAL_MACHINE\\New]\n\"y\"=dword:123456789\n",
            "hex.reg": "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\New]\n\"x\"=hex:0,11\n",
            "escape.reg": "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\New]\n\"x\"=\"a\\qb\"\n",
        }
        for name, text in bad_reg.items():
            with open(os.path.join(self.tmp.name, name), "w") as f:
                f.write(text)
        conn = ENTRIES + r"\Connection"
        cases = [
            ("query", r"XYZ\Software"),
            ("add", r"HKEY_USERS\Software", "/v", "x", "/d", "y", "/f"),
            ("add", conn, "/v", "x", "/t", "REG_QWORD", "/d", "1", "/f"),
            ("add", conn, "/v", "x", "/t", "REG_DWORD", "/d", "abc", "/f"),
            ("add", conn, "/v", "x", "/t", "REG_DWORD", "/d", "4294967296", "/f"),
            ("add", conn, "/v", "x", "/t", "REG_DWORD", "/d", "-1", "/f"),
            ("add", conn, "/v", "x", "/t", "REG_DWORD", "/d", "0x", "/f"),
            ("add", conn, "/v", "x", "/t", "REG_DWORD", "/d", "", "/f"),
            ("add", conn, "/v", "x", "/t", "REG_BINARY", "/d", "abc", "/f"),
            ("add", conn, "/v", "x", "/t", "REG_BINARY", "/d", "zz", "/f"),
            ("add", conn, "/v", "ConnectionType", "/t", "REG_DWORD", "/d", "5"),  # exists, no /f
            ("add", conn, "/t", "REG_DWORD", "/d", "5", "/f"),
            ("add", conn, "/v", "x", "/q", "/f"),
            ("add", r"HKCR\.foo", "/v", "Content Type", "/d", "x/y", "/f"),
            ("query", conn, "/v", "missing"),
            ("query", ENTRIES + r"\Missing"),
            ("delete", conn, "/v", "missing", "/f"),
            ("delete", ENTRIES + r"\Missing", "/f"),
            ("delete", conn, "/v", "ConnectionType"),  # no /f
            ("delete", conn),
            ("delete", "HKLM", "/f"),
            ("delete", r"HKCR\.txt", "/f"),
            ("export", ENTRIES + r"\Missing", os.path.join(self.tmp.name, "missing.reg")),
            ("import", os.path.join(self.tmp.name, "nothing.reg")),
            ("frobnicate", conn),
            (),
        ] + [("import", os.path.join(self.tmp.name, name)) for name in bad_reg]
        for args in cases:
            with self.subTest(args=args):
                result = self.run_qgreg(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("ERROR: "), lines[0])
                self.assertEqual(self.snapshot(), before)

    def test_permission_errors_say_so_with_the_folder_and_who_may(self):
        """Run as a user of no group (nobody), against a registry the group `users` administers:
        what the permissions refuse is said as such, never as a missing key."""
        self.fill()
        os.chmod(self.tmp.name, 0o755)
        hives = [os.path.join(self.folder, name) for name in ("HKLM.db", "HKCU.db")]
        users = 100
        for path in [self.folder] + hives:
            os.chown(path, 0, users)
        as_nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", QGREG]
        folder = f"the registry folder {self.folder}"
        group_only = "only by root and members of group users"
        add = ("add", ENTRIES + r"\Connection", "/v", "x", "/d", "y", "/f")
        query = ("query", ENTRIES + r"\Connection", "/v", "ConnectionType")
        cases = [
            # (folder mode, hive mode, command, what it says)
            (0o770, 0o660, query, f"{folder} may be read {group_only}"),
            (0o770, 0o660, add, f"{folder} may be written {group_only}"),
            (0o750, 0o640, add, f"{folder} may be written only by root"),
            (0o775, 0o660, query, f"HKLM.db in {folder} may be read {group_only}"),
            (0o775, 0o660, ("export", "HKCU", os.path.join(self.tmp.name, "out.reg")),
             f"HKCU.db in {folder} may be read {group_only}"),
            (0o775, 0o664, add, f"{folder} may be written {group_only}"),
            (0o777, 0o664, add, f"HKLM.db in {folder} may be written {group_only}"),
            (0o777, 0o664, ("import", os.path.join(self.tmp.name, "change.reg")),
             f"HKCU.db in {folder} may be written {group_only}"),
        ]
        with open(os.path.join(self.tmp.name, "change.reg"), "w") as f:
            f.write("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\New]\n\"x\"=dword:1\n")
        os.chmod(os.path.join(self.tmp.name, "change.reg"), 0o644)
        before = self.snapshot()
        for folder_mode, hive_mode, args, said in cases:
            with self.subTest(folder=oct(folder_mode), hive=oct(hive_mode), args=args[0]):
                os.chmod(self.folder, folder_mode)
                for hive in hives:
                    os.chmod(hive, hive_mode)
                result = subprocess.run(as_nobody + list(args), env=self.env,
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                        timeout=30)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"ERROR: Permission denied: {said}\n")
                os.chmod(self.folder, 0o700)
                self.assertEqual(self.snapshot(), before)
        # A folder above that nobody else may search is named as the one in the way.
        os.chmod(self.folder, 0o770)
        os.chmod(self.tmp.name, 0o700)
        result = subprocess.run(as_nobody + list(query), env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.stderr, f"ERROR: Permission denied: {folder} (in {self.tmp.name}) "
                                        "may be read only by root\n")

    def test_delete_value_and_key(self):
        self.fill()
        self.ok("delete", ENTRIES + r"\Connection", "/v", "CONNECTIONTYPE", "/f")
        out = self.ok("query", ENTRIES + r"\Connection")
        self.assertEqual(out.splitlines()[1:], ["    wwwClientPort    REG_DWORD    0x1f90"])
        self.ok("delete", ENTRIES, "/f")
        self.assertEqual(self.run_qgreg("query", ENTRIES + r"\Setup").returncode, 1)
        self.ok("query", r"HKLM\System\CurrentControlSet\Services\Quillgate")


if __name__ == "__main__":
    unittest.main()
