# ctest: labels=threaded;slow timeout=240
"""Dial-on-demand end to end: the real QGSvc in program mode with the simulated RAS provider
(a scripted phone book that logs every call), curl as the browser and an origin on 127.0.0.1.
The first admitted browser brings the link up, its page comes through, and the idle link is
hung up - unless the gateway found it already connected."""

import base64
import ctypes
import ctypes.util
import os
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest
from pathlib import Path

import peers
import qgtest
from peers import LOOPBACK, SLOW

SIM_LIBRARY = qgtest.TESTS / "libqgras_sim.so"
SECRET = "dial-up s3cret"


def protect(registry_dir, clear):
    """The administrator's protected form of a password ("qgp1:" + base64 of nonce and box),
    sealed with libsodium under the machine key beside the hives (made here when missing)."""
    sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    assert sodium.sodium_init() >= 0
    key_file = Path(registry_dir) / "machine.key"
    if not key_file.exists():
        key_file.write_bytes(os.urandom(32))
        key_file.chmod(0o640)
    key = key_file.read_bytes()
    nonce = os.urandom(24)
    message = clear.encode("latin-1")
    box = ctypes.create_string_buffer(16 + len(message))
    assert sodium.crypto_secretbox_easy(box, message, ctypes.c_ulonglong(len(message)), nonce,
                                        key) == 0
    return "qgp1:" + base64.b64encode(nonce + box.raw).decode("ascii")


class Calls:
    """The simulated provider's call log: one line per call, function then key=value fields."""

    def __init__(self, path):
        self.path = Path(path)

    def all(self, function=None):
        try:
            lines = self.path.read_text().splitlines()
        except FileNotFoundError:
            return []
        calls = []
        for line in lines:
            words = line.split(" ")
            fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            if function is None or words[0] == function:
                calls.append(dict(fields, function=words[0]))
        return calls

    def wait(self, function, count, timeout):
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline:
            if len(self.all(function)) >= count:
                return True
            time.sleep(0.1)
        return len(self.all(function)) >= count


