# ctest: labels=threaded timeout=240
"""The administration protocol over real TCP conversations with QGSvc (program mode), its
effect on the machine records in the registry, and on browsing through the gateway."""

import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import qgtest
from qgtest import AdminClient, Gateway, SLOW, wait_for

OK = b"OK\r\n"
ERROR = b"ERROR\r\n"
NO_ACCESS = (b'<HTML><H1>No Access</H1><HR size="2" color="#000000"><BR>You do not have access '
             b'to browse the Web.<BR><BR>Please contact your system administrator.</HTML>')


def started_gateway(test, **kwargs):
    """A program-mode gateway that is listening, stopped (exit 0 checked) when the test ends."""
    gw = Gateway(**kwargs)
    gw.setting("Setup", "Directory", str(gw.dir))  # no NoAccess.htm there
    gw.start()

    def finish():
        if gw.returncode is None:
            test.assertEqual(gw.stop(), 0)
    test.addCleanup(finish)
    gw.wait_ready()
    return gw


class Commands(unittest.TestCase):
    """SET, GIVE, RATE and the framing rules on one gateway; every case uses its own address."""

    @classmethod
    def setUpClass(cls):
        cls.gw = qgtest.started_gateway()

    @classmethod
    def tearDownClass(cls):
        assert cls.gw.stop() == 0

    def admin(self, line, until=b"\r\n", timeout=60.0):
        return qgtest.admin_request(self.gw.admin_port, line, until, timeout)

    def silent(self, client, wait=1.0):
        """Nothing arrives on client within wait seconds."""
        self.assertEqual(client.read(wait), b"")

    def rate(self):
        return qgtest.block_rate(self.gw.registry.profile_value("Machines", "hourlyRate"))

    def record(self, address):
        return self.gw.registry.machine(address)

    def test_set_with_full_date_and_time(self):
        cases = [
            ("10.0.1.1", "31/12/2030 23:59:59", qgtest.local_time(2030, 12, 31, 23, 59, 59)),
            ("10.0.1.2", "29/02/2032 00:00:00", qgtest.local_time(2032, 2, 29)),
            ("10.0.1.3", "1/6/2029 7:5:3", qgtest.local_time(2029, 6, 1, 7, 5, 3)),
        ]
        for address, when, expected in cases:
            with self.subTest(when):
                before = int(time.time())
                self.assertEqual(self.admin(f"SET {address} {when}\r\n"), OK)
                after = int(time.time())
                expiry, activated = self.record(address)
                self.assertEqual(expiry, expected)
                self.assertTrue(before <= activated <= after, (before, activated, after))

    def test_set_refuses_what_it_cannot_read(self):
        cases = [
            ("only a date", "SET 10.0.2.1 31/12/2030\r\n"),
            ("no space", "SET\r\n"),
            ("unreadable date", "SET 10.0.2.3 tomorrow 12:00:00\r\n"),
            ("unreadable time", "SET 10.0.2.4 31/12/2030 noon\r\n"),
            ("after January 2038", "SET 10.0.2.5 01/02/2038 00:00:00\r\n"),
            ("far future", "SET 10.0.2.6 01/01/2100 00:00:00\r\n"),
            ("before 1970", "SET 10.0.2.7 01/06/1969 00:00:00\r\n"),
            ("year at the end of int", "SET 10.0.2.8 1/1/-2147483648 0:0:0\r\n"),
            ("month at the end of int", "SET 10.0.2.9 1/-2147483648/2030 0:0:0\r\n"),
            # A day or time that does not exist would carry over into another one.
            ("nothing in range", "SET 10.0.2.10 32/13/2026 25:61:61\r\n"),
            ("day 32", "SET 10.0.2.11 32/01/2030 00:00:00\r\n"),
            ("29 February of a common year", "SET 10.0.2.12 29/02/2030 00:00:00\r\n"),
            ("31 April", "SET 10.0.2.13 31/04/2030 00:00:00\r\n"),
            ("day 0", "SET 10.0.2.14 0/04/2030 00:00:00\r\n"),
            ("month 0", "SET 10.0.2.15 1/0/2030 00:00:00\r\n"),
            ("hour 24", "SET 10.0.2.16 1/1/2030 24:00:00\r\n"),
            ("minute 60", "SET 10.0.2.17 1/1/2030 12:60:00\r\n"),
            ("second 60", "SET 10.0.2.18 1/1/2030 12:00:60\r\n"),
            ("a sign", "SET 10.0.2.19 +1/1/2030 12:00:00\r\n"),
            ("text after the time", "SET 10.0.2.20 1/1/2030 12:00:00pm\r\n"),
            ("a space after the time", "SET 10.0.2.21 1/1/2030 12:00:00 \r\n"),
        ]
        before = self.gw.registry.machines()
        for name, line in cases:
            with self.subTest(name):
                self.assertEqual(self.admin(line), ERROR)
        self.assertEqual(self.gw.registry.machines(), before)

    def test_give_moves_expiry_from_now(self):
        cases = [("10.0.3.1", "3600", 3600), ("10.0.3.2", "-60", -60), ("10.0.3.3", "+90", 90),
                 ("10.0.3.4", "0", 0)]
        for address, seconds, offset in cases:
            with self.subTest(seconds):
                before = int(time.time())
                self.assertEqual(self.admin(f"GIVE {address} {seconds}\r\n"), OK)
                after = int(time.time())
                expiry, activated = self.record(address)
                self.assertTrue(before + offset <= expiry <= after + offset,
                                (before + offset, expiry, after + offset))
                self.assertTrue(before <= activated <= after)

    def test_account_start_is_kept_until_cleared(self):
        address = "10.0.4.1"
        self.assertEqual(self.admin(f"GIVE {address} 600\r\n"), OK)
        _, started = self.record(address)
        time.sleep(1.1)
        self.assertEqual(self.admin(f"GIVE {address} 1200\r\n"), OK)
        self.assertEqual(self.record(address)[1], started)
        self.assertEqual(self.admin(f"SET {address} 01/01/1971 00:00:00\r\n"), OK)
        self.assertEqual(self.record(address),
                         (qgtest.never_activated(), qgtest.never_activated()))

    def test_give_sum_is_held_at_the_32_bit_range(self):
        cases = [("10.0.8.1", "9223372036854775807", 2**31 - 1),
                 ("10.0.8.2", "99999999999999999999999", 2**31 - 1),
                 ("10.0.8.3", "2147483647", 2**31 - 1),
                 ("10.0.8.4", "-9223372036854775808", -2**31)]
        for address, seconds, expected in cases:
            with self.subTest(seconds):
                self.assertEqual(self.admin(f"GIVE {address} {seconds}\r\n"), OK)
                self.assertEqual(self.record(address)[0], expected)

    def test_input_that_cannot_be_right_is_refused_and_changes_nothing(self):
        self.assertEqual(self.admin("RATE 3.25\r\n"), OK)
        cases = ["RATE nan\r\n", "RATE inf\r\n", "RATE -inf\r\n", "RATE 1e400\r\n",
                 "SET 999.1.1.1 31/12/2030 00:00:00\r\n", "SET 10.0.9 31/12/2030 00:00:00\r\n",
                 "SET hello 31/12/2030 00:00:00\r\n", "GIVE hello 60\r\n", "GIVE 60\r\n",
                 "GIVE  60\r\n", "GIVE 10.0.9.1.5 60\r\n", "GIVE 10.0.9.256 60\r\n",
                 "GIVE 10.0.9.-1 60\r\n", "GIVE 0x0a.0.9.1 60\r\n", "GIVE 10.0.9.1\t 60\r\n",
                 # Leading zeros: no machine has that address, and some read it as octal.
                 "GIVE 010.052.000.002 60\r\n", "SET 10.0.9.01 31/12/2030 00:00:00\r\n",
                 "GIVE 00.0.9.1 60\r\n",
                 # Seconds that are not a number.
                 "GIVE 10.0.9.2 abc\r\n", "GIVE 10.0.9.3 90xyz\r\n", "GIVE 10.0.9.4 \r\n",
                 "GIVE 10.0.9.5 1.5\r\n", "GIVE 10.0.9.6 - 60\r\n",
                 # A rate is an unsigned decimal number and nothing else.
                 "RATE -5\r\n", "RATE abc\r\n", "RATE 1.25xyz\r\n", "RATE\r\n", "RATE \r\n",
                 "RATE +2\r\n", "RATE 2.\r\n", "RATE 2,50\r\n", "RATE 0x10\r\n",
                 "RATE 2.5 \r\n"]
        before = self.gw.registry.machines()
        for line in cases:
            with self.subTest(line):
                self.assertEqual(self.admin(line), ERROR)
        self.assertEqual(self.gw.registry.machines(), before)
        self.assertEqual(self.rate(), 3.25)

    def test_rate_is_stored_as_a_double(self):
        for argument, expected in [("2.50", 2.5), ("0", 0.0), ("7", 7.0), ("1e-05", 1e-05)]:
            with self.subTest(argument):
                self.assertEqual(self.admin(f"RATE {argument}\r\n"), OK)
                block = self.gw.registry.profile_value("Machines", "hourlyRate")
                self.assertEqual(len(block), 8)
                self.assertEqual(qgtest.block_rate(block), expected)

    def test_unknown_or_lower_case_word_is_ignored_and_the_line_consumed(self):
        self.assertEqual(self.admin("RATE 3\r\n"), OK)
        with AdminClient(self.gw.admin_port) as client:
            for line in ("rate 9.5\r\n", "give 10.0.5.1 60\r\n", "Rqstp\r\n", "HELLO\r\n"):
                with self.subTest(line):
                    client.send(line)
                    self.silent(client)
            self.assertEqual(self.rate(), 3.0)
            self.assertIsNone(self.record("10.0.5.1"))
            # The ignored lines are gone: the next one is read on its own.
            self.assertEqual(client.request("RATE 4\r\n"), OK)
        self.assertEqual(self.rate(), 4.0)

    def test_line_in_three_segments_is_interpreted_once(self):
        with AdminClient(self.gw.admin_port) as client:
            before = int(time.time())
            client.send("GIVE 10.0.6.1 36")
            self.silent(client, 0.3)
            client.send("00")
            self.silent(client, 0.3)
            client.send("\r\n")
            self.assertEqual(client.read(60, until=OK), OK)
            self.silent(client, 0.3)
            after = int(time.time())
        expiry, _ = self.record("10.0.6.1")
        self.assertTrue(before + 3600 <= expiry <= after + 3600)

    def test_only_the_first_of_two_requests_in_one_packet_runs(self):
        self.assertEqual(self.admin("RATE 1\r\n"), OK)
        with AdminClient(self.gw.admin_port) as client:
            client.send("RATE 2.5\r\nRATE 7\r\n")
            self.assertEqual(client.read(60, until=OK), OK)
            self.silent(client, 0.3)
            client.send("GIVE 10.0.7.1 60\r\nGIVE 10.0.7.2 60\r\n")
            self.assertEqual(client.read(60, until=OK), OK)
            self.silent(client, 0.3)
        self.assertEqual(self.rate(), 2.5)
        self.assertIsNotNone(self.record("10.0.7.1"))
        self.assertIsNone(self.record("10.0.7.2"))

    def test_text_reaching_4096_bytes_without_line_end_is_dropped_with_the_connection(self):
        self.assertEqual(self.admin("RATE 6\r\n"), OK)
        with AdminClient(self.gw.admin_port) as client:
            client.send("RATE 8")
            for _ in range(4):
                client.send(b"0" * 1024)  # 4102 bytes in all, no CR LF
            self.assertTrue(client.peer_closed(60), "connection still open past 4096 bytes")
        self.assertEqual(self.rate(), 6.0)
        # A long line below the cap still counts.
        with AdminClient(self.gw.admin_port) as client:
            line = "RATE 1.5" + "0" * 3000 + "\r\n"
            for start in range(0, len(line), 1000):
                client.send(line[start:start + 1000])
                time.sleep(0.05)
            self.assertEqual(client.read(60, until=OK), OK)
        self.assertEqual(self.rate(), 1.5)

    def test_connect_close_cycles_leak_no_descriptors(self):
        port = self.gw.admin_port
        for _ in range(50):  # anything opened once (per-thread handles) is open now
            AdminClient(port).close()
        self.assertEqual(self.admin("RQSTP\r\n", until=b".\r\n")[-3:], b".\r\n")
        time.sleep(0.5)
        before = qgtest.open_descriptors(self.gw.pid)
        for i in range(10000):
            with AdminClient(port) as client:
                # Every fourth one waits for a reply, so the listener's short backlog (5) never
                # overflows into the client's one-second SYN retry.
                if i % 4 == 3:
                    self.assertEqual(client.request("RQSTP\r\n", until=b".\r\n")[-3:], b".\r\n")
        settled = wait_for(lambda: qgtest.open_descriptors(self.gw.pid) <= before)
        self.assertTrue(settled, f"{before} descriptors before, "
                                 f"{qgtest.open_descriptors(self.gw.pid)} after")
        self.assertEqual(self.admin("RATE 5\r\n"), OK)


