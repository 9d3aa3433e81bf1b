# ctest: labels=threaded timeout=240 serial
"""Exhaustion survived: with its descriptors used up (a limit of 256 and 1,000 idle browser
connections) the gateway stays near idle instead of spinning on its listener, and serves a
normal request within a second once the pressure ends; Host\\maxConnections holds the number of
browser connections it serves at once."""

import os
import resource
import socket
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import qgtest
from qgtest import Gateway, LOOPBACK, SLOW

BODY = b"served\n"


class Origin:
    def __enter__(self):
        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(BODY)))
                self.end_headers()
                self.wfile.write(BODY)

        self.server = ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://{LOOPBACK}:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def served_connections(pid, port):
    """The established connections on the browser port that the gateway holds."""
    inodes = qgtest.socket_inodes(pid)
    return sum(1 for p, state, inode in qgtest._tcp_table()
               if p == port and state == "01" and inode in inodes)


def get(port, url, timeout=5.0):
    """One GET through the gateway on a raw socket; the answer's bytes (b"" when none came)."""
    try:
        with socket.create_connection((LOOPBACK, port), timeout=timeout * SLOW) as s:
            s.sendall(f"GET {url} HTTP/1.0\r\n\r\n".encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data
                data += chunk
    except OSError:
        return b""


def idle_connections(port, count):
    """count connections to the port that send nothing."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((LOOPBACK, port))
        held.append(s)
    return held


class Exhaustion(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2048:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))

    def test_out_of_descriptors_the_gateway_idles_and_recovers(self):
        with Origin() as origin, Gateway() as gw:
            gw.wait_ready()
            self.assertTrue(get(gw.browser_port, origin.url).endswith(BODY))
            resource.prlimit(gw.pid, resource.RLIMIT_NOFILE, (256, 256))
            held = idle_connections(gw.browser_port, 1000)
            try:
                self.assertTrue(qgtest.wait_for(lambda: qgtest.open_descriptors(gw.pid) >= 250,
                                                10), qgtest.open_descriptors(gw.pid))
                time.sleep(0.5)
                before = cpu_seconds(gw.pid)
                time.sleep(2.0)
                used = (cpu_seconds(gw.pid) - before) / 2.0
                self.assertLess(used, 0.25, f"the gateway used {used:.0%} of a core while exhausted")
            finally:
                for s in held:
                    s.close()
            ended = time.monotonic()
            answer = get(gw.browser_port, origin.url)
            took = time.monotonic() - ended
            self.assertTrue(answer.endswith(BODY), answer[:200])
            self.assertLess(took, 1.0 * SLOW, f"served {took:.2f} s after the pressure ended")
            self.assertEqual(gw.stop(), 0)

    def test_max_connections_holds_the_number_served(self):
        with Origin() as origin, Gateway() as gw:
            gw.setting("Host", "maxConnections", 10)
            gw.wait_ready()
            self.assertTrue(get(gw.browser_port, origin.url).endswith(BODY))
            held = idle_connections(gw.browser_port, 30)
            try:
                # Ten browser connections served, the rest left waiting in the listener's queue.
                self.assertTrue(qgtest.wait_for(
                    lambda: served_connections(gw.pid, gw.browser_port) == 10, 5))
                time.sleep(0.5 * SLOW)
                self.assertEqual(served_connections(gw.pid, gw.browser_port), 10)
                answer = []
                waiting = threading.Thread(target=lambda: answer.append(
                    get(gw.browser_port, origin.url, timeout=10)))
                waiting.start()
                time.sleep(0.5 * SLOW)
                self.assertEqual(answer, [], "served beyond Host\\maxConnections")
            finally:
                for s in held:
                    s.close()
            waiting.join()
            self.assertTrue(answer[0].endswith(BODY), answer[0][:200])
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
