# ctest: timeout=120
"""The diagnostic log: off by default; switched on by Service\\diagnostics or by
QUILLGATE_DIAGNOSTICS, it tells on standard error why a browser got one of the gateway's pages."""

import os
import shutil
import socket
import tempfile
import unittest

import qgtest
from peers import SLOW, exchange


SIM_LIBRARY = qgtest.TESTS / "libqgras_sim.so"


def closed_port():
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DiagnosticLog(unittest.TestCase):
    def run_gateway(self, settings, env=None, target=None):
        """Starts the gateway, sends one request and gives the program's output once the answer
        is in (the gateway writes its lines before it answers)."""
        gateway = qgtest.Gateway(env=env)
        for (section, name), value in settings.items():
            gateway.setting(section, name, value)
        with gateway:
            gateway.wait_ready()
            target = target or f"http://127.0.0.1:{closed_port()}/x"
            raw = exchange(gateway.browser_port, f"GET {target} HTTP/1.0\r\n\r\n".encode(),
                           timeout=30 * SLOW)
            self.assertTrue(raw.startswith(b"HTTP/1.0 "), raw[:200])
            return gateway.output()

    def test_each_switch_tells_why_and_without_one_nothing_is_written(self):
        refused = {("Access", "allowAll"): 0}
        cases = [
            ("off by default", refused, None, False),
            ("Service\\diagnostics", {**refused, ("Service", "diagnostics"): 1}, None, True),
            ("QUILLGATE_DIAGNOSTICS", refused, {"QUILLGATE_DIAGNOSTICS": "1"}, True),
        ]
        for name, settings, env, on in cases:
            with self.subTest(name):
                output = self.run_gateway(settings, env)
                if on:
                    self.assertRegex(output, r"quillgate\[\d+\]: refused 127\.0\.0\.1: no access "
                                             r"range contains it\n")
                    self.assertIn("]: page to 127.0.0.1: HTTP/1.0 403 Forbidden\n", output)
                else:
                    self.assertNotIn("quillgate[", output)

    def test_a_failed_connect_names_the_target_and_the_errno(self):
        port = closed_port()
        output = self.run_gateway({}, {"QUILLGATE_DIAGNOSTICS": "1"},
                                  f"http://127.0.0.1:{port}/nothing-here")
        self.assertIn(f"]: connect to 127.0.0.1 (port {port}, scheme port 80) failed: error 10061 "
                      "(ECONNREFUSED: Connection refused)\n", output)
        self.assertIn("]: page to 127.0.0.1: HTTP/1.0 502 Bad Gateway\n", output)

    def test_an_administration_peer_not_permitted_is_named(self):
        gateway = qgtest.Gateway(env={"QUILLGATE_DIAGNOSTICS": "1"})
        gateway.setting("Administration", "permittedPeers", "10.9.9.9")
        with gateway:
            gateway.wait_ready()
            with socket.create_connection(("127.0.0.1", gateway.admin_port), timeout=10 * SLOW):
                line = "]: administration connection from 127.0.0.1 closed: not in " \
                       "Administration\\permittedPeers\n"
                self.assertTrue(qgtest.wait_for(lambda: line in gateway.output()), gateway.output())

    def test_dial_attempts_are_counted(self):
        folder = tempfile.mkdtemp(prefix="qg-diag-ras-")
        self.addCleanup(shutil.rmtree, folder, True)
        config = os.path.join(folder, "sim.conf")
        with open(config, "w") as f:
            f.write("entry never Office\n")
        output = self.run_gateway(
            {("Connection", "connectionType"): 1, ("Host", "dialUpService"): "Office",
             ("Host", "dialUpRetries"): 1},
            {"QUILLGATE_DIAGNOSTICS": "1", "QUILLGATE_RAS_LIBRARY": str(SIM_LIBRARY),
             "QGRAS_SIM_CONFIG": config, "QGRAS_SIM_LOG": os.path.join(folder, "calls.log")})
        for line in ('dial of "Office": attempt 1 of 2', 'dial of "Office": attempt 2 of 2',
                     "RasDialA failed with 678", 'dial of "Office": every attempt failed',
                     "page to 127.0.0.1: HTTP/1.0 503 Service Unavailable"):
            self.assertIn(f"]: {line}\n", output)


if __name__ == "__main__":
    unittest.main()
