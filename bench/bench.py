#!/usr/bin/env python3
"""Quillgate side by side with the forward proxies a small office would otherwise install.

Starts nginx (the origin server), tinyproxy, Squid (caching off) and Quillgate's QGSvc on
127.0.0.1 with free ports and throw-away configurations, runs every scenario against each of
them and against the origin directly, interleaved over several rounds, and writes the medians
to <out>/latest.md and a requests-per-second plot to <out>/latest.png.

Usually started through bench/run.sh, which also makes sure nothing is left running.
"""

import argparse
import json
import os
import platform
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

LOOPBACK = "127.0.0.1"
TUNNEL_PORT = 443
QUILLGATE, TINYPROXY, SQUID, DIRECT = "Quillgate", "tinyproxy", "Squid", "origin direct"
HAPROXY, NGINX_PROXY = "HAProxy", "nginx proxy"
PEERS = [HAPROXY, NGINX_PROXY, TINYPROXY, SQUID, DIRECT]
# Neither forwards CONNECT: no tunnel figures; and the idle scenario measures the gateways.
NO_TUNNEL = {HAPROXY, NGINX_PROXY}
# The best proxies doing the same work: the goals' anchors.
ANCHORS = [HAPROXY, NGINX_PROXY]
LONG_RUN = "small GET c=256, 30 s"
# Host\maxConnectionsPerMachine's default: wrk is one machine.
PER_MACHINE_DEFAULT = 256
BROWSERS = "browsers"
# Systems a scenario measures, where not all: the long run only the anchors, the gateway and
# direct (the others are far behind and would only lengthen the run).
SCENARIO_SYSTEMS = {LONG_RUN: {QUILLGATE, HAPROXY, NGINX_PROXY, DIRECT}}


class BenchError(Exception):
    pass


def describe_exit(code):
    if code is None:
        return "is not running"
    if code < 0:
        try:
            return f"was killed by {signal.Signals(-code).name}"
        except ValueError:
            return f"was killed by signal {-code}"
    return f"exited with code {code}"


class SystemCrashed(BenchError):
    pass


class Stalled(BenchError):
    """The measured system stopped answering: a fault of that system, not of the run."""


# ---------------------------------------------------------------------------------------------
# Settings of one run


class Plan:
    def __init__(self, smoke: bool, rounds: int | None, profile: bool | None):
        self.smoke = smoke
        self.concurrency = [1, 64, 256, 1024]
        # The long run at the highest concurrency, reported in its first and last thirds.
        self.long_seconds = 3 if smoke else 30
        self.long_window = self.long_seconds // 3
        # The browser pattern: machines, connections per machine, seconds.
        self.browsers = (8, 2, 1) if smoke else (64, 6, 10)
        # wrk's threads: one per connection up to 8, as the load generator of the measurements
        # the goals were set by.
        self.wrk_threads = 8
        if smoke:
            self.rounds = rounds or 1
            self.seconds = {1: 1, 64: 1, 256: 1, 1024: 1}
            self.requests = {1: 100, 64: 256, 256: 512, 1024: 1024}  # only without wrk (own client)
            self.download_bytes = 16 << 20
            self.upload_bytes = 16 << 20
            self.tunnel_bytes = 16 << 20
            self.pings = 200
            self.ping_budget_s = 3.0
            self.idle_connections = 100
            self.idle_latency_requests = 60
            self.idle_connect_budget_s = 10.0
            self.profile = bool(profile)
        else:
            self.rounds = rounds or 3
            self.seconds = {1: 5, 64: 10, 256: 10, 1024: 10}
            self.requests = {1: 2000, 64: 10000, 256: 10000, 1024: 20000}
            self.download_bytes = 1 << 30
            self.upload_bytes = 1 << 30
            self.tunnel_bytes = 1 << 30
            self.pings = 10000
            # A gateway that polls its tunnel cannot finish 10,000 round trips in reasonable time;
            # the run stops at this budget and reports how many it made.
            self.ping_budget_s = 20.0
            self.idle_connections = 1000
            self.idle_latency_requests = 500
            self.idle_connect_budget_s = 50.0  # below the 60 s a gateway may allow an idle browser
            self.profile = profile is None or profile
        # A 1 GiB transfer on loopback lasts under half a second, and one such figure swings by a
        # third from run to run (the scheduler's placement of the two ends): each bulk transfer is
        # measured several times per round, the systems interleaved, and the median of all kept.
        bulk = 1 if smoke else 3
        self.repeats = {"download": bulk, "upload": bulk, "tunnel bulk": bulk}
        # The time a request may take before wrk counts it as timed out.
        self.wrk_timeout_s = 10 if smoke else 30


# ---------------------------------------------------------------------------------------------
# Processes we start: every one is recorded, so it can be stopped whatever happens.


class Processes:
    def __init__(self, work: Path):
        self.work = work
        self.pidfile = os.environ.get("QG_BENCH_PIDFILE")
        self.running: list[tuple[str, subprocess.Popen]] = []

    def start(self, name, argv, env=None, cwd=None) -> subprocess.Popen:
        log = open(self.work / f"{name}.log", "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                env=env, cwd=cwd, start_new_session=True)
        log.close()
        self.running.append((name, proc))
        self._write_pidfile()
        return proc

    def _write_pidfile(self):
        # run.sh kills what is listed here if the harness itself is killed.
        if self.pidfile:
            with open(self.pidfile, "w") as f:
                f.writelines(f"{p.pid}\n" for _, p in self.running)

    def stop(self, proc: subprocess.Popen):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # Workers of a stopped master (nginx) share its process group.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        proc.wait()
        self.running = [(n, p) for n, p in self.running if p is not proc]
        self._write_pidfile()

    def stop_all(self):
        for _, proc in reversed(list(self.running)):
            self.stop(proc)

    def log_tail(self, name, lines=15) -> str:
        path = self.work / f"{name}.log"
        if not path.exists():
            return ""
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])


def find_program(name) -> str | None:
    """A program on PATH, or in the sbin folders a non-root PATH leaves out."""
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin:/usr/local/sbin")


def require_program(name, package) -> str:
    path = find_program(name)
    if not path:
        raise BenchError(f"{name} is not installed (Debian package {package}; "
                         f"scripts/deps.sh bench installs it)")
    return path


