# ctest: labels=threaded timeout=300 lock=port53;port21
"""Every route checks the destination before it connects: a LAN machine writing loopback in
any form a browser accepts (hexadecimal, octal, one number, fewer parts, a trailing dot, any case)
or as a name that resolves to it (a hosts-file name, a name from the DNS) gets 403 "Forbidden
Destination", whether the request would go straight on, through the upstream proxy (tinyproxy on
127.0.0.1) or to an FTP server, and nothing reaches the administration port, the proxy, the web
server or the FTP port."""

import os
import socket
import threading
import time
import unittest

import peers
import qgtest
from qgtest import Gateway, LOOPBACK, SLOW
from test_attacks import Listener, read_all

MARK = "10.50.0.12"
HOSTS = {"lo.test": LOOPBACK}
DNS = {"dns.test": LOOPBACK, "public.test": "192.0.2.10", "silent.test": LOOPBACK}
# Asked of the name server, never answered: the gateway cannot know where the name leads.
SILENT = ("silent.test",)
# Loopback as the security review wrote it.
SPELLINGS = ["0x7f000001", "0X7F000001", "017700000001", "2130706433", "127.1", "0x7f.1",
             f"{LOOPBACK}.", "dns.test", "DNS.test.", "lo.test", "LO.TEST"]
FORBIDDEN = b"HTTP/1.0 403 Forbidden"


# The gateway closes after its answer, so a long wait costs nothing when all is well; it covers a
# name server's retry (the resolver asks again after five seconds) on a loaded machine.
def exchange(port, data, timeout=30.0):
    with socket.create_connection((LOOPBACK, port), timeout=timeout * SLOW) as s:
        s.sendall(data)
        return read_all(s, timeout)


