# ctest: labels=desktop timeout=180
"""A display that goes away under the desktop programs (the X server ends: a logout, a crash).
The program-mode gateway with its icon serves on without it and ends on SIGTERM as its Shutdown
item does (accounts saved, exit 0); the status icon (`QGSvc --tray`) ends quietly, exit 0.

A Wayland compositor that goes is not tried here: no compositor that runs headless is among the
test-time packages."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

import qgtest
import tray_desktop
from qgtest import Gateway, SLOW, wait_for
from tray_desktop import Desktop


def end_display(desk):
    """Kills the X server at once, as a crash does (a logout ends it just as abruptly for the
    clients)."""
    desk._xvfb.kill()
    desk._xvfb.wait(10)


@unittest.skipIf(tray_desktop.missing_tools(), "desktop tools missing (Xvfb, trayer, xdotool)")
class DisplayLoss(unittest.TestCase):

    def setUp(self):
        self.desk = self.enterContext(Desktop())

    def icon_shown(self, program):
        return wait_for(lambda: [w for w in self.desk.windows(program) if w[3] <= 64], 10 * SLOW)

    def test_gateway_serves_on_without_its_icon_and_shuts_down_in_order(self):
        gw = Gateway(env=dict(self.desk.env(), QUILLGATE_DIAGNOSTICS="1"))
        with gw:
            gw.wait_ready()
            self.assertTrue(self.icon_shown("QGSvc"), "no icon in the notification area")
            qgtest.touch_browser_port(gw.browser_port)
            end_display(self.desk)
            # Still serving: the administration port answers and a browser is taken in.
            self.assertTrue(wait_for(lambda: gw.running() and qgtest.admin_request(
                gw.admin_port, "RQSTP\r\n", until=b".\r\n").startswith(b"127.0.0.1"), 10 * SLOW))
            qgtest.touch_browser_port(gw.browser_port, source="127.0.0.3")
            self.assertTrue(gw.running(), gw.output())
            self.assertEqual(gw.stop(), 0, gw.output())
        self.assertEqual(sorted(m[0] for m in gw.registry.machines()), ["127.0.0.1", "127.0.0.3"])

    def test_status_icon_ends_quietly(self):
        runtime = Path(tempfile.mkdtemp(prefix="qg-run-"))
        env = dict(os.environ)
        for name in ("QUILLGATE_REGISTRY", "RUNTIME_DIRECTORY", "NOTIFY_SOCKET"):
            env.pop(name, None)
        env.update(self.desk.env())
        env.update({"QUILLGATE_RUNTIME": str(runtime), "QUILLGATE_REGISTRY": str(runtime / "registry"),
                    "XDG_CONFIG_HOME": str(runtime / "config")})
        process = subprocess.Popen([str(qgtest.BIN / "QGSvc"), "--tray"], env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, preexec_fn=qgtest._die_with_parent)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait()))
        self.assertTrue(self.icon_shown("QGSvc"), "no status icon")
        end_display(self.desk)
        self.assertEqual(process.wait(30 * SLOW), 0)
        err = process.stderr.read().decode(errors="replace")
        self.assertEqual(qgtest.sanitizer_report(err), None, err)


if __name__ == "__main__":
    unittest.main()
