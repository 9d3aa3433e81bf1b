# ctest: labels=desktop timeout=240 serial
"""The windows of the settings program and the uninstaller on a real desktop (Xvfb): each one,
message boxes and dialogs included, carries the product icon at its sizes (_NET_WM_ICON, read
with xprop) and the window class its desktop entry names (StartupWMClass); and a user who may
not read the installed gateway's registry is told so, naming the group, instead of being shown
defaults as if they were the settings.

Screenshots go to a temporary folder, or to QG_SCREENSHOTS when that names one."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import qgtest
import tray_desktop
from qgtest import wait_for
from tray_desktop import Desktop, window_class, window_icon_sizes

SIZES = [(16, 16), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)]
NOBODY = 65534


def desktop_entry_class(name):
    text = (qgtest.SOURCE / "packaging" / name).read_text()
    return re.search(r"^StartupWMClass=(.*)$", text, re.MULTILINE).group(1)


@unittest.skipIf(tray_desktop.missing_tools() or not shutil.which("xprop"),
                 "desktop tools missing (Xvfb, xdotool, xprop)")
class DesktopWindows(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        wanted = os.environ.get("QG_SCREENSHOTS")
        cls.shots = Path(wanted) if wanted else Path(tempfile.mkdtemp(prefix="qg-shots-"))
        cls.shots.mkdir(parents=True, exist_ok=True)
        if not wanted:
            cls.addClassCleanup(shutil.rmtree, str(cls.shots), True)

    def setUp(self):
        self.desk = self.enterContext(Desktop(tray=False, size=(900, 700)))
        self.registry = qgtest.Registry()

    def start(self, program, env=None, user=None):
        environment = dict(os.environ)
        environment.pop("QUILLGATE_REGISTRY", None)
        environment.update(self.desk.env())
        environment.update(self.registry.env())
        environment.update(env or {})
        command = [str(qgtest.BIN / program)]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
        process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   preexec_fn=qgtest._die_with_parent)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        return process

    def window(self, title, timeout=60.0):
        def found():
            ids = self.desk.run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$",
                                check=False).stdout.split()
            return ids[-1] if ids else None
        wid = wait_for(found, timeout)
        self.assertIsNotNone(wid, f"no window {title!r}")
        return wid

    def assert_product_window(self, wid, wm_class, what):
        self.assertEqual(window_icon_sizes(self.desk, wid), SIZES, f"{what}: _NET_WM_ICON")
        self.assertEqual(window_class(self.desk, wid), wm_class, f"{what}: WM_CLASS")

    def keys_to(self, wid, *keys):
        """Keys typed into that window (there is no window manager to give it the focus)."""
        self.desk.run("xdotool", "windowfocus", "--sync", wid, check=False)
        self.desk.keys(*keys)

    def geometry(self, wid):
        g = self.desk.run("xdotool", "getwindowgeometry", "--shell", wid).stdout
        values = dict(line.split("=", 1) for line in g.splitlines() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def test_settings_program_windows_carry_the_icon_and_the_entrys_class(self):
        wm_class = ("QGAdmin", desktop_entry_class("quillgate-qgadmin.desktop.in"))
        admin = self.start("QGAdmin")
        sheet = self.window("Quillgate Administrator")
        self.assert_product_window(sheet, wm_class, "the sheet")

        # The About box, from the sheet's own menu (a right click beside OK and Cancel).
        x, y, w, h = self.geometry(sheet)
        self.desk.run("xdotool", "windowactivate", "--sync", sheet, check=False)
        self.desk.click(x + w // 2, y + h - 18, button=3)
        time.sleep(0.5)
        self.desk.keys("Down", "Return")
        about = self.window("About Quillgate")
        self.assert_product_window(about, wm_class, "the About box")
        self.desk.screenshot(self.shots / "admin-about.png")
        self.keys_to(about, "Escape")
        self.assertTrue(wait_for(lambda: not self.desk.run(
            "xdotool", "search", "--onlyvisible", "--name", "^About Quillgate$",
            check=False).stdout.strip()))

        # The IP Range dialog: the Access page (Ctrl+Tab twice), only the listed ranges
        # (Alt+S), Add (Alt+D).
        self.keys_to(sheet, "ctrl+Tab", "ctrl+Tab")
        time.sleep(0.5)
        self.keys_to(sheet, "alt+s", "alt+d")
        dialog = self.window("IP Range")
        self.assert_product_window(dialog, wm_class, "the IP Range dialog")
        self.keys_to(dialog, "Escape")
        time.sleep(0.3)
        self.keys_to(sheet, "Escape")
        self.assertEqual(admin.wait(10), 0)

    @unittest.skipUnless((qgtest.BIN / "QGAccounts").exists(), "QGAccounts was not built")
    def test_accounts_program_window_carries_its_icon_and_the_entrys_class(self):
        wm_class = ("QGAccounts", desktop_entry_class("quillgate-qgaccounts.desktop.in"))
        self.start("QGAccounts", env={"HOME": str(self.registry.dir)})
        window = self.window("Quillgate Accounts")
        self.assert_product_window(window, wm_class, "the accounts window")

    def test_uninstaller_windows_carry_the_icon_and_the_entrys_class(self):
        wm_class = ("UninstQG", desktop_entry_class("quillgate-uninstqg.desktop.in"))
        # An installation whose gateway is running: the progress window stays up while the
        # uninstaller asks about it.
        folder = Path(tempfile.mkdtemp(prefix="qg-install-"))
        self.addCleanup(shutil.rmtree, str(folder), True)
        shutil.copy("/bin/sleep", folder / "QGSvc")
        running = subprocess.Popen([str(folder / "QGSvc"), "60"])
        self.addCleanup(lambda: (running.kill(), running.wait()))
        self.registry.profile("Setup", "Directory", str(folder))
        uninstaller = self.start("UninstQG")
        confirm = self.window("Uninstall Quillgate")
        self.assert_product_window(confirm, wm_class, "the confirmation")
        self.keys_to(confirm, "Return")  # Yes
        progress = self.window("Uninstalling Quillgate")
        self.assert_product_window(progress, wm_class, "the progress window")
        asked = self.window("Uninstall Quillgate")
        self.assert_product_window(asked, wm_class, "the file-in-use question")
        self.keys_to(asked, "Return")  # Abort, the default: nothing is removed
        self.assertEqual(uninstaller.wait(10), 0)
        self.assertTrue((folder / "QGSvc").exists())

    @unittest.skipIf(os.geteuid() != 0, "runs the program as another user: needs root")
    def test_a_user_outside_the_group_is_told_so_and_shown_no_settings(self):
        # The installed registry's modes (2770, hives 0660), its group one this user is not in.
        self.registry.profile("Connection", "wwwClientPort", 3128)
        folder = self.registry.dir
        os.chown(folder, 0, 0)
        os.chmod(folder, 0o2770)
        for hive in folder.iterdir():
            os.chmod(hive, 0o660)
        home = Path(tempfile.mkdtemp(prefix="qg-nobody-"))
        os.chown(home, NOBODY, NOBODY)
        self.addCleanup(shutil.rmtree, str(home), True)
        admin = self.start("QGAdmin", env={"HOME": str(home)}, user=NOBODY)
        box = self.window("Quillgate Administrator")
        self.desk.screenshot(self.shots / "admin-refused.png")
        x, y, w, h = self.geometry(box)
        self.assertLess(h, 400, "the sheet itself opened")
        self.keys_to(box, "Return")
        self.assertEqual(admin.wait(10), 1)
        said = admin.stderr.read().decode()
        self.assertIn(f"kept in {folder}, and you may not read them", said)
        self.assertIn("join the group quillgate", said)
        self.assertNotIn("3128", said)
        self.assertNotIn("8080", said)


if __name__ == "__main__":
    unittest.main()