class Listing(unittest.TestCase):
    def test_no_records_is_a_lone_full_stop(self):
        gw = started_gateway(self)
        with AdminClient(gw.admin_port) as client:
            self.assertEqual(client.request("RQSTP\r\n", until=b".\r\n"), b".\r\n")
            self.assertEqual(client.read(0.5), b"")

    def test_lists_browsers_and_given_machines_in_record_order(self):
        gw = started_gateway(self)
        qgtest.touch_browser_port(gw.browser_port)
        self.assertTrue(wait_for(gw.registry.machines))
        self.assertEqual(qgtest.admin_request(gw.admin_port, "GIVE 10.9.8.7 60\r\n"), OK)
        reply = qgtest.admin_request(gw.admin_port, "RQSTP\r\n", until=b".\r\n")
        self.assertEqual(reply, b"127.0.0.1\r\n10.9.8.7\r\n.\r\n")
        self.assertEqual(gw.stop(), 0)
        # Loading reads the indices from the highest down, so a restart turns the order round.
        again = started_gateway(self, registry=gw.registry)
        reply = qgtest.admin_request(again.admin_port, "RQSTP\r\n", until=b".\r\n")
        self.assertEqual(reply, b"10.9.8.7\r\n127.0.0.1\r\n.\r\n")


class PermittedPeers(unittest.TestCase):
    """Administration\\permittedPeers: ";"-separated addresses or ranges a.b.c.d-e.f.g.h."""

    CASES = [
        (None, {"127.0.0.1": True, "127.0.0.2": False}),
        ("10.0.0.1", {"127.0.0.1": False}),
        ("10.0.0.1;127.0.0.3", {"127.0.0.3": True, "127.0.0.1": False}),
        ("127.0.0.2-127.0.0.5", {"127.0.0.1": False, "127.0.0.2": True, "127.0.0.5": True,
                                 "127.0.0.6": False}),
    ]

    def test_only_permitted_peers_are_served(self):
        for setting, peers in self.CASES:
            with self.subTest(setting=setting):
                gw = Gateway()
                gw.setting("Setup", "Directory", str(gw.dir))
                if setting is not None:
                    gw.setting("Administration", "permittedPeers", setting)
                with gw:
                    gw.wait_ready()
                    for n, (peer, permitted) in enumerate(peers.items(), start=1):
                        with AdminClient(gw.admin_port, source=peer) as client:
                            if permitted:
                                reply = client.request(f"RATE {n}\r\n", timeout=0.5)
                                reply_give = client.request(f"GIVE 10.1.1.{n} 60\r\n",
                                                            timeout=0.5)
                            else:
                                # Closed at accept: the line, if it still goes out, is not read.
                                try:
                                    client.send(f"RATE {n}\r\nGIVE 10.1.1.{n} 60\r\n")
                                except OSError:
                                    pass
                                self.assertTrue(client.peer_closed(60), peer)
                        rate = qgtest.block_rate(gw.registry.profile_value("Machines",
                                                                           "hourlyRate"))
                        record = gw.registry.machine(f"10.1.1.{n}")
                        if permitted:
                            self.assertEqual((reply, reply_give, rate), (OK, OK, float(n)), peer)
                            self.assertIsNotNone(record, peer)
                        else:
                            self.assertNotEqual(rate, float(n), peer)
                            self.assertIsNone(record, peer)
                    self.assertEqual(gw.stop(), 0)


