# ctest: labels=plain-only timeout=180
"""Administration connections that send nothing for 60 seconds are closed; any received byte
starts the 60 seconds again. Slow by nature, so it runs in the plain build only."""

import time
import unittest

from qgtest import AdminClient, Gateway


class IdleAdministrationConnections(unittest.TestCase):
    def test_idle_connection_closes_after_a_minute(self):
        with Gateway() as gw:
            gw.wait_ready()
            started = time.monotonic()
            with AdminClient(gw.admin_port) as idle, AdminClient(gw.admin_port) as busy:
                time.sleep(40)
                self.assertEqual(busy.request("RQSTP\r\n", until=b".\r\n"), b".\r\n")
                self.assertFalse(idle.peer_closed(15.0), "closed before 55 s")
                self.assertTrue(idle.peer_closed(10.0), "still open at 65 s")
                self.assertGreater(time.monotonic() - started, 59.0)
                # The busy one spoke at 40 s: it has time until 100 s.
                self.assertEqual(busy.request("RQSTP\r\n", until=b".\r\n"), b".\r\n")
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
