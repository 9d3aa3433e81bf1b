# ctest: labels=threaded timeout=300
"""What the next hop is sent: a target rebuilt from the parts the gateway checked (scheme, host,
port, path and query) with a Host line naming the same host, never the browser's text, which the
upstream proxy may read as another host. Spellings that parsers read differently go through
tinyproxy and Squid to two recording origins: the one the gateway checked ("named") and the one
hidden in the spelling ("hidden"). Either the named origin gets the request and the hidden one
nothing, or the gateway refuses the request (400) and neither gets anything."""

import unittest

import peers
from peers import LOOPBACK, SLOW, exchange, split_response, start_gateway

NAMED, REFUSED = "named", "refused"

# name, target, Host line (None: none), what happens. {named} and {hidden} are the two origins'
# host:port.
SPELLINGS = [
    ("a query holding @", "http://{named}?@{hidden}/", None, NAMED),
    ("a fragment holding @", "http://{named}#@{hidden}/", None, NAMED),
    ("a path holding @", "http://{named}/@{hidden}/", None, NAMED),
    ("a query after a path holding @", "http://{named}/x?a=@{hidden}/", None, NAMED),
    ("the scheme in capitals", "HTTP://{named}/", None, NAMED),
    ("a Host line naming another server", "http://{named}/", "Host: {hidden}", NAMED),
    ("origin form with @ in the query", "/?@{hidden}/", "Host: {named}", NAMED),
    ("userinfo", "http://{hidden}@{named}/", None, REFUSED),
    ("userinfo ending in a backslash", "http://{named}\\@{hidden}/", None, REFUSED),
    ("userinfo ending in a semicolon", "http://{named};@{hidden}/", None, REFUSED),
    ("an encoded @ in the authority", "http://{named}%40{hidden}/", None, REFUSED),
    ("an encoded slash before @", "http://{hidden}%2f@{named}/", None, REFUSED),
    ("origin form, Host line with userinfo", "/", "Host: {hidden}@{named}", REFUSED),
]


class RebuiltTargets(unittest.TestCase):
    def check_through(self, upstream):
        with peers.RecordingOrigin() as named, peers.RecordingOrigin() as hidden, \
                start_gateway({"Connection": {"useProxy": 1, "ProxyAddress": LOOPBACK,
                                              "ProxyPort": upstream.port}}) as gateway:
            parts = {"named": f"{LOOPBACK}:{named.port}", "hidden": f"{LOOPBACK}:{hidden.port}"}
            for name, target, host, outcome in SPELLINGS:
                with self.subTest(upstream=type(upstream).__name__, spelling=name):
                    before_named, before_hidden = len(named.requests), len(hidden.requests)
                    head = f"GET {target.format(**parts)} HTTP/1.1\r\n"
                    if host is not None:
                        head += host.format(**parts) + "\r\n"
                    answer = exchange(gateway.port, (head + "\r\n").encode("latin-1"),
                                      timeout=30 * SLOW)
                    status, _, body = split_response(answer)
                    if outcome == NAMED:
                        self.assertEqual(status.split(" ")[1:2], ["200"], answer[:300])
                        got = named.wait_requests(before_named + 1)
                        self.assertEqual(len(got), before_named + 1)
                        self.assertEqual(got[-1].headers("Host"), [parts["named"]])
                    else:
                        self.assertEqual(status.split(" ")[1:2], ["400"], answer[:300])
                        self.assertEqual(len(named.requests), before_named)
                    self.assertEqual(len(hidden.requests), before_hidden,
                                     f"the hidden origin got {hidden.requests[-1].request_line!r}"
                                     if hidden.requests else "")

    def test_through_tinyproxy(self):
        with peers.Tinyproxy() as upstream:
            self.check_through(upstream)

    def test_through_squid(self):
        with peers.Squid() as upstream:
            self.check_through(upstream)


class WhatTheUpstreamGets(unittest.TestCase):
    """The exact request line and Host line a recording upstream proxy receives."""

    def test_request_line_and_host_line_are_rebuilt(self):
        cases = [
            ("GET http://127.0.0.1:8000?@127.0.0.1:4/ HTTP/1.1\r\n\r\n",
             "GET http://127.0.0.1:8000/?@127.0.0.1:4/ HTTP/1.1", []),
            ("GET HTTP://127.0.0.1:0081/a?b#c HTTP/1.1\r\nHost: 127.0.0.1:4\r\n\r\n",
             "GET http://127.0.0.1:81/a?b HTTP/1.1", ["127.0.0.1:81"]),
            ("GET /p?q HTTP/1.1\r\nHost: 127.0.0.1:81\r\n\r\n",
             "GET http://127.0.0.1:81/p?q HTTP/1.1", ["127.0.0.1:81"]),
            ("GET http://[::1]:8080 HTTP/1.1\r\n\r\n", "GET http://[::1]:8080/ HTTP/1.1", []),
        ]
        with peers.RecordingOrigin() as proxy, start_gateway({"Connection": {
                "useProxy": 1, "ProxyAddress": LOOPBACK, "ProxyPort": proxy.port}}) as gateway:
            for request, line, hosts in cases:
                with self.subTest(request.split("\r\n")[0]):
                    before = len(proxy.requests)
                    exchange(gateway.port, request.encode(), timeout=30 * SLOW)
                    got = proxy.wait_requests(before + 1)
                    self.assertEqual(len(got), before + 1, "the proxy got no request")
                    self.assertEqual((got[-1].request_line, got[-1].headers("Host")), (line, hosts))


if __name__ == "__main__":
    unittest.main()
