# ctest: labels=threaded timeout=300 lock=port443
"""Port-443 tunnels: curl over TLS through the gateway, straight and through tinyproxy as the
upstream proxy, and raw tunnels to an echo server to see every byte and every close."""

import hashlib
import os
import socket
import tempfile
import threading
import types
import unittest

import peers
import qgtest
from peers import LOOPBACK, SLOW, read_until_closed, start_gateway
from qgtest import HANG

CONNECT = b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\nUser-Agent: raw\r\n\r\n"
TUNNEL_ANSWER = b"HTTP/1.0 200 OK\r\n\r\n"


def curl_tls(gateway, url, *args, timeout=60):
    code, out, err = qgtest.curl("--max-time", int(timeout * SLOW), "-p", "-k", "-x",
                                 f"http://{LOOPBACK}:{gateway.port}", *args, url,
                                 timeout=timeout + 10)
    return types.SimpleNamespace(returncode=code, stdout=out, stderr=err)


def read_exactly(conn, count, timeout):
    conn.settimeout(timeout)
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def open_tunnel(gateway, request=CONNECT):
    """A browser socket with the tunnel answer already read and checked by the caller."""
    conn = socket.create_connection((LOOPBACK, gateway.port), timeout=30 * SLOW)
    conn.sendall(request)
    return conn


class CurlOverTls(unittest.TestCase):
    def test_https_both_directions_straight_and_through_tinyproxy(self):
        download = 3 * 1024 * 1024
        upload = peers.pattern_bytes(2 * 1024 * 1024 + 17)
        with peers.TlsServer() as tls, peers.Tinyproxy() as tinyproxy, \
                start_gateway({}) as gateway, tempfile.NamedTemporaryFile() as body:
            body.write(upload)
            body.flush()
            cases = [
                ("straight", {"useProxy": 0}),
                ("through tinyproxy", {"useProxy": 1, "ProxyAddress": LOOPBACK,
                                       "ProxyPort": tinyproxy.port}),
            ]
            for name, connection in cases:
                with self.subTest(name):
                    for key, value in connection.items():
                        gateway.set("Connection", key, value)
                    connects = len(tinyproxy.requests())
                    r = curl_tls(gateway, f"https://127.0.0.1/bytes/{download}")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(len(r.stdout), download)
                    self.assertTrue(r.stdout == peers.pattern_bytes(download), "download changed")
                    r = curl_tls(gateway, "https://127.0.0.1/upload", "-H", "Expect:",
                                 "--data-binary", f"@{body.name}")
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stdout.decode(), f"sha256={hashlib.sha256(upload).hexdigest()}"
                                                        f" length={len(upload)}\n")
                    seen = tinyproxy.requests()[connects:]
                    expected = 2 if connection["useProxy"] else 0
                    self.assertEqual([l for l in seen if l.startswith("CONNECT 127.0.0.1:443 ")],
                                     seen)
                    self.assertEqual(len(seen), expected, seen)


class RawTunnel(unittest.TestCase):
    def test_answer_then_bytes_unchanged_both_ways(self):
        data = peers.pattern_bytes(4 * 1024 * 1024 + 3)
        with peers.EchoServer() as echo, start_gateway({}) as gateway:
            with open_tunnel(gateway) as conn:
                self.assertEqual(read_exactly(conn, len(TUNNEL_ANSWER), 10 * SLOW), TUNNEL_ANSWER)
                # Send from a second thread while reading here, so neither side waits on a
                # full buffer.
                sender = threading.Thread(target=conn.sendall, args=(data,))
                sender.start()
                back = read_exactly(conn, len(data), 60 * SLOW)
                sender.join()
                self.assertEqual(len(back), len(data))
                self.assertTrue(back == data, "bytes changed in the tunnel")
            # The echo server got nothing of the CONNECT request itself.
            self.assertTrue(echo.wait(lambda c: c and c[0]["closed"], 10 * SLOW))
            self.assertTrue(echo.connections[0]["data"] == data)

    def test_tunnel_ends_promptly_when_either_side_ends(self):
        with self.subTest("browser closes"):
            with peers.EchoServer() as echo, start_gateway({}) as gateway:
                conn = open_tunnel(gateway)
                self.assertEqual(read_exactly(conn, len(TUNNEL_ANSWER), 10 * SLOW), TUNNEL_ANSWER)
                conn.sendall(b"ping")
                self.assertEqual(read_exactly(conn, 4, 10 * SLOW), b"ping")
                conn.close()
                # Left open, the server side would stay so until the watchdog's 150 s.
                self.assertTrue(echo.wait(lambda c: c and c[0]["closed"], HANG),
                                "the server side of the tunnel stayed open")

        with self.subTest("server closes"):
            with peers.EchoServer(greeting=b"bye", close_after_greeting=True), \
                    start_gateway({}) as gateway:
                with open_tunnel(gateway) as conn:
                    # read_until_closed raises when the browser side is still open after HANG.
                    got = read_until_closed(conn, HANG)
                    self.assertEqual(got, TUNNEL_ANSWER + b"bye")

    def test_connect_through_upstream_proxy_gets_the_proxy_answer(self):
        proxy_answer = b"HTTP/1.1 200 Connection established\r\nProxy-agent: recorder\r\n\r\n"

        def tunnel_end(conn, recorded):
            # A proxy's end of a tunnel: its own answer, then each byte back in upper case.
            conn.sendall(proxy_answer)
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data.upper())

        request = (b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n"
                   b"Proxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\n\r\n")
        with peers.RecordingOrigin(answer=tunnel_end) as proxy, start_gateway({"Connection": {
                "useProxy": 1, "ProxyAddress": LOOPBACK, "ProxyPort": proxy.port}}) as gateway:
            with open_tunnel(gateway, request) as conn:
                self.assertEqual(read_exactly(conn, len(proxy_answer), 10 * SLOW), proxy_answer)
                for message in (b"hello proxy", peers.pattern_bytes(300000)):
                    sender = threading.Thread(target=conn.sendall, args=(message,))
                    sender.start()
                    self.assertTrue(read_exactly(conn, len(message), 30 * SLOW) == message.upper())
                    sender.join()
            requests = proxy.wait_requests(1, 10 * SLOW)
            self.assertEqual(len(requests), 1)
            self.assertEqual(requests[0].raw, request, "a CONNECT goes to the proxy as sent")

    def test_idle_tunnels_take_one_thread_each_and_end_with_the_gateway(self):
        count = 20
        with peers.EchoServer() as echo, start_gateway({}) as gateway:
            before = threads(gateway.pid)
            conns = []
            try:
                for _ in range(count):
                    conns.append(open_tunnel(gateway))
                    self.assertEqual(read_exactly(conns[-1], len(TUNNEL_ANSWER), 10 * SLOW),
                                     TUNNEL_ANSWER)
                for conn in conns:
                    conn.sendall(b"ping")
                    self.assertEqual(read_exactly(conn, 4, 10 * SLOW), b"ping")
                # The connection's own thread relays both directions.
                grown = threads(gateway.pid) - before
                self.assertLessEqual(grown, count + 2, f"{grown} threads for {count} tunnels")
                # The stop closes every tunnel from another thread, which wakes each one's wait.
                self.assertEqual(gateway.stop(timeout=HANG), 0)
                for conn in conns:
                    self.assertEqual(read_until_closed(conn, HANG), b"")
                self.assertTrue(echo.wait(lambda c: len(c) == count and all(x["closed"] for x in c),
                                          HANG), "a server side stayed open")
            finally:
                for conn in conns:
                    conn.close()


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


if __name__ == "__main__":
    unittest.main()
