# ctest: labels=desktop;slow timeout=300
"""The desktop's status icon of an installed gateway: the service started as its unit starts it
(`QGSvc -s`, a notify socket, RUNTIME_DIRECTORY as systemd sets it) publishes its state, and the
session icon (`QGSvc --tray`) in a desktop session (Xvfb, trayer as the XEmbed tray, a private
session bus with a notification server that records what it is sent) shows it: the pictures of
the program's own icon, the tip naming the state, notifications when the link comes up, goes
down or a dial fails, and its menu. It binds no port and never opens the registry.

The link is driven by the simulated provider (a dial that takes three seconds, so the icon shows
the dial) and by the real NetworkManager of a network namespace (nmfixture).

Screenshots go to a temporary folder, or to QG_SCREENSHOTS when that names one."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

import nmfixture
import peers
import qgtest
import tray_desktop
from peers import LOOPBACK
from qgtest import HANG, SLOW, wait_for
from test_dialup import SIM_LIBRARY, Calls
from tray_desktop import Desktop, Image, SessionBus, tones

SESSION_LINE = re.compile(r"session icon (\d+): (.*)$", re.MULTILINE)
DOWN_PICTURES = {"DDDD", "YDDD", "DYDD", "DDYD", "DDDY"}
UP_PICTURES = {"DDDD", "YYYY"}
# A picture of the other state (the panel may show a frame of neither while the icon repaints).
OTHER = {id(DOWN_PICTURES): {"YYYY"}, id(UP_PICTURES): DOWN_PICTURES - UP_PICTURES}
ENTRY = "Office DSL"
MISSING = tray_desktop.missing_tools() or SessionBus.unavailable()


class SessionIcon:
    """`QGSvc --tray` in the desktop's session, reading the state from `runtime`."""

    def __init__(self, desk, bus, runtime, config_home):
        self.dir = Path(tempfile.mkdtemp(prefix="qg-tray-"))
        self.stderr_path = self.dir / "stderr.txt"
        # A registry folder named but never made: the icon must not open (or make) it.
        self.registry = self.dir / "registry"
        env = dict(os.environ)
        for name in ("QUILLGATE_REGISTRY", "RUNTIME_DIRECTORY", "NOTIFY_SOCKET"):
            env.pop(name, None)
        env.update(desk.env())
        env.update({"DBUS_SESSION_BUS_ADDRESS": bus.address, "QUILLGATE_RUNTIME": str(runtime),
                    "QUILLGATE_REGISTRY": str(self.registry), "QUILLGATE_DIAGNOSTICS": "1",
                    "XDG_CONFIG_HOME": str(config_home)})
        self._err = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([str(qgtest.BIN / "QGSvc"), "--tray"], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self._err, preexec_fn=qgtest._die_with_parent)

    def states(self):
        return SESSION_LINE.findall(self.stderr_path.read_text(errors="replace"))

    def tip(self):
        states = self.states()
        return states[-1][1] if states else None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        code = self.process.wait(10)
        self._err.close()
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class SessionDesktop(unittest.TestCase):
    """A desktop session (Xvfb, trayer, a session bus with a notification server) for each
    test, and the service and session icon in it."""

    @classmethod
    def setUpClass(cls):
        wanted = os.environ.get("QG_SCREENSHOTS")
        cls.shots = Path(wanted) if wanted else Path(tempfile.mkdtemp(prefix="qg-shots-"))
        cls.shots.mkdir(parents=True, exist_ok=True)
        if not wanted:
            cls.addClassCleanup(shutil.rmtree, str(cls.shots), True)

    def setUp(self):
        self.desk = self.enterContext(Desktop())
        self.bus = self.enterContext(SessionBus())
        self.runtime = Path(tempfile.mkdtemp(prefix="qg-run-"))
        self.config = Path(tempfile.mkdtemp(prefix="qg-config-"))
        for folder in (self.runtime, self.config):
            self.addCleanup(shutil.rmtree, str(folder), True)

    # --- helpers ----------------------------------------------------------------------------

    def session_icon(self):
        icon = SessionIcon(self.desk, self.bus, self.runtime, self.config)
        self.addCleanup(icon.close)
        return icon

    def icon_window(self, timeout=60.0):
        def found():
            small = [w for w in self.desk.windows("QGSvc") if w[3] <= 64 and w[4] <= 64]
            return small[0] if small else None
        window = wait_for(found, timeout * SLOW)
        self.assertIsNotNone(window, "no icon in the notification area")
        return window

    def picture(self):
        _, x, y, w, h = self.icon_window()
        return tones(Image(self.desk.screenshot(self.shots / "session.png"), (x, y, w, h)))

    def wait_tip(self, icon, pattern, timeout=60.0):
        self.assertTrue(wait_for(lambda: re.fullmatch(pattern, icon.tip() or ""), timeout * SLOW),
                        f"the tip never read {pattern!r}: {icon.states()[-5:]}")

    def wait_tips(self, icon, patterns, timeout=60.0):
        """Waits until the icon has shown tips matching patterns, in that order (others may come
        between them)."""
        def shown():
            wanted = iter(patterns)
            pattern = next(wanted)
            for _, tip in icon.states():
                if re.fullmatch(pattern, tip):
                    pattern = next(wanted, None)
                    if pattern is None:
                        return True
            return False
        self.assertTrue(wait_for(shown, timeout * SLOW),
                        f"the tips were not {patterns}: {icon.states()[-8:]}")

    def wait_pictures(self, allowed, seen_at_least, timeout=60.0):
        """The screen shows at least `seen_at_least` pictures of `allowed` and none of the other
        state's."""
        seen = []

        def enough():
            picture = self.picture()
            self.assertNotIn(picture, OTHER[id(allowed)], f"after {seen}")
            seen.append(picture)
            return len(set(seen) & allowed) >= seen_at_least
        self.assertTrue(wait_for(enough, timeout), f"only {seen} shown")

    def assert_gateway_always_seen(self, icon):
        """From the first reading of the running service on, the icon never lost it."""
        tips = [tip for _, tip in icon.states()]
        first = next(i for i, tip in enumerate(tips) if "not running" not in tip)
        self.assertNotIn("Quillgate: the gateway is not running", tips[first:])

    def wait_notification(self, summary, body=None, timeout=60.0):
        def arrived():
            return [n for n in self.bus.notifications()
                    if n[1] == summary and (body is None or n[2] == body)]
        found = wait_for(arrived, timeout * SLOW)
        self.assertTrue(found, f"no notification {summary!r}: {self.bus.notifications()}")
        return found

    def service(self, phone_book, ras_library=SIM_LIBRARY, env=None, **host):
        """QGSvc -s as the unit runs it, dialling `Office DSL` on demand."""
        sim = self.runtime.parent / (self.runtime.name + "-sim")
        sim.mkdir(exist_ok=True)
        self.addCleanup(shutil.rmtree, str(sim), True)
        (sim / "sim.conf").write_text(phone_book)
        environment = {"RUNTIME_DIRECTORY": str(self.runtime),
                       "QGRAS_SIM_CONFIG": str(sim / "sim.conf"),
                       "QGRAS_SIM_LOG": str(sim / "calls.log")}
        environment.update(env or {})
        gw = qgtest.Gateway(service=True, ras_library=ras_library, env=environment)
        gw.sim_config = sim / "sim.conf"
        gw.calls = Calls(sim / "calls.log")
        settings = {"dialUpService": ENTRY, "dialUpRetries": 0, "disconnectSeconds": 3}
        settings.update(host)
        gw.setting("Connection", "connectionType", 1)
        for name, value in settings.items():
            gw.setting("Host", name, value)
        return gw

    def browse(self, gw, url, results):
        thread = threading.Thread(target=lambda: results.append(qgtest.http_through(
            gw.browser_port, url, "--max-time", str(int(HANG)))))
        thread.start()
        self.addCleanup(thread.join)
        return thread


