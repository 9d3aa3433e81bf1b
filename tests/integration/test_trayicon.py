# ctest: labels=desktop timeout=240
"""The notification-area icon on a real desktop: QGSvc in program mode under Xvfb with trayer as
the XEmbed tray. The icon's pictures are read from screenshots, its menu is driven with real
clicks and keys (xdotool), and the diagnostic log (QUILLGATE_DIAGNOSTICS) tells which picture the
program chose at each tick. Without a display, with Service\\showIcon 0, without a tray and in
service mode the gateway serves browsers and shows nothing.

Screenshots go to a temporary folder, or to QG_SCREENSHOTS when that names one."""

import os
import re
import shutil
import tempfile
import threading
import time
import unittest
from pathlib import Path

import peers
import qgtest
import tray_desktop
from qgtest import Gateway, SLOW, wait_for
from test_dialup import DialUpGateway
from tray_desktop import Desktop, Image, tones

ICON_LINE = re.compile(r"tray icon (\d+)$", re.MULTILINE)
PICTURES = {131: "DDDD", 132: "YDDD", 133: "DYDD", 134: "DDYD", 138: "DDDY", 135: "DDDD",
            136: "YYYY", 130: "GGGG", 137: "GGGG"}
OPEN, PAUSE, SHUTDOWN = 1, 2, 3  # Down presses to each menu item; the separator is skipped
DIAGNOSTICS = {"QUILLGATE_DIAGNOSTICS": "1"}


def qt_mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libQt6" in f.read()


@unittest.skipIf(tray_desktop.missing_tools(),
                 f"desktop tools not installed: {tray_desktop.missing_tools()}")
