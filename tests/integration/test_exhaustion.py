# ctest: labels=threaded timeout=240 serial
"""Exhaustion survived: with its descriptors used up (a limit of 256 and 1,000 idle browser
connections) the gateway stays near idle instead of spinning on its listener, and serves a
normal request again once the pressure ends; Host\\maxConnections holds the number of
browser connections it serves at once."""

import multiprocessing
import os
import resource
import socket
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import qgtest
from qgtest import Gateway, HANG, LOOPBACK, SLOW

BODY = b"served\n"


class Origin:
    """An origin server that answers after `delay` seconds and counts the most requests it held
    at once (.most)."""

    def __init__(self, delay=0.0):
        self.delay = delay
        self.most = 0
        self._open = 0
        self._lock = threading.Lock()

    def __enter__(self):
        delay = self.delay
        origin = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with origin._lock:
                    origin._open += 1
                    origin.most = max(origin.most, origin._open)
                try:
                    time.sleep(delay)
                finally:
                    with origin._lock:
                        origin._open -= 1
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


def served_inodes(pid, port):
    """The sockets of the established connections on the browser port that the gateway holds."""
    inodes = qgtest.socket_inodes(pid)
    return {inode for p, state, inode in qgtest._tcp_table() if p == port and state == "01" and inode in inodes}


def served_connections(pid, port):
    return len(served_inodes(pid, port))


def get(port, url, timeout=60.0):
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


def loop_clients(port, url, count, stop):
    """count threads that GET the url through the gateway over and over until stop is set."""
    def client():
        while not stop.is_set():
            get(port, url, timeout=2)

    threads = [threading.Thread(target=client) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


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
                self.assertTrue(qgtest.wait_for(lambda: qgtest.open_descriptors(gw.pid) >= 250), qgtest.open_descriptors(gw.pid))
                time.sleep(0.5)
                before = cpu_seconds(gw.pid)
                time.sleep(2.0)
                used = (cpu_seconds(gw.pid) - before) / 2.0
                self.assertLess(used, 0.25, f"the gateway used {used:.0%} of a core while exhausted")
            finally:
                for s in held:
                    s.close()
            # Served once the pressure has ended (how soon is the benchmark's to measure).
            answer = get(gw.browser_port, origin.url)
            self.assertTrue(answer.endswith(BODY), answer[:200])
            self.assertEqual(gw.stop(), 0)

    def test_max_connections_holds_the_number_served(self):
        with Origin() as origin, Gateway() as gw:
            gw.setting("Host", "maxConnections", 10)
            # The held connections send nothing: they must outlast a busy machine's slow checks.
            gw.setting("Host", "requestSeconds", 600)
            gw.wait_ready()
            self.assertTrue(get(gw.browser_port, origin.url).endswith(BODY))
            held = idle_connections(gw.browser_port, 30)
            try:
                # Ten browser connections served, the rest closed at once instead of waiting in
                # the listener's queue in front of everybody else.
                self.assertTrue(qgtest.wait_for(
                    lambda: served_connections(gw.pid, gw.browser_port) == 10))
                time.sleep(0.5 * SLOW)
                self.assertEqual(served_connections(gw.pid, gw.browser_port), 10)
                self.assertEqual(get(gw.browser_port, origin.url, timeout=10), b"",
                                 "served beyond Host\\maxConnections")
            finally:
                for s in held:
                    s.close()
            self.assertTrue(qgtest.wait_for(lambda: get(gw.browser_port, origin.url).endswith(BODY)))
            self.assertEqual(gw.stop(), 0)

    def test_max_connections_holds_with_few_descriptors(self):
        """With 64 descriptors, 100 clients looping against a slow origin (2 s an answer, so a
        served connection is seen in two samples in a row however slowly a busy machine samples):
        at no moment more than Host\\maxConnections browser connections served. A settings read
        that failed for want of a descriptor used to give the default limit."""
        with Origin(delay=2.0) as origin, Gateway() as gw:
            gw.setting("Host", "maxConnections", 10)
            gw.wait_ready()
            resource.prlimit(gw.pid, resource.RLIMIT_NOFILE, (64, 64))
            # The clients in processes of their own, so the sampling here keeps its pace.
            stop = multiprocessing.Event()
            clients = [multiprocessing.Process(target=loop_clients, args=(gw.browser_port, origin.url, 25, stop))
                       for _ in range(4)]
            for c in clients:
                c.start()
            most = 0
            samples = 0
            try:
                deadline = time.monotonic() + 8 * SLOW
                # A connection the gateway closes at once may still show in one sample: only those
                # seen in two samples in a row (served, for a slow origin's 2 s) are counted.
                before = set()
                while time.monotonic() < deadline:
                    now = served_inodes(gw.pid, gw.browser_port)
                    most = max(most, len(now & before))
                    before = now
                    samples += 1
            finally:
                stop.set()
                for c in clients:
                    c.join()
            print(f"most browser connections served at once: {most} in {samples} samples; "
                  f"most requests at the origin at once: {origin.most}")
            self.assertLessEqual(origin.most, 10)
            self.assertLessEqual(most, 10)
            self.assertGreater(most, 0)
            self.assertEqual(gw.stop(), 0)


class OneMachineCannotTakeEveryConnection(unittest.TestCase):
    HOLDER = "127.0.0.2"
    OTHER = "127.0.0.3"

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 11000:
            self.skipTest(f"10,000 connections need more descriptors than {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def test_another_machine_is_served_while_one_holds_ten_thousand_idle_connections(self):
        with Origin() as origin, Gateway() as gw:
            gw.setting("Host", "requestSeconds", 600)  # the holder's connections stay open
            gw.wait_ready()
            held = []
            try:
                for _ in range(10000):
                    s = socket.socket()
                    s.setblocking(False)
                    s.bind((self.HOLDER, 0))
                    s.connect_ex((LOOPBACK, gw.browser_port))
                    held.append(s)
                # The first 256 are served; every one after them is closed at once.
                self.assertTrue(qgtest.wait_for(
                    lambda: served_connections(gw.pid, gw.browser_port) >= 256))
                time.sleep(0.5 * SLOW)
                self.assertEqual(served_connections(gw.pid, gw.browser_port), 256)
                took = []
                for _ in range(5):
                    started = time.monotonic()
                    with socket.create_connection((LOOPBACK, gw.browser_port), timeout=HANG,
                                                  source_address=(self.OTHER, 0)) as s:
                        s.sendall(f"GET {origin.url} HTTP/1.0\r\n\r\n".encode())
                        answer = b""
                        while chunk := s.recv(65536):
                            answer += chunk
                    took.append(time.monotonic() - started)
                    self.assertTrue(answer.endswith(BODY), answer[:200])
                print("answers to " + self.OTHER + " while " + self.HOLDER + " holds 10,000 connections: "
                      + ", ".join(f"{t * 1000:.1f} ms" for t in took))
                # Served at all is the point: without the per-machine limit the other machine
                # would wait behind the holder's connections for their 600 s. The goal of 100 ms
                # is the benchmark's to measure.
            finally:
                for s in held:
                    s.close()
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
