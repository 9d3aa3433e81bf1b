# ctest: labels=desktop timeout=180
"""The settings program end to end: QGAdmin runs under Xvfb and is driven with the keyboard
(xdotool) against a running QGSvc, in service mode and in program mode. What it stores must be
what the gateway does on its very next request. With QG_SCREENSHOT_DIR set, the pages and the
IP Range dialog are also saved there as PNG files (the README's pictures)."""

import os
import random
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import peers
import qgtest
from qgtest import BIN, HANG, LOOPBACK, SLOW

TITLE = "Quillgate Administrator"
LSAN_SUPPRESSIONS = qgtest.SOURCE / "tests" / "fixtures" / "sanitizers" / "desktop-lsan.supp"


def have(*programs):
    return all(shutil.which(p) for p in programs)


class Desktop:
    """Xvfb on a free display, with xdotool and ImageMagick's import."""

    def __enter__(self):
        # Other programs on this machine run X servers on the low display numbers: take a free
        # one from a range of our own, and another when that one turns out to be taken. The
        # server must not reset when its last client leaves, or a program that connects just
        # then is refused.
        for _ in range(5):
            number = random.randrange(300, 900)
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            self.display = f":{number}"
            self.process = subprocess.Popen(
                ["Xvfb", self.display, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 "-noreset"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + HANG
            while self.process.poll() is None and time.monotonic() < deadline:
                r = subprocess.run(["xdotool", "getdisplaygeometry"], env=self.env(),
                                   capture_output=True)
                if r.returncode == 0:
                    return self
                time.sleep(0.05)
            if self.process.poll() is None:
                self.process.kill()
            self.process.wait()
        raise AssertionError("no X server could be started")

    def __exit__(self, *exc):
        self.process.terminate()
        self.process.wait(timeout=10)

    def env(self):
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env["DISPLAY"] = self.display
        env["QT_QPA_PLATFORM"] = "xcb"
        return env

    def xdotool(self, *args, timeout=60.0):
        r = subprocess.run(["xdotool", *map(str, args)], env=self.env(), capture_output=True,
                           text=True, timeout=timeout * SLOW)
        if r.returncode != 0:
            raise AssertionError(f"xdotool {args}: {r.stderr}")
        return r.stdout.strip()

    def window(self, title, timeout=60.0, process=None):
        """The id of the visible window with exactly that title, once it is there (while
        process, when given, runs)."""
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            if process is not None and process.poll() is not None:
                out = process.stdout.read().decode(errors="replace")
                raise AssertionError(f"ended with {process.returncode} before {title!r}:\n{out}")
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               env=self.env(), capture_output=True, text=True)
            ids = r.stdout.split()
            if ids:
                return ids[-1]
            time.sleep(0.05)
        raise AssertionError(f"no window {title!r}")

    def focus(self, window):
        self.xdotool("windowfocus", "--sync", window)

    def keys(self, *keys):
        # Each key lets the program draw and move the focus before the next one.
        for key in keys:
            self.xdotool("key", "--delay", 20, key)
            time.sleep(0.08 * SLOW)

    def type(self, text):
        self.xdotool("type", "--delay", 30, text)
        time.sleep(0.1 * SLOW)

    def shot(self, window, path):
        time.sleep(0.3 * SLOW)
        subprocess.run(["import", "-window", window, str(path)], env=self.env(), check=True,
                       timeout=30 * SLOW)


class Admin:
    """QGAdmin on the desktop, with the gateway's registry and no dial-up provider, or the
    simulated one playing the phone book given (one entry name a line)."""

    def __init__(self, desktop, registry, phonebook=None):
        env = desktop.env()
        env.update(registry.env())
        lsan = env.get("LSAN_OPTIONS", "")
        env["LSAN_OPTIONS"] = f"{lsan}:suppressions={LSAN_SUPPRESSIONS}".lstrip(":")
        if phonebook is None:
            env["QUILLGATE_RAS_LIBRARY"] = str(Path(registry.dir) / "no-provider.so")
        else:
            config = Path(registry.dir) / "sim.conf"
            config.write_text("".join(f"entry answer {name}\n" for name in phonebook))
            env["QUILLGATE_RAS_LIBRARY"] = str(qgtest.TESTS / "libqgras_sim.so")
            env["QGRAS_SIM_CONFIG"] = str(config)
            env["QGRAS_SIM_LOG"] = str(Path(registry.dir) / "sim.log")
        self.desktop = desktop
        self.process = subprocess.Popen([str(BIN / "QGAdmin")], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.window = desktop.window(TITLE, process=self.process)
        desktop.focus(self.window)

    def kill(self):
        """Ends the program if a failed test left it running."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()

    def finish(self, timeout=60.0):
        """Waits for the program to end (the sheet closed); its output."""
        try:
            out, _ = self.process.communicate(timeout=timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
            raise AssertionError(f"QGAdmin did not end:\n{out.decode(errors='replace')}")
        text = out.decode(errors="replace")
        report = qgtest.sanitizer_report(text)
        if report:
            raise AssertionError(report)
        return self.process.returncode, text


def next_tab(desktop, count=1):
    desktop.keys(*["ctrl+Tab"] * count)


@unittest.skipUnless(have("Xvfb", "xdotool", "import"), "needs Xvfb, xdotool and ImageMagick")
class SettingsReachTheGateway(unittest.TestCase):
    """The Redirection page sends the next request through tinyproxy; the Access page then
    refuses this computer; in both run modes of the gateway."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = cls.enterClassContext(Desktop())
        cls.origin = cls.enterClassContext(peers.RecordingOrigin())
        cls.tinyproxy = cls.enterClassContext(peers.Tinyproxy())

    def fetch(self, gateway, path):
        return qgtest.http_through(gateway.browser_port,
                                   f"http://{LOOPBACK}:{self.origin.port}{path}")

    def run_mode(self, service):
        gateway = qgtest.Gateway(service=service)
        with gateway:
            gateway.wait_ready()
            code, status, head, body = self.fetch(gateway, "/before")
            self.assertEqual(code, 0)
            self.assertIn(" 200", status)
            self.assertNotIn(b"tinyproxy", head)

            # Redirection: tick the box, name tinyproxy, OK.
            admin = Admin(self.desktop, gateway.registry)
            self.addCleanup(admin.kill)
            next_tab(self.desktop, 3)
            self.desktop.keys("alt+r", "alt+a")
            self.desktop.type(LOOPBACK)
            self.desktop.keys("alt+p", "ctrl+a")
            self.desktop.type(str(self.tinyproxy.port))
            self.desktop.keys("Return")
            admin.finish()
            self.assertEqual(gateway.registry.entries_value("Connection", "useProxy"), 1)
            self.assertEqual(gateway.registry.profile_value("Connection", "proxyPort"),
                             self.tinyproxy.port)

            code, status, head, body = self.fetch(gateway, "/through-tinyproxy")
            self.assertEqual(code, 0)
            self.assertIn(" 200", status)
            self.assertIn(b"tinyproxy", head.lower())
            self.assertTrue(any("/through-tinyproxy" in line for line in self.tinyproxy.requests()),
                            self.tinyproxy.log())

            # Access: only 10.0.0.1 - 10.0.0.9 may browse, which leaves 127.0.0.1 out.
            admin = Admin(self.desktop, gateway.registry)
            self.addCleanup(admin.kill)
            next_tab(self.desktop, 2)
            self.desktop.keys("alt+s", "Tab", "Tab", "space")
            dialog = self.desktop.window("IP Range")
            self.desktop.focus(dialog)
            self.desktop.type("10.0.0.1")
            self.desktop.keys("alt+t")
            self.desktop.type("10.0.0.9")
            self.desktop.keys("Return")
            self.desktop.focus(admin.window)
            self.desktop.keys("Return")
            admin.finish()
            self.assertEqual(gateway.registry.profile_value("Access", "allowAll"), 0)

            code, status, head, body = self.fetch(gateway, "/refused")
            self.assertEqual(code, 0)
            self.assertIn(b"No Access", body)
            self.assertFalse(any("/refused" in line for line in self.tinyproxy.requests()))

    def test_service_mode(self):
        self.run_mode(service=True)

    def test_program_mode(self):
        self.run_mode(service=False)


def ranges_block(ranges):
    """The stored form of an access list: the count, then from, to, always, start and stop of
    each range (times as 1 January 2000 at that local hour and minute)."""
    block = struct.pack("<i", len(ranges))
    for low, high, always, start, stop in ranges:
        times = [int(time.mktime((2000, 1, 1, h, m, 0, 0, 0, -1))) for h, m in (start, stop)]
        block += bytes(low) + bytes(high) + struct.pack("<iii", always, *times)
    return block


@unittest.skipUnless(have("Xvfb", "xdotool", "import"), "needs Xvfb, xdotool and ImageMagick")
class Screenshots(unittest.TestCase):
    """Every page and the IP Range dialog on screen, with a few settings filled in."""

    def test_pages_and_range_dialog(self):
        folder = os.environ.get("QG_SCREENSHOT_DIR")
        scratch = tempfile.mkdtemp(prefix="qg-shots-")
        self.addCleanup(shutil.rmtree, scratch, True)
        out = Path(folder or scratch)
        registry = qgtest.Registry()
        registry.profile("Connection", "proxyAddress", "proxy.office.example")
        registry.profile("Connection", "proxyPort", 3128)
        registry.profile("Connection", "useProxy", 1)
        registry.profile("Connection", "proxyExceptionChoice", 1)
        registry.profile("Connection", "proxyExceptions", "intranet;10.;192.168.")
        registry.profile("Host", "LoginName", "office")
        registry.profile("Host", "DialUpService", "office isdn")
        registry.profile("Host", "LoginPassword", "not shown")
        registry.profile("Access", "allowAll", 0)
        registry.profile("Access", "ranges", ranges_block([
            ((192, 168, 1, 10), (192, 168, 1, 99), 0, (8, 30), (17, 0)),
            ((10, 0, 0, 7), (10, 0, 0, 7), 0, (22, 0), (6, 0)),
            ((192, 168, 2, 1), (192, 168, 2, 254), 1, (0, 0), (0, 0))]))
        with Desktop() as desktop:
            admin = Admin(desktop, registry, phonebook=["Office ISDN", "Backup modem"])
            self.addCleanup(admin.kill)
            names = ["connection", "clients", "access", "redirection"]
            for i, name in enumerate(names):
                if i:
                    next_tab(desktop)
                desktop.shot(admin.window, out / f"admin-{name}.png")
            # Back to Access for the dialog.
            desktop.keys("ctrl+shift+Tab")
            desktop.keys("alt+s", "Tab", "Tab", "space")
            dialog = desktop.window("IP Range")
            desktop.focus(dialog)
            desktop.type("192.168.1.10")
            desktop.keys("alt+t")
            desktop.type("192.168.1.99")
            desktop.keys("alt+b")
            desktop.keys("alt+s", "ctrl+a")
            desktop.type("8:30")
            desktop.keys("Tab", "ctrl+a")
            desktop.type("17:00")
            desktop.shot(dialog, out / "admin-iprange.png")
            desktop.keys("Escape")
            desktop.focus(admin.window)
            desktop.keys("Escape")
            admin.finish()
        for name in names + ["iprange"]:
            self.assertGreater((out / f"admin-{name}.png").stat().st_size, 2000, name)


if __name__ == "__main__":
    unittest.main()
