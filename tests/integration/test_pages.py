# ctest: labels=threaded timeout=300
"""The gateway's own answers: refusal, link down, upstream failure and special requests, each a
page behind its header block."""

import os
import re
import time
import unittest

import peers
import qgtest
from peers import SLOW, exchange, split_response, start_gateway

FRAME = '<HTML><H1>{}</H1><HR size="2" color="#000000"><BR>{}</HTML>'
NO_ACCESS = FRAME.format("No Access", "You do not have access to browse the Web.<BR><BR>"
                                      "Please contact your system administrator.").encode()
LINK_DOWN = FRAME.format("Failed to connect", "There was a problem connecting to the Internet."
                                              "<BR><BR>Please try again later.").encode()
UPSTREAM_FAILED = FRAME.format(
    "Error connecting to server", "There was an error connecting to the website. Either the web "
    "page does not exist or the associated server is down.").encode()
PAGE_UNAVAILABLE = FRAME.format("Page Unavailable", "The specified page is not available."
                                                    "<BR><BR>Please contact your system "
                                                    "administrator.").encode()


class PageTest(unittest.TestCase):
    def assertPage(self, raw, status, body):
        """raw is exactly status line, the three header fields, a blank line and the page."""
        line, fields, got = split_response(raw)
        self.assertEqual(line, status, raw[:300])
        self.assertEqual(fields.get("content-type"), ["text/html"])
        self.assertEqual(fields.get("content-length"), [str(len(body))])
        self.assertEqual(fields.get("connection"), ["close"])
        self.assertEqual(got, body)

    def request(self, gateway, target, method="GET"):
        return exchange(gateway.port, f"{method} {target} HTTP/1.0\r\nUser-Agent: pages\r\n\r\n"
                        .encode(), timeout=30 * SLOW)


class Refusal(PageTest):
    def test_refused_machine_gets_the_no_access_page(self):
        replacement = (b"<html><body>Ask the front desk.\r\nLeft: <!--@minsleft--> "
                       b"\xe9t\xe9</body></html>\r\n")
        cases = [
            ("built-in page", None, NO_ACCESS),
            ("NoAccess.htm from the installation folder, sent as it is", replacement,
             replacement),
        ]
        with peers.RecordingOrigin() as origin:
            for name, file_text, body in cases:
                with self.subTest(name), start_gateway({"Access": {"allowAll": 0}}) as gateway:
                    if file_text is not None:
                        with open(os.path.join(gateway.install_dir, "NoAccess.htm"), "wb") as f:
                            f.write(file_text)
                    raw = self.request(gateway, f"http://127.0.0.1:{origin.port}/refused")
                    self.assertPage(raw, "HTTP/1.0 403 Forbidden", body)
            self.assertEqual(origin.requests, [], "a refused request reached the origin")


class LinkDown(PageTest):
    def test_dial_up_without_an_entry_gets_the_link_down_page(self):
        with peers.RecordingOrigin() as origin, start_gateway(
                {"Connection": {"connectionType": 1}, "Host": {"dialUpService": ""}}) as gateway:
            raw = self.request(gateway, f"http://127.0.0.1:{origin.port}/down")
            self.assertPage(raw, "HTTP/1.0 503 Service Unavailable", LINK_DOWN)
            self.assertEqual(origin.requests, [])


class UpstreamFailure(PageTest):
    def test_unreachable_upstream_gets_the_error_page(self):
        cases = [
            ("refused connection", f"http://127.0.0.1:{peers.closed_port()}/gone"),
            ("no host and no default server", "/nohost"),
        ]
        with start_gateway({}) as gateway:
            for name, target in cases:
                with self.subTest(name):
                    self.assertPage(self.request(gateway, target), "HTTP/1.0 502 Bad Gateway",
                                    UPSTREAM_FAILED)

    def test_request_without_host_goes_to_the_default_server(self):
        with peers.RecordingOrigin() as origin, start_gateway({"Connection": {
                "wwwServerAddress": "127.0.0.1", "wwwServerPort": origin.port}}) as gateway:
            raw = self.request(gateway, "/plain?x=1")
            self.assertTrue(raw.startswith(b"HTTP/1.0 200 OK\r\n"), raw[:200])
            self.assertIn(b"line=GET /plain?x=1 HTTP/1.0\n", raw)
            self.assertEqual(origin.wait_requests(1)[0].request_line, "GET /plain?x=1 HTTP/1.0")


