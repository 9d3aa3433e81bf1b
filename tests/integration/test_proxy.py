# ctest: labels=threaded timeout=300
"""The web proxy end to end: curl and raw browsers through QGSvc to real origin servers and to
tinyproxy as the upstream proxy, all on 127.0.0.1."""

import hashlib
import os
import tempfile
import time
import types
import unittest

import peers
import qgtest
from peers import LOOPBACK, SLOW, exchange, split_response, start_gateway
from qgtest import HANG


def curl(gateway, url, *args, timeout=60):
    """curl with the gateway as its HTTP proxy: .returncode, .stdout (bytes), .stderr."""
    code, out, err = qgtest.curl("--max-time", int(timeout * SLOW), "-x",
                                 f"http://{LOOPBACK}:{gateway.port}", *args, url,
                                 timeout=timeout + 10)
    return types.SimpleNamespace(returncode=code, stdout=out, stderr=err)


def header_lines_without(recorded, *names):
    lowered = tuple(n.lower() + ":" for n in names)
    return [line for line in recorded.header_lines if not line.lower().startswith(lowered)]


class DirectForwarding(unittest.TestCase):
    """Requests to an origin server: rewritten to path form, bodies untouched, answers relayed."""

    @classmethod
    def setUpClass(cls):
        cls.origin = cls.enterClassContext(peers.RecordingOrigin())
        cls.gateway = cls.enterClassContext(start_gateway({}))

    def last_request(self, before):
        requests = self.origin.wait_requests(before + 1)
        self.assertEqual(len(requests), before + 1, "the origin did not receive the request")
        return requests[-1]

    def assertClosedOnly(self, recorded):
        """No Proxy- line reaches an origin, and the browser's Connection line became "close"."""
        self.assertEqual([l for l in recorded.header_lines if l.lower().startswith("proxy-")], [])
        self.assertEqual(recorded.headers("Connection"), ["close"])

    def test_curl_requests_arrive_in_path_form(self):
        p = self.origin.port
        cases = [
            # url, request line at the origin, Host line at the origin
            (f"http://127.0.0.1:{p}", "GET / HTTP/1.1", f"127.0.0.1:{p}"),
            (f"http://127.0.0.1:{p}/a/b.html", "GET /a/b.html HTTP/1.1", f"127.0.0.1:{p}"),
            (f"http://127.0.0.1:{p}/find?q=quill&n=2", "GET /find?q=quill&n=2 HTTP/1.1",
             f"127.0.0.1:{p}"),
            (f"http://127.0.0.1:{p}/a//b?x=//y", "GET /a//b?x=//y HTTP/1.1", f"127.0.0.1:{p}"),
            (f"http://localhost:{p}/named", "GET /named HTTP/1.1", f"localhost:{p}"),
        ]
        for url, line, host in cases:
            with self.subTest(url=url):
                before = len(self.origin.requests)
                r = curl(self.gateway, url, "--path-as-is")
                self.assertEqual(r.returncode, 0, r.stderr)
                recorded = self.last_request(before)
                self.assertEqual(recorded.request_line, line)
                self.assertEqual(recorded.headers("Host"), [host])
                self.assertClosedOnly(recorded)
                # The origin's answer reaches curl unchanged.
                self.assertIn(f"line={line}\n".encode(), r.stdout)

    def test_raw_requests_are_rewritten_exactly(self):
        p = self.origin.port
        cases = [
            ("absolute URL without Host line gets one right after the request line",
             f"GET http://127.0.0.1:{p}/a/b.html?x=1 HTTP/1.0\r\nUser-Agent: raw\r\n"
             "Accept: */*\r\n\r\n",
             f"GET /a/b.html?x=1 HTTP/1.0", [f"Host:127.0.0.1:{p}", "User-Agent: raw",
                                             "Accept: */*"]),
            ("URL without a path",
             f"GET http://127.0.0.1:{p} HTTP/1.0\r\n\r\n",
             "GET / HTTP/1.0", [f"Host:127.0.0.1:{p}"]),
            ("browser's Host kept, Proxy- lines dropped, keep-alive becomes close",
             f"GET http://127.0.0.1:{p}/k HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n"
             "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
             "Proxy-Authorization: Basic eDp5\r\nX-Order: 1\r\nAccept: */*\r\n\r\n",
             "GET /k HTTP/1.1", [f"Host: 127.0.0.1:{p}", "X-Order: 1", "Accept: */*"]),
            ("lower-case header names",
             f"GET http://127.0.0.1:{p}/l HTTP/1.1\r\nhost: 127.0.0.1:{p}\r\n"
             "proxy-connection: keep-alive\r\nconnection: Keep-Alive, TE\r\nte: trailers\r\n\r\n",
             "GET /l HTTP/1.1", [f"host: 127.0.0.1:{p}", "te: trailers"]),
        ]
        for name, request, line, headers in cases:
            with self.subTest(name):
                before = len(self.origin.requests)
                answer = exchange(self.gateway.port, request.encode(), timeout=30 * SLOW)
                recorded = self.last_request(before)
                self.assertEqual(recorded.request_line, line)
                self.assertEqual(header_lines_without(recorded, "Connection"), headers)
                self.assertClosedOnly(recorded)
                self.assertEqual(recorded.body, b"")
                self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"), answer[:200])

    def test_request_body_passes_byte_for_byte(self):
        p = self.origin.port
        # Lines in the body that look like headers must not be taken for them, NULs must not cut
        # the body, and a body without a final CR LF must not gain one.
        body = (b"Host: 127.0.0.1:1\r\nProxy-Note: stays\r\n\x00\x00\x01bin\xff\xfe\r\n\r\n"
                b"Content-Length: 3\r\nConnection: keep-alive\r\ntail")
        head = (f"POST http://127.0.0.1:{p}/upload HTTP/1.0\r\n"
                f"Content-Type: application/octet-stream\r\nContent-Length: {len(body)}\r\n\r\n")
        cases = [
            ("in one piece", [head.encode() + body]),
            ("header and body apart, body in two pieces", [head.encode(), body[:9], body[9:]]),
        ]
        for name, pieces in cases:
            with self.subTest(name):
                before = len(self.origin.requests)
                answer = exchange(self.gateway.port, pieces, pause=0.2, timeout=30 * SLOW)
                recorded = self.last_request(before)
                self.assertEqual(recorded.request_line, "POST /upload HTTP/1.0")
                self.assertEqual(recorded.headers("Host"), [f"127.0.0.1:{p}"])
                self.assertEqual(recorded.body, body)
                self.assertIn(f"body-sha256={hashlib.sha256(body).hexdigest()}".encode(), answer)

    def test_five_megabyte_post_with_nuls_arrives_identical(self):
        body = peers.pattern_bytes(5 * 1024 * 1024)
        self.assertIn(b"\x00", body[:100])
        with tempfile.NamedTemporaryFile() as f:
            f.write(body)
            f.flush()
            before = len(self.origin.requests)
            r = curl(self.gateway, f"http://127.0.0.1:{self.origin.port}/big", "-H", "Expect:",
                     "-H", "Content-Type: application/octet-stream", "--data-binary", f"@{f.name}")
        self.assertEqual(r.returncode, 0, r.stderr)
        recorded = self.last_request(before)
        self.assertEqual(len(recorded.body), len(body))
        self.assertTrue(recorded.body == body, "the body arrived changed")
        self.assertIn(f"body-sha256={hashlib.sha256(body).hexdigest()}".encode(), r.stdout)


