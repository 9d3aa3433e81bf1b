"""The Debian package on this machine: make deb's package, lintian, a real dpkg -i, the installed
gateway serving a request, and dpkg --purge leaving nothing behind.

It installs into the real system, so it runs only as root (as CI does), once (plain build) and
never beside another copy of itself; it refuses to run where Quillgate is already installed."""
# ctest: labels=plain-only;package timeout=300 lock=system-install

import grp
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from peers import RecordingOrigin
from qgtest import BIN, LOOPBACK, _NotifyReader, curl, free_port, wait_for, wait_port

BUILD = BIN.parent
INSTALL_DIR = Path("/opt/quillgate")
REGISTRY = Path("/var/lib/quillgate")
UNIT = Path("/usr/lib/systemd/system/quillgate.service")
ENTRY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Quillgate"
ENTRIES = r"HKLM\System\CurrentControlSet\Services\Quillgate\Entries"
# Where the package and its maintainer scripts put things (its files, the unit's enablement, the
# menu, the registry folder); other tests, running at the same time, write elsewhere.
WATCHED = ["/opt", "/etc/xdg", "/etc/systemd", "/usr/lib/systemd/system", "/usr/share/applications",
           "/usr/share/desktop-directories", "/usr/share/icons/hicolor", "/usr/share/doc",
           "/usr/share/lintian/overrides", "/var/lib/systemd", "/var/lib/quillgate"]
NOT_OURS = ("/usr/share/applications/mimeinfo.cache", "/usr/share/icons/hicolor/icon-theme.cache")


def run(*args, env=None, check=True, timeout=120):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def snapshot():
    """Every path below the watched folders, folders included."""
    paths = {top for top in WATCHED if os.path.exists(top)}
    for top in WATCHED:
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                if not path.startswith(NOT_OURS):
                    paths.add(path)
    return paths


def installed_env():
    """The environment of an administrator's shell: no registry named, so the rule finds the
    installed folder."""
    env = {k: v for k, v in os.environ.items() if k not in ("QUILLGATE_REGISTRY", "NOTIFY_SOCKET")}
    return env


def systemd_running():
    return Path("/run/systemd/system").is_dir()