@unittest.skipIf(MISSING, f"desktop tools missing: {MISSING}")
class SessionIconTest(SessionDesktop):

    def test_icon_follows_the_service_through_a_dial_and_tells_each_change_once(self):
        origin = self.enterContext(peers.RecordingOrigin())
        url = f"http://{LOOPBACK}:{origin.port}/page"
        icon = self.session_icon()
        # Before the service runs.
        self.wait_tip(icon, "Quillgate: the gateway is not running")
        self.icon_window()
        self.assertEqual(self.picture(), "GGGG")

        gw = self.service(f"dial-seconds 3\nentry answer {ENTRY}\n")
        with gw:
            gw.wait_ready()
            self.wait_tip(icon, "Quillgate: link down, no browsers")
            self.wait_pictures(DOWN_PICTURES, 2)
            self.assertEqual(self.bus.notifications(), [], "the first reading told something")

            # A browser brings the link up: dialling while the three-second dial lasts.
            results = []
            browser = self.browse(gw, url, results)
            self.wait_tip(icon, f"Quillgate: dialling {ENTRY}, (1 browser|no browsers)")
            self.wait_pictures(DOWN_PICTURES, 2)
            _, x, y, w, h = self.icon_window()
            self.desk.hover(x + w // 2, y + h // 2)
            time.sleep(1.5)
            self.desk.screenshot(self.shots / "session-dialling.png")
            browser.join(HANG + 10)
            self.assertIn(" 200 ", results[0][1])
            self.wait_tip(icon, rf"Quillgate: link up \({ENTRY}\), .*")
            self.wait_pictures(UP_PICTURES, 2)
            self.wait_notification("Quillgate: link up", f"The Internet link is up ({ENTRY}).")
            self.desk.hover(x + w // 2, y + h // 2)
            time.sleep(1.5)
            self.desk.screenshot(self.shots / "session-up.png")

            # Idle for disconnectSeconds: hung up, the icon turns its quarter again.
            self.assertTrue(gw.calls.wait("RasHangUpA", 1, timeout=60))
            self.wait_tip(icon, "Quillgate: link down, no browsers")
            self.wait_notification("Quillgate: link down",
                                   f"The Internet link went down ({ENTRY}).")

            # A dial that fails is told with the entry and the reason, once.
            gw.sim_config.write_text(f"entry never {ENTRY}\n")
            results = []
            self.browse(gw, url, results).join(HANG + 10)
            failed = self.wait_notification("Quillgate: dial failed")
            self.assertEqual(failed[0][2],
                             f"Dialling {ENTRY} failed: the dial failed (no answer, error 678).")
            self.assertEqual(failed[0][0], "Quillgate")
            time.sleep(2.5)
            summaries = [n[1] for n in self.bus.notifications()]
            self.assertEqual(summaries, ["Quillgate: link up", "Quillgate: link down",
                                         "Quillgate: dial failed"])

            # Turned off in the user's own configuration: the same event tells nothing.
            (self.config / "quillgate").mkdir()
            (self.config / "quillgate" / "desktop.conf").write_text("notifications=off\n")
            gw.sim_config.write_text(f"entry error-651 {ENTRY}\n")
            self.browse(gw, url, []).join(HANG + 10)
            self.assertTrue(wait_for(lambda: len(gw.calls.all("RasDialA")) >= 3))
            time.sleep(2.5)
            self.assertEqual(len(self.bus.notifications()), 3)

            # The icon binds nothing and has not touched the registry.
            self.assert_gateway_always_seen(icon)
            self.assertEqual(qgtest.listening_ports(icon.process.pid), set())
            self.assertFalse(icon.registry.exists())
            with open(f"/proc/{icon.process.pid}/maps") as maps:
                self.assertNotIn(".db", "".join(line for line in maps if "HK" in line))

            self.assertEqual(gw.stop(), 0)
        # The service has gone: so has its state, and the icon says so.
        self.wait_tip(icon, "Quillgate: the gateway is not running")
        self.assertFalse((self.runtime / "status").exists())

    def test_menu_opens_the_programs_and_the_status_page_and_quit_leaves_the_service(self):
        folder = Path(tempfile.mkdtemp(prefix="qg-install-"))
        self.addCleanup(shutil.rmtree, str(folder), True)
        record = folder / "started.log"
        # The icon opens the programs beside it: a copy of QGSvc among stand-ins that record
        # what started them; xdg-open on the PATH records the URL.
        shutil.copy(qgtest.BIN / "QGSvc", folder / "QGSvc")
        shutil.copy(qgtest.BIN / "libqgui.so", folder / "libqgui.so")
        for name in ("QGAdmin", "QGAccounts", "xdg-open"):
            (folder / name).write_text(f'#!/bin/sh\necho "{name} $*" >> "{record}"\n')
            (folder / name).chmod(0o755)

        def started():
            return record.read_text().splitlines() if record.exists() else []

        gw = self.service(f"entry answer {ENTRY}\n")
        with gw:
            gw.wait_ready()
            env = dict(os.environ)
            env.update(self.desk.env())
            env.update({"DBUS_SESSION_BUS_ADDRESS": self.bus.address,
                        "QUILLGATE_RUNTIME": str(self.runtime), "QUILLGATE_DIAGNOSTICS": "1",
                        "PATH": f"{folder}:{env['PATH']}"})
            env.pop("QUILLGATE_REGISTRY", None)
            tray = subprocess.Popen([str(folder / "QGSvc"), "--tray"], env=env,
                                    stderr=subprocess.DEVNULL, preexec_fn=qgtest._die_with_parent)
            self.addCleanup(lambda: tray.poll() is None and (tray.kill(), tray.wait()))
            _, x, y, w, h = self.icon_window()

            def menu():
                big = [m for m in self.desk.windows("QGSvc") if m[4] > 40]
                return big[0] if big else None

            def choose(downs, shot=None):
                for _ in range(3):
                    self.desk.click(x + w // 2, y + 3, button=3)
                    if wait_for(menu, 5 * SLOW):
                        break
                # The menu takes its keys once it is up and has grabbed the keyboard.
                time.sleep(0.5)
                if shot:
                    self.desk.screenshot(self.shots / shot)
                self.desk.keys(*(["Down"] * downs), "Return")
                self.assertTrue(wait_for(lambda: not menu()), "the menu stayed open")

            # Open, Accounts, Status page, a separator, Quit.
            choose(1, "session-menu.png")
            self.assertTrue(wait_for(lambda: started() == ["QGAdmin "]), started())
            choose(2)
            self.assertTrue(wait_for(lambda: started()[1:] == ["QGAccounts "]), started())
            choose(3)
            self.assertTrue(wait_for(
                lambda: started()[2:] == [f"xdg-open http://127.0.0.1:{gw.browser_port}/"]),
                started())
            self.desk.click(x + w // 2, y + h // 2, button=1, repeat=2)
            self.assertTrue(wait_for(lambda: started()[3:] == ["QGAdmin "]), started())
            choose(4)  # Quit
            self.assertEqual(tray.wait(10), 0)
            self.assertTrue(wait_for(lambda: not self.desk.windows("QGSvc")))
            self.assertTrue(gw.running(), "Quit ended the service")
            self.assertEqual(gw.stop(), 0)


@unittest.skipIf(MISSING or nmfixture.unavailable(),
                 f"not available: {MISSING or nmfixture.unavailable()}")
class SessionIconWithNetworkManager(SessionDesktop):
    """The same icon, the link a veth profile of a real NetworkManager brought up and down by
    the service through the shipped provider."""

    def test_icon_follows_a_networkmanager_profile_up_and_down(self):
        nm = self.enterContext(nmfixture.NetworkManagerNamespace())
        nm.add_veth(ENTRY)
        origin = self.enterContext(peers.RecordingOrigin())
        url = f"http://{LOOPBACK}:{origin.port}/page"
        icon = self.session_icon()
        gw = self.service("", ras_library=qgtest.BIN / "libqgras.so",
                          env={"DBUS_SYSTEM_BUS_ADDRESS": nm.env["DBUS_SYSTEM_BUS_ADDRESS"]})
        with gw:
            gw.wait_ready()
            self.wait_tip(icon, "Quillgate: link down, no browsers")
            results = []
            self.browse(gw, url, results).join(HANG + 10)
            self.assertIn(" 200 ", results[0][1])
            self.assertIn("success", nm.audit("connection-activate", ENTRY))
            # The idle profile is taken down again (disconnectSeconds after the browser): on a
            # busy machine that may come before this test looks, so the icon's tips are checked
            # in the order it showed them, not as the one it shows now. The pictures that go with
            # each state are the simulated dial's test's to check.
            self.assertTrue(wait_for(lambda: ENTRY not in nm.active()))
            self.wait_tips(icon, ["Quillgate: link down, no browsers",
                                  rf"Quillgate: link up \({ENTRY}\), .*",
                                  "Quillgate: link down, no browsers"])
            self.wait_notification("Quillgate: link up", f"The Internet link is up ({ENTRY}).")
            self.wait_notification("Quillgate: link down")
            summaries = [n[1] for n in self.bus.notifications()]
            self.assertEqual(summaries, ["Quillgate: link up", "Quillgate: link down"])
            self.assert_gateway_always_seen(icon)
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