class Origin:
    """A small web server on a free loopback port answering every GET with a fixed page."""

    BODY = b"hello from the origin\n"

    def __enter__(self):
        body = self.BODY

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer((qgtest.LOOPBACK, 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://{qgtest.LOOPBACK}:{self.server.server_address[1]}/page"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class ConnectionBound(unittest.TestCase):
    """Administration\\maxConnections (default 64) connections are served at once; any further
    one is closed at accept, so a flood of them holds no more descriptors than that and the
    browsers keep theirs."""

    def test_a_flood_is_closed_at_accept_and_browsers_are_served(self):
        for setting, limit in [(None, 64), (5, 5)]:
            with self.subTest(setting=setting), Origin() as origin:
                gw = Gateway()
                gw.setting("Setup", "Directory", str(gw.dir))
                if setting is not None:
                    gw.setting("Administration", "maxConnections", setting)
                with gw:
                    gw.wait_ready()
                    self.check_bound(gw, limit, origin)
                    self.assertEqual(gw.stop(), 0)

    def check_bound(self, gw, limit, origin):
        before = qgtest.open_descriptors(gw.pid)
        held = [AdminClient(gw.admin_port) for _ in range(limit)]
        self.addCleanup(lambda: [c.close() for c in held])

        def served(client):
            return client.request("RQSTP\r\n", until=b".\r\n").endswith(b".\r\n")

        self.assertTrue(all(served(c) for c in held))
        refused = []
        for _ in range(6):  # 300 more, in batches; a command keeps each held one from idling out
            batch = [AdminClient(gw.admin_port) for _ in range(50)]
            refused += batch
            self.assertTrue(all(c.peer_closed(60) for c in batch))
            self.assertTrue(all(served(c) for c in held))
        # Each served connection holds its socket and its idle timer.
        self.assertLessEqual(qgtest.open_descriptors(gw.pid), before + 2 * limit + 2)
        for c in refused:
            c.close()
        code, status, _, body = qgtest.http_through(gw.browser_port, origin.url)
        self.assertEqual((code, status.split(" ")[1:2], body), (0, ["200"], origin.BODY))
        # A connection that ends makes room for the next.
        held.pop().close()

        def served_anew():
            with AdminClient(gw.admin_port) as client:
                return served(client)
        self.assertTrue(wait_for(served_anew, 10.0))


class EffectOnBrowsing(unittest.TestCase):
    def test_time_given_and_taken_decides_browsing(self):
        with Origin() as origin:
            gw = Gateway()
            folder = gw.registry.pages()
            response = str(folder / "left.htm")
            with open(response, "w") as f:
                f.write("<!--@minsleft-->")
            gw.setting("Setup", "Directory", str(folder))  # holds no NoAccess.htm
            gw.setting("SpecialRequests", "entries", 1)
            gw.setting("SpecialRequests", "request0", "quillgate.local")
            gw.setting("SpecialRequests", "responseFile0", response)
            self.addCleanup(lambda: gw.returncode is None and gw.stop())
            gw.start()
            gw.wait_ready()

            code, status, _, body = qgtest.http_through(gw.browser_port, origin.url)
            self.assertEqual((code, status.split(" ")[1:2], body), (0, ["200"], origin.BODY))

            self.assertEqual(qgtest.admin_request(gw.admin_port, "GIVE 127.0.0.1 -1\r\n"), OK)
            code, status, _, body = qgtest.http_through(gw.browser_port, origin.url)
            self.assertEqual(status, "HTTP/1.0 403 Forbidden")
            self.assertEqual(body, NO_ACCESS)

            self.assertEqual(qgtest.admin_request(gw.admin_port, "GIVE 127.0.0.1 3600\r\n"), OK)
            code, status, _, body = qgtest.http_through(gw.browser_port, origin.url)
            self.assertEqual((code, status.split(" ")[1:2], body), (0, ["200"], origin.BODY))

            code, out, err = qgtest.curl("--http0.9", "-x", f"http://127.0.0.1:{gw.browser_port}",
                                         "http://quillgate.local/")
            self.assertEqual(code, 0, err)
            self.assertIn(out.strip(), (b"59", b"60"))
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