class Download(unittest.TestCase):
    def test_hundred_megabytes_arrive_with_the_same_sha256(self):
        with peers.Nginx() as nginx, start_gateway({}) as gateway:
            data = os.urandom(100 * 1024 * 1024)
            nginx.write("big.bin", data)
            expected = hashlib.sha256(data).hexdigest()
            del data
            with tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "big.bin")
                r = curl(gateway, f"http://127.0.0.1:{nginx.port}/big.bin", "-o", out,
                         timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                digest = hashlib.sha256()
                with open(out, "rb") as f:
                    for block in iter(lambda: f.read(1 << 20), b""):
                        digest.update(block)
            self.assertEqual(digest.hexdigest(), expected)


class Redirection(unittest.TestCase):
    """The upstream proxy settings, read afresh for every request, with tinyproxy as the proxy."""

    @classmethod
    def setUpClass(cls):
        cls.origin = cls.enterClassContext(peers.RecordingOrigin())
        cls.tinyproxy = cls.enterClassContext(peers.Tinyproxy())
        cls.gateway = cls.enterClassContext(start_gateway({}))

    def configure(self, use, address, choice, exceptions):
        self.gateway.set("Connection", "useProxy", use)
        self.gateway.set("Connection", "ProxyAddress", address)
        self.gateway.set("Connection", "ProxyPort", self.tinyproxy.port)
        self.gateway.set("Connection", "proxyExceptionChoice", choice)
        self.gateway.set("Connection", "proxyExceptions", exceptions)

    def test_choice_and_exception_list_decide_the_route(self):
        cases = [
            # useProxy, ProxyAddress, choice, exceptions, host of the URL, through the proxy
            (0, LOOPBACK, 0, "", "127.0.0.1", False),
            (1, "", 0, "", "127.0.0.1", False),                    # no proxy address: direct
            (1, LOOPBACK, 0, "localhost", "localhost", True),      # choice 0 ignores the list
            (1, LOOPBACK, 1, "localhost", "localhost", False),
            (1, LOOPBACK, 1, "localhost", "127.0.0.1", True),
            (1, LOOPBACK, 1, "", "localhost", True),               # empty list: always the proxy
            (1, LOOPBACK, 2, "", "localhost", False),              # empty list: never
            (1, LOOPBACK, 2, "localhost", "localhost", True),
            (1, LOOPBACK, 2, "localhost", "127.0.0.1", False),
            (1, LOOPBACK, 2, " other.lan ;; LOCAL ; ", "localhost", True),  # begins with, any case
            (1, LOOPBACK, 2, "localhost1", "localhost", False),    # a longer entry is no match
            (1, LOOPBACK, 2, "127.0.0", "127.0.0.1", True),
            (1, LOOPBACK, 2, f"localhost:{self.origin.port}", "localhost", False),  # names only
            (1, LOOPBACK, 1, "127.0.0.1", "127.0.0.1", False),
        ]
        for i, (use, address, choice, exceptions, host, proxied) in enumerate(cases):
            with self.subTest(use=use, address=address, choice=choice, exceptions=exceptions,
                              host=host):
                self.configure(use, address, choice, exceptions)
                url = f"http://{host}:{self.origin.port}/route{i}"
                r = curl(self.gateway, url)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f"line=GET /route{i} HTTP/1.1".encode(), r.stdout)
                recorded = [q for q in self.origin.requests
                            if q.request_line.startswith(f"GET /route{i} ")]
                self.assertEqual(len(recorded), 1)
                via = " ".join(recorded[0].headers("Via"))
                self.assertEqual("tinyproxy" in via, proxied, f"Via: {via!r}")
                # What tinyproxy received starts with the browser's own request line.
                seen = [line for line in self.tinyproxy.requests() if f"/route{i} " in line]
                self.assertEqual(seen, [f"GET {url} HTTP/1.1"] if proxied else [])


