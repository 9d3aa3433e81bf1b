# ctest: labels=threaded timeout=240 serial
"""Exhaustion survived: with its descriptors used up (a limit of 256 and 1,000 idle browser
connections) the gateway stays near idle instead of spinning on its listener, and serves a
normal request again once the pressure ends; Host\\maxConnections holds the number of
browser connections it serves at once, and at that limit connections still reading their heads
make room for a whole request; a connection that sends nothing counts once the gateway has
taken it, after the deferral of the accept; a cap counts connections still open at the browser's
end."""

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


def peer_closed(s):
    """Whether the gateway has closed (or reset) the connection, without waiting."""
    try:
        return s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def idle_connections(port, count):
    """count connections to the port that send nothing."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((LOOPBACK, port))
        held.append(s)
    return held


def heads_begun(port, count):
    """count connections to the port, each sending the first byte of a head and nothing more:
    the gateway takes them in the order they were opened."""
    held = []
    for _ in range(count):
        s = socket.create_connection((LOOPBACK, port), timeout=HANG)
        s.sendall(b"G")
        s.setblocking(False)  # peer_closed looks without waiting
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
        """Ten connections that have begun a head and send no more hold every slot: the ones after
        them are closed at once, but a request that is whole is served, in place of the oldest of
        the ten."""
        with Origin() as origin, Gateway() as gw:
            gw.setting("Host", "maxConnections", 10)
            # The held heads never end: they must outlast a busy machine's slow checks.
            gw.setting("Host", "requestSeconds", 600)
            gw.wait_ready()
            self.assertTrue(get(gw.browser_port, origin.url).endswith(BODY))
            held = heads_begun(gw.browser_port, 30)
            try:
                # Ten browser connections served, the rest closed at once instead of waiting in
                # the listener's queue in front of everybody else.
                self.assertTrue(qgtest.wait_for(
                    lambda: served_connections(gw.pid, gw.browser_port) == 10))
                time.sleep(0.6 * SLOW)
                self.assertEqual(served_connections(gw.pid, gw.browser_port), 10)
                kept = [s for s in held if not peer_closed(s)]
                self.assertEqual(len(kept), 10)
                # A whole request is served (the gateway waits a moment before it closes a
                # connection for room, and the ten have waited), in place of the oldest reader of
                # a head: the first kept, as they were taken in the order they were opened.
                answer = get(gw.browser_port, origin.url)
                self.assertTrue(answer.endswith(BODY), f"not served at the limit: {answer[:200]!r}")
                self.assertTrue(qgtest.wait_for(lambda: peer_closed(kept[0])),
                                "the oldest connection still reading its head was not closed")
                self.assertEqual([peer_closed(s) for s in kept[1:]], [False] * 9)
                self.assertLessEqual(served_connections(gw.pid, gw.browser_port), 10)
            finally:
                for s in held:
                    s.close()
            self.assertTrue(qgtest.wait_for(lambda: get(gw.browser_port, origin.url).endswith(BODY)))
            self.assertEqual(gw.stop(), 0)

    def test_connections_that_send_nothing_count_once_taken(self):
        """Connections that send nothing are the system's until the deferral of the accept is
        over; then the gateway takes them, and they count against Host\\maxConnections as any
        other: ten served, the other twenty closed."""
        with Gateway() as gw:
            gw.setting("Host", "maxConnections", 10)
            gw.setting("Host", "requestSeconds", 600)
            gw.wait_ready()
            held = [socket.create_connection((LOOPBACK, gw.browser_port), timeout=HANG) for _ in range(30)]
            for s in held:
                s.setblocking(False)  # peer_closed looks without waiting
            try:
                # Ten open at most while all thirty are taken: twenty closed means all are.
                self.assertTrue(qgtest.wait_for(lambda: sum(map(peer_closed, held)) == 20),
                                sum(map(peer_closed, held)))
                self.assertEqual(served_connections(gw.pid, gw.browser_port), 10)
            finally:
                for s in held:
                    s.close()
            self.assertEqual(gw.stop(), 0)

    def test_slow_heads_from_many_addresses_leave_room_for_a_whole_request(self):
        """Machines with many addresses open connections and send their heads a byte at a time:
        at the limit they are closed, the oldest first, and a machine with a whole request is
        served every time."""
        with Origin() as origin, Gateway() as gw:
            gw.setting("Host", "maxConnections", 40)
            gw.setting("Host", "requestSeconds", 600)  # their heads never time out meanwhile
            gw.wait_ready()
            held = []
            try:
                def slow_head(i):
                    s = socket.socket()
                    s.bind((f"127.0.0.{10 + i % 20}", 0))  # 20 alias addresses
                    s.connect((LOOPBACK, gw.browser_port))
                    s.sendall(b"GET http://")  # and never the rest
                    held.append(s)

                for i in range(40):
                    slow_head(i)
                self.assertTrue(qgtest.wait_for(
                    lambda: served_connections(gw.pid, gw.browser_port) == 40))
                time.sleep(0.6 * SLOW)
                for i in range(5):
                    answer = get(gw.browser_port, origin.url)
                    self.assertTrue(answer.endswith(BODY), f"not served at the limit: {answer[:200]!r}")
                    # The slot is taken again by another slow head, so the next request meets the
                    # limit too.
                    self.assertTrue(qgtest.wait_for(lambda: peer_closed(held[i])),
                                    f"slow head {i} (the oldest) was not closed")
                    slow_head(40 + i)
                    self.assertTrue(qgtest.wait_for(
                        lambda: served_connections(gw.pid, gw.browser_port) == 40))
                self.assertEqual([peer_closed(s) for s in held], [True] * 5 + [False] * 40)
            finally:
                for s in held:
                    s.close()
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
                # A connection over the limit is accepted, then closed at once, by whichever
                # worker took it (several take connections at a time): it may show in a sample or
                # two. Only connections held a second or longer count as served (a served one is
                # held for the slow origin's 2 s).
                first_seen = {}
                while time.monotonic() < deadline:
                    now = served_inodes(gw.pid, gw.browser_port)
                    at = time.monotonic()
                    first_seen = {inode: first_seen.get(inode, at) for inode in now}
                    most = max(most, sum(1 for seen in first_seen.values() if at - seen >= 1.0))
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


class PerMachineCapCountsOpenConnections(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(8192, hard), hard))

    def test_connections_the_browser_closed_leave_room_under_the_default_cap(self):
        """256 browser connections (the default Host\\maxConnectionsPerMachine) whose requests
        wait on a server that never answers, given up by the browser: they are closed, and 256
        more at once from the same machine are all served while the first still wait."""
        silent = socket.socket()
        silent.bind((LOOPBACK, 0))
        silent.listen(1024)  # connects, takes the requests into its queue, never answers
        self.addCleanup(silent.close)
        silent_url = f"http://{LOOPBACK}:{silent.getsockname()[1]}/"
        with Origin() as origin, Gateway() as gw:
            gw.wait_ready()
            given_up = []
            try:
                for _ in range(256):
                    s = socket.create_connection((LOOPBACK, gw.browser_port), timeout=10 * SLOW)
                    s.sendall(f"GET {silent_url} HTTP/1.0\r\n\r\n".encode())
                    given_up.append(s)
                self.assertTrue(qgtest.wait_for(
                    lambda: served_connections(gw.pid, gw.browser_port) == 256))
            finally:
                for s in given_up:
                    s.close()
            answers = [None] * 256

            def fetch(i):
                answers[i] = get(gw.browser_port, origin.url)

            threads = [threading.Thread(target=fetch, args=(i,)) for i in range(256)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            failed = [i for i, a in enumerate(answers) if not a.endswith(BODY)]
            self.assertEqual(failed, [], f"{len(failed)} of 256 not served")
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
