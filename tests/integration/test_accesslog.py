# ctest: labels=threaded timeout=300 lock=port21
"""The access log after a mixed run (GET, POST, CONNECT, FTP, a refused machine, a refused
tunnel, a special page, the status page), read by GoAccess in Squid's native format with no
invalid line; and a rotation by logrotate in the middle of traffic that loses no line."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import peers
import qgtest
from qgtest import BIN, LOOPBACK, curl, wait_for

GOACCESS_FORMAT = "%x.%^ %~%L %h %^/%s %b %m %U %^ %^ %M"
LINE = re.compile(r"^(\d+)\.(\d{3}) +(\d+) (\S+) ([A-Z_]+)/(\d{3}) (\d+) (\S+) (\S+) - (\S+) (\S+)$")
FTP_PORT = 21


def have(*programs):
    return all(shutil.which(p) for p in programs)


def goaccess(*logs):
    """GoAccess's general figures for the logs, read in Squid's native format."""
    r = subprocess.run(["goaccess", *map(str, logs), f"--log-format={GOACCESS_FORMAT}",
                        "--date-format=%s", "--time-format=%s", "--output=json", "--no-progress"],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"goaccess failed ({r.returncode}): {r.stderr}")
    return json.loads(r.stdout)["general"]


def lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class MixedRun(unittest.TestCase):

    @unittest.skipUnless(have("goaccess"), "needs goaccess")
    def test_every_kind_of_request_is_one_valid_line(self):
        folder = tempfile.mkdtemp(prefix="qg-accesslog-")
        self.addCleanup(shutil.rmtree, folder, True)
        ftp_root = os.path.join(folder, "ftp")
        os.makedirs(os.path.join(ftp_root, "pub"))
        with open(os.path.join(ftp_root, "pub", "file.txt"), "w") as f:
            f.write("ftp file\n")
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
        ftp = subprocess.Popen([python, "-m", "pyftpdlib", "-i", LOOPBACK, "-p", str(FTP_PORT),
                                "-d", ftp_root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(ftp.wait)
        self.addCleanup(ftp.terminate)
        self.assertTrue(qgtest.wait_port(FTP_PORT), "pyftpdlib does not listen")

        with peers.RecordingOrigin() as origin, peers.EchoServer(port=0) as echo:
            gw = qgtest.Gateway()
            special = str(gw.registry.pages() / "special.htm")
            with open(special, "w") as f:
                f.write("<html>minutes left: <!--@minsleft--></html>")
            gw.setting("Connection", "tunnelPorts", f"443;{echo.port}")
            gw.setting("SpecialRequests", "entries", 1)
            gw.setting("SpecialRequests", "request0", "special.test")
            gw.setting("SpecialRequests", "responseFile0", special)
            gw.setting("Setup", "Directory", folder)
            with gw:
                gw.wait_ready()
                proxy = f"http://{LOOPBACK}:{gw.browser_port}"
                base = f"http://{LOOPBACK}:{origin.port}"
                # A machine whose time has run out: 127.0.0.2 is refused.
                self.assertEqual(qgtest.admin_request(gw.admin_port, "GIVE 127.0.0.2 -60\r\n"),
                                 b"OK\r\n")
                expected = []
                for args, result, status, method in [
                        ((f"{base}/page?x=1",), "TCP_MISS", 200, "GET"),
                        (("-d", "a=1&b=2", f"{base}/form"), "TCP_MISS", 200, "POST"),
                        (("-p", f"http://{LOOPBACK}:{echo.port}/"), None, None, None),
                        ((f"ftp://{LOOPBACK}/pub/file.txt",), "TCP_MISS", 200, "GET"),
                        (("--interface", "127.0.0.2", f"{base}/refused"), "TCP_DENIED", 403,
                         "GET"),
                        (("-p", f"http://{LOOPBACK}:25/"), None, None, None),
                        (("http://special.test/",), "NONE", 200, "GET"),
                        (("http://quillgate.status/",), "NONE", 200, "GET"),
                        # The FTP server's "no such file", in a page the gateway writes.
                        ((f"ftp://{LOOPBACK}/pub/absent.txt",), "TCP_MISS", 404, "GET"),
                        # The gateway's own port is a destination it refuses.
                        ((f"http://{LOOPBACK}:{gw.browser_port}/",), "TCP_DENIED", 403, "GET"),
                        (("http://quillgate.status/metrics",), "NONE", 200, "GET")]:
                    code, out, err = curl("-x", proxy, "-m", "20", *args)
                    expected.append((result, status, method))
                metrics = out.decode()
                # The tunnel ends when curl has its answer through it; the refused one gets 403.
                expected[2] = ("TCP_TUNNEL", 200, "CONNECT")
                expected[5] = ("TCP_DENIED", 403, "CONNECT")
                self.assertTrue(wait_for(lambda: len(lines(gw.access_log)) >= len(expected)),
                                lines(gw.access_log))
            logged = lines(gw.access_log)
        self.assertEqual(len(logged), len(expected), "\n".join(logged))
        now = time.time()
        for line, (result, status, method) in zip(logged, expected):
            with self.subTest(line=line):
                m = LINE.match(line)
                self.assertIsNotNone(m, line)
                self.assertLess(abs(int(m.group(1)) - now), 120)
                self.assertEqual((m.group(5), int(m.group(6)), m.group(8)), (result, status, method))
                self.assertEqual(m.group(4), "127.0.0.2" if "refused" in line else "127.0.0.1")
        self.assertIn(f" CONNECT 127.0.0.1:{echo.port} - DIRECT/127.0.0.1 -", logged[2])
        self.assertIn(f"GET {base}/page?x=1 - DIRECT/127.0.0.1 text/plain", logged[0])
        self.assertIn(f"GET ftp://{LOOPBACK}/pub/file.txt", logged[3])
        self.assertIn(f"GET ftp://{LOOPBACK}/pub/absent.txt - DIRECT/127.0.0.1 text/html", logged[8])
        self.assertIn(" - HIER_NONE/- text/html", logged[9])
        # Each refusal counted once, under the reason the step that refused it gave.
        for reason in ("no_access", "port_not_allowed", "forbidden_destination"):
            self.assertIn(f'quillgate_refusals_total{{reason="{reason}"}} 1', metrics)
        general = goaccess(gw.access_log)
        self.assertEqual((general["total_requests"], general["failed_requests"]),
                         (len(expected), 0), general)


class Rotation(unittest.TestCase):

    @unittest.skipUnless(have("goaccess", "logrotate"), "needs goaccess and logrotate")
    def test_logrotate_in_the_middle_loses_no_line(self):
        folder = tempfile.mkdtemp(prefix="qg-rotate-")
        self.addCleanup(shutil.rmtree, folder, True)
        log = os.path.join(folder, "access.log")
        # The package's own rotation, pointed at this log.
        shipped = qgtest.BIN.parent / "packaging" / "quillgate.logrotate"
        text = shipped.read_text()
        conf = os.path.join(folder, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(re.sub(r"^\S+/access\.log \{", f"{log} {{", text, flags=re.MULTILINE))
        with peers.RecordingOrigin() as origin:
            gw = qgtest.Gateway()
            gw.setting("Log", "accessFile", log)
            with gw:
                gw.wait_ready()
                proxy = f"http://{LOOPBACK}:{gw.browser_port}"
                sent = [0]
                stop = threading.Event()

                def browse():
                    while not stop.is_set():
                        code, _, _ = curl("-x", proxy, "-m", "10", "-o", "/dev/null",
                                          f"http://{LOOPBACK}:{origin.port}/n{sent[0]}")
                        self.assertEqual(code, 0)
                        sent[0] += 1

                browser = threading.Thread(target=browse)
                browser.start()
                try:
                    self.assertTrue(wait_for(lambda: len(lines(log)) >= 20))
                    r = subprocess.run(["logrotate", "-f", "-s", os.path.join(folder, "state"),
                                        conf], capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(os.path.exists(log + ".1"))
                    # The gateway makes the new file itself and goes on writing to it.
                    self.assertTrue(wait_for(lambda: len(lines(log)) >= 20))
                finally:
                    stop.set()
                    browser.join()
                total = sent[0]
                self.assertTrue(wait_for(lambda: len(lines(log + ".1")) + len(lines(log)) >= total))
        rotated, current = lines(log + ".1"), lines(log)
        self.assertEqual(len(rotated) + len(current), total)
        paths = [line.split()[6] for line in rotated + current]
        self.assertEqual(sorted(paths), sorted(f"http://{LOOPBACK}:{origin.port}/n{i}"
                                               for i in range(total)))
        general = goaccess(log + ".1", log)
        self.assertEqual((general["total_requests"], general["failed_requests"]), (total, 0))


class DefaultFile(unittest.TestCase):
    def test_without_a_setting_the_log_lies_beside_a_registry_of_its_own(self):
        # Only the installed registry's gateway writes to the installed log folder: one started
        # on a throw-away registry (as every test does) keeps its log beside that registry.
        installed = "/var/log/quillgate/access.log"
        for service in (False, True):
            with self.subTest(service=service):
                gw = qgtest.Gateway(service=service)
                key = (qgtest.ENTRIES_KEY if service else qgtest.PROFILE_KEY) + r"\Log"
                gw.registry.delete(key, "accessFile")
                before = lines(installed)
                with gw:
                    gw.wait_ready()
                    code, _, err = curl("-x", f"http://{LOOPBACK}:{gw.browser_port}",
                                        "-o", "/dev/null", "http://quillgate.status/")
                    self.assertEqual(code, 0, err)
                    beside = gw.registry.dir / "access.log"
                    self.assertTrue(wait_for(lambda: lines(beside)), gw.output())
                    self.assertEqual(gw.stop(), 0)
                self.assertEqual(len(lines(beside)), 1)
                self.assertIn(" GET http://quillgate.status/ ", lines(beside)[0])
                self.assertFalse(gw.access_log.exists())
                self.assertEqual(lines(installed), before)


if __name__ == "__main__":
    unittest.main()