class SpecialRequests(PageTest):
    TEMPLATE = (b"<p>used <!--@minssinceactivated-->:<!--@secssinceactivated--> "
                b"rate <!--@rate--> left <!--@minsleft-->:<!--@secsleft--> "
                b"again <!--@minsleft--> kept <!--@MINSLEFT--> <!--@balance--></p>\r\n")
    FILLED = re.compile(rb"<p>used (-?\d+):(-?\d+) rate 7\.50 left (-?\d+):(-?\d+) again (-?\d+) "
                        rb"kept <!--@MINSLEFT--> <!--@balance--></p>\r\n")

    def test_special_hosts_are_answered_from_their_files(self):
        now = int(time.time())
        activated, expiry = now - 90, now + 3750
        with peers.RecordingOrigin() as origin:
            missing_port = peers.closed_port()
            gateway = start_gateway({
                "SpecialRequests": {"entries": 3,
                                    "request0": "LocalHost", "responseFile0": "",
                                    "request1": f"127.0.0.1:{missing_port}",
                                    "responseFile1": "/nonexistent/quillgate/missing.htm",
                                    "request2": "127.0.0.1", "responseFile2": ""},
                "Clients": {"address": 1, "Address0": "127.0.0.1",
                            "Expiry0": qgtest.time_block(expiry),
                            "TimeActivated0": qgtest.time_block(activated)},
                "Machines": {"hourlyRate": qgtest.rate_block(7.5)},
            })
            template = os.path.join(gateway.install_dir, "balance.htm")
            with open(template, "wb") as f:
                f.write(self.TEMPLATE)
            gateway.set("SpecialRequests", "responseFile0", template)
            gateway.set("SpecialRequests", "responseFile2", template)
            with gateway:
                # The host of a special request is matched without case, and with its port.
                raw = self.request(gateway, "http://localhost/balance")
                line, fields, body = split_response(raw)
                self.assertEqual(line, "HTTP/1.0 200 OK", raw[:300])
                self.assertEqual(fields.get("content-type"), ["text/html"])
                self.assertEqual(fields.get("content-length"), [str(len(body))])
                self.assertEqual(fields.get("connection"), ["close"])
                filled = self.FILLED.fullmatch(body)
                self.assertIsNotNone(filled, body)
                used_min, used_sec, left_min, left_sec, again = map(int, filled.groups())
                elapsed = int(time.time()) - now
                self.assertIn(used_sec, range(60))
                self.assertIn(left_sec, range(60))
                self.assertIn(used_min * 60 + used_sec, range(90, 92 + elapsed))
                self.assertIn(left_min * 60 + left_sec, range(3750 - elapsed - 2, 3751))
                self.assertEqual(again, left_min)

                self.assertPage(self.request(gateway, f"http://127.0.0.1:{missing_port}/page"),
                                "HTTP/1.0 404 Not Found", PAGE_UNAVAILABLE)

                # Entry 127.0.0.1 has no port, so a URL with one is not special: it is fetched.
                raw = self.request(gateway, f"http://127.0.0.1:{origin.port}/page")
                self.assertIn(b"line=GET /page HTTP/1.0\n", raw)
                # Only a GET is special; a POST for the special host goes to the site.
                raw = exchange(gateway.port, f"POST http://127.0.0.1:{missing_port}/page "
                               "HTTP/1.0\r\nContent-Length: 0\r\n\r\n".encode(),
                               timeout=30 * SLOW)
                self.assertPage(raw, "HTTP/1.0 502 Bad Gateway", UPSTREAM_FAILED)


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