class ToUpstreamProxy(unittest.TestCase):
    """The exact bytes that reach the upstream proxy: a recording peer stands in for it."""

    def test_request_goes_unchanged_but_for_the_close_headers(self):
        body = b"a=1\x00\x00b=2\r\nProxy-In-Body: yes\r\n"
        cases = [
            ("GET with the browser's keep-alive headers",
             b"GET http://127.0.0.1:9/p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nUser-Agent: raw\r\n"
             b"Proxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\n"
             b"Connection: keep-alive\r\nAccept: */*\r\n\r\n",
             "GET http://127.0.0.1:9/p?q=1 HTTP/1.1",
             ["Host: 127.0.0.1:9", "User-Agent: raw", "Proxy-Authorization: Basic eDp5",
              "Accept: */*"], b""),
            ("POST with a body and no close headers of its own",
             b"POST http://127.0.0.1:9/form HTTP/1.0\r\nContent-Length: "
             + str(len(body)).encode() + b"\r\n\r\n" + body,
             "POST http://127.0.0.1:9/form HTTP/1.0", [f"Content-Length: {len(body)}"], body),
        ]
        with peers.RecordingOrigin() as proxy, start_gateway({"Connection": {
                "useProxy": 1, "ProxyAddress": LOOPBACK, "ProxyPort": proxy.port}}) as gateway:
            for name, request, line, headers, sent_body in cases:
                with self.subTest(name):
                    before = len(proxy.requests)
                    answer = exchange(gateway.port, request, timeout=30 * SLOW)
                    requests = proxy.wait_requests(before + 1)
                    self.assertEqual(len(requests), before + 1, "the proxy got no request")
                    recorded = requests[-1]
                    self.assertEqual(recorded.request_line, line)
                    self.assertEqual(
                        header_lines_without(recorded, "Connection", "Proxy-Connection"), headers)
                    self.assertEqual(recorded.headers("Connection"), ["close"])
                    self.assertEqual(recorded.headers("Proxy-Connection"), ["close"])
                    self.assertEqual(recorded.body, sent_body)
                    self.assertIn(f"line={line}\n".encode(), answer)