class TrayIcon(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.desk = cls.enterClassContext(Desktop())
        cls.origin = cls.enterClassContext(peers.RecordingOrigin())
        cls.url = f"http://{peers.LOOPBACK}:{cls.origin.port}/page"
        wanted = os.environ.get("QG_SCREENSHOTS")
        cls.shots = Path(wanted) if wanted else Path(tempfile.mkdtemp(prefix="qg-shots-"))
        cls.shots.mkdir(parents=True, exist_ok=True)
        if not wanted:
            cls.addClassCleanup(shutil.rmtree, str(cls.shots), True)

    # --- the program's icon and menu on screen ----------------------------------------------

    def gateway(self, env=None, **kwargs):
        environment = dict(self.desk.env())
        environment.update(DIAGNOSTICS)
        environment.update(env or {})
        return Gateway(env=environment, **kwargs)

    def icon(self, timeout=60.0):
        """(id, x, y, w, h) of the program's icon window in the panel, waiting for it."""
        def found():
            small = [w for w in self.desk.windows("QGSvc") if w[3] <= 64 and w[4] <= 64]
            return small[0] if small else None
        icon = wait_for(found, timeout)
        self.assertIsNotNone(icon, "no icon in the notification area")
        return icon

    def menu(self, timeout=5.0):
        def found():
            big = [w for w in self.desk.windows("QGSvc") if w[4] > 40]
            return big[0] if big else None
        return wait_for(found, timeout)

    def picture(self, name="icon.png"):
        """The four quarters of the icon as the screen shows it now."""
        _, x, y, w, h = self.icon()
        shot = self.desk.screenshot(self.shots / name)
        return tones(Image(shot, (x, y, w, h)))

    def wait_picture(self, quarters, timeout=60.0):
        seen = []

        def shows():
            seen.append(self.picture())
            return seen[-1] == quarters
        self.assertTrue(wait_for(shows, timeout), f"icon never showed {quarters}: {seen[-8:]}")

    def open_menu(self):
        _, x, y, w, h = self.icon()
        for _ in range(3):
            # Near the icon's top: the menu, whose bottom is at the pointer, leaves it in sight.
            self.desk.click(x + w // 2, y + 3, button=3)
            menu = self.menu()
            if menu:
                return menu
        self.fail("the right click opened no menu")

    def choose(self, downs):
        """Opens the menu and chooses the item that many Down presses away."""
        self.open_menu()
        self.desk.keys(*(["Down"] * downs), "Return")
        self.assertTrue(wait_for(lambda: not self.menu(timeout=0)), "the menu stayed open")

    @staticmethod
    def icons(gw):
        return [int(n) for n in ICON_LINE.findall(gw.output())]

    # --- tests ------------------------------------------------------------------------------

    def test_icon_appears_and_turns_a_quarter_each_second(self):
        with self.gateway() as gw:
            gw.wait_ready()
            self.icon()
            for icon in (132, 133, 134, 138):
                self.wait_picture(PICTURES[icon])
            # One second apart, the screen shows another picture.
            _, x, y, w, h = self.icon()
            first = Image(self.desk.screenshot(self.shots / "a.png"), (x, y, w, h))
            time.sleep(1.1)
            second = Image(self.desk.screenshot(self.shots / "b.png"), (x, y, w, h))
            self.assertFalse(first.same_as(second))
            shown = self.icons(gw)
            self.assertEqual(shown[:6], [131, 132, 133, 134, 138, 132])
            # The gateway goes on ticking while the menu is open.
            self.open_menu()
            ticks = len(self.icons(gw))
            self.assertTrue(wait_for(lambda: len(self.icons(gw)) >= ticks + 2))
            self.desk.screenshot(self.shots / "icon-menu.png")
            self.desk.keys("Escape")
            self.assertTrue(wait_for(lambda: not self.menu(timeout=0)))
            # Resting on the icon shows its tip: a line of text beside it.
            self.desk.hover(x + w // 2, y + h // 2)

            def tip():
                return [t for t in self.desk.windows("QGSvc") if t[3] > 2 * w and t[4] < 40]
            self.assertTrue(wait_for(tip), "no tip")
            self.desk.screenshot(self.shots / "tip.png")
            self.assertEqual(gw.stop(), 0)
        # SIGTERM acts as Shutdown: the icon has gone.
        self.assertTrue(wait_for(lambda: not self.desk.windows("QGSvc")))

    def test_menu_pauses_continues_and_shuts_down_with_the_accounts_saved(self):
        gw = self.gateway()
        with gw:
            gw.wait_ready()
            qgtest.touch_browser_port(gw.browser_port)
            self.assertTrue(wait_for(lambda: 131 in self.icons(gw)))
            menu = self.open_menu()
            self.desk.screenshot(self.shots / "menu-pause.png")
            running_menu = Image(self.shots / "menu-pause.png", menu[1:])
            self.desk.keys("Escape")
            self.assertTrue(wait_for(lambda: not self.menu(timeout=0)))

            self.choose(PAUSE)
            self.assertTrue(wait_for(lambda: self.icons(gw)[-1:] == [137]), self.icons(gw))
            self.wait_picture(PICTURES[137])
            paused_at = len(self.icons(gw))
            time.sleep(1.5)
            self.assertEqual(len(self.icons(gw)), paused_at, "ticks went on while paused")
            # The listeners stay open while paused.
            self.assertEqual(gw.listening_ports(), {gw.browser_port, gw.admin_port})

            # The same menu now offers Continue in place of Pause.
            menu = self.open_menu()
            self.desk.screenshot(self.shots / "menu-continue.png")
            self.assertFalse(Image(self.shots / "menu-continue.png", menu[1:]).same_as(running_menu))
            self.desk.keys(*(["Down"] * PAUSE), "Return")
            self.assertTrue(wait_for(lambda: len(self.icons(gw)) > paused_at + 1))
            self.assertNotEqual(self.picture(), PICTURES[137])

            self.choose(SHUTDOWN)
            self.assertEqual(gw.wait(), 0)
        self.assertTrue(wait_for(lambda: not self.desk.windows("QGSvc")))
        self.assertEqual([m[0] for m in gw.registry.machines()], ["127.0.0.1"])

    def test_pause_before_the_first_tick_opens_no_port_until_continue(self):
        for _ in range(5):
            gw = self.gateway()
            with gw:
                self.icon()
                self.choose(PAUSE)
                self.assertTrue(wait_for(lambda: 137 in self.icons(gw)))
                if self.icons(gw)[0] != 137:
                    gw.stop()
                    continue  # the first second passed before the click came through
                time.sleep(1.5)
                self.assertEqual(gw.listening_ports(), set())
                self.assertEqual(self.icons(gw), [137])
                self.choose(PAUSE)  # Continue
                gw.wait_ready()
                self.assertEqual(gw.stop(), 0)
                return
        self.fail("five times the menu came only after the first tick")

    def test_open_and_double_click_start_the_settings_program(self):
        install = Path(tempfile.mkdtemp(prefix="qg-install-"))
        self.addCleanup(shutil.rmtree, str(install), True)
        record = install / "started.log"
        program = install / "QGAdmin"
        program.write_text(f"#!/bin/sh\npwd >> '{record}'\n")
        program.chmod(0o755)

        def starts():
            return record.read_text().splitlines() if record.exists() else []
        gw = self.gateway()
        gw.setting("Setup", "Directory", str(install))
        with gw:
            gw.wait_ready()
            self.choose(OPEN)
            self.assertTrue(wait_for(lambda: len(starts()) == 1), "Open started nothing")
            _, x, y, w, h = self.icon()
            self.desk.click(x + w // 2, y + h // 2, button=1, repeat=2)
            self.assertTrue(wait_for(lambda: len(starts()) == 2),
                            "the double click started nothing")
            self.assertEqual(starts(), [str(install)] * 2)
            self.assertIsNone(self.menu(timeout=0))
            self.assertTrue(gw.running())

    def test_link_up_blinks_and_pause_keeps_the_idle_link(self):
        answered = []

        def slowly(conn, recorded):
            time.sleep(3.0)
            peers.answer_digest(conn, recorded)
        slow = self.enterContext(peers.RecordingOrigin(answer=slowly))
        gw = DialUpGateway("entry answer Office\n", host={"disconnectSeconds": 3},
                           env=dict(self.desk.env(), **DIAGNOSTICS))
        with gw:
            # A browser whose answer takes a while brings the link up and keeps it busy.
            browser = threading.Thread(target=lambda: answered.append(
                gw.get(f"http://{peers.LOOPBACK}:{slow.port}/slow")))
            browser.start()
            self.addCleanup(browser.join)
            self.assertTrue(wait_for(lambda: gw.calls.all("RasDialA")))
            # Up: black and yellow by turns.
            self.wait_picture(PICTURES[136])
            self.wait_picture(PICTURES[135])
            icons = self.icons(gw.gateway)
            up = icons[next(i for i, n in enumerate(icons) if n in (135, 136)):]
            self.assertGreaterEqual(len(up), 2, icons)
            self.assertLessEqual(set(up), {135, 136}, icons)
            self.assertTrue(all(a != b for a, b in zip(up, up[1:])), icons)

            # Paused: the browser already connected is still served, and well past
            # disconnectSeconds no idle check has hung the link up.
            self.choose(PAUSE)
            browser.join(30 * SLOW)
            self.assertIn(" 200 ", answered[0][1])
            time.sleep(3.5)
            self.assertEqual(gw.calls.all("RasHangUpA"), [])
            self.assertEqual(len(gw.calls.all("RasDialA")), 1)

            self.choose(PAUSE)  # Continue: the idle check runs again
            self.assertTrue(gw.calls.wait("RasHangUpA", 1, timeout=60))
            # Down again: the quarter turns.
            self.assertTrue(wait_for(lambda: self.icons(gw.gateway)[-1] in (132, 133, 134, 138)))

    def test_without_icon_the_gateway_serves_and_shows_nothing(self):
        bare = self.enterContext(Desktop(tray=False))
        cases = [
            ("no display at all", None, False, None),
            ("showIcon 0", self.desk, False, 0),
            ("service mode", self.desk, True, None),
            ("display without a notification area", bare, False, None),
        ]
        for what, desk, service, show in cases:
            with self.subTest(what):
                env = desk.env() if desk is not None else {}
                gw = Gateway(service=service, env=dict(env, **DIAGNOSTICS))
                if show is not None:
                    gw.setting("Service", "showIcon", show)
                with gw:
                    gw.wait_ready()
                    code, status, _, _ = qgtest.http_through(gw.browser_port, self.url)
                    self.assertEqual((code, status.split(" ")[1]), (0, "200"))
                    self.assertEqual(self.desk.windows("QGSvc"), [])
                    self.assertEqual(bare.windows("QGSvc"), [])
                    if desk is not bare:
                        self.assertEqual(self.icons(gw), [])
                        self.assertFalse(qt_mapped(gw.pid), "the window system was loaded")
                    else:
                        # A panel that starts later (both at login, say) gets the icon then.
                        bare.start_tray()
                        self.assertTrue(wait_for(lambda: bare.windows("QGSvc")),
                                        "no icon once a notification area started")
                    self.assertEqual(gw.stop(), 0)

if __name__ == "__main__":
    unittest.main()
