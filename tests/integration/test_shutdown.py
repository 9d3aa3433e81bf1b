# ctest: labels=threaded timeout=400 lock=port21
"""Stopping the gateway under load loses no machine account: with 200 accounts stored and 50
browsers looping through it (some waiting on a slow server, one on an FTP server that never
speaks), SIGTERM in program and service mode, round after round, leaves all 200 records."""

import signal
import socket
import struct
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import qgtest
from qgtest import Gateway, LOOPBACK, SLOW

ACCOUNTS = 200
BROWSERS = 50
ROUNDS = 20 if SLOW == 1 else 4


def browser_address(n):
    return f"127.0.1.{n + 1}"


def account_addresses():
    """The browsers' own addresses first, then others that only have an account."""
    return [browser_address(n) for n in range(BROWSERS)] + \
           [f"10.20.{n // 250}.{n % 250 + 1}" for n in range(ACCOUNTS - BROWSERS)]


def accounts_reg(path):
    """A .reg file with the 200 accounts, each with time until 2030."""
    expiry = struct.pack("<i", qgtest.local_time(2030, 1, 1)).hex(",")
    activated = struct.pack("<i", qgtest.local_time(2020, 1, 1)).hex(",")
    lines = ["Windows Registry Editor Version 5.00", "",
             f"[HKEY_CURRENT_USER\\Software\\Velomar\\Quillgate\\Clients]",
             f'"address"=dword:{ACCOUNTS:08x}']
    for n, address in enumerate(account_addresses()):
        lines += [f'"Address{n}"="{address}"', f'"Expiry{n}"=hex:{expiry}',
                  f'"TimeActivated{n}"=hex:{activated}']
    path.write_text("\r\n".join(lines) + "\r\n")


class Origin:
    """Answers / after a few milliseconds and /slow only after five minutes (or when it ends):
    a gateway that waited for its blocked transfers would outlast the minute its stop is given."""

    def __enter__(self):
        release = self.release = threading.Event()

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                release.wait(300 if self.path == "/slow" else 0.005)
                body = b"x" * 2000
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass

        self.server = ThreadingHTTPServer((LOOPBACK, 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class SilentFtpServer:
    """Port 21 accepts and then says nothing, holding the gateway's FTP client in its wait."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LOOPBACK, 21))
        self.sock.listen(64)
        self.held = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def _run(self):
        self.sock.settimeout(0.2)
        while not self.stopping:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                continue

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join()
        for s in self.held:
            s.close()
        self.sock.close()


class Browsers:
    """50 browsers, each from an address of its own, requesting through the gateway until told
    to stop: most ask for /, every tenth for /slow, one for an FTP URL."""

    def __init__(self, gateway_port, origin_port):
        self.port = gateway_port
        self.origin = origin_port
        self.stopping = threading.Event()
        self.answers = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._run, args=(n,), daemon=True)
                        for n in range(BROWSERS)]

    def _url(self, n):
        if n == 0:
            return f"ftp://{LOOPBACK}/pub/"
        return f"http://{LOOPBACK}:{self.origin}/" + ("slow" if n % 10 == 1 else "")

    def _run(self, n):
        request = f"GET {self._url(n)} HTTP/1.0\r\n\r\n".encode()
        while not self.stopping.is_set():
            try:
                with socket.create_connection((LOOPBACK, self.port), timeout=2,
                                              source_address=(browser_address(n), 0)) as s:
                    s.sendall(request)
                    while not self.stopping.is_set():
                        try:
                            if not s.recv(65536):
                                break
                        except socket.timeout:
                            continue
                with self.lock:
                    self.answers += 1
            except OSError:
                time.sleep(0.01)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join()


class ShutdownUnderLoad(unittest.TestCase):
    def rounds(self, service):
        registry = qgtest.Registry()
        reg = registry.dir / "accounts.reg"
        accounts_reg(reg)
        registry.run("import", reg)
        expected = sorted(account_addresses())
        self.assertEqual(sorted(a for a, _, _ in registry.machines()), expected)
        with Origin() as origin, SilentFtpServer():
            for round_ in range(ROUNDS):
                with self.subTest(round=round_):
                    gw = Gateway(service=service, registry=registry)
                    gw.setting("Setup", "Directory", str(gw.dir))
                    gw.start()
                    try:
                        gw.wait_ready()
                        with Browsers(gw.browser_port, origin.port) as browsers:
                            # Until answers flow and the slow and FTP requests are under way.
                            self.assertTrue(qgtest.wait_for(lambda: browsers.answers >= 20))
                            time.sleep(0.2)
                            # Blocked transfers are ended, not waited for: stop() fails the
                            # test when the program has not ended within a minute.
                            code = gw.stop(signal.SIGTERM, timeout=60)
                    finally:
                        if gw.running():
                            gw.process.kill()
                    self.assertEqual(code, 0)
                    self.assertEqual(sorted(a for a, _, _ in registry.machines()), expected)

    def test_program_mode(self):
        self.rounds(service=False)

    def test_service_mode(self):
        self.rounds(service=True)


if __name__ == "__main__":
    unittest.main()