class RequestLimits(unittest.TestCase):
    """A browser that never finishes its request is dropped; a huge header block gets 431."""

    def assertClosedWithoutAnswer(self, answer):
        self.assertEqual(answer, b"", "the gateway answered a request it should have dropped")

    def test_request_read_has_a_time_limit(self):
        with peers.RecordingOrigin() as origin, start_gateway(
                {"Host": {"requestSeconds": 2}}) as gateway:
            p = origin.port
            head = f"POST http://127.0.0.1:{p}/slow HTTP/1.0\r\nContent-Length: 10\r\n"
            # The gateway closes (exchange raises when the browser's own wait runs out), and
            # not before the limit.
            start = time.monotonic()
            answer = exchange(gateway.port, [head.encode()], timeout=HANG)
            self.assertGreaterEqual(time.monotonic() - start, 1.8)
            self.assertClosedWithoutAnswer(answer)
            self.assertEqual(origin.requests, [])
            # One that connects and sends nothing is closed the same way: the system holds its
            # connection until the deferral of the accept is over, then the gateway takes it and
            # times its head.
            self.assertClosedWithoutAnswer(exchange(gateway.port, [], timeout=HANG))

            # A slow browser that finishes within the limit is served.
            request = f"GET http://127.0.0.1:{p}/paced HTTP/1.0\r\nX-A: 1\r\nX-B: 2\r\n\r\n".encode()
            answer = exchange(gateway.port, [request[:20], request[20:40], request[40:]],
                              pause=0.4, timeout=20 * SLOW)
            self.assertIn(b"line=GET /paced HTTP/1.0", answer)

    def test_stalled_body_is_ended_by_the_watchdog(self):
        # The time limit is the head's; a body that stops flowing is closed like a stalled
        # transfer, after Host\timeout (2 × 500 ms here), its head already at the server.
        with peers.StalledServer() as stalled, start_gateway(
                {"Host": {"requestSeconds": 60, "timeout": 2}}) as gateway:
            head = (f"POST http://127.0.0.1:{stalled.port}/slow HTTP/1.0\r\n"
                    "Content-Length: 10\r\n\r\n12345")
            start = time.monotonic()
            answer = exchange(gateway.port, [head.encode()], timeout=HANG)
            self.assertGreaterEqual(time.monotonic() - start, 0.9)
            self.assertClosedWithoutAnswer(answer)
            self.assertTrue(stalled.wait(lambda c: c and c[0]["closed"], HANG))
            self.assertTrue(stalled.connections[0]["data"].endswith(b"\r\n\r\n12345"))

    def test_header_block_has_a_size_limit(self):
        cases = {
            # maxHeaderBytes (None: the default) -> header size, body size, header ends, served
            4096: [(3000, 0, True, True),
                   (3000, 200000, True, True),    # the body does not count
                   (9000, 0, True, False),
                   (9000, 0, False, False)],      # answered without waiting for the end
            None: [(60000, 0, True, True),
                   (70000, 0, True, False)],
        }
        with peers.RecordingOrigin() as origin:
            for setting, requests in cases.items():
                # A head the gateway waited to see the end of would wait out the ten-minute
                # read limit, far past the minute the browser here waits.
                host = {"requestSeconds": 600}
                if setting:
                    host["maxHeaderBytes"] = setting
                with start_gateway({"Host": host}) as gateway:
                    for size, body_size, end, served in requests:
                        with self.subTest(maxHeaderBytes=setting, size=size, body=body_size,
                                          end=end):
                            path = f"/h{setting}-{size}-{body_size}-{end}"
                            body = peers.pattern_bytes(body_size)
                            head = (f"POST http://127.0.0.1:{origin.port}{path} HTTP/1.0\r\n"
                                    f"Content-Length: {body_size}\r\n")
                            head += "X-Fill: " + "f" * (size - len(head) - 12) + "\r\n"
                            head += "\r\n" if end else ""
                            answer = exchange(gateway.port, head.encode() + body, timeout=HANG)
                            arrived = [q for q in origin.requests
                                       if q.request_line.startswith(f"POST {path} ")]
                            if served:
                                self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK"),
                                                answer[:100])
                                self.assertEqual(len(arrived), 1)
                                self.assertTrue(arrived[0].body == body, "body changed")
                            else:
                                status, _, page = split_response(answer)
                                self.assertEqual(status, "HTTP/1.0 431 Request Header Fields Too Large")
                                self.assertIn(b"Request Header Fields Too Large", page)
                                self.assertEqual(arrived, [])


