# ctest: labels=desktop timeout=240
"""The accounts program QGAccounts against a real gateway: its window and dialogs driven through
their real widgets (tests/fixtures/accountsdriver, Qt Test) on the offscreen platform and under
Xvfb, and the program itself started under Xvfb as its menu entry starts it. With
QG_SCREENSHOT_DIR set, the Xvfb run saves the README's pictures there."""

import calendar
import os
import socket
import subprocess
import tempfile
import time
import unittest

import qgtest
from qgtest import BIN, TESTS, Gateway, SLOW
from test_settings_program import LSAN_SUPPRESSIONS, Desktop, have

SEEDED = ["192.168.1.5", "192.168.1.12", "192.168.1.23", "192.168.1.40"]
BAD = "192.168.1.256"  # a record written by hand, which no command takes


def seed(gw):
    """A few machines in different states, and one record the gateway will not take commands for."""
    clients = [(BAD, qgtest.never_expires(), qgtest.never_activated())]
    now = int(time.time())
    clients += [(SEEDED[0], now + 5400, now - 600), (SEEDED[1], now + 86400 * 3, now - 3600),
                (SEEDED[2], now - 60, now - 7200), (SEEDED[3], now + 2700, now - 60),
                (qgtest.LOOPBACK, now + 7200 - 1, now - 1800)]
    for n, (address, expiry, activated) in enumerate(clients):
        gw.registry.profile("Clients", f"Address{n}", address)
        gw.registry.profile("Clients", f"Expiry{n}", qgtest.time_block(expiry))
        gw.registry.profile("Clients", f"TimeActivated{n}", qgtest.time_block(activated))
    gw.registry.profile("Clients", "address", len(clients))
    gw.registry.profile("Machines", "hourlyRate", qgtest.rate_block(5.0))


class AccountsProgram(unittest.TestCase):

    def setUp(self):
        self.gw = Gateway()
        seed(self.gw)
        self.gw.start()
        self.addCleanup(lambda: self.assertEqual(self.gw.stop(), 0))
        self.gw.wait_ready()
        self.home = tempfile.TemporaryDirectory()
        self.addCleanup(self.home.cleanup)

    def env(self, base=None):
        env = dict(base or os.environ)
        env.update(self.gw.registry.env())
        env["HOME"] = self.home.name
        env["XDG_CONFIG_HOME"] = os.path.join(self.home.name, ".config")
        env["XDG_RUNTIME_DIR"] = self.home.name
        env["QG_SEEDED"] = ",".join(SEEDED)
        env["QG_BAD_ADDRESS"] = BAD
        env["QG_FREE_PORT"] = str(qgtest.free_port())
        env["TZ"] = "UTC"
        # What the desktop's libraries keep to the end is theirs, not the program's.
        lsan = env.get("LSAN_OPTIONS", "")
        env["LSAN_OPTIONS"] = f"{lsan}:suppressions={LSAN_SUPPRESSIONS}".lstrip(":")
        return env

    def drive(self, env):
        # A browser that has connected and not yet sent its request: 127.0.0.1 is browsing now.
        browser = socket.create_connection((qgtest.LOOPBACK, self.gw.browser_port))
        self.addCleanup(browser.close)
        r = subprocess.run([str(TESTS / "accountsdriver")], env=env, capture_output=True,
                           text=True, timeout=120 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("Totals:", r.stdout)

    def test_offscreen(self):
        env = self.env()
        env["QT_QPA_PLATFORM"] = "offscreen"
        env.pop("QG_SCREENSHOT_DIR", None)
        self.drive(env)
        # What the window did is what the gateway holds.
        expiry, _ = self.gw.registry.machine(SEEDED[-1])
        self.assertEqual(expiry, calendar.timegm((2030, 6, 15, 18, 30, 0)))  # the driver's TZ is UTC
        self.assertEqual(qgtest.block_rate(self.gw.registry.profile_value("Machines", "hourlyRate")),
                         2.5)

    @unittest.skipUnless(have("Xvfb", "xdotool", "import"), "needs Xvfb, xdotool and ImageMagick")
    def test_under_xvfb(self):
        with Desktop() as desktop:
            env = self.env(desktop.env())
            shots = os.environ.get("QG_SCREENSHOT_DIR")
            if shots:
                env["QG_SCREENSHOT_DIR"] = os.path.abspath(shots)
            self.drive(env)
            # The program itself, as the menu entry starts it, opens its window.
            program = subprocess.Popen([str(BIN / "QGAccounts")], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                desktop.window("Quillgate Accounts", process=program)
            finally:
                program.terminate()
                program.wait(timeout=10 * SLOW)


if __name__ == "__main__":
    unittest.main()
