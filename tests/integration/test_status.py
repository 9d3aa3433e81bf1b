# ctest: labels=threaded timeout=300
"""What the gateway tells its operator about itself: the unit's status line in service mode, the
status page at the special host (Status\\host) for permitted machines only, seen in headless
Chromium, and /metrics read by a Prometheus text parser."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import peers
import qgtest
from qgtest import Gateway, SLOW, wait_for


def status_lines(gw):
    return [m for text in gw.notify_messages() for m in re.findall(r"^STATUS=((?:link|dialling) .*)$", text,
                                                                   re.MULTILINE)]


class ServiceStatusLine(unittest.TestCase):

    def test_link_browsers_and_accounts(self):
        gw = Gateway(service=True)
        with gw:
            gw.wait_ready()
            # The LAN is there before any browser has come.
            self.assertTrue(wait_for(lambda: "link up (LAN), 0 browsers, 0 accounts" in
                                     status_lines(gw)), gw.notify_messages())
            self.assertNotIn("link down (LAN), 0 browsers, 0 accounts", status_lines(gw))
            # A browser that has connected and sends nothing yet (counted once the gateway has
            # taken it, after the deferral of the accept).
            with socket.create_connection((qgtest.LOOPBACK, gw.browser_port)):
                self.assertTrue(wait_for(lambda: "link up (LAN), 1 browser, 1 account" in
                                         status_lines(gw)), status_lines(gw))
            # Sent when it changes, not at every tick.
            lines = status_lines(gw)
            for before, after in zip(lines, lines[1:]):
                self.assertNotEqual(before, after, lines)


if __name__ == "__main__":
    unittest.main()


CHROMIUM = shutil.which("chromium")


def chromium(proxy, url, *args, timeout=60):
    """Headless Chromium through the gateway: (exit code, stdout) for --dump-dom or a
    --screenshot given in args."""
    profile = tempfile.mkdtemp(prefix="qg-chromium-")
    try:
        r = subprocess.run([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu",
                            "--no-first-run", f"--user-data-dir={profile}",
                            "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", "--no-default-browser-check",
                            f"--proxy-server={proxy}", "--proxy-bypass-list=<-loopback>",
                            "--hide-scrollbars", *args, url],
                           capture_output=True, text=True, timeout=timeout * SLOW)
        return r.returncode, r.stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def parse_metrics(text):
    return qgtest.parse_metrics(text)


class StatusPage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.origin = peers.RecordingOrigin().__enter__()
        cls.gw = qgtest.started_gateway()
        cls.proxy = f"http://{qgtest.LOOPBACK}:{cls.gw.browser_port}"
        cls.gw.registry.profile("Machines", "hourlyRate", qgtest.rate_block(2.5))
        assert qgtest.admin_request(cls.gw.admin_port, "GIVE 192.168.1.23 5400\r\n") == b"OK\r\n"
        # Some traffic for the counters, with a URL that would be markup if it were not escaped.
        for path in ("/a", "/b", "/<script>alert(1)</script>"):
            qgtest.curl("-x", cls.proxy, f"http://{qgtest.LOOPBACK}:{cls.origin.port}{path}")
        qgtest.curl("-x", cls.proxy, "-p", f"http://{qgtest.LOOPBACK}:25/")

    @classmethod
    def tearDownClass(cls):
        assert cls.gw.stop() == 0
        cls.origin.__exit__(None, None, None)

    def test_page_for_a_permitted_machine(self):
        code, status, head, body = qgtest.http_through(self.gw.browser_port,
                                                       "http://quillgate.status/")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        page = body.decode()
        self.assertIn("<title>Quillgate status</title>", page)
        self.assertIn('<meta http-equiv="refresh" content="5">', page)
        self.assertIn('name="viewport"', page)
        for text in ("192.168.1.23", "hourly rate 2.5", "requests: forward",
                     "refused: port not allowed", "LAN"):
            self.assertIn(text, page)
        # 90 minutes given: 1:30 within the second of the GIVE, 1:29 after it.
        self.assertRegex(page, r">1:(29|30)<")
        self.assertNotIn("<script>", page)
        self.assertIn("&lt;script&gt;", page)
        # The link is up for the traffic above, and the page says since when.
        self.assertRegex(page, r'<td>State</td><td><span class="up">up</span>')
        self.assertRegex(page, r"<td>Since</td><td>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d</td>")

    @unittest.skipUnless(CHROMIUM, "needs chromium")
    def test_in_chromium_and_a_screenshot(self):
        shots = os.environ.get("QG_SCREENSHOT_DIR")
        code, dom = chromium(self.proxy, "http://quillgate.status/", "--dump-dom")
        self.assertEqual(code, 0)
        self.assertIn("Quillgate status", dom)
        self.assertIn("192.168.1.23", dom)
        if shots:
            code, _ = chromium(self.proxy, "http://quillgate.status/", "--window-size=420,1400",
                               f"--screenshot={os.path.abspath(shots)}/status-page.png")
            self.assertEqual(code, 0)

    @unittest.skipUnless(CHROMIUM, "needs chromium")
    def test_refused_machine_gets_the_no_access_page(self):
        # The gateway reads its permitted peers at every request.
        self.gw.setting("Administration", "permittedPeers", "10.9.9.9")
        self.addCleanup(self.gw.setting, "Administration", "permittedPeers", "127.0.0.1")
        code, dom = chromium(self.proxy, "http://quillgate.status/", "--dump-dom")
        self.assertEqual(code, 0)
        self.assertIn("You do not have access", dom)
        self.assertNotIn("Quillgate status", dom)
        code, status, _, body = qgtest.http_through(self.gw.browser_port,
                                                    "http://quillgate.status/metrics")
        self.assertEqual(status, "HTTP/1.0 403 Forbidden")
        self.assertNotIn(b"quillgate_", body)

    def test_another_machine_is_refused(self):
        # 127.0.0.2 browses (it is of the local network) but may not administer.
        code, out, _ = qgtest.curl("-i", "-x", self.proxy, "--interface", "127.0.0.2",
                                   "http://quillgate.status/")
        self.assertTrue(out.startswith(b"HTTP/1.0 403 Forbidden"), out[:200])
        self.assertIn(b"You do not have access", out)

    def test_the_gateways_own_port_answers_for_itself(self):
        """Asked directly, without proxy settings (Host: the gateway's own address and port), the
        port gives a permitted peer the status page and the metrics, as exporters are scraped;
        the same URL asked through the proxy is still a destination the gateway refuses."""
        own = f"http://{qgtest.LOOPBACK}:{self.gw.browser_port}"
        cases = [
            # (what, curl arguments, status line, text in the body)
            ("status page", [own + "/"], "HTTP/1.0 200 OK", b"<title>Quillgate status</title>"),
            ("metrics", [own + "/metrics"], "HTTP/1.0 200 OK", b"quillgate_uptime_seconds"),
            ("other path", [own + "/elsewhere"], "HTTP/1.0 404 Not Found", b"Not Found"),
            ("peer not permitted", ["--interface", "127.0.0.2", own + "/"],
             "HTTP/1.0 403 Forbidden", b"You do not have access"),
            ("another address named", ["-H", f"Host: 127.0.0.2:{self.gw.browser_port}", own + "/"],
             "HTTP/1.0 403 Forbidden", b""),
            ("through the proxy", ["-x", self.proxy, own + "/"], "HTTP/1.0 403 Forbidden", b""),
        ]
        for what, args, status_line, text in cases:
            with self.subTest(what):
                code, out, _ = qgtest.curl("-i", *args)
                head, _, body = out.partition(b"\r\n\r\n")
                self.assertEqual(head.split(b"\r\n")[0].decode(), status_line, out[:300])
                self.assertIn(text, body)
                self.assertNotIn(b"Quillgate status", body if what != "status page" else b"")
        families = parse_metrics(qgtest.curl(own + "/metrics")[1].decode())
        self.assertIn("process_open_fds", families)

    def test_metrics_parse(self):
        # An origin that is not there: the upstream fails the request, and says why.
        closed = qgtest.free_port()
        qgtest.http_through(self.gw.browser_port, f"http://{qgtest.LOOPBACK}:{closed}/")
        # Origins that fail the request after it reached them, each named by the step that saw it.
        failing = {
            "no_answer_head": b"",
            "protocol_switched": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: upgrade\r\n\r\n",
            "answer_cut_short": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nten bytes.",
        }
        for answer in failing.values():
            with peers.RecordingOrigin(answer=lambda conn, _, answer=answer: conn.sendall(answer)) as origin:
                qgtest.http_through(self.gw.browser_port, f"http://{qgtest.LOOPBACK}:{origin.port}/")
        code, status, head, body = qgtest.http_through(self.gw.browser_port,
                                                       "http://quillgate.status/metrics")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIn(b"Content-Type: text/plain; version=0.0.4", head)
        families = parse_metrics(body.decode())

        def value(family, **labels):
            for name, sample_labels, v in families[family]["samples"]:
                if all(sample_labels.get(k) == v2 for k, v2 in labels.items()):
                    return v
            raise AssertionError(f"no sample {family} {labels}: {families.get(family)}")

        self.assertEqual(families["quillgate_requests"]["type"], "counter")
        self.assertGreaterEqual(value("quillgate_requests", route="forward"), 3)
        self.assertGreaterEqual(value("quillgate_refusals", reason="port_not_allowed"), 1)
        # Answers by their status code: the three pages, the refused tunnel.
        self.assertGreaterEqual(value("quillgate_responses", code="200"), 3)
        self.assertGreaterEqual(value("quillgate_responses", code="403"), 1)
        self.assertGreaterEqual(value("quillgate_upstream_failures", reason="connection_refused"), 1)
        for reason in failing:
            self.assertEqual(value("quillgate_upstream_failures", reason=reason), 1, reason)
        # Label values as scrapers take them: no spaces anywhere.
        for family in families.values():
            for name, labels, _ in family["samples"]:
                for label, text in labels.items():
                    self.assertNotIn(" ", text, f"{name}{{{label}}}")
        self.assertEqual(value("quillgate_hourly_rate"), 2.5)
        self.assertEqual(value("quillgate_link_state", state="up"), 1)
        self.assertGreaterEqual(value("quillgate_accounts"), 2)
        self.assertGreater(value("quillgate_sent_bytes"), 0)
        self.assertGreaterEqual(value("quillgate_uptime_seconds"), 0)
        self.assertEqual(value("quillgate_info", version="1.0"), 1)

        # The request durations, a histogram in seconds from 1 ms to 60 s.
        histogram = families["quillgate_request_duration_seconds"]
        self.assertEqual(histogram["type"], "histogram")
        buckets = [(s[1]["le"], s[2]) for s in histogram["samples"]
                   if s[0] == "quillgate_request_duration_seconds_bucket"]
        bounds = [le for le, _ in buckets]
        self.assertEqual(bounds[0], "0.001")
        self.assertEqual(bounds[-2:], ["60", "+Inf"])
        counts = [count for _, count in buckets]
        self.assertEqual(counts, sorted(counts), "buckets are cumulative")
        total = [s[2] for s in histogram["samples"] if s[0].endswith("_count")][0]
        self.assertEqual(counts[-1], total)
        self.assertGreaterEqual(total, 4)

        # The process, as every exporter's.
        self.assertEqual(families["process_cpu_seconds"]["type"], "counter")
        self.assertGreater(value("process_resident_memory_bytes"), 1 << 20)
        open_fds = value("process_open_fds")
        self.assertGreater(open_fds, 2)
        self.assertGreaterEqual(value("process_max_fds"), open_fds)
        started = value("process_start_time_seconds")
        self.assertLessEqual(started, time.time() + 1)
        self.assertGreater(started, time.time() - value("quillgate_uptime_seconds") - 60)