@unittest.skipUnless(os.geteuid() == 0, "installs a package into the system: root only (CI)")
@unittest.skipUnless(shutil.which("dpkg") and shutil.which("cpack"), "needs dpkg and cpack")
class DebianPackageTest(unittest.TestCase):
    def setUp(self):
        state = run("dpkg-query", "-W", "-f=${Status}", "quillgate", check=False).stdout
        if "installed" in state or INSTALL_DIR.exists() or REGISTRY.exists():
            self.skipTest("Quillgate is installed on this machine already")
        self.tmp = Path(tempfile.mkdtemp(prefix="qg-deb-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def build_package(self):
        result = subprocess.run(["cpack", "-G", "DEB", "-D", f"CPACK_OUTPUT_FILE_PREFIX={self.tmp / 'out'}",
                                 "-B", str(self.tmp / "stage")], cwd=BUILD,
                                capture_output=True, text=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        debs = list((self.tmp / "out").glob("quillgate_*.deb"))
        self.assertEqual(len(debs), 1, result.stdout)
        return debs[0]

    def test_install_serve_and_purge(self):
        deb = self.build_package()

        # Dependencies come from the libraries the programs link.
        depends = run("dpkg-deb", "-f", deb, "Depends").stdout
        for library in ("libqt6widgets6", "libsqlite3-0", "libsodium23", "libsystemd0", "adduser"):
            self.assertIn(library, depends)

        if shutil.which("lintian"):
            lint = run("lintian", "--fail-on", "error", deb, check=False)
            self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
            self.assertNotIn("E: ", lint.stdout)

        before = snapshot()
        self.assertRaises(KeyError, grp.getgrnam, "quillgate")
        purged = [False]

        def purge():
            if not purged[0]:
                run("dpkg", "--purge", "quillgate", check=False)
        self.addCleanup(purge)
        install = run("dpkg", "-i", deb, check=False)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)

        self.check_installed()
        self.check_serves()

        removal = run("dpkg", "--purge", "quillgate", check=False)
        purged[0] = True
        self.assertEqual(removal.returncode, 0, removal.stdout + removal.stderr)
        self.assertRaises(KeyError, grp.getgrnam, "quillgate")
        after = snapshot()
        self.assertEqual(sorted(after - before), [], "left behind by dpkg --purge")
        self.assertEqual(sorted(before - after), [], "removed by the package but not its own")

    def check_installed(self):
        for name in ("QGSvc", "qgreg", "qgctl", "libqgras.so", "libqgui.so", "UninstQG", "README.md",
                     "quillgate.svg"):
            self.assertTrue((INSTALL_DIR / name).is_file(), name)
        for name in ("QGSvc", "qgreg", "qgctl", "UninstQG"):
            self.assertTrue(os.access(INSTALL_DIR / name, os.X_OK), name)
        if (BIN / "QGAdmin").exists():
            self.assertTrue((INSTALL_DIR / "QGAdmin").is_file())
            self.assertTrue(Path("/usr/share/applications/quillgate-qgadmin.desktop").is_file())
        if (BIN / "QGAccounts").exists():
            self.assertTrue(os.access(INSTALL_DIR / "QGAccounts", os.X_OK))
            self.assertTrue(Path("/usr/share/applications/quillgate-qgaccounts.desktop").is_file())
            self.assertTrue(Path("/usr/share/icons/hicolor/scalable/apps/quillgate-accounts.svg").is_file())
        self.assertFalse(any("bench" in p.name or "test" in p.name for p in INSTALL_DIR.iterdir()))

        # The group and the registry folder, shared with the group.
        group = grp.getgrnam("quillgate")
        st = REGISTRY.stat()
        self.assertEqual(st.st_mode & 0o7777, 0o2770)
        self.assertEqual((st.st_uid, st.st_gid), (0, group.gr_gid))
        for hive in ("HKLM.db", "HKCU.db"):
            st = (REGISTRY / hive).stat()
            self.assertEqual(st.st_mode & 0o777, 0o660, hive)
            self.assertEqual(st.st_gid, group.gr_gid, hive)

        # Setup\Directory and the uninstall entry, read as an administrator would: qgreg with no
        # registry named finds the installed folder.
        qgreg = INSTALL_DIR / "qgreg"
        env = installed_env()
        profile = run(qgreg, "query", r"HKCU\Software\Velomar\Quillgate\Setup", "/v", "Directory", env=env).stdout
        self.assertIn(str(INSTALL_DIR), profile)
        entries = run(qgreg, "query", ENTRIES + r"\Setup", "/v", "Directory", env=env).stdout
        self.assertIn(str(INSTALL_DIR), entries)
        entry = run(qgreg, "query", ENTRY, env=env).stdout
        for text in ("DisplayName", "Quillgate", "DisplayVersion", "Publisher", str(INSTALL_DIR / "UninstQG")):
            self.assertIn(text, entry)

        # The unit, enabled; the menu group with its entries and icon.
        self.assertIn(f"ExecStart={INSTALL_DIR}/QGSvc -s", UNIT.read_text())
        self.assertTrue(Path("/etc/systemd/system/multi-user.target.wants/quillgate.service").exists())
        menu = Path("/etc/xdg/menus/applications-merged/quillgate.menu")
        self.assertIn("<Name>Quillgate</Name>", menu.read_text())
        desktop = Path("/usr/share/applications/quillgate-uninstqg.desktop")
        self.assertIn(f"Exec={INSTALL_DIR}/UninstQG", desktop.read_text())
        self.assertTrue(Path("/usr/share/desktop-directories/quillgate.directory").is_file())
        self.assertTrue(Path("/usr/share/icons/hicolor/48x48/apps/quillgate.png").is_file())
        # The status icon starts in every desktop session; each entry names its window class.
        autostart = Path("/etc/xdg/autostart/quillgate-tray.desktop")
        self.assertIn(f"Exec={INSTALL_DIR}/QGSvc --tray", autostart.read_text())
        entry_files = [*Path("/usr/share/applications").glob("quillgate-*.desktop"), autostart]
        self.assertGreaterEqual(len(entry_files), 3)
        for entry_file in entry_files:
            self.assertRegex(entry_file.read_text(), r"(?m)^StartupWMClass=(QGAdmin|QGSvc|UninstQG|QGAccounts)$",
                             entry_file)
            if shutil.which("desktop-file-validate"):
                check = run("desktop-file-validate", entry_file, check=False)
                self.assertEqual(check.stdout.strip(), "", check.stdout)
        self.assertIn("RuntimeDirectory=quillgate\n", UNIT.read_text())

        # One version: the package's, the program's and the uninstall entry's.
        version = run("dpkg-query", "-W", "-f=${Version}", "quillgate").stdout.strip()
        self.assertEqual(run(INSTALL_DIR / "QGSvc", "--version").stdout, f"Quillgate {version}\n")
        displayed = run(qgreg, "query", ENTRY, "/v", "DisplayVersion", env=env).stdout.split()[-1]
        self.assertEqual(displayed, version)

    def check_serves(self):
        """The installed gateway, started as its unit starts it, relays a request."""
        qgreg = INSTALL_DIR / "qgreg"
        env = installed_env()
        browser, admin = free_port(), free_port()
        while admin == browser:
            admin = free_port()
        for section, name, value in (("Connection", "wwwClientPort", browser),
                                     ("Administration", "serverPort", admin),
                                     ("Connection", "allowLocalTargets", 1)):
            run(qgreg, "add", f"{ENTRIES}\\{section}", "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f",
                env=env)

        with RecordingOrigin() as origin:
            url = f"http://{LOOPBACK}:{origin.port}/installed"
            if systemd_running():
                run("systemctl", "restart", "quillgate.service")
                self.assertTrue(wait_port(browser, 15))
                answer = curl("-x", f"http://{LOOPBACK}:{browser}", url)
                self.check_published_status()
                run("systemctl", "stop", "quillgate.service")
            else:
                answer = self.serve_as_the_unit(browser, url)
        code, body, error = answer
        self.assertEqual(code, 0, error)
        self.assertTrue(body)
        self.assertEqual(len(origin.requests), 1)
        self.assertIn(b"/installed", origin.requests[0].raw)

    def check_published_status(self):
        """The running service's state, where every desktop session's icon reads it."""
        status = Path("/run/quillgate/status")
        self.assertTrue(wait_for(lambda: "link=up" in (status.read_text() if status.exists() else ""), 10),
                        "no published state in /run/quillgate")
        self.assertEqual(status.stat().st_mode & 0o777, 0o644)

    def serve_as_the_unit(self, browser, url):
        """Without a running systemd: the unit's ExecStart, under a notify socket of our own."""
        exec_start = next(line.split("=", 1)[1] for line in UNIT.read_text().splitlines()
                          if line.startswith("ExecStart="))
        notify = _NotifyReader(self.tmp / "notify.sock")
        env = installed_env()
        env["NOTIFY_SOCKET"] = notify.path
        # The runtime folder systemd makes for the unit (RuntimeDirectory=quillgate).
        runtime = Path("/run/quillgate")
        made = not runtime.exists()
        runtime.mkdir(mode=0o755, exist_ok=True)
        if made:
            self.addCleanup(shutil.rmtree, str(runtime), True)
        env["RUNTIME_DIRECTORY"] = str(runtime)
        process = subprocess.Popen(exec_start.split(), env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self.assertTrue(notify.wait(lambda m: any("READY=1" in t for _, t in m), 15),
                            "the service never reported READY=1")
            self.assertTrue(wait_port(browser, 15))
            answer = curl("-x", f"http://{LOOPBACK}:{browser}", url)
            self.check_published_status()
            return answer
        finally:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            notify.close()


if __name__ == "__main__":
    unittest.main()