def free_port() -> int:
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def wait_listening(port, proc, name, processes, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemCrashed(f"{name} {describe_exit(proc.returncode)} before it listened on "
                                f"port {port}:\n{processes.log_tail(name)}")
        try:
            with socket.create_connection((LOOPBACK, port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise BenchError(f"{name} did not listen on port {port} within {timeout:.0f} s:\n"
                     f"{processes.log_tail(name)}")


def process_tree(pid: int) -> list[int]:
    """A process and all its descendants."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def process_tree_descriptors(pid: int) -> int:
    """Open descriptors of a process and all its descendants."""
    total = 0
    for p in process_tree(pid):
        try:
            total += len(os.listdir(f"/proc/{p}/fd"))
        except OSError:
            pass
    return total


def process_tree_cpu_seconds(pid: int) -> float:
    """Processor time (user and system) of a process and all its descendants so far; a process's
    figure holds its threads that have ended."""
    ticks = 0
    for p in process_tree(pid):
        try:
            fields = Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds() -> float:
    """Processor time of everything the harness runs: its live descendants (the servers) and the
    children it has already waited for (wrk, curl, the harness's tools)."""
    fields = Path("/proc/self/stat").read_text().rsplit(")", 1)[1].split()
    waited = (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")  # cutime, cstime
    return process_tree_cpu_seconds(os.getpid()) + waited


def parse_cpus(text: str) -> list[int]:
    """A core list as taskset writes one: "0-5", "0,2,4-7"."""
    found = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        lo, _, hi = part.partition("-")
        found.extend(range(int(lo), int(hi or lo) + 1))
    if not found:
        raise BenchError(f"no cores in {text!r}")
    return sorted(set(found))


# Others' use of the pinned cores above this share marks a comparison as made on a loaded machine.
LOADED_SHARE_PCT = 10.0
LOAD_AVERAGE = "load average (1 min)"
OTHERS_SHARE = "others on the pinned cores %"
MACHINE_METRICS = [LOAD_AVERAGE, OTHERS_SHARE]


class PinnedCores:
    """The cores every process of the run is pinned to, and how much of them others took: the
    busy time of those cores (user and system, from /proc/stat) less the harness's own processes'
    time, plus the time the hypervisor stole. Interrupt and softirq time is left out: on loopback
    it is the measured systems' own TCP work."""

    def __init__(self, cpus: list[int]):
        self.cpus = cpus
        self.hz = os.sysconf("SC_CLK_TCK")

    def _jiffies(self):
        busy = steal = 0
        wanted = {f"cpu{c}" for c in self.cpus}
        for line in Path("/proc/stat").read_text().splitlines():
            fields = line.split()
            if fields and fields[0] in wanted:
                user, nice, system = int(fields[1]), int(fields[2]), int(fields[3])
                busy += user + nice + system
                steal += int(fields[8]) if len(fields) > 8 else 0
        return busy, steal

    def sample(self):
        busy, steal = self._jiffies()
        return time.monotonic(), busy, steal, own_cpu_seconds()

    def others_share_pct(self, a, b) -> float:
        wall = b[0] - a[0]
        if wall <= 0:
            return 0.0
        busy = (b[1] - a[1]) / self.hz
        steal = (b[2] - a[2]) / self.hz
        ours = b[3] - a[3]
        return 100.0 * max(0.0, busy - ours + steal) / (wall * len(self.cpus))


def process_tree_rss_kib(pid: int) -> int:
    """Resident memory of a process and all its descendants, in KiB."""
    total = 0
    for p in process_tree(pid):
        # smaps_rollup walks the page tables; VmRSS in status lags behind on recent kernels.
        try:
            for line in Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Rss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


# ---------------------------------------------------------------------------------------------
# The servers


class Origin:
    """nginx serving a 1 KiB page and the large download."""

    def __init__(self, processes: Processes, work: Path, download_bytes: int):
        self.port = free_port()
        root = work / "origin"
        www = root / "www"
        www.mkdir(parents=True)
        (www / "1k").write_bytes(b"q" * 1024)
        with open(www / "big", "wb") as f:
            f.truncate(download_bytes)  # sparse: costs no disk
        conf = root / "nginx.conf"
        conf.write_text(f"""
daemon off;
master_process on;
worker_processes 4;
worker_rlimit_nofile 65536;
pid {root}/nginx.pid;
error_log {root}/error.log error;
events {{ worker_connections 16384; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 0;
    client_body_temp_path {root}/client_temp;
    proxy_temp_path {root}/proxy_temp;
    fastcgi_temp_path {root}/fastcgi_temp;
    uwsgi_temp_path {root}/uwsgi_temp;
    scgi_temp_path {root}/scgi_temp;
    default_type application/octet-stream;
    server {{
        listen {LOOPBACK}:{self.port} backlog=4096;
        root {www};
    }}
}}
""")
        for d in [work, root, www]:
            d.chmod(0o755)
        nginx = require_program("nginx", "nginx-light")
        self.proc = processes.start("nginx", [nginx, "-p", str(root), "-c", str(conf)])
        wait_listening(self.port, self.proc, "nginx", processes)

    def url(self, name):
        return f"http://{LOOPBACK}:{self.port}/{name}"


def wait_port_free(port, timeout=30.0):
    """Another test may hold the port for a moment; wait for it, then give up clearly."""
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((LOOPBACK, port))
                return
            except OSError as e:
                if time.monotonic() > deadline:
                    raise BenchError(f"cannot listen on {LOOPBACK}:{port} for the tunnel echo "
                                     f"server: {e}") from e
        time.sleep(0.5)


class EchoServer:
    """The far end of the tunnel: echoes every byte, on 127.0.0.1:443. The compiled
    qg_pingpong when it is built, else a Python stand-in."""

    def __init__(self, processes: Processes, pingpong: Path | None):
        wait_port_free(TUNNEL_PORT)
        self.processes = processes
        self.proc = None
        self.sock = None
        if pingpong:
            self.proc = processes.start("echo", [str(pingpong), "echo", str(TUNNEL_PORT)])
            wait_listening(TUNNEL_PORT, self.proc, "echo", processes)
            return
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((LOOPBACK, TUNNEL_PORT))
        self.sock.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with conn:
            try:
                while True:
                    data = conn.recv(4096)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return

    def close(self):
        if self.sock:
            self.sock.close()
        if self.proc:
            self.processes.stop(self.proc)


class Proxy:
    name = ""

    def __init__(self, processes: Processes):
        self.processes = processes
        self.port = 0
        self.proc = None
        self.last_failure = None

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def check(self, what):
        """Raises when the proxy died during `what`."""
        if not self.alive():
            code = self.proc.returncode if self.proc else None
            raise SystemCrashed(f"{self.name} {describe_exit(code)} during {what}:\n"
                                f"{self.processes.log_tail(self.name)}")

    def rss_kib(self) -> int:
        return process_tree_rss_kib(self.proc.pid)

    def descriptors(self) -> int:
        return process_tree_descriptors(self.proc.pid)

    def cpu_seconds(self) -> float:
        return process_tree_cpu_seconds(self.proc.pid)

    def accepted_connections(self) -> int:
        """Established connections on the proxy's port that the proxy has accepted (those
        still in the kernel's accept queue belong to no process)."""
        r = subprocess.run(["ss", "-Htnp", "state", "established", f"( sport = :{self.port} )"],
                           capture_output=True, text=True)
        return sum(1 for line in r.stdout.splitlines() if "pid=" in line)


class Tinyproxy(Proxy):
    name = TINYPROXY

    def __init__(self, processes, work):
        super().__init__(processes)
        self.port = free_port()
        root = work / "tinyproxy"
        root.mkdir()
        conf = root / "tinyproxy.conf"
        conf.write_text(f"""Port {self.port}
Listen {LOOPBACK}
Timeout 600
MaxClients 4096
LogLevel Error
LogFile "{root}/tinyproxy.log"
PidFile "{root}/tinyproxy.pid"
ConnectPort 443
DisableViaHeader Yes
""")
        tinyproxy = require_program("tinyproxy", "tinyproxy")
        self.proc = processes.start(self.name, [tinyproxy, "-d", "-c", str(conf)])
        wait_listening(self.port, self.proc, self.name, processes)


class Squid(Proxy):
    name = SQUID

    def __init__(self, processes, work):
        super().__init__(processes)
        self.port = free_port()
        root = work / "squid"
        root.mkdir()
        conf = root / "squid.conf"
        # Caching off, and no persistent connections to the origin: every request costs a new
        # upstream connection, as it does through Quillgate.
        conf.write_text(f"""http_port {LOOPBACK}:{self.port}
acl localnet src 127.0.0.0/8
acl SSL_ports port 443
acl CONNECT method CONNECT
http_access deny CONNECT !SSL_ports
http_access allow localnet
http_access deny all
cache deny all
cache_mem 0 MB
server_persistent_connections off
via off
forwarded_for delete
max_filedescriptors 16384
shutdown_lifetime 0 seconds
pid_filename {root}/squid.pid
cache_log {root}/cache.log
access_log none
cache_store_log none
coredump_dir {root}
cache_effective_user proxy
logfile_rotate 0
visible_hostname quillgate-bench
dns_nameservers 127.0.0.1
pinger_enable off
""")
        shutil.chown(root, user="proxy")
        root.chmod(0o755)
        work.chmod(0o755)
        squid = require_program("squid", "squid")
        self.proc = processes.start(self.name, [squid, "-N", "-f", str(conf)])
        wait_listening(self.port, self.proc, self.name, processes, timeout=30)


class HAProxy(Proxy):
    """A forward proxy by the request's Host header: one new connection to the origin per
    request, as the gateway makes."""
    name = HAPROXY

    def __init__(self, processes, work):
        super().__init__(processes)
        self.port = free_port()
        root = work / "haproxy"
        root.mkdir()
        conf = root / "haproxy.cfg"
        # Each request's line on standard output, which goes to the harness's log file: the
        # gateway writes an access line per request too.
        conf.write_text(f"""global
    nbthread 8
    maxconn 8192
    log stdout format raw local0 info
defaults
    mode http
    log global
    option httplog
    timeout connect 10s
    timeout client 60s
    timeout server 60s
    http-reuse never
frontend browsers
    bind {LOOPBACK}:{self.port}
    default_backend forward
backend forward
    http-reuse never
    http-request set-dst hdr(host),field(1,:)
    http-request set-dst-port hdr(host),field(2,:)
    server origin 0.0.0.0:0
""")
        haproxy = require_program("haproxy", "haproxy")
        self.proc = processes.start(self.name, [haproxy, "-db", "-f", str(conf)])
        wait_listening(self.port, self.proc, self.name, processes)


class NginxProxy(Proxy):
    """nginx passing each request on to its Host: the target is an address, so no resolver is
    involved; bodies stream both ways instead of being buffered in files."""
    name = NGINX_PROXY

    def __init__(self, processes, work):
        super().__init__(processes)
        self.port = free_port()
        root = work / "nginx-proxy"
        root.mkdir()
        conf = root / "nginx.conf"
        conf.write_text(f"""
daemon off;
master_process on;
worker_processes 8;
worker_rlimit_nofile 65536;
pid {root}/nginx.pid;
error_log {root}/error.log error;
events {{ worker_connections 16384; }}
http {{
    # A line per request, as the gateway writes one.
    access_log {root}/access.log;
    client_body_temp_path {root}/client_temp;
    proxy_temp_path {root}/proxy_temp;
    fastcgi_temp_path {root}/fastcgi_temp;
    uwsgi_temp_path {root}/uwsgi_temp;
    scgi_temp_path {root}/scgi_temp;
    client_max_body_size 0;
    proxy_request_buffering off;
    proxy_buffering off;
    server {{
        listen {LOOPBACK}:{self.port} backlog=4096;
        location / {{
            proxy_pass http://$http_host$request_uri;
        }}
    }}
}}
""")
        root.chmod(0o755)
        nginx = require_program("nginx", "nginx-light")
        self.proc = processes.start(self.name, [nginx, "-p", str(root), "-c", str(conf)])
        wait_listening(self.port, self.proc, self.name, processes)


class Quillgate(Proxy):
    name = QUILLGATE

    def __init__(self, processes, work, build: Path, wrapper: list[str] | None = None):
        super().__init__(processes)
        self.build = build
        self.wrapper = wrapper or []  # a program QGSvc runs under (valgrind)
        self.work = work / "quillgate"
        self.work.mkdir(exist_ok=True)
        self.starts = 0
        self.start()

    def start(self):
        self.starts += 1
        registry = self.work / f"registry{self.starts}"
        registry.mkdir()
        self.port = free_port()
        admin_port = free_port()
        env = dict(os.environ, QUILLGATE_REGISTRY=str(registry),
                   QUILLGATE_EVENTLOG=str(self.work / "eventlog.txt"))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.env = env
        qgreg = str(self.build / "bin" / "qgreg")
        # The benchmark's servers listen on loopback, which the gateway refuses by default.
        for section, value, port in [("Connection", "wwwClientPort", self.port),
                                     ("Administration", "serverPort", admin_port),
                                     ("Connection", "allowLocalTargets", 1)]:
            r = subprocess.run([qgreg, "add", f"HKCU\\Software\\Velomar\\Quillgate\\{section}",
                                "/v", value, "/t", "REG_DWORD", "/d", str(port), "/f"],
                               env=env, capture_output=True, text=True)
            if r.returncode != 0:
                raise BenchError(f"qgreg could not set {section}\\{value}: {r.stderr.strip()}")
        # The access log is written as a gateway in use writes it, into the work folder.
        r = subprocess.run([qgreg, "add", "HKCU\\Software\\Velomar\\Quillgate\\Log", "/v", "accessFile",
                            "/t", "REG_SZ", "/d", str(self.work / f"access{self.starts}.log"), "/f"],
                           env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise BenchError(f"qgreg could not set Log\\accessFile: {r.stderr.strip()}")
        self.proc = self.processes.start(self.name, self.wrapper + [str(self.build / "bin" / "QGSvc")],
                                         env=env)
        wait_listening(self.port, self.proc, self.name, self.processes,
                       timeout=120 if self.wrapper else 15)

    def set_dword(self, section, value, data):
        """Changes a setting of the running gateway (it sees the change at its next read)."""
        r = subprocess.run([str(self.build / "bin" / "qgreg"), "add",
                            f"HKCU\\Software\\Velomar\\Quillgate\\{section}", "/v", value,
                            "/t", "REG_DWORD", "/d", str(data), "/f"],
                           env=self.env, capture_output=True, text=True)
        if r.returncode != 0:
            raise BenchError(f"qgreg could not set {section}\\{value}: {r.stderr.strip()}")

    def restart(self):
        if self.proc is not None:
            self.processes.stop(self.proc)
        self.start()


# ---------------------------------------------------------------------------------------------
# Load: wrk (a new connection per request: "Connection: close") or our own small client.


WRK_SCRIPT = r"""
-- Every request on a new connection, to the origin directly or through the proxy wrk connects
-- to; the figures are printed as one JSON line when the run is done.
local target_path, target_host
function init(args)
  target_path = args[1]
  target_host = args[2]
  req = wrk.format("GET", target_path, {["Host"] = target_host, ["Connection"] = "close"})
end
function request() return req end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    '{"requests": %d, "duration_us": %d, "connect": %d, "read": %d, "write": %d, ' ..
    '"status": %d, "timeout": %d, "p50_us": %d, "p90_us": %d, "p99_us": %d, "p999_us": %d, ' ..
    '"max_us": %d}\n',
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency:percentile(99.9), latency.max))
end
"""


# The same requests, counted per second of the clock in every thread (a global, so done() can
# read it from each thread's state): the first and the last full windows of the run are printed
# besides the usual figures.
WRK_TIMED_SCRIPT = WRK_SCRIPT.replace("function request() return req end", r"""
counts = {}
local threads = {}
function setup(thread) table.insert(threads, thread) end
function request()
  local t = os.time()
  counts[t] = (counts[t] or 0) + 1
  return req
end
""").replace("function done(summary, latency, requests)", r"""
function windows(seconds)
  local total, first, last = {}, nil, nil
  for _, thread in ipairs(threads) do
    for t, n in pairs(thread:get("counts")) do
      total[t] = (total[t] or 0) + n
      if first == nil or t < first then first = t end
      if last == nil or t > last then last = t end
    end
  end
  -- Whole seconds only: the first and the last second of the clock are partial.
  local a, b = 0, 0
  for t = first + 1, first + seconds do a = a + (total[t] or 0) end
  for t = last - seconds, last - 1 do b = b + (total[t] or 0) end
  return a, b
end
function done(summary, latency, requests)
  local firstn, lastn = windows(tonumber(threads[1]:get("window_seconds")))
  io.write(string.format('{"first_window": %d, "last_window": %d}\n', firstn, lastn))""").replace(
    "  target_host = args[2]\n", "  target_host = args[2]\n  window_seconds = args[3]\n")


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = (len(sorted_values) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (k - lo)


def run_wrk(url, proxy_port, concurrency, seconds, threads, timeout_s, work: Path, window=None):
    """wrk's figures; with a window (seconds), also the rates of the first and the last window
    of the run."""
    script = work / ("newconn-timed.lua" if window else "newconn.lua")
    if not script.exists():
        script.write_text(WRK_TIMED_SCRIPT if window else WRK_SCRIPT)
    host_port = url.split("/")[2]
    path = url[url.index("/", len("http://")):]
    # Through a proxy the request line carries the absolute URL; wrk connects to the proxy.
    connect_url = f"http://{LOOPBACK}:{proxy_port}/" if proxy_port else url
    target = url if proxy_port else path
    argv = ["wrk", "-t", str(min(threads, concurrency)), "-c", str(concurrency),
            "-d", f"{seconds}s", "--timeout", f"{timeout_s}s", "-s", str(script), connect_url,
            "--", target, host_port] + ([str(window)] if window else [])
    r = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + timeout_s + 60)
    lines = [l for l in r.stdout.splitlines() if l.startswith("{")]
    line = next((l for l in lines if '"requests"' in l), None)
    if r.returncode != 0 or line is None:
        raise BenchError(f"wrk failed ({r.returncode}): {(r.stderr or r.stdout).strip()[-400:]}")
    j = json.loads(line)
    if not j["requests"]:
        raise Stalled(f"no request answered in {seconds} s on {concurrency} connections")
    errors = j["connect"] + j["read"] + j["write"] + j["status"] + j["timeout"]
    found = {}
    if window:
        w = next((json.loads(l) for l in lines if '"first_window"' in l), None)
        if w is None:
            raise BenchError(f"wrk printed no windows: {r.stdout.strip()[-300:]}")
        found = {"first window req/s": w["first_window"] / window,
                 "last window req/s": w["last_window"] / window}
        found["last / first"] = (found["last window req/s"] / found["first window req/s"]
                                 if w["first_window"] else float("nan"))
    return found | {"requests/s": j["requests"] / (j["duration_us"] / 1e6),
            "p50 ms": j["p50_us"] / 1e3, "p90 ms": j["p90_us"] / 1e3,
            "p99 ms": j["p99_us"] / 1e3, "p99.9 ms": j["p999_us"] / 1e3,
            "failed": float(errors), "requests": float(j["requests"]),
            "read errors": float(j["read"]), "non-2xx": float(j["status"])}


def one_request(url, proxy_port, port):
    """One GET on a new connection; returns the latency in seconds."""
    start = time.perf_counter()
    with socket.create_connection((LOOPBACK, proxy_port or port), timeout=30) as s:
        target = url if proxy_port else url[url.index("/", len("http://")):]
        s.sendall(f"GET {target} HTTP/1.0\r\nHost: {LOOPBACK}:{port}\r\n\r\n".encode())
        answer = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    if not answer.startswith(b"HTTP/1.") or answer[9:12] != b"200":
        raise BenchError(f"unexpected answer: {bytes(answer[:80])!r}")
    return time.perf_counter() - start


def run_own_client(url, proxy_port, concurrency, requests, origin_port):
    """Stands in for wrk where it is not installed."""
    latencies, errors = [], []
    lock = threading.Lock()
    remaining = [requests]

    def worker():
        while True:
            with lock:
                if remaining[0] == 0 or errors:
                    return
                remaining[0] -= 1
            try:
                t = one_request(url, proxy_port, origin_port)
            except (OSError, BenchError) as e:
                with lock:
                    errors.append(str(e))
                return
            with lock:
                latencies.append(t)

    start = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise BenchError(f"{len(errors)} requests failed, first: {errors[0]}")
    latencies.sort()
    return {"requests/s": requests / elapsed, "p50 ms": percentile(latencies, 50) * 1e3,
            "p90 ms": percentile(latencies, 90) * 1e3, "p99 ms": percentile(latencies, 99) * 1e3,
            "p99.9 ms": percentile(latencies, 99.9) * 1e3, "failed": 0.0,
            "requests": float(requests), "read errors": 0.0, "non-2xx": 0.0}


# ---------------------------------------------------------------------------------------------
# Scenarios. Each measures one system once and returns {metric: value}.


class Bench:
    def __init__(self, args, plan: Plan, work: Path):
        self.args = args
        self.plan = plan
        self.work = work
        self.processes = Processes(work)
        self.systems: dict[str, Proxy | None] = {}
        self.results: dict[str, dict[str, dict[str, list[float]]]] = {}
        self.notes: dict[str, list[str]] = {}
        self.failures: list[str] = []
        self.shortfalls: list[str] = []
        self.shortfall_rounds: dict[str, int] = {}
        self.use_wrk = shutil.which("wrk") is not None
        self.profiles: dict[str, list[tuple[float, str]]] = {}
        self.profile_notes: list[str] = []
        pingpong = Path(args.build) / "bin" / "qg_pingpong"
        self.pingpong = pingpong if pingpong.exists() else None
        browsers = Path(args.build) / "bin" / "qg_browsers"
        self.browsers_tool = browsers if browsers.exists() else None
        self.counters: dict[str, dict[str, float]] = {}
        self.loads: list[float] = []  # the 1-minute load average at the start and after each round
        self.cores = PinnedCores(args.cpus)
        self.origin = None
        self.echo = None
        self.sink_port = None

    # -- set-up ---------------------------------------------------------------------------------

    def start_all(self):
        self.origin = Origin(self.processes, self.work, self.plan.download_bytes)
        qgsvc = Path(self.args.build) / "bin" / "QGSvc"
        if not self.wants(QUILLGATE):
            pass
        elif qgsvc.exists():
            self.systems[QUILLGATE] = Quillgate(self.processes, self.work, Path(self.args.build))
        else:
            self.note("all", f"{qgsvc} is not built: no Quillgate column.")
        for name, cls, program, package in [(HAPROXY, HAProxy, "haproxy", "haproxy"),
                                            (NGINX_PROXY, NginxProxy, "nginx", "nginx-light")]:
            if not self.wants(name):
                continue
            if find_program(program):
                self.systems[name] = cls(self.processes, self.work)
            else:
                self.note("all", f"{program} is not installed (scripts/deps.sh bench installs "
                                 f"{package}): no {name} column.")
        if self.wants(TINYPROXY):
            self.systems[TINYPROXY] = Tinyproxy(self.processes, self.work)
        if not self.wants(SQUID):
            pass
        elif find_program("squid"):
            self.systems[SQUID] = Squid(self.processes, self.work)
        else:
            self.note("all", "Squid is not installed (scripts/deps.sh bench installs it): "
                             "no Squid column.")
        self.systems[DIRECT] = None
        self.note("tunnel", "One byte each way per round trip, after 20 warm-up trips, to an echo "
                            f"server on {LOOPBACK}:{TUNNEL_PORT}; 'origin direct' is the same "
                            "exchange without a proxy.")
        self.note("idle connections",
                  "RSS is the resident memory of the proxy's whole process tree (smaps_rollup). "
                  "'Before' is taken after the load scenarios, so memory that earlier load "
                  "already touched (cached thread stacks, pools) is not counted again. The "
                  "connections are opened and send nothing; the latency is the p50 of small "
                  "GETs made one at a time, on the idle gateway and while the connections are "
                  "held.")
        if not self.pingpong:
            self.note("all", "bench/tools is not built (no bin/qg_pingpong): the tunnel's "
                             "echo server and ping client are the harness's Python ones.")
        if not shutil.which("gnuplot"):
            self.note("all", "gnuplot is not installed: no latest.png.")
        if not self.use_wrk:
            self.note("all", "wrk is not installed: small GETs were made by the "
                             "harness's own Python client, so the figures are its limits.")
        clients, per_client, seconds = self.plan.browsers
        self.note(BROWSERS, f"{clients} machines, each with an address of its own (127.0.1.x), "
                            f"each with {per_client} connections, {seconds} s: every connection "
                            "sends one request ('Connection: close') and, once the answer has "
                            "ended, the next connection takes its place, as a browser fetching a "
                            "page's parts does. 'Slowest' and 'fastest machine' are the rates of "
                            "the machines served least and most. The client is the harness's own "
                            "(bench/tools), 8 threads.")
        self.note("small GET c=1024", f"wrk is one machine: for Quillgate, "
                                      f"Host\\maxConnectionsPerMachine (default "
                                      f"{PER_MACHINE_DEFAULT}) is raised to 1024 for this run.")
        self.note(LONG_RUN, f"wrk at concurrency 256 for {self.plan.long_seconds} s; the "
                            f"requests started in the first and in the last {self.plan.long_window} "
                            "whole seconds, counted per second of the clock in wrk's threads.")
        self.note("download", "curl writes the body to /dev/null. 'curl's cores busy' is its "
                              "processor time (user and system) over the transfer's wall time: "
                              "near 1, the client is the limit of the figure.")
        if self.pingpong:
            self.sink_port = free_port()
            sink = self.processes.start("sink", [str(self.pingpong), "sink", str(self.sink_port)])
            wait_listening(self.sink_port, sink, "sink", self.processes)
            self.note("upload", "A POST of the body to a small HTTP server of the harness "
                                "(bench/tools) that reads it to its Content-Length and answers "
                                "with the count; the client is the harness's own. 'RSS growth' is "
                                "the largest resident memory of the proxy's process tree during "
                                "the upload, sampled every 50 ms, less the figure before it.")
            self.note("tunnel bulk", "The echo server's far end sends the bytes and closes; the "
                                     "client reads them all through the CONNECT tunnel.")
        else:
            self.note("all", "bench/tools is not built (no bin/qg_pingpong): no upload and no "
                             "tunnel bulk figures.")

    def wants(self, system) -> bool:
        return self.args.systems is None or system in self.args.systems or system == DIRECT

    def wants_scenario(self, scenario) -> bool:
        return self.args.scenarios is None or scenario in self.args.scenarios

    def versions(self) -> str:
        found = []
        for argv in (["nginx", "-v"], ["haproxy", "-v"], ["tinyproxy", "-v"], ["squid", "-v"],
                     ["wrk", "-v"], ["curl", "--version"]):
            path = find_program(argv[0])
            if not path:
                continue
            r = subprocess.run([path] + argv[1:], capture_output=True, text=True)
            text = (r.stdout or r.stderr).strip().splitlines()
            if text:
                line = text[0].replace("nginx version: ", "").replace("This is ", "")
                found.append(" ".join(line.split()[:3]) if argv[0] in ("curl", "haproxy")
                             else line)
        return "; ".join(found)

    def shortfall(self, text):
        """A fault of a measured system: reported, but the run itself went right. Once per
        system and scenario (the first round's words); later rounds are counted."""
        key = text.split(":", 1)[0]
        known = next((i for i, t in enumerate(self.shortfalls) if t.split(":", 1)[0] == key), None)
        if known is None:
            self.shortfalls.append(text)
            self.shortfall_rounds[key] = 1
        else:
            self.shortfall_rounds[key] += 1
        print(f"SHORTFALL: {text}", flush=True)

    def note(self, scenario, text):
        self.notes.setdefault(scenario, []).append(text)

    def record(self, scenario, system, values: dict):
        sc = self.results.setdefault(scenario, {})
        for metric, v in values.items():
            sc.setdefault(metric, {}).setdefault(system, []).append(v)

    def measure(self, scenario, system, fn):
        proxy = self.systems[system]
        if proxy is not None and not proxy.alive():
            # Crashed in an earlier measurement: start it afresh so later scenarios still count.
            if isinstance(proxy, Quillgate):
                proxy.restart()
            else:
                return
        load = os.getloadavg()[0]
        before = self.cores.sample()
        try:
            try:
                values = fn(system, proxy)
            except (OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
                raise BenchError(f"{type(e).__name__}: {e}") from e
            if proxy is not None:
                proxy.check(scenario)
        except Stalled as e:
            self.shortfall(f"{system}, {scenario}: {e}")
            return
        except SystemCrashed as e:
            self.failures.append(str(e))
            print(f"FAILED: {e}", file=sys.stderr, flush=True)
            return
        except BenchError as e:
            if proxy is not None and not proxy.alive():
                msg = (f"{system} {describe_exit(proxy.proc.returncode)} during {scenario} "
                       f"({e})\n{self.processes.log_tail(system)}")
            else:
                msg = f"{system}, {scenario}: {e}"
            self.failures.append(msg)
            print(f"FAILED: {msg}", file=sys.stderr, flush=True)
            return
        values[LOAD_AVERAGE] = load
        values[OTHERS_SHARE] = self.cores.others_share_pct(before, self.cores.sample())
        self.record(scenario, system, values)
        shown = ", ".join(f"{k}={v:.4g}" for k, v in values.items())
        print(f"  {scenario:<22} {system:<14} {shown}", flush=True)

    # -- small GET ------------------------------------------------------------------------------

    def small_get(self, system, proxy, concurrency, requests=None, seconds=None, window=None,
                  scenario=None):
        port = proxy.port if proxy else None
        url = self.origin.url("1k")
        # wrk is one machine: above the gateway's default per-machine cap it stands in for many,
        # so the cap is raised to the run's connections for that run (and put back after).
        raised = isinstance(proxy, Quillgate) and concurrency > PER_MACHINE_DEFAULT
        if raised:
            proxy.set_dword("Host", "maxConnectionsPerMachine", concurrency)
        cpu = proxy.cpu_seconds() if proxy else None
        try:
            if self.use_wrk and requests is None:
                r = run_wrk(url, port, concurrency, seconds or self.plan.seconds[concurrency],
                            self.plan.wrk_threads, self.plan.wrk_timeout_s, self.work, window)
            else:
                r = run_own_client(url, port, concurrency,
                                   requests or self.plan.requests[concurrency], self.origin.port)
        finally:
            if raised:
                proxy.set_dword("Host", "maxConnectionsPerMachine", PER_MACHINE_DEFAULT)
        if proxy and r["requests"]:
            r["CPU µs per request"] = (proxy.cpu_seconds() - cpu) / r["requests"] * 1e6
        if r["failed"]:
            self.shortfall(f"{system}, {scenario or f'small GET c={concurrency}'}: {r['failed']:.0f} of "
                           f"{r['requests'] + r['failed']:.0f} requests failed "
                           f"({r['read errors']:.0f} read errors, {r['non-2xx']:.0f} non-2xx)")
        return r

    def long_run(self, system, proxy):
        plan = self.plan
        if not self.use_wrk:
            raise BenchError("the long run needs wrk")
        return self.small_get(system, proxy, 256, seconds=plan.long_seconds,
                              window=plan.long_window, scenario=LONG_RUN)

    # -- the browser pattern --------------------------------------------------------------------

    def browsers(self, system, proxy):
        clients, per_client, seconds = self.plan.browsers
        url = self.origin.url("1k")
        port = proxy.port if proxy else self.origin.port
        target = url if proxy else url[url.index("/", len("http://")):]
        argv = [str(self.browsers_tool), str(port), str(clients), str(per_client), str(seconds),
                target, f"{LOOPBACK}:{self.origin.port}"]
        cpu = proxy.cpu_seconds() if proxy else None
        r = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
        if r.returncode != 0:
            raise BenchError(r.stderr.strip() or f"qg_browsers exit {r.returncode}")
        j = json.loads(r.stdout)
        if not j["requests"]:
            raise Stalled(f"no request answered in {seconds} s on {clients * per_client} "
                          f"connections")
        values = {"requests/s": j["rps"], "p50 ms": j["p50_ms"], "p90 ms": j["p90_ms"],
                  "p99 ms": j["p99_ms"], "p99.9 ms": j["p999_ms"],
                  "slowest machine req/s": j["slowest_client_rps"],
                  "fastest machine req/s": j["fastest_client_rps"],
                  "requests": float(j["requests"]), "failed": float(j["errors"])}
        if proxy:
            values["CPU µs per request"] = (proxy.cpu_seconds() - cpu) / j["requests"] * 1e6
        if j["errors"]:
            self.shortfall(f"{system}, {BROWSERS}: {j['errors']} of "
                           f"{j['requests'] + j['errors']} requests failed")
        return values

    # -- download -------------------------------------------------------------------------------

    def download(self, system, proxy):
        argv = [require_program("curl", "curl"), "-s", "-o", "/dev/null", "--max-time", "300",
                "-w", "%{speed_download} %{size_download} %{http_code}"]
        if proxy:
            argv += ["-x", f"http://{LOOPBACK}:{proxy.port}"]
        argv.append(self.origin.url("big"))
        # The client's own processor time: a client at a full core is the limit of the figure.
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        r = subprocess.run(argv, capture_output=True, text=True, timeout=330)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        parts = r.stdout.split()
        if r.returncode != 0 or len(parts) != 3 or parts[2] != "200":
            raise BenchError(f"curl exit {r.returncode}, output {r.stdout!r}")
        if int(float(parts[1])) != self.plan.download_bytes:
            raise BenchError(f"downloaded {parts[1]} of {self.plan.download_bytes} bytes")
        return {"MB/s": float(parts[0]) / 1e6, "curl's cores busy": cpu / wall if wall > 0 else 0.0}

    # -- upload ---------------------------------------------------------------------------------

    def upload(self, system, proxy):
        bytes_ = self.plan.upload_bytes
        target = f"http://{LOOPBACK}:{self.sink_port}/upload"
        argv = [str(self.pingpong), "post", str(proxy.port if proxy else self.sink_port),
                str(bytes_), target]
        before = proxy.rss_kib() if proxy else 0
        peak = [before]
        stop = threading.Event()

        def sample():
            while not stop.wait(0.05):
                try:
                    peak[0] = max(peak[0], proxy.rss_kib())
                except OSError:
                    return

        sampler = threading.Thread(target=sample, daemon=True) if proxy else None
        if sampler:
            sampler.start()
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=330)
        finally:
            stop.set()
            if sampler:
                sampler.join()
        if r.returncode != 0:
            raise BenchError(r.stderr.strip() or f"qg_pingpong post exit {r.returncode}")
        values = {"MB/s": json.loads(r.stdout)["MBps"]}
        if proxy:
            values["RSS growth KiB"] = float(peak[0] - before)
        return values

    # -- tunnel bulk ----------------------------------------------------------------------------

    def tunnel_bulk(self, system, proxy):
        port = proxy.port if proxy else TUNNEL_PORT
        argv = [str(self.pingpong), "bulk", str(port), str(self.plan.tunnel_bytes)]
        if proxy:
            argv.append(f"{LOOPBACK}:{TUNNEL_PORT}")
        r = subprocess.run(argv, capture_output=True, text=True, timeout=330)
        if r.returncode != 0:
            raise BenchError(r.stderr.strip() or f"qg_pingpong bulk exit {r.returncode}")
        return {"MB/s": json.loads(r.stdout)["MBps"]}

    # -- tunnel ---------------------------------------------------------------------------------

    def tunnel(self, system, proxy):
        port = proxy.port if proxy else TUNNEL_PORT
        target = f"{LOOPBACK}:{TUNNEL_PORT}" if proxy else None
        if self.pingpong:
            argv = [str(self.pingpong), "ping", str(port), str(self.plan.pings),
                    str(self.plan.ping_budget_s)] + ([target] if target else [])
            r = subprocess.run(argv, capture_output=True, text=True,
                               timeout=self.plan.ping_budget_s + 60)
            if r.returncode != 0:
                raise BenchError(r.stderr.strip() or f"qg_pingpong exit {r.returncode}")
            j = json.loads(r.stdout)
            count, figures = j["count"], (j["median_us"], j["mean_us"], j["p99_us"])
        else:
            count, figures = self.tunnel_python(port, target)
        if count < self.plan.pings:
            self.note("tunnel", f"{system}: only {count} of {self.plan.pings} round trips "
                                f"fitted in the {self.plan.ping_budget_s:.0f} s budget.")
        return {"RTT median µs": figures[0], "RTT mean µs": figures[1],
                "RTT p99 µs": figures[2], "round trips": float(count)}

    def tunnel_python(self, port, target):
        s = socket.create_connection((LOOPBACK, port), timeout=10)
        with s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if target:
                s.sendall(f"CONNECT {target} HTTP/1.0\r\nHost: {target}\r\n\r\n".encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = s.recv(1)
                    if not chunk:
                        raise BenchError(f"tunnel closed during the CONNECT answer: {head!r}")
                    head += chunk
                if head.split(b" ", 2)[1:2] != [b"200"]:
                    raise BenchError(f"CONNECT refused: {head.splitlines()[0]!r}")
            budget_end = time.monotonic() + self.plan.ping_budget_s
            rtts = []
            for i in range(self.plan.pings + 20):
                t0 = time.perf_counter_ns()
                s.sendall(b"x")
                if s.recv(1) != b"x":
                    raise BenchError(f"tunnel echo broken after {i} round trips")
                if i >= 20:  # the first few warm the path up
                    rtts.append((time.perf_counter_ns() - t0) / 1e3)
                if time.monotonic() > budget_end:
                    break
        if not rtts:
            raise BenchError("no round trip completed")
        rtts.sort()
        return len(rtts), (percentile(rtts, 50), statistics.fmean(rtts), percentile(rtts, 99))

    # -- idle connections -----------------------------------------------------------------------

    def idle(self, system, proxy):
        plan = self.plan

        def latency():
            r = self.small_get(system, proxy, 1, requests=plan.idle_latency_requests)
            return r["p50 ms"]

        # The held connections all come from this one machine: above the gateway's default
        # per-machine cap they stand in for many machines' (as wrk's do at c=1024), so the cap is
        # raised for the scenario, with room for the GETs made while they are held.
        raised = isinstance(proxy, Quillgate) and plan.idle_connections + 1 > PER_MACHINE_DEFAULT
        if raised:
            proxy.set_dword("Host", "maxConnectionsPerMachine", plan.idle_connections + 16)
        try:
            return self._idle_held(system, proxy, latency)
        finally:
            if raised:
                proxy.set_dword("Host", "maxConnectionsPerMachine", PER_MACHINE_DEFAULT)

    def _idle_held(self, system, proxy, latency):
        plan = self.plan
        time.sleep(0.5)
        idle_latency = latency()
        before = proxy.rss_kib()
        fds_before = proxy.descriptors()
        held = []
        try:
            # All at once, as a browser opening connections ahead of its requests would.
            t0 = time.monotonic()
            for _ in range(plan.idle_connections):
                c = socket.socket()
                held.append(c)
                c.setblocking(False)
                c.connect_ex((LOOPBACK, proxy.port))
            pending = {c.fileno(): c for c in held}
            poller = select.poll()
            for fd in pending:
                poller.register(fd, select.POLLOUT)
            deadline = t0 + plan.idle_connect_budget_s
            while pending and time.monotonic() < deadline:
                for fd, _ in poller.poll(200):
                    c = pending.pop(fd)
                    poller.unregister(fd)
                    err = c.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        raise BenchError(f"an idle connection failed: {os.strerror(err)}")
            open_seconds = time.monotonic() - t0
            if pending:
                raise BenchError(f"{len(pending)} of {len(held)} idle connections were not "
                                 f"established within {plan.idle_connect_budget_s:.0f} s")
            # Established is not yet accepted: wait until the proxy has taken every one off
            # its listening queue (or the budget is spent), then let it settle.
            poller = select.poll()
            for c in held:
                poller.register(c.fileno(), select.POLLIN)
            while True:
                closed = len(poller.poll(0))
                accepted = proxy.accepted_connections()
                if accepted + closed >= len(held) or time.monotonic() > deadline:
                    break
                time.sleep(0.5)
            accept_seconds = time.monotonic() - t0
            time.sleep(1.0)
            closed = len(poller.poll(0))
            accepted = proxy.accepted_connections()
            after = proxy.rss_kib()
            fds_after = proxy.descriptors()
            loaded_latency = latency()
        finally:
            for c in held:
                c.close()
        # Measured all the same, but the proxy did not hold what it was given.
        if closed:
            self.shortfall(f"{system}, idle connections: {closed} of {len(held)} idle "
                                 f"connections were closed or answered by the proxy")
        if accepted + closed < len(held):
            self.shortfall(f"{system}, idle connections: only {accepted} of {len(held)} "
                                 f"established connections were accepted within "
                                 f"{plan.idle_connect_budget_s:.0f} s")
        return {"seconds to connect all": open_seconds, "seconds until accepted": accept_seconds,
                "accepted by the proxy": float(accepted), "closed by the proxy": float(closed),
                "RSS before KiB": float(before), "RSS after KiB": float(after),
                "KiB per connection": (after - before) / accepted if accepted else float("nan"),
                "descriptors per connection":
                    (fds_after - fds_before) / accepted if accepted else float("nan"),
                "p50 idle gateway ms": idle_latency, "p50 while held ms": loaded_latency,
                "latency ratio": loaded_latency / idle_latency if idle_latency else float("nan")}

    # -- settings reads -------------------------------------------------------------------------

    def settings_bench(self):
        exe = Path(self.args.build) / "bin" / "bench_settings"
        if not exe.exists():
            self.note("settings", f"{exe} is not built: no settings read figures.")
            return
        reps = 3 if self.plan.smoke else 10
        argv = [str(exe), "--benchmark_format=json", f"--benchmark_repetitions={reps}",
                "--benchmark_report_aggregates_only=true"]
        if self.plan.smoke:
            argv.append("--benchmark_min_time=0.01")
        env = dict(os.environ, QUILLGATE_REGISTRY=str(self.work / "settings-registry"))
        (self.work / "settings-registry").mkdir(exist_ok=True)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=600, env=env)
        if r.returncode != 0:
            self.failures.append(f"bench_settings exit {r.returncode}: {r.stderr.strip()[-400:]}")
            return
        try:
            data = json.loads(r.stdout)
        except json.JSONDecodeError as e:
            self.failures.append(f"bench_settings gave no JSON: {e}")
            return
        rows = []
        for b in data.get("benchmarks", []):
            if b.get("aggregate_name", "median") != "median":
                continue
            unit = b.get("time_unit", "ns")
            rows.append((b.get("run_name", b["name"]), b["real_time"], b["cpu_time"], unit))
        self.settings_rows = rows

    # -- the whole run --------------------------------------------------------------------------

    def run(self):
        plan = self.plan
        self.settings_rows = []
        self.start_all()
        names = list(self.systems)
        proxies = [n for n in names if self.systems[n] is not None]
        self.loads = [os.getloadavg()[0]]
        for rnd in range(plan.rounds):
            print(f"round {rnd + 1} of {plan.rounds}", flush=True)
            order = names[rnd % len(names):] + names[:rnd % len(names)]
            porder = [n for n in order if n in proxies]
            for scenario, fn in self.load_scenarios():
                for _ in range(plan.repeats.get(scenario, 1)):
                    for name in order:
                        if name in SCENARIO_SYSTEMS.get(scenario, {name}):
                            self.measure(scenario, name, fn)
            # Port 443 is shared with other tests on this machine: held only while measured.
            self.echo = EchoServer(self.processes, self.pingpong) if self.tunnel_scenarios() else None
            try:
                for scenario, fn in self.tunnel_scenarios():
                    for _ in range(plan.repeats.get(scenario, 1)):
                        for name in order:
                            if name not in NO_TUNNEL:
                                self.measure(scenario, name, fn)
            finally:
                if self.echo:
                    self.echo.close()
                self.echo = None
            for name in porder if self.wants_scenario("idle connections") else []:
                if name not in NO_TUNNEL:
                    self.measure("idle connections", name, self.idle)
            self.loads.append(os.getloadavg()[0])
        if plan.profile and QUILLGATE in self.systems:
            if self.wants_scenario("small GET c=64"):
                self.count_per_request()
            self.profile_quillgate()
        if self.wants_scenario("settings"):
            self.settings_bench()

    def load_scenarios(self):
        return [x for x in self.all_load_scenarios() if self.wants_scenario(x[0])]

    def all_load_scenarios(self):
        found = [(f"small GET c={c}", lambda s, p, c=c: self.small_get(s, p, c))
                 for c in self.plan.concurrency]
        if self.use_wrk:
            found.append((LONG_RUN, self.long_run))
        if self.browsers_tool:
            found.append((BROWSERS, self.browsers))
        found.append(("download", self.download))
        if self.pingpong:
            found.append(("upload", self.upload))
        return found

    def tunnel_scenarios(self):
        found = [("tunnel", self.tunnel)]
        if self.pingpong:
            found.append(("tunnel bulk", self.tunnel_bulk))
        return [x for x in found if self.wants_scenario(x[0])]

    # -- profiles -------------------------------------------------------------------------------

    def profile_quillgate(self):
        """Each scenario once more for Quillgate alone, under perf record -g: where the
        gateway's time goes, for the goals a table cannot explain."""
        perf = find_program("perf")
        if not perf:
            self.profile_notes.append("perf is not installed (linux-perf): no profiles.")
            return
        print("profiles", flush=True)
        scenarios = [x for x in self.load_scenarios() if x[0] != "small GET c=1"]
        self.echo = EchoServer(self.processes, self.pingpong) if self.tunnel_scenarios() else None
        try:
            for scenario, fn in scenarios + self.tunnel_scenarios():
                proxy = self.systems[QUILLGATE]
                if not proxy.alive():
                    proxy.restart()
                data = self.work / f"perf-{len(self.profiles)}.data"
                # The long run at a quarter of the rate: as many samples as a short one.
                hz = 249 if scenario == LONG_RUN else 999
                # System-wide, filtered to the gateway afterwards: a process-wide recording
                # would miss the threads started during the scenario (the tunnel's relay).
                rec = subprocess.Popen([perf, "record", "-q", "-g", "-a", "-F", str(hz),
                                        "-o", str(data)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       start_new_session=True)
                time.sleep(0.5)
                t0 = time.monotonic()
                try:
                    fn(QUILLGATE, proxy)
                except (BenchError, OSError, subprocess.SubprocessError, ValueError) as e:
                    self.profile_notes.append(f"{scenario}: the profiled run failed: {e}")
                elapsed = time.monotonic() - t0
                rec.send_signal(signal.SIGINT)
                try:
                    _, err = rec.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    rec.kill()
                    _, err = rec.communicate()
                if not data.exists():
                    self.profile_notes.append(f"{scenario}: perf record gave no data "
                                              f"({err.decode(errors='replace').strip()[-200:]})")
                    continue
                self.profiles[scenario] = self.read_profile(perf, data, proxy.proc.pid, elapsed, hz)
                data.unlink(missing_ok=True)
        finally:
            if self.echo:
                self.echo.close()
            self.echo = None

    COUNTERS = ["task-clock", "context-switches", "cpu-migrations", "page-faults",
                "raw_syscalls:sys_enter", "syscalls:sys_enter_futex", "syscalls:sys_enter_poll",
                "syscalls:sys_enter_fcntl"]
    MALLOC_PROBE = "probe_libc:malloc"

    def count_per_request(self):
        """What one request costs each proxy at concurrency 64, from perf stat over one more run
        each: processor time, context switches, system calls (futex, poll and fcntl among them)
        and, where a probe on the C library's malloc can be set, allocations."""
        perf = find_program("perf")
        if not perf:
            return
        libc = next((p for p in ("/lib/x86_64-linux-gnu/libc.so.6", "/usr/lib/x86_64-linux-gnu/libc.so.6")
                     if Path(p).exists()), None)
        events = list(self.COUNTERS)
        probed = False  # set here, so removed at the end
        listed = subprocess.run([perf, "probe", "-l"], capture_output=True, text=True).stdout
        if self.MALLOC_PROBE in listed:
            events.append(self.MALLOC_PROBE)
        elif libc:
            r = subprocess.run([perf, "probe", "-q", "-x", libc, "--add", "malloc"],
                               capture_output=True, text=True)
            probed = r.returncode == 0
            if probed:
                events.append(self.MALLOC_PROBE)
            else:
                self.profile_notes.append(f"no malloc probe (perf probe exit {r.returncode}): "
                                          f"{r.stderr.strip()[-160:]}")
        print("counters per request", flush=True)
        try:
            for system in [QUILLGATE] + ANCHORS:
                proxy = self.systems.get(system)
                if proxy is None:
                    continue
                if not proxy.alive():
                    if not isinstance(proxy, Quillgate):
                        continue
                    proxy.restart()
                pids = ",".join(str(p) for p in process_tree(proxy.proc.pid))
                stat = subprocess.Popen([perf, "stat", "-x", ",", "-e", ",".join(events), "-p", pids],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
                time.sleep(0.3)
                try:
                    r = self.small_get(system, proxy, 64)
                except (BenchError, OSError, subprocess.SubprocessError, ValueError) as e:
                    self.profile_notes.append(f"{system}: the counted run failed: {e}")
                    r = None
                stat.send_signal(signal.SIGINT)
                try:
                    _, err = stat.communicate(timeout=60)
                except subprocess.TimeoutExpired:
                    stat.kill()
                    _, err = stat.communicate()
                if not r or not r["requests"]:
                    continue
                counts = {}
                for line in err.splitlines():
                    fields = line.split(",")
                    if len(fields) > 2 and fields[2] in events:
                        try:
                            counts[fields[2]] = float(fields[0])
                        except ValueError:
                            pass  # "<not counted>"
                self.counters[system] = {e: v / r["requests"] for e, v in counts.items()}
                self.counters[system]["requests/s"] = r["requests/s"]
        finally:
            if probed:
                subprocess.run([perf, "probe", "-q", "-d", self.MALLOC_PROBE], capture_output=True)

    @staticmethod
    def read_profile(perf, data, pid, elapsed, hz):
        # Each sample once, from perf script: its process and thread as the sample itself
        # recorded them (perf's --pid filter goes by its own map of threads, which a thread number
        # used again by another process after the idle scenario's workers ended can mislead),
        # its function, and the system call its call chain is in. The gateway thread is the
        # process's first.
        r = subprocess.run([perf, "script", "-i", str(data), "-F", "comm,pid,tid,ip,sym"],
                           capture_output=True, text=True, timeout=600)
        samples = gateway_samples = 0
        where: dict[str, int] = {}
        functions: dict[str, int] = {}
        seen: dict[str, int] = {}

        def count(header, chain):
            nonlocal samples, gateway_samples
            # "COMM PID/TID"; a command name may hold spaces, the numbers never do.
            comm, _, ids = header.rpartition(" ")
            process, _, thread = ids.partition("/")
            seen[f"{comm.strip()} {process}"] = seen.get(f"{comm.strip()} {process}", 0) + 1
            # The gateway's threads keep its command name; perf's own notion of the process can
            # be stale for a thread number used again, the name is not.
            if process != str(pid) and comm.strip() != "QGSvc":
                return
            samples += 1
            if thread == str(pid):
                gateway_samples += 1
            call = next((f.split("__x64_sys_", 1)[1] for f in chain if "__x64_sys_" in f), None)
            if call is None and not chain:
                call = "(no call chain recorded)"
            elif call is None:
                kernel = any(f.split()[0].startswith("ffffffff") for f in chain if f.split())
                call = "(kernel, outside any system call)" if kernel else "(user space)"
            where[call] = where.get(call, 0) + 1
            if chain:
                frame = chain[0].split(None, 1)
                space = "kernel" if frame[0].startswith("ffffffff") else "user"
                function = f"{frame[1] if len(frame) == 2 else '[unknown]'} ({space})"
                functions[function] = functions.get(function, 0) + 1

        ids, chain = None, []
        for line in r.stdout.splitlines():
            if not line.strip():
                continue
            if not line[0].isspace():
                if ids is not None:
                    count(ids, chain)
                ids, chain = line.strip(), []
            else:
                chain.append(line.strip())
        if ids is not None:
            count(ids, chain)
        if samples == 0:
            # Nothing of the gateway's: say what perf gave instead.
            top = ", ".join(f"{k} ({n})" for k, n in sorted(seen.items(), key=lambda kv: -kv[1])[:4])
            return [(100.0, f"no samples of the gateway (pid {pid}): perf script exit "
                            f"{r.returncode}, {sum(seen.values())} samples in all"
                            + (f", most of {top}" if top else "")
                            + (f"; {r.stderr.strip()[-160:]}" if r.stderr.strip() else ""))]
        busy = samples / hz / elapsed if elapsed > 0 else 0.0
        gateway = 100.0 * gateway_samples / samples if samples else 0.0
        rows = [(100.0, f"all threads: {samples} samples in {elapsed:.1f} s, {busy:.2f} cores busy"),
                (gateway, f"the gateway thread (accepts, hands connections to workers): "
                          f"{busy * gateway / 100:.2f} cores")]
        for name, n in sorted(where.items(), key=lambda kv: -kv[1])[:9]:
            label = name if name.startswith("(") else f"system call {name}, with the kernel's work for it"
            rows.append((100.0 * n / samples, label))
        top = [(100.0 * n / samples, name) for name, n in sorted(functions.items(), key=lambda kv: -kv[1])]
        rows += [(pct, f"function: {name}") for pct, name in top[:12] if pct >= 1.5]
        return rows


# ---------------------------------------------------------------------------------------------
# Report


def profile_share(bench, scenario, calls):
    """The share of the gateway's samples in the named system calls, from the scenario's profile."""
    rows = bench.profiles.get(scenario, [])
    return sum(pct for pct, name in rows
               if any(name.startswith(f"system call {c},") for c in calls))


def profile_cores(bench, scenario):
    rows = bench.profiles.get(scenario, [])
    for _, name in rows[:1]:
        if "cores busy" in name:
            return float(name.split(" s, ")[1].split()[0])
    return None


COUNTER_LABELS = [("task-clock", "CPU µs", 1e3), ("context-switches", "context switches", 1),
                  ("cpu-migrations", "migrations", 1), ("page-faults", "page faults", 1),
                  ("raw_syscalls:sys_enter", "system calls", 1),
                  ("syscalls:sys_enter_futex", "futex calls", 1),
                  ("syscalls:sys_enter_poll", "poll calls", 1),
                  ("syscalls:sys_enter_fcntl", "fcntl calls", 1),
                  ("probe_libc:malloc", "mallocs", 1)]


def counters_table(bench) -> list[str]:
    systems = list(bench.counters)
    out = ["## What one request costs at concurrency 64 (perf stat, one more run each)", "",
           "| per request | " + " | ".join(systems) + " |", "|---|" + "---|" * len(systems)]
    for event, label, scale in COUNTER_LABELS:
        if not any(event in bench.counters[s] for s in systems):
            continue
        cells = []
        for s in systems:
            v = bench.counters[s].get(event)
            cells.append(fmt(v * scale) if v is not None else "—")  # task-clock is in ms
        out.append(f"| {label} | " + " | ".join(cells) + " |")
    out.append("| (requests/s of the counted run) | "
               + " | ".join(fmt(bench.counters[s].get("requests/s")) for s in systems) + " |")
    out += ["", "- perf stat on the proxy's processes (all threads, and the threads started during "
                "the run) over one more 10 s run of wrk at concurrency 64; malloc is counted by a "
                "probe on the C library's, where one can be set (nginx and HAProxy allocate mostly "
                "from pools of their own, which it does not see).", ""]
    return out


def profile_summary(bench, scenario, top=5) -> str:
    """The leading system calls and functions of a scenario's profile, as text."""
    rows = bench.profiles.get(scenario, [])
    if not rows:
        return ""
    calls = [(pct, name) for pct, name in rows if name.startswith(("system call", "(user space)"))]
    funcs = [(pct, name[len("function: "):]) for pct, name in rows if name.startswith("function: ")]
    cores = profile_cores(bench, scenario)
    text = f"in the profile of {scenario}" + (f" the gateway kept {cores:.2f} cores busy; " if cores else "; ")
    text += ", ".join(f"{name.replace('system call ', '').replace(', with the kernel' + chr(39) + 's work for it', '')} "
                      f"{pct:.0f} %" for pct, name in calls[:top])
    if funcs:
        text += "; leading functions " + ", ".join(f"{name} {pct:.0f} %" for pct, name in funcs[:top])
    return text


def counters_summary(bench) -> str:
    parts = []
    for s, c in bench.counters.items():
        bits = [f"{c[e] * scale:.1f} {label}" for e, label, scale in COUNTER_LABELS
                if e in c and e not in ("cpu-migrations", "page-faults")]
        parts.append(f"{s} {', '.join(bits)}")
    return "; ".join(parts)


def unmet_goals(bench, unmet, q, p) -> list[str]:
    """What the profiles show for each goal this run did not meet."""
    if not unmet:
        return []
    out = ["## Goals not met: what the profiles show", ""]
    for c in (64, 256):
        sc = f"small GET c={c}"
        if f"anchor {sc}" not in unmet:
            continue
        text = (f"- **{sc} against {' and '.join(ANCHORS)}.** Every one of them opens a new "
                "connection to the origin for every request; ")
        text += profile_summary(bench, sc) or "no profile"
        text += "."
        if bench.counters:
            text += f" Per request at c=64 (perf stat): {counters_summary(bench)}."
        out.append(text)
    if "long run" in unmet:
        out.append(f"- **The long run.** {profile_summary(bench, LONG_RUN) or 'no profile'}.")
    if "cpu" in unmet:
        text = "- **CPU per request.** "
        if bench.counters:
            text += f"Per request at c=64 (perf stat): {counters_summary(bench)}. "
        text += (profile_summary(bench, "small GET c=64") or "no profile").capitalize() + "."
        out.append(text)
    if "tunnel" in unmet:
        out.append(f"- **Tunnel round trip.** {(profile_summary(bench, 'tunnel') or 'no profile').capitalize()}.")
    for key, client in [("download", "curl"), ("upload", None), ("tunnel bulk", None)]:
        if key not in unmet:
            continue
        cores = profile_cores(bench, key)
        spliced = profile_share(bench, key, ["splice"])
        text = f"- **{key.capitalize()}.** "
        if cores is not None:
            text += (f"The gateway used {cores:.2f} cores, {spliced:.0f} % of its samples in "
                     "splice: the bytes do not pass through the process, and no work of its own "
                     "is left in user space to remove. ")
        if client:
            busy = q(key, f"{client}'s cores busy")
            busy_direct = p(key, f"{client}'s cores busy", DIRECT)
            if busy is not None and busy_direct is not None:
                text += (f"{client}, the client, kept {busy:.2f} cores busy through the gateway "
                         f"and {busy_direct:.2f} directly")
                text += (": at a full core the client is the limit, and the figure measures its "
                         "own cost per byte of what arrives. " if busy >= 0.9 else
                         ": it waited for bytes part of the time, so what is left is the pace of "
                         "the kernel's splice and TCP work for the second connection. ")
        text += ("A 1 GiB transfer lasts under half a second on loopback; the median of the "
                 "repeats still swings by a tenth or more from run to run.")
        out.append(text)
    out.append("")
    return out


def median(values):
    return statistics.median(values) if values else None


def format_cpus(cpus: list[int]) -> str:
    parts, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            parts.append(f"{start}" if start == c else f"{start}-{c}")
            start = None
    return ",".join(parts)


def loaded_scenarios(med) -> dict[str, float]:
    """The scenarios where others took more than LOADED_SHARE_PCT of the pinned cores while some
    system was measured (the median of its measurements), with the largest such share."""
    found = {}
    for sc, metrics in med.items():
        shares = [v for v in metrics.get(OTHERS_SHARE, {}).values() if v is not None]
        if shares and max(shares) > LOADED_SHARE_PCT:
            found[sc] = max(shares)
    return found


def fmt(v):
    if v is None:
        return "—"
    if v != v:
        return "n/a"
    if v == int(v) and abs(v) < 1e6:
        return f"{int(v):,}"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def write_report(bench: Bench, out: Path, started: float):
    plan = bench.plan
    systems = list(bench.systems)
    has_qg = QUILLGATE in systems
    peers = [s for s in systems if s != QUILLGATE]
    med = {sc: {m: {s: median(v) for s, v in per.items()} for m, per in metrics.items()}
           for sc, metrics in bench.results.items()}

    def value(sc, metric, system):
        return med.get(sc, {}).get(metric, {}).get(system)

    lines = ["# Quillgate benchmark", ""]
    if plan.smoke:
        lines += ["Smoke run (one round, small counts): the figures mean nothing.", ""]
    lines += [
        f"Run {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))}, "
        f"{time.time() - started:.0f} s; {plan.rounds} round(s), systems interleaved, medians "
        f"shown (each bulk transfer {plan.repeats['download']} times a round); {os.cpu_count()} "
        f"cores, Linux {platform.release()}.",
        f"Peers and tools: {bench.versions()}.",
        "Every system on 127.0.0.1; the origin is nginx; Squid with caching and persistent "
        "upstream connections off; Quillgate, HAProxy and nginx as a proxy write an access line "
        "per request (tinyproxy and Squid none); every request on a new connection "
        + (f"(wrk, {plan.wrk_threads} threads at most, 'Connection: close'; latencies from "
           "wrk's own histogram)." if bench.use_wrk else "(the harness's Python client)."),
        f"Command: `bench/run.sh {' '.join(bench.args.command)}` (`make bench` is "
        f"`bench/run.sh build`). Every process of the run (the origin, the proxies, wrk, curl, the harness's tools) "
        f"is pinned to the same cores: {format_cpus(bench.args.cpus)} ({len(bench.args.cpus)} of "
        f"{os.cpu_count()}). Beside every table: the 1-minute load average at the start of each "
        f"measurement and the share of the pinned cores other processes took during it; a "
        f"comparison where others took more than {LOADED_SHARE_PCT:.0f} % is marked loaded.",
        f"Machine load (1-minute load average, {os.cpu_count()} cores; other work shares the "
        "machine): " + (f"at the start {bench.loads[0]:.1f}, after each round "
                        + ", ".join(f"{x:.1f}" for x in bench.loads[1:])
                        + f"; at the end {os.getloadavg()[0]:.1f}." if bench.loads else "not recorded."),
        ""]
    loaded = loaded_scenarios(med)
    if loaded:
        lines += [f"**Loaded machine:** other processes took more than {LOADED_SHARE_PCT:.0f} % of "
                  f"the pinned cores during {', '.join(loaded)}; those comparisons are marked "
                  "loaded below.", ""]
    for n in bench.notes.get("all", []):
        lines.append(f"- {n}")
    lines.append("")

    def table(sc, metrics, title, ratio_peers):
        # Only the systems the scenario measured.
        shown = [s for s in systems if any(value(sc, m, s) is not None for m in metrics)]
        ratio_peers = [p for p in ratio_peers if p in shown]
        lines.append(f"## {title}")
        lines.append("")
        head = ["metric"] + shown + [f"{QUILLGATE} / {p}" for p in ratio_peers if has_qg]
        lines.append("| " + " | ".join(head) + " |")
        lines.append("|" + "---|" * len(head))
        for m in metrics + MACHINE_METRICS:
            row = [m] + [fmt(value(sc, m, s)) for s in shown]
            if has_qg:
                q = value(sc, m, QUILLGATE)
                for p in ratio_peers:
                    pv = value(sc, m, p)
                    row.append(fmt(q / pv) if q is not None and pv and m not in MACHINE_METRICS
                               else "—")
            lines.append("| " + " | ".join(row) + " |")
        for n in bench.notes.get(sc, []):
            lines.append("")
            lines.append(f"- {n}")
        lines.append("")

    get_metrics = ["requests/s", "p50 ms", "p90 ms", "p99 ms", "p99.9 ms", "CPU µs per request",
                   "requests", "failed"]
    for c in plan.concurrency:
        what = (f"{plan.seconds[c]} s of requests" if bench.use_wrk
                else f"{plan.requests[c]} requests")
        table(f"small GET c={c}", get_metrics, f"Small GET (1 KiB), concurrency {c}, {what}", peers)
    table(LONG_RUN, ["requests/s", "first window req/s", "last window req/s", "last / first",
                     "p99 ms", "CPU µs per request", "failed"],
          f"Small GET (1 KiB), concurrency 256, {plan.long_seconds} s: the first and the last "
          f"{plan.long_window} s", peers)
    clients, per_client, seconds = plan.browsers
    table(BROWSERS, ["requests/s", "p50 ms", "p90 ms", "p99 ms", "p99.9 ms",
                     "slowest machine req/s", "fastest machine req/s", "CPU µs per request",
                     "requests", "failed"],
          f"A LAN of browsers: {clients} machines × {per_client} connections, {seconds} s", peers)
    table("download", ["MB/s", "curl's cores busy"], f"Download of {plan.download_bytes >> 20} MiB", peers)
    table("upload", ["MB/s", "RSS growth KiB"], f"Upload (POST) of {plan.upload_bytes >> 20} MiB",
          peers)
    table("tunnel", ["RTT median µs", "RTT mean µs", "RTT p99 µs", "round trips"],
          f"Port-443 tunnel: {plan.pings} one-byte ping-pongs", peers)
    table("tunnel bulk", ["MB/s"], f"Port-443 tunnel: {plan.tunnel_bytes >> 20} MiB from the "
                                   "server", peers)
    idle_systems = [s for s in systems if s != DIRECT]
    saved = systems
    systems = idle_systems
    table("idle connections",
          ["seconds to connect all", "seconds until accepted", "accepted by the proxy",
           "closed by the proxy", "descriptors per connection",
           "RSS before KiB", "RSS after KiB", "KiB per connection", "p50 idle gateway ms",
           "p50 while held ms", "latency ratio"],
          f"{plan.idle_connections} idle browser connections held open",
          [s for s in idle_systems if s != QUILLGATE])
    systems = saved

    if bench.counters:
        lines += counters_table(bench)

    lines.append("## Settings reads of one request (bench_settings, median)")
    lines.append("")
    if bench.settings_rows:
        lines.append("| benchmark | real time | CPU time |")
        lines.append("|---|---|---|")
        for name, real, cpu, unit in bench.settings_rows:
            lines.append(f"| {name} | {real:.1f} {unit} | {cpu:.1f} {unit} |")
    for n in bench.notes.get("settings", []):
        lines.append(f"- {n}")
    lines.append("")

    lines.append("## Goals")
    lines.append("")
    lines.append("| goal | measured | met |")
    lines.append("|---|---|---|")

    unmet: set[str] = set()

    def goal(text, measured, ok, key=None, scenario=None):
        met = "—" if ok is None else ("yes" if ok else "no")
        if scenario in loaded and ok is not None:
            met += f" (loaded: others took {fmt(loaded[scenario])} % of the pinned cores)"
        lines.append(f"| {text} | {measured} | {met} |")
        if ok is False and key:
            unmet.add(key)

    q = lambda sc, m: value(sc, m, QUILLGATE)  # noqa: E731
    p = lambda sc, m, s: value(sc, m, s)  # noqa: E731
    rps = "requests/s"

    def ratio(a, b):
        return f"{fmt(a / b)} ×" if a and b else "— ×"

    for c in [c for c in plan.concurrency if c > 1]:
        sc = f"small GET c={c}"
        stalled = any(f.startswith(f"{QUILLGATE}, {sc}:") for f in bench.shortfalls)
        qr = q(sc, rps)
        for anchor in ANCHORS:
            ar = p(sc, rps, anchor)
            goal(f"small GET c={c}: ≥ 1.0 × {anchor}'s rps", f"{fmt(qr)} vs {fmt(ar)} ({ratio(qr, ar)})",
                 None if qr is None or ar is None else qr >= ar, key=f"anchor {sc}", scenario=sc)
        qp = q(sc, "p99 ms")
        others = [v for v in (p(sc, "p99 ms", s) for s in ANCHORS) if v is not None]
        if qp is None and stalled and others:
            goal(f"small GET c={c}: p99 below {' and '.join(ANCHORS)}'s",
                 "no figure: Quillgate stopped answering (see below)", False, key=f"anchor {sc}")
            continue
        goal(f"small GET c={c}: p99 below {' and '.join(ANCHORS)}'s",
             f"{fmt(qp)} ms vs {', '.join(fmt(o) for o in others)} ms",
             None if qp is None or not others else all(qp < o for o in others), key=f"anchor {sc}",
             scenario=sc)
    for anchor in ANCHORS:
        qr, ar = q(BROWSERS, rps), p(BROWSERS, rps, anchor)
        goal(f"browsers: ≥ 1.0 × {anchor}'s rps", f"{fmt(qr)} vs {fmt(ar)} ({ratio(qr, ar)})",
             None if qr is None or ar is None else qr >= ar, scenario=BROWSERS)
    qn = q("small GET c=256", "failed")
    goal("small GET c=256 (one address, the default per-machine cap): no failed request",
         f"{fmt(qn)} failed", None if qn is None else qn == 0, scenario="small GET c=256")
    qf, ql = q(LONG_RUN, "first window req/s"), q(LONG_RUN, "last window req/s")
    goal(f"{plan.long_seconds} s at c=256: the last {plan.long_window} s ≥ 0.95 × the first",
         f"{fmt(ql)} vs {fmt(qf)} req/s ({ratio(ql, qf)})",
         None if qf is None or ql is None else ql >= 0.95 * qf, key="long run", scenario=LONG_RUN)
    for c in [c for c in plan.concurrency if c > 1]:
        sc = f"small GET c={c}"
        for anchor in ANCHORS:
            qc, hc = q(sc, "CPU µs per request"), p(sc, "CPU µs per request", anchor)
            goal(f"CPU per request at c={c} at most {anchor}'s", f"{fmt(qc)} vs {fmt(hc)} µs ({ratio(qc, hc)})",
                 None if qc is None or hc is None else qc <= hc, key="cpu", scenario=sc)
    qd, dd = q("download", "MB/s"), p("download", "MB/s", DIRECT)
    goal("download: ≥ 0.9 × direct throughput", f"{fmt(qd)} vs {fmt(dd)} MB/s ({ratio(qd, dd)})",
         None if qd is None or dd is None else qd >= 0.9 * dd, key="download")
    qu, du = q("upload", "MB/s"), p("upload", "MB/s", DIRECT)
    goal("upload: ≥ 0.9 × direct throughput", f"{fmt(qu)} vs {fmt(du)} MB/s ({ratio(qu, du)})",
         None if qu is None or du is None else qu >= 0.9 * du, key="upload")
    # Flat: the growth stays far below the body (a tenth of it, and at most 64 MiB).
    qg = q("upload", "RSS growth KiB")
    flat = min(plan.upload_bytes / 1024 / 10, 65536)
    goal("upload: the gateway's resident memory flat (growth ≪ body)",
         f"+{fmt(qg)} KiB for a {plan.upload_bytes >> 20} MiB body",
         None if qg is None else qg < flat)
    qt, dt = q("tunnel", "RTT median µs"), p("tunnel", "RTT median µs", DIRECT)
    goal("tunnel: RTT median ≤ direct + 20 µs",
         f"{fmt(qt)} vs {fmt(dt)} µs "
         f"(+{fmt(qt - dt) if qt is not None and dt is not None else '—'})",
         None if qt is None or dt is None else qt - dt <= 20, key="tunnel", scenario="tunnel")
    qb, db = q("tunnel bulk", "MB/s"), p("tunnel bulk", "MB/s", DIRECT)
    goal("tunnel bulk: ≥ 0.9 × direct throughput",
         f"{fmt(qb)} vs {fmt(db)} MB/s ({ratio(qb, db)})",
         None if qb is None or db is None else qb >= 0.9 * db, key="tunnel bulk")
    # Figures over fewer connections than were opened do not show the goal met.
    qa = q("idle connections", "accepted by the proxy")
    held = "" if qa is None or qa >= plan.idle_connections else f" (only {fmt(qa)} accepted)"
    qi = q("idle connections", "descriptors per connection")
    goal(f"{plan.idle_connections} idle connections: one descriptor each", f"{fmt(qi)}{held}",
         None if qi is None else qi <= 1.05 and not held)
    qk = q("idle connections", "KiB per connection")
    goal(f"{plan.idle_connections} idle connections: < 16 KiB resident each",
         f"{fmt(qk)} KiB{held}", None if qk is None else qk < 16 and not held)
    qr = q("idle connections", "latency ratio")
    goal("idle connections: second client's p50 within 20 % of idle", f"{fmt(qr)} ×{held}",
         None if qr is None else qr <= 1.2 and not held)
    lines.append("")
    lines += unmet_goals(bench, unmet, q, p)

    if bench.profiles or bench.profile_notes:
        lines.append("## Where Quillgate's time goes (perf record -g, each scenario once more)")
        lines.append("")
        lines.append("Share of the gateway process's samples (cpu-clock, 999 Hz, all threads): "
                     "by thread; by the system call each sample's call chain is in (with the "
                     "kernel's work for it, which on loopback includes the TCP processing of the "
                     "peer's side); and by function (exclusive; under 1.5 % left out). On a "
                     "virtual machine "
                     "without a hardware counter, time spent with interrupts off shows up at "
                     "_raw_spin_unlock_irqrestore.")
        lines.append("")
        for scenario, rows in bench.profiles.items():
            lines.append(f"### {scenario}")
            lines.append("")
            lines.append("| share | where |")
            lines.append("|---|---|")
            for pct, name in rows:
                lines.append(f"| {pct:.1f} % | {name.replace('|', '/')} |")
            lines.append("")
        for n in bench.profile_notes:
            lines.append(f"- {n}")
        lines.append("")

    if bench.shortfalls:
        lines.append("## Faults seen in the measured systems")
        lines.append("")
        for f in bench.shortfalls:
            rounds = bench.shortfall_rounds.get(f.split(":", 1)[0], 1)
            lines.append(f"- {f}" + (f" (seen in {rounds} measurements; the first shown)"
                                     if rounds > 1 else ""))
        lines.append("")

    if bench.failures:
        lines.append("## Failures")
        lines.append("")
        for f in bench.failures:
            lines.append("```")
            lines.append(f)
            lines.append("```")
        lines.append("")

    out.mkdir(parents=True, exist_ok=True)
    (out / "latest.md").write_text("\n".join(lines))

    raw = {"plan": vars(plan), "results": bench.results, "failures": bench.failures,
           "load averages": bench.loads, "cpus": bench.args.cpus, "loaded": loaded, "counters": bench.counters,
           "shortfalls": bench.shortfalls, "profiles": bench.profiles,
           "settings": bench.settings_rows}
    (out / "latest.json").write_text(json.dumps(raw, indent=1, default=str))
    plot(bench, med, out)


def plot(bench: Bench, med, out: Path):
    if not shutil.which("gnuplot"):
        print("gnuplot is not installed: no latest.png", file=sys.stderr)
        return
    systems = list(bench.systems)
    files = {}
    for metric in ("requests/s", "p99 ms"):
        data = bench.work / f"{metric.split()[0].replace('/', '')}.dat"
        with open(data, "w") as f:
            f.write("# concurrency " + " ".join(f'"{s}"' for s in systems) + "\n")
            for c in bench.plan.concurrency:
                row = [str(c)]
                for s in systems:
                    v = med.get(f"small GET c={c}", {}).get(metric, {}).get(s)
                    row.append("NaN" if v is None else f"{v:.3f}")
                f.write(" ".join(row) + "\n")
        files[metric] = data

    # The long run's windows and the browser pattern, one group of bars per system.
    bars = bench.work / "bars.dat"
    with open(bars, "w") as f:
        f.write("system first last browsers\n")
        for s in systems:
            row = [med.get(LONG_RUN, {}).get("first window req/s", {}).get(s),
                   med.get(LONG_RUN, {}).get("last window req/s", {}).get(s),
                   med.get(BROWSERS, {}).get("requests/s", {}).get(s)]
            f.write(f'"{s}" ' + " ".join("NaN" if v is None else f"{v:.1f}" for v in row) + "\n")

    def plots(metric):
        return ", ".join(f"'{files[metric]}' using 1:{i + 2} with linespoints lw 2 pt 7 "
                         f"title '{s}'" for i, s in enumerate(systems))

    window = bench.plan.long_window
    clients, per_client, _ = bench.plan.browsers
    script = f"""
set terminal pngcairo size 1800,540 font ',11'
set output '{out / "latest.png"}'
set multiplot layout 1,3 title 'Small GET (1 KiB), a new connection per request'
set xlabel 'concurrency'
set logscale x 2
set xrange [0.8:{bench.plan.concurrency[-1] * 1.3}]
set xtics ({', '.join(str(c) for c in bench.plan.concurrency)})
set grid
set key top left
set datafile missing 'NaN'
set title 'requests per second'
set yrange [0:*]
plot {plots("requests/s")}
set title 'p99 latency (ms, log scale)'
set logscale y 10
set yrange [*:*]
plot {plots("p99 ms")}
unset logscale
set title 'requests per second: c=256, first and last {window} s; {clients} machines × {per_client} connections'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set xrange [*:*]
set yrange [0:*]
set xtics () rotate by -20
unset xlabel
set key top right
plot '{bars}' using 2:xtic(1) title 'first {window} s', '' using 3 title 'last {window} s', '' using 4 title 'browsers'
unset multiplot
"""
    r = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True)
    if r.returncode != 0:
        bench.failures.append(f"gnuplot failed: {r.stderr.strip()}")


# ---------------------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("build", help="build folder (with bin/QGSvc, bin/qgreg, bin/bench_settings)")
    ap.add_argument("--smoke", action="store_true", help="one round, small counts")
    ap.add_argument("--rounds", type=int, help="rounds (default 3, smoke 1)")
    ap.add_argument("--profile", action=argparse.BooleanOptionalAction, default=None,
                    help="perf profiles of Quillgate after the rounds (default: on, smoke: off)")
    ap.add_argument("--out", help="results folder (default bench/results)")
    ap.add_argument("--cpus", default=os.environ.get("QG_BENCH_CPUS"),
                    help="the cores every process of the run is pinned to, as taskset lists them "
                         "(default: QG_BENCH_CPUS, else the first six cores the harness may use)")
    ap.add_argument("--systems", help="only these systems, comma-separated (origin direct always)")
    ap.add_argument("--scenarios", help="only these scenarios, comma-separated names as the "
                                        "report heads them ('small GET c=256', 'browsers', "
                                        "'tunnel', 'idle connections', 'settings', ...)")
    args = ap.parse_args()
    args.command = sys.argv[1:]
    args.systems = None if args.systems is None else [x.strip() for x in args.systems.split(",")]
    # A comma followed by a space is part of a name ("small GET c=256, 30 s"); one without
    # separates names.
    args.scenarios = (None if args.scenarios is None
                      else [x.strip() for x in re.split(r",(?! )", args.scenarios)])
    # Every process of the run on the same cores (the servers, the proxies, wrk, curl, the tools
    # inherit the harness's), so no system wins processor time by having more runnable threads
    # than another on a machine that others share.
    allowed = sorted(os.sched_getaffinity(0))
    try:
        args.cpus = parse_cpus(args.cpus) if args.cpus else allowed[:6]
    except (ValueError, BenchError) as e:
        print(f"bench: --cpus: {e}", file=sys.stderr)
        return 2
    os.sched_setaffinity(0, args.cpus)
    args.build = str(Path(args.build).resolve())
    out = Path(args.out) if args.out else Path(__file__).resolve().parent / "results"

    # SIGTERM stops the run the same way as Ctrl-C: through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    plan = Plan(args.smoke, args.rounds, args.profile)
    work = Path(tempfile.mkdtemp(prefix="qg-bench-"))
    bench = Bench(args, plan, work)
    started = time.time()
    try:
        bench.run()
        write_report(bench, out, started)
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    finally:
        if bench.echo:
            bench.echo.close()
        bench.processes.stop_all()
        if os.environ.get("QG_BENCH_KEEP"):
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"wrote {out / 'latest.md'}")
    if bench.failures:
        print(f"bench: {len(bench.failures)} measurement(s) failed, see {out / 'latest.md'}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