@unittest.skipUnless(os.geteuid() == 0, "the name service of the test needs root (mount namespace, port 53)")
class ThroughTheUpstreamProxy(unittest.TestCase):
    """The gateway passes requests on to tinyproxy on 127.0.0.1 (a permitted administration peer
    by default); tinyproxy resolves in the same name space as the gateway, so whatever the gateway
    let through would reach loopback."""

    def setUp(self):
        self.names = self.enterContext(peers.NameService(hosts=HOSTS, dns=DNS, silent=SILENT))
        self.proxy = self.enterContext(peers.Tinyproxy(prefix=self.names.prefix))
        self.origin = self.enterContext(peers.RecordingOrigin())

    def gateway(self, local_targets=False):
        gw = Gateway(local_targets=local_targets, prefix=self.names.prefix)
        gw.setting("Connection", "useProxy", 1)
        gw.setting("Connection", "ProxyAddress", LOOPBACK)
        gw.setting("Connection", "ProxyPort", self.proxy.port)
        gw.setting("Connection", "tunnelPorts", f"443;{gw.admin_port}")
        gw.start()
        self.addCleanup(lambda: gw.returncode is None and gw.stop())
        gw.wait_ready()
        return gw

    def assert_refused(self, answer):
        self.assertTrue(answer.startswith(FORBIDDEN), answer[:200])
        self.assertIn(b"Forbidden Destination", answer)

    def test_administration_commands_never_reach_the_administration_port(self):
        gw = self.gateway()
        body = f"GIVE {MARK} 99999\r\n".encode()
        for host in SPELLINGS:
            with self.subTest(host=host):
                answer = exchange(gw.browser_port,
                                  f"POST http://{host}:{gw.admin_port}/ HTTP/1.0\r\n"
                                  f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
                self.assert_refused(answer)
        with self.subTest("CONNECT"):
            self.assert_refused(exchange(gw.browser_port,
                                         f"CONNECT lo.test:{gw.admin_port} HTTP/1.0\r\n\r\n".encode()))
        time.sleep(0.3 * SLOW)
        self.assertIsNone(gw.registry.machine(MARK))
        self.assertEqual(self.proxy.requests(), [])
        self.assertEqual(gw.stop(), 0)

    def test_loopback_web_services_and_tunnels_are_refused(self):
        gw = self.gateway()
        for host in SPELLINGS:
            with self.subTest(host=host):
                self.assert_refused(exchange(gw.browser_port,
                                             f"GET http://{host}:{self.origin.port}/ HTTP/1.0\r\n\r\n"
                                             .encode()))
        for target in ("lo.test:443", "dns.test:443", "0x7f000001:443"):
            with self.subTest(target=target):
                self.assert_refused(exchange(gw.browser_port, f"CONNECT {target} HTTP/1.0\r\n\r\n".encode()))
        self.assertEqual(self.origin.requests, [])
        self.assertEqual(self.proxy.requests(), [])
        self.assertGreater(len(self.names.queries), 0, "the DNS server was never asked")
        self.assertEqual(gw.stop(), 0)

    def test_a_name_the_gateway_could_not_look_up_is_not_passed_on(self):
        # The name server does not answer for the name (it is down, or slow on a loaded machine):
        # the gateway cannot check where the name leads, so the upstream proxy, which might
        # resolve it to loopback itself, never sees the request.
        gw = self.gateway()
        answer = exchange(gw.browser_port, f"GET http://silent.test:{gw.admin_port}/ HTTP/1.0\r\n\r\n".encode())
        self.assertTrue(answer.startswith(b"HTTP/1.0 "), answer[:200])
        self.assertNotIn(b" 200 ", answer.split(b"\r\n", 1)[0])
        self.assertGreater(len(self.names.queries), 0, "the DNS server was never asked")
        self.assertEqual(self.proxy.requests(), [])
        self.assertEqual(gw.stop(), 0)

    def test_allowed_local_targets_go_on_through_the_proxy(self):
        # The control: with allowLocalTargets 1 the same request goes through tinyproxy, which
        # finds the name in the same place.
        gw = self.gateway(local_targets=True)
        for host in ("dns.test", "lo.test", "0x7f000001"):
            with self.subTest(host=host):
                answer = exchange(gw.browser_port,
                                  f"GET http://{host}:{self.origin.port}/x HTTP/1.0\r\n\r\n".encode())
                self.assertTrue(answer.startswith(b"HTTP/1."), answer[:200])
                self.assertNotIn(b"Forbidden Destination", answer)
        self.assertEqual(len(self.origin.requests), 3)
        self.assertEqual(len(self.proxy.requests()), 3)
        # The administration port stays refused even so.
        self.assert_refused(exchange(gw.browser_port,
                                     f"GET http://lo.test:{gw.admin_port}/ HTTP/1.0\r\n\r\n".encode()))
        self.assertEqual(gw.stop(), 0)


@unittest.skipUnless(os.geteuid() == 0, "the name service of the test and port 21 need root")
class DirectRoutes(unittest.TestCase):
    def setUp(self):
        self.names = self.enterContext(peers.NameService(hosts=HOSTS, dns=DNS))

    def test_ftp_gateway_never_connects_to_loopback(self):
        ftp = socket.socket()
        ftp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            ftp.bind((LOOPBACK, 21))
        except OSError:
            self.skipTest("port 21 is taken")
        ftp.listen(16)
        ftp.settimeout(0.1)
        accepted = []
        stopping = threading.Event()

        def serve():
            while not stopping.is_set():
                try:
                    conn = ftp.accept()[0]
                except OSError:
                    continue
                accepted.append(1)
                conn.close()

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        try:
            with Gateway(local_targets=False, prefix=self.names.prefix) as gw:
                gw.wait_ready()
                for host in ("0x7f000001", "2130706433", "127.1", "lo.test", "dns.test", LOOPBACK):
                    with self.subTest(host=host):
                        answer = exchange(gw.browser_port, f"GET ftp://{host}/ HTTP/1.0\r\n\r\n".encode())
                        self.assertTrue(answer.startswith(FORBIDDEN), answer[:200])
                        self.assertIn(b"Forbidden Destination", answer)
                self.assertEqual(gw.stop(), 0)
        finally:
            stopping.set()
            server.join()
            ftp.close()
        self.assertEqual(accepted, [])

    def test_every_spelling_of_loopback_is_refused_and_served_when_allowed(self):
        with Listener() as target:
            for allowed in (False, True):
                with self.subTest(allowed=allowed), \
                        Gateway(local_targets=allowed, prefix=self.names.prefix) as gw:
                    gw.wait_ready()
                    for host in SPELLINGS:
                        before = target.accepted
                        answer = exchange(gw.browser_port,
                                          f"GET http://{host}:{target.port}/ HTTP/1.0\r\n\r\n".encode(), 2.0)
                        if allowed:
                            # The gateway connects to the address it parsed: the listener sees it.
                            self.assertFalse(answer.startswith(FORBIDDEN), host)
                            self.assertTrue(qgtest.wait_for(lambda: target.accepted > before), host)
                        else:
                            self.assertTrue(answer.startswith(FORBIDDEN), (host, answer[:100]))
                            self.assertEqual(target.accepted, before, host)
                    # A host no browser would accept is refused, whatever the setting.
                    self.assertTrue(exchange(gw.browser_port,
                                             f"GET http://1.2.3.256:{target.port}/ HTTP/1.0\r\n\r\n"
                                             .encode()).startswith(FORBIDDEN))
                    self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