class DialUpGateway:
    """QGSvc set to dial `Office` through a provider (the simulated one by default)."""

    def __init__(self, phone_book, host=None, ras_library=SIM_LIBRARY, env=None, service=False):
        self.dir = Path(tempfile.mkdtemp(prefix="qg-dialup-"))
        self.config = self.dir / "sim.conf"
        self.config.write_text(phone_book)
        self.calls = Calls(self.dir / "calls.log")
        environment = {"QGRAS_SIM_CONFIG": str(self.config), "QGRAS_SIM_LOG": str(self.calls.path)}
        environment.update(env or {})
        self.gateway = qgtest.Gateway(service=service, ras_library=ras_library, env=environment)
        install = self.dir / "install"
        install.mkdir()
        settings = {
            ("Setup", "Directory"): str(install),
            ("Connection", "connectionType"): 1,
            ("Host", "dialUpService"): "Office",
            ("Host", "dialUpRetries"): 0,
            ("Host", "disconnectSeconds"): 2,
        }
        for name, value in (host or {}).items():
            settings[("Host", name)] = value
        for (section, name), value in settings.items():
            self.gateway.setting(section, name, value)

    @property
    def registry(self):
        return self.gateway.registry

    def get(self, url):
        return qgtest.http_through(self.gateway.browser_port, url, "--max-time",
                                   str(int(30 * SLOW)))

    def get_with(self, *args):
        """curl through the gateway with the URL last among the arguments."""
        *options, url = args
        return qgtest.http_through(self.gateway.browser_port, url, *options, "--max-time",
                                   str(int(30 * SLOW)))

    def __enter__(self):
        self.gateway.__enter__()
        self.gateway.wait_ready()
        return self

    def __exit__(self, *exc):
        try:
            return self.gateway.__exit__(*exc)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class StalledOrigin:
    """Answers with the start of a page and then sends nothing more for five minutes (or until
    it ends), longer than any browser here waits."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind((LOOPBACK, 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def _run(self):
        self.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                conn.recv(65536)
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nthe start")
                self.stopping.wait(300)

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()
        self.sock.close()


class DialOnDemand(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.origin = cls.enterClassContext(peers.RecordingOrigin())
        cls.url = f"http://{LOOPBACK}:{cls.origin.port}/page"

    def test_first_browser_dials_with_the_clear_password_and_idle_link_is_hung_up(self):
        for stored in ("protected", "clear"):
            with self.subTest(password=stored):
                gw = DialUpGateway(f"entry answer Office\npassword {SECRET}\n",
                                   host={"loginName": "alice", "dialUpRetries": 3})
                password = protect(gw.registry.dir, SECRET) if stored == "protected" else SECRET
                gw.gateway.setting("Host", "loginPassword", password)
                with gw:
                    self.assertEqual(gw.calls.all("RasDialA"), [], "dialled before any browser")
                    code, status, _, body = gw.get(self.url)
                    self.assertEqual(code, 0)
                    self.assertIn(" 200 ", status)
                    self.assertIn(b"line=GET /page", body)
                    dials = gw.calls.all("RasDialA")
                    self.assertEqual(len(dials), 1)
                    self.assertEqual(dials[0]["user"], "alice")
                    self.assertEqual(dials[0]["password"], "ok")

                    # While the link is up, further browsers do not dial again.
                    self.assertIn(" 200 ", gw.get(self.url)[1])
                    self.assertEqual(len(gw.calls.all("RasDialA")), 1)

                    self.assertTrue(gw.calls.wait("RasHangUpA", 1, timeout=60),
                                    "the idle link was not hung up")
                    self.assertEqual(gw.calls.all("RasHangUpA")[0]["handle"], dials[0]["handle"])

                    # The next browser brings the link up again.
                    self.assertIn(" 200 ", gw.get(self.url)[1])
                    self.assertEqual(len(gw.calls.all("RasDialA")), 2)
                self.assertNotIn("s3cret", gw.gateway.output())

    def test_hang_up_leaves_the_watchdog_running(self):
        # ForceDisconnect hangs the idle link up under the stalled transfer (2 s without
        # traffic); the watchdog still closes that transfer at its limit (timeout 8: 4 s).
        with StalledOrigin() as origin, DialUpGateway(
                "entry answer Office\n",
                host={"ForceDisconnect": 1, "timeout": 8}) as gw:
            started = time.monotonic()
            code, _, _, body = gw.get(f"http://{LOOPBACK}:{origin.port}/stalled")
            took = time.monotonic() - started
            self.assertEqual(len(gw.calls.all("RasHangUpA")), 1, "the link was not hung up")
            self.assertTrue(body.startswith(b"the start"))
            # The gateway cut the answer (curl: 18, or 56 for a reset), not before the watchdog's
            # limit; without the watchdog curl's own limit would end it (28).
            self.assertIn(code, (18, 56))
            self.assertGreaterEqual(took, 3.5, f"the stalled transfer ended after {took:.1f} s")

    def test_connection_made_by_hand_is_used_and_never_hung_up(self):
        with DialUpGateway("entry connected Office\n") as gw:
            self.assertIn(" 200 ", gw.get(self.url)[1])
            # Well past disconnectSeconds: the gateway forgets the link but leaves it up.
            time.sleep(5 * SLOW)
            self.assertEqual(gw.calls.all("RasDialA"), [])
            self.assertEqual(gw.calls.all("RasHangUpA"), [])
            self.assertIn(" 200 ", gw.get(self.url)[1])

    def test_line_that_never_answers_gives_the_failed_to_connect_page(self):
        with DialUpGateway("entry never Office\n", host={"dialUpRetries": 2}) as gw:
            before = len(self.origin.requests)
            code, _, _, body = gw.get(self.url)
            self.assertEqual(code, 0)
            self.assertIn(b"Failed to connect", body)
            self.assertEqual(len(gw.calls.all("RasDialA")), 3)
            self.assertEqual(len(gw.calls.all("RasHangUpA")), 3)
            self.assertEqual(len(self.origin.requests), before)
            # Each admitted browser starts a new series of attempts.
            self.assertIn(b"Failed to connect", gw.get(self.url)[3])
            self.assertEqual(len(gw.calls.all("RasDialA")), 6)

    def test_without_remote_access_the_link_stays_down(self):
        empty = tempfile.mkdtemp(prefix="qg-nopath-")
        self.addCleanup(shutil.rmtree, empty, True)
        cases = [
            ("no provider library", Path(empty) / "missing.so", {}),
            # The shipped provider beside the program, with no nmcli to run.
            ("NetworkManager provider without nmcli", None, {"PATH": empty}),
        ]
        for what, library, env in cases:
            with self.subTest(what):
                with DialUpGateway("entry answer Office\n", ras_library=library, env=env) as gw:
                    before = len(self.origin.requests)
                    for _ in range(2):
                        code, _, _, body = gw.get(self.url)
                        self.assertEqual(code, 0)
                        self.assertIn(b"Failed to connect", body)
                    self.assertEqual(len(self.origin.requests), before)
                    self.assertTrue(gw.gateway.running())


def metric(text, sample, **labels):
    return qgtest.metric_value(qgtest.parse_metrics(text), sample, **labels)


class WhileDialling(unittest.TestCase):
    """The dial runs off the gateway's loop: while it lasts, everything that tells the gateway's
    state answers at once and says "dialling" and since when; the gateway's own answers never
    dial; the dials are counted where the link records them."""

    @classmethod
    def setUpClass(cls):
        cls.origin = cls.enterClassContext(peers.RecordingOrigin())
        cls.url = f"http://{LOOPBACK}:{cls.origin.port}/page"

    def test_status_answers_during_a_dial_and_the_dial_is_counted(self):
        answer = Path(tempfile.mkdtemp(prefix="qg-answer-")) / "answer"
        self.addCleanup(shutil.rmtree, str(answer.parent), True)
        with DialUpGateway(f"entry answer Office\ndial-until {answer}\n", service=True) as gw:
            gw.gateway.setting("Host", "disconnectSeconds", 600)
            results = []
            asked = int(time.time())
            browser = threading.Thread(target=lambda: results.append(gw.get(self.url)))
            browser.start()
            try:
                self.assertTrue(qgtest.wait_for(
                    lambda: b"link dialling" in qgtest.admin_request(
                        gw.gateway.admin_port, "STATUS\r\n", until=b".\r\n")))
                # Answered while the dial lasts (it lasts until the test lets it answer): the
                # administration port, the status page, the metrics and the unit's status line.
                reply = qgtest.admin_request(gw.gateway.admin_port, "STATUS\r\n", until=b".\r\n")
                fields = dict(line.split(" ", 1) for line in reply.decode().splitlines()
                              if " " in line)
                self.assertEqual(fields["link"], "dialling")
                self.assertTrue(asked <= int(fields["since"]) <= time.time(), fields)
                code, status, _, body = gw.get("http://quillgate.status/")
                self.assertIn(" 200 ", status)
                page = body.decode()
                self.assertIn('<span class="dialling">dialling</span>', page)
                self.assertRegex(page, r"<td>Since</td><td>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d</td>")
                code, status, _, body = gw.get("http://quillgate.status/metrics")
                self.assertEqual(metric(body.decode(), "quillgate_link_state", state="dialling"), 1)
                dialling = re.compile(r"^STATUS=dialling Office since \d\d:\d\d:\d\d, 1 browser",
                                      re.MULTILINE)
                self.assertTrue(gw.gateway.wait_notify(
                    lambda texts: any(dialling.search(t) for t in texts)),
                    gw.gateway.notify_messages())
                self.assertEqual(results, [], "the browser's request came through before the dial")
            finally:
                answer.write_text("")
                browser.join(60 * SLOW)
            self.assertIn(" 200 ", results[0][1])
            self.assertEqual(len(gw.calls.all("RasDialA")), 1)
            code, status, _, body = gw.get("http://quillgate.status/metrics")
            self.assertEqual(metric(body.decode(), "quillgate_dials_total", result="ok"), 1)
            self.assertEqual(metric(body.decode(), "quillgate_dials_total", result="failed"), 0)
            self.assertIn(b"<td>Dials</td><td>1 (0 failed)</td>",
                          gw.get("http://quillgate.status/")[3])
            self.assertTrue(gw.gateway.wait_notify(
                lambda texts: any("STATUS=link up (Office), 0 browsers" in t for t in texts)),
                gw.gateway.notify_messages())

    def test_only_requests_that_go_out_dial(self):
        gw = DialUpGateway("entry never Office\n")
        pages = Path(gw.registry.dir) / "pages"
        pages.mkdir(exist_ok=True)
        page = pages / "left.htm"
        page.write_text("<html>time left</html>")
        gw.gateway.setting("SpecialRequests", "entries", 1)
        gw.gateway.setting("SpecialRequests", "request0", "time.left")
        gw.gateway.setting("SpecialRequests", "responseFile0", str(page))
        with gw:
            own_answers = [
                ("status page", ["http://quillgate.status/"], " 200 "),
                ("metrics", ["http://quillgate.status/metrics"], " 200 "),
                ("special host", ["http://time.left/"], " 200 "),
                ("tunnel to a port not listed", ["-p", f"http://{LOOPBACK}:25/"], " 403 "),
            ]
            for what, args, expected in own_answers:
                with self.subTest(what):
                    code, status, _, _ = gw.get_with(*args)
                    self.assertIn(expected, status)
            self.assertEqual(gw.calls.all("RasDialA"), [], "the gateway's own answers dialled")
            code, status, _, body = gw.get(self.url)
            self.assertIn(b"Failed to connect", body)
            self.assertEqual(len(gw.calls.all("RasDialA")), 1)
            code, status, _, body = gw.get("http://quillgate.status/metrics")
            self.assertEqual(metric(body.decode(), "quillgate_dials_total", result="failed"), 1)


if __name__ == "__main__":
    unittest.main()
