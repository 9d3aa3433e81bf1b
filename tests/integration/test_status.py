# ctest: labels=threaded timeout=300
"""What the gateway tells its operator about itself: the unit's status line in service mode, the
status page at the special host (Status\\host) for permitted machines only, seen in headless
Chromium, and /metrics read by a Prometheus text parser."""

import os
import re
import socket
import time
import unittest

import qgtest
from qgtest import Gateway, SLOW, wait_for


def status_lines(gw):
    return [m for text in gw.notify_messages() for m in re.findall(r"^STATUS=(link .*)$", text,
                                                                   re.MULTILINE)]


class ServiceStatusLine(unittest.TestCase):

    def test_link_browsers_and_accounts(self):
        gw = Gateway(service=True)
        with gw:
            gw.wait_ready()
            self.assertTrue(wait_for(lambda: "link down (LAN), 0 browsers, 0 accounts" in
                                     status_lines(gw), 10), gw.notify_messages())
            # A browser that has connected and sends nothing yet: the link comes up for it.
            with socket.create_connection((qgtest.LOOPBACK, gw.browser_port)):
                self.assertTrue(wait_for(lambda: "link up (LAN), 1 browser, 1 account" in
                                         status_lines(gw), 10), status_lines(gw))
            # Sent when it changes, not at every tick.
            lines = status_lines(gw)
            for before, after in zip(lines, lines[1:]):
                self.assertNotEqual(before, after, lines)


if __name__ == "__main__":
    unittest.main()