class PageFiles(PageTest):
    """Response files are pages: only regular files of at most 1 MiB from the installation folder
    or <registry folder>/pages. Anything else gets the built-in page, at once, without the gateway
    reading it, and a diagnostic line that names the setting."""

    def test_only_pages_from_the_page_folders_are_served(self):
        gateway = start_gateway({"Service": {"diagnostics": 1}})
        pages = gateway.registry.pages()
        (pages / "ok.htm").write_bytes(b"<p>a page</p>")
        os.mkfifo(pages / "fifo")
        install = gateway.install_dir
        os.mkdir(os.path.join(install, "folder"))
        # Large enough that reading it would show far above what new threads cost in a
        # sanitizer build (a sparse file: it takes no disk).
        with open(os.path.join(install, "big.htm"), "wb") as f:
            f.truncate(64 * 1024 * 1024)
        refused = ["/etc/shadow", "/dev/zero", os.path.join(install, "folder"),
                   os.path.join(install, "big.htm"), str(pages / ".." / "HKLM.db"), str(pages / "fifo")]
        files = [str(pages / "ok.htm")] + refused
        settings = {"entries": len(files)}
        for i, path in enumerate(files):
            settings[f"request{i}"] = f"page{i}.test"
            settings[f"responseFile{i}"] = path
        for name, value in settings.items():
            gateway.set("SpecialRequests", name, value)
        with gateway:
            self.assertPage(self.request(gateway, "http://page0.test/"), "HTTP/1.0 200 OK", b"<p>a page</p>")
            peak = peak_memory_kib(gateway.pid)
            for i, path in enumerate(refused, start=1):
                with self.subTest(path):
                    self.assertPage(self.request(gateway, f"http://page{i}.test/"), "HTTP/1.0 404 Not Found",
                                    PAGE_UNAVAILABLE)
                    self.assertTrue(qgtest.wait_for(
                        lambda: f'page file "{path}" (SpecialRequests\\responseFile{i}) is not served'
                        in gateway.output()), gateway.output()[-2000:])
            grown = peak_memory_kib(gateway.pid) - peak
            self.assertLess(grown, 16 * 1024, f"the peak memory grew by {grown} KiB")

    def test_a_setting_cannot_widen_where_pages_come_from(self):
        # Setup\\Directory set to "/", as any member of the gateway's group may write it: pages
        # still come only from the installation folder the build fixed and the pages folder, and
        # never the gateway's own files or a second name of a file from elsewhere.
        gateway = start_gateway({"Service": {"diagnostics": 1}, "Setup": {"Directory": "/"}})
        registry = gateway.registry.dir
        pages = gateway.registry.pages()
        (pages / "ok.htm").write_bytes(b"<p>a page</p>")
        (registry / "machine.key").write_bytes(b"k" * 32)
        secret = gateway.dir / "secret.txt"
        secret.write_bytes(b"secret")
        os.link(secret, pages / "linked.htm")
        for own in ("machine.key", "HKLM.db.bak", "HKCU.db-wal"):
            (pages / own).write_bytes(b"own")
        refused = ["/etc/passwd", "/proc/self/environ", str(registry / "machine.key"),
                   str(registry / "HKLM.db"), str(pages / "linked.htm"), str(pages / "machine.key"),
                   str(pages / "HKLM.db.bak"), str(pages / "HKCU.db-wal")]
        files = [str(pages / "ok.htm")] + refused
        gateway.set("SpecialRequests", "entries", len(files))
        for i, path in enumerate(files):
            gateway.set("SpecialRequests", f"request{i}", f"page{i}.test")
            gateway.set("SpecialRequests", f"responseFile{i}", path)
        with gateway:
            self.assertPage(self.request(gateway, "http://page0.test/"), "HTTP/1.0 200 OK", b"<p>a page</p>")
            for i, path in enumerate(refused, start=1):
                with self.subTest(path):
                    self.assertPage(self.request(gateway, f"http://page{i}.test/"), "HTTP/1.0 404 Not Found",
                                    PAGE_UNAVAILABLE)
                    self.assertTrue(qgtest.wait_for(
                        lambda: f'page file "{path}" (SpecialRequests\\responseFile{i}) is not served'
                        in gateway.output(), 10 * SLOW), gateway.output()[-2000:])


class TrailingDot(PageTest):
    """A host name with one trailing dot is the same host, as the resolver reads it: the special
    hosts and the status host are matched so, and never looked up and sent out instead."""

    def test_one_trailing_dot_names_the_same_host(self):
        special, status, metrics, elsewhere = "special", "status", "metrics", "elsewhere"
        cases = [
            ("http://special.test./", special),
            ("http://SPECIAL.Test./x", special),
            ("http://dotted.test/", special),  # an entry written with the dot
            ("http://dotted.test./", special),
            ("http://special.test../", elsewhere),
            ("http://quillgate.status./", status),
            ("http://Quillgate.Status./metrics", metrics),
            ("http://quillgate.status../", elsewhere),
        ]
        gateway = start_gateway({})
        page = gateway.registry.pages() / "special.htm"
        page.write_bytes(b"<p>special</p>")
        for name, value in {"entries": 2, "request0": "special.test", "responseFile0": str(page),
                            "request1": "dotted.test.", "responseFile1": str(page)}.items():
            gateway.set("SpecialRequests", name, value)
        with gateway:
            for url, served in cases:
                with self.subTest(url):
                    line, _, body = split_response(self.request(gateway, url))
                    if served == special:
                        self.assertEqual((line, body), ("HTTP/1.0 200 OK", b"<p>special</p>"))
                    elif served == status:
                        self.assertEqual(line, "HTTP/1.0 200 OK")
                        self.assertIn(b"<title>Quillgate status</title>", body)
                    elif served == metrics:
                        self.assertEqual(line, "HTTP/1.0 200 OK")
                        self.assertIn(b"quillgate_uptime_seconds", body)
                    else:
                        self.assertNotEqual(body, b"<p>special</p>")
                        self.assertNotIn(b"Quillgate status", body)


if __name__ == "__main__":
    unittest.main()