class Watchdog(unittest.TestCase):
    def test_stalled_upstream_is_closed_after_the_timeout(self):
        with peers.StalledServer() as stalled, start_gateway({}) as gateway:
            for timeout, seconds in [(2, 1.0), (4, 2.0)]:  # Host\timeout counts 500 ms units
                with self.subTest(timeout=timeout):
                    gateway.set("Host", "timeout", timeout)
                    before = len(stalled.connections)
                    # The request starts before the gateway connects: the upstream connection
                    # cannot close sooner than the limit after it. (How much later is the
                    # watchdog's unit tests' to check: a busy machine delays it any amount.)
                    start = time.monotonic()
                    answer = exchange(gateway.port,
                                      f"GET http://127.0.0.1:{stalled.port}/ HTTP/1.0\r\n\r\n"
                                      .encode(), timeout=HANG)
                    self.assertTrue(stalled.wait(
                        lambda c: len(c) > before and c[before]["closed"], HANG))
                    conn = stalled.connections[before]
                    self.assertIn(b"GET / HTTP/1.0\r\n", conn["data"])
                    self.assertGreaterEqual(conn["closed"] - start, seconds - 0.1)
                    # Nothing of an answer came: the browser gets the upstream-failure page.
                    self.assertTrue(answer.startswith(b"HTTP/1.0 502 Bad Gateway\r\n"), answer)
                    self.assertIn(b"Error connecting to server", answer)


if __name__ == "__main__":
    unittest.main()
