# ctest: labels=plain-only timeout=240 lock=port443
"""The benchmark harness in its smoke form: one round, small counts, into a temporary folder.

It keeps `make bench` from rotting: every scenario must produce a figure for every system that
is installed, and nothing the harness started may outlive it, also when it is interrupted.
Speed is not judged here; the figures of a smoke run mean nothing.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("QG_SOURCE", Path(__file__).resolve().parents[2]))
BIN = Path(os.environ.get("QG_BIN", SOURCE / "build" / "bin"))
BUILD = BIN.parent
RUN = SOURCE / "bench" / "run.sh"

LONG_RUN = "small GET c=256, 30 s"
SCENARIOS = ["small GET c=1", "small GET c=64", "small GET c=256", "small GET c=1024", LONG_RUN,
             "browsers", "download", "upload", "tunnel", "tunnel bulk", "idle connections"]
# Where not every system is measured: the forward proxies without CONNECT have no tunnel and no
# idle figures, the long run measures the anchors, the gateway and direct only.
NOT_MEASURED = {"tunnel": {"HAProxy", "nginx proxy"}, "tunnel bulk": {"HAProxy", "nginx proxy"},
                "idle connections": {"HAProxy", "nginx proxy", "origin direct"},
                LONG_RUN: {"tinyproxy", "Squid"}}
LONG_RUN_SECTION = "the first and the last"
SECTIONS = ["## Small GET (1 KiB), concurrency 1", "## Small GET (1 KiB), concurrency 64",
            "## Small GET (1 KiB), concurrency 256", "## Small GET (1 KiB), concurrency 1024",
            LONG_RUN_SECTION,
            "## A LAN of browsers", "## Download of", "## Upload (POST) of",
            "## Port-443 tunnel: ", "MiB from the server", "idle browser connections held open",
            "## Settings reads of one request", "## Goals"]


# The long run is made with wrk only, which the benchmark's set of packages installs
# (scripts/deps.sh bench), not the tests' own: without it that scenario is skipped, and said so.
WRK_MISSING = None if shutil.which("wrk") else (
    "wrk is not installed (scripts/deps.sh bench installs it): the bench makes its 30-second run "
    "at concurrency 256 with wrk only")


def installed(name):
    """As the harness finds a peer: a program on PATH, or in the sbin folders a non-root PATH
    leaves out (a file there that cannot be run is no peer)."""
    return bool(shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/local/sbin"))


def processes_mentioning(text):
    """Pids whose command line or environment names `text` (the harness's work folder)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                if text.encode() in Path(f"/proc/{entry}/{part}").read_bytes():
                    found.append(int(entry))
                    break
            except OSError:
                pass
    return found


class BenchSmoke(unittest.TestCase):
    def setUp(self):
        if not (BIN / "QGSvc").exists():
            self.fail(f"{BIN / 'QGSvc'} is not built")
        self.tmp = Path(tempfile.mkdtemp(prefix="qg-bench-smoke-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.tmp.chmod(0o755)  # nginx's workers and Squid drop to other users
        # The harness makes its work folder under TMPDIR, so its servers can be recognised.
        self.env = dict(os.environ, TMPDIR=str(self.tmp))
        self.out = self.tmp / "results"
        self.marker = f"{self.tmp}/qg-bench-"

    def assertNothingLeft(self):
        deadline = time.monotonic() + 5
        while processes_mentioning(self.marker) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = processes_mentioning(self.marker)
        for pid in left:  # do not leak them into the next test either
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.assertEqual(left, [], "processes started by the harness are still running")

    def test_smoke_run_measures_every_system_and_stops_every_server(self):
        r = subprocess.run([str(RUN), "--smoke", "--out", str(self.out), str(BUILD)],
                           env=self.env, capture_output=True, text=True, timeout=200)
        self.assertEqual(r.returncode, 0, f"stdout:\n{r.stdout}\nstderr:\n{r.stderr}")
        self.assertNothingLeft()

        report = (self.out / "latest.md").read_text()
        scenarios, sections = SCENARIOS, SECTIONS
        if WRK_MISSING:
            scenarios = [s for s in SCENARIOS if s != LONG_RUN]
            sections = [s for s in SECTIONS if s != LONG_RUN_SECTION]
            self.assertIn("wrk is not installed", report)
            self.assertNotIn(LONG_RUN, json.loads((self.out / "latest.json").read_text())["results"])
        with self.subTest(LONG_RUN):
            if WRK_MISSING:
                self.skipTest(WRK_MISSING)
        for section in sections:
            self.assertIn(section, report)
        self.assertNotIn("## Failures", report)

        systems = ["Quillgate", "tinyproxy", "origin direct", "nginx proxy"]
        if installed("squid"):
            systems.append("Squid")
        if installed("haproxy"):
            systems.append("HAProxy")
        raw = json.loads((self.out / "latest.json").read_text())
        results, shortfalls = raw["results"], raw["shortfalls"]
        for scenario in scenarios:
            self.assertIn(scenario, results)
            first_metric = next(iter(results[scenario].values()))
            expected = [s for s in systems if s not in NOT_MEASURED.get(scenario, set())]
            for system in expected:
                # A system that stopped answering has no figure, but the report must say so.
                if any(f.startswith(f"{system}, {scenario}:") for f in shortfalls):
                    continue
                self.assertIn(system, first_metric, f"no {system} figure for {scenario}")
                self.assertGreater(first_metric[system][0], 0, f"{system}, {scenario}")
        # Beside every table the machine's load, and the cores the run was pinned to.
        self.assertEqual(raw["cpus"], sorted(os.sched_getaffinity(0))[:6])
        self.assertIn("pinned to the same cores", report)
        for scenario in scenarios:
            self.assertIn("load average (1 min)", results[scenario])
            self.assertIn("others on the pinned cores %", results[scenario])
        # Ratios against every peer are in the tables.
        self.assertIn("Quillgate / tinyproxy", report)
        if "HAProxy" in systems:
            self.assertIn("Quillgate / HAProxy", report)

        if shutil.which("gnuplot"):
            png = (self.out / "latest.png").read_bytes()
            self.assertTrue(png.startswith(b"\x89PNG\r\n\x1a\n"))

    def test_interrupt_stops_every_server(self):
        # Every process of the run is pinned to the cores asked for (two of those this test may
        # use, so the mask differs from the one the processes would inherit anyway).
        allowed = sorted(os.sched_getaffinity(0))
        pinned = allowed[-2:] if len(allowed) > 2 else allowed[:1]
        proc = subprocess.Popen([str(RUN), "--smoke", "--out", str(self.out),
                                 "--cpus", ",".join(map(str, pinned)), str(BUILD)],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)
        try:
            # Wait until the servers are up and measuring.
            line = ""
            deadline = time.monotonic() + 60
            while "round 1" not in line and time.monotonic() < deadline:
                line = proc.stdout.readline()
                if not line and proc.poll() is not None:
                    break
            self.assertIn("round 1", line)
            running = processes_mentioning(self.marker)
            self.assertTrue(running, "no server seen running")
            for pid in running:
                try:
                    mask = os.sched_getaffinity(pid)
                except ProcessLookupError:
                    continue
                self.assertEqual(sorted(mask), pinned, f"process {pid} is not pinned")
            os.killpg(proc.pid, signal.SIGINT)  # as Ctrl-C in a terminal
            proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        self.assertNotEqual(proc.returncode, 0)
        self.assertNothingLeft()
        self.assertFalse((self.out / "latest.md").exists(), "an interrupted run wrote results")


if __name__ == "__main__":
    unittest.main()
