# ctest: labels=plain-only timeout=180
"""An administration connection that completes no command line for 10 seconds is closed: bytes
without a CR LF do not keep it open, a command every few seconds does. Slow by nature, so it runs
in the plain build only."""

import time
import unittest

from qgtest import AdminClient, Gateway


class IdleAdministrationConnections(unittest.TestCase):
    def test_a_connection_without_a_command_is_closed(self):
        with Gateway() as gw:
            gw.wait_ready()
            started = time.monotonic()
            with AdminClient(gw.admin_port) as idle, AdminClient(gw.admin_port) as trickle, \
                    AdminClient(gw.admin_port) as busy:
                closed = {}
                # A minute only catches a hang: the connections go after 10 s.
                while len(closed) < 2 and time.monotonic() - started < 60:
                    for name, client in (("idle", idle), ("trickle", trickle)):
                        if name not in closed and client.peer_closed(0.01):
                            closed[name] = time.monotonic() - started
                    if "trickle" not in closed:
                        try:
                            trickle.send("R")  # one byte a second, never a whole line
                        except OSError:
                            pass
                    self.assertEqual(busy.request("RQSTP\r\n", until=b".\r\n"), b".\r\n")
                    time.sleep(1)
                self.assertEqual(sorted(closed), ["idle", "trickle"], closed)
                self.assertGreater(min(closed.values()), 9.0, closed)
                # The busy one sent a command every second: it is still served.
                self.assertEqual(busy.request("RQSTP\r\n", until=b".\r\n"), b".\r\n")
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
