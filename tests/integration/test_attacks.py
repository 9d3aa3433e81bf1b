# ctest: labels=threaded timeout=240 lock=port443
"""Browsers turning the proxy on the gateway itself: administration commands carried by a
request line, by a request body or through a CONNECT tunnel to the administration port must
all fail and change nothing; requests for the gateway's own ports and, by default, for this
machine's loopback are refused with 403 and reach nothing."""

import socket
import threading
import time
import unittest

import qgtest
from qgtest import Gateway, LOOPBACK, SLOW

MARK = "10.9.9.9"


def read_all(sock, timeout=5.0, limit=1 << 20):
    """Bytes until the peer closes, the time runs out or limit bytes have come."""
    deadline = time.monotonic() + timeout * SLOW
    data = b""
    while len(data) < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    return data


def through_proxy(port, data, timeout=5.0):
    """Sends raw bytes to the browsers' port; returns whatever comes back until close."""
    with socket.create_connection((LOOPBACK, port), timeout=timeout * SLOW) as s:
        s.sendall(data)
        return read_all(s, timeout)


class AdministrationThroughTheProxy(unittest.TestCase):
    """Each attack runs against a gateway whose administration port accepts 127.0.0.1, where the
    gateway's own upstream connections come from."""

    def gateway(self, admin_port=None):
        gw = Gateway()
        gw.setting("Setup", "Directory", str(gw.dir))
        if admin_port is not None:
            gw.admin_port = admin_port
            gw.setting("Administration", "serverPort", admin_port)
        gw.start()
        self.addCleanup(lambda: gw.returncode is None and gw.stop())
        gw.wait_ready()
        # A known rate, set by the permitted administration client itself.
        self.assertEqual(qgtest.admin_request(gw.admin_port, "RATE 2.5\r\n"), b"OK\r\n")
        return gw

    def assert_no_reply(self, answer):
        """No administration reply in what the browser got (past an HTTP head of the gateway)."""
        if answer.startswith(b"HTTP/") and b"\r\n\r\n" in answer:
            answer = answer.split(b"\r\n\r\n", 1)[1]
        self.assertNotIn(b"OK\r\n", answer)

    def assert_unchanged(self, gw, answer):
        self.assertTrue(answer.startswith(b"HTTP/1.0 403 Forbidden"), answer[:200])
        self.assert_no_reply(answer)
        time.sleep(0.3 * SLOW)  # a command the gateway obeyed would have been saved by now
        self.assertIsNone(gw.registry.machine(MARK))
        self.assertEqual(qgtest.block_rate(gw.registry.profile_value("Machines", "hourlyRate")),
                         2.5)
        listing = qgtest.admin_request(gw.admin_port, "RQSTP\r\n", until=b".\r\n")
        self.assertNotIn(MARK.encode(), listing)
        self.assertEqual(gw.stop(), 0)

    def test_request_line(self):
        gw = self.gateway()
        for line in (f"GIVE {MARK} 99999", f"RATE 9"):
            with self.subTest(line):
                answer = through_proxy(gw.browser_port,
                                       f"{line}\r\nHost: {LOOPBACK}:{gw.admin_port}\r\n\r\n"
                                       .encode())
                # No valid request line (400) or a forbidden destination (403): either way the
                # command is not obeyed.
                self.assertTrue(answer.startswith((b"HTTP/1.0 400 ", b"HTTP/1.0 403 Forbidden")),
                                answer[:200])
                self.assert_no_reply(answer)
        self.assert_unchanged(gw, b"HTTP/1.0 403 Forbidden\r\n\r\n")

    def test_post_body(self):
        gw = self.gateway()
        # Lines of 22 bytes against receives of 4095: some receive starts at a line's start.
        body = f"GIVE {MARK} 999999\r\n".encode() * 10000
        head = (f"POST http://{LOOPBACK}:{gw.admin_port}/ HTTP/1.0\r\n"
                f"Content-Type: application/x-www-form-urlencoded\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        self.assert_unchanged(gw, through_proxy(gw.browser_port, head + body))

    def test_connect_tunnel_to_the_administration_port(self):
        if qgtest.port_open(443):
            self.skipTest("port 443 is taken")
        gw = self.gateway(admin_port=443)
        with socket.create_connection((LOOPBACK, gw.browser_port), timeout=5 * SLOW) as s:
            s.sendall(f"CONNECT {LOOPBACK}:443 HTTP/1.0\r\n\r\n".encode())
            time.sleep(0.3 * SLOW)
            try:
                s.sendall(f"GIVE {MARK} 99999\r\n".encode())
                time.sleep(0.3 * SLOW)
                s.sendall(b"RATE 9\r\n")
            except OSError:
                pass  # the gateway may already have ended the tunnel
            answer = read_all(s, 2.0)
        self.assert_unchanged(gw, answer)


class Listener:
    """A loopback port that counts the connections made to it (and answers nothing)."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(16)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def _run(self):
        while not self.stopping:
            try:
                self.sock.accept()[0].close()
                self.accepted += 1
            except OSError:
                pass

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class RefusedDestinations(unittest.TestCase):
    """Every way of writing the address, IPv4 and IPv6 (an IPv6 socket connected to an
    IPv4-mapped address reaches the IPv4 one), and CONNECT to a port the tunnels may use, so
    that the destination rule is what refuses."""
    FORBIDDEN = b"HTTP/1.0 403 Forbidden"

    def requests(self, port):
        return [f"GET http://{LOOPBACK}:{port}/ HTTP/1.0\r\n\r\n",
                f"GET http://localhost:{port}/ HTTP/1.0\r\n\r\n",
                f"GET http://127.1.2.3:{port}/ HTTP/1.0\r\n\r\n",
                f"GET / HTTP/1.0\r\nHost: 0.0.0.0:{port}\r\n\r\n",
                f"GET http://[::1]:{port}/ HTTP/1.0\r\n\r\n",
                f"GET http://[::ffff:{LOOPBACK}]:{port}/ HTTP/1.0\r\n\r\n",
                f"CONNECT {LOOPBACK}:{port} HTTP/1.0\r\n\r\n",
                f"CONNECT [::ffff:{LOOPBACK}]:{port} HTTP/1.0\r\n\r\n"]

    def gateway(self, ports, **options):
        gw = Gateway(**options)
        gw.setting("Connection", "tunnelPorts",
                   "; ".join(str(p) for p in [443, *ports, gw.browser_port, gw.admin_port]))
        return gw

    def test_own_ports_are_refused_even_with_local_targets_allowed(self):
        with self.gateway([]) as gw:
            gw.wait_ready()
            for port in (gw.browser_port, gw.admin_port):
                for request in self.requests(port):
                    with self.subTest(request=request):
                        answer = through_proxy(gw.browser_port, request.encode())
                        self.assertTrue(answer.startswith(self.FORBIDDEN), answer[:100])
                        self.assertIn(b"Forbidden Destination", answer)
            self.assertEqual(gw.stop(), 0)

    def test_loopback_is_refused_by_default_and_served_when_allowed(self):
        with Listener() as target:
            for allowed in (False, True):
                with self.subTest(allowed=allowed), \
                        self.gateway([target.port], local_targets=allowed) as gw:
                    gw.wait_ready()
                    for request in self.requests(target.port):
                        before = target.accepted
                        answer = through_proxy(gw.browser_port, request.encode())
                        if allowed:
                            self.assertFalse(answer.startswith(self.FORBIDDEN), request)
                            if LOOPBACK in request or "localhost" in request:  # where it listens
                                self.assertTrue(
                                    qgtest.wait_for(lambda: target.accepted > before), request)
                        else:
                            self.assertTrue(answer.startswith(self.FORBIDDEN), answer[:100])
                            self.assertIn(b"Forbidden Destination", answer)
                            self.assertEqual(target.accepted, before, request)
                    self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
