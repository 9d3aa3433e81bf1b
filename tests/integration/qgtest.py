"""Shared harness of the integration tests: the real QGSvc and qgreg on loopback.

Every test file runs with cwd tests/integration and the environment QG_BIN (<build>/bin),
QG_TESTS, QG_SOURCE and QG_BUILD_TYPE (set by ctest).

  free_port()                a loopback TCP port that was free a moment ago
  port_open(port)            whether some socket listens on that TCP port (no connection made,
                             so the gateway records no machine)
  wait_port(port, timeout)   waits until port_open(port); returns whether it came
  listening_ports(pid)       the TCP ports a process listens on
  open_descriptors(pid)      how many descriptors a process holds

  Registry(tmpdir=None)      a registry folder (QUILLGATE_REGISTRY) edited through qgreg;
                             profile()/entries() write, profile_value()/entries_value() read,
                             machines()/machine(address) decode the Clients records
  time_block, block_time, rate_block, block_rate, local_time, never_expires, never_activated
                             the registry's block formats and the accounts' time constants
  Gateway(...)               QGSvc in program or service mode, as a context manager
  curl(*args)                runs curl with no proxy taken from the environment
  http_through(port, url)    one request through the gateway's browser port, split up
  touch_browser_port(port)   connect and close: the gateway records 127.0.0.1
  AdminClient(port)          raw TCP client of the administration port; admin_request() for
                             one command on a fresh connection
  SLOW                       factor (3 under sanitizers) the harness applies to its time limits
  HANG                       seconds after which a wait that must end calls it a hang: tests check
                             order and effect, and this bound only catches what never comes

Nothing here talks to an address other than 127.0.0.1.
"""

import json
import errno
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import weakref
from pathlib import Path

LOOPBACK = "127.0.0.1"
SOURCE = Path(os.environ.get("QG_SOURCE", Path(__file__).resolve().parents[2]))
BIN = Path(os.environ.get("QG_BIN", SOURCE / "build" / "bin"))
TESTS = Path(os.environ.get("QG_TESTS", BIN.parent / "tests"))
BUILD_TYPE = os.environ.get("QG_BUILD_TYPE", "")

PROFILE_KEY = r"HKCU\Software\Velomar\Quillgate"
ENTRIES_KEY = r"HKLM\System\CurrentControlSet\Services\Quillgate\Entries"

# Sanitizers make everything slower; time limits of the harness grow with them.
SLOW = 3.0 if BUILD_TYPE.lower() in ("asan", "tsan") else 1.0
# What must happen is waited for this long: a margin no loaded machine reaches, so that a test
# fails only for something that never comes (times are measured in bench/, never here).
HANG = 60.0 * SLOW

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                   "ERROR: LeakSanitizer")


def sanitizer_report(text):
    """The first line of text that starts a sanitizer report, or None."""
    for line in text.splitlines():
        if any(mark in line for mark in SANITIZER_MARKS):
            return line
    return None


# --- ports -------------------------------------------------------------------------------------

# Listening ports are drawn below the kernel's range of ephemeral ports (32768 and up), so that
# the outgoing connections of tests running beside this one can never take a port between the
# moment it was found free and the moment a program binds it.
_LISTEN_PORTS = range(20000, 32768)


# Tests running side by side draw from the same range: a port one has drawn but whose program has
# not bound it yet looks free to another. Each draw is claimed in a folder all tests share (a
# file made with O_EXCL); a claim older than the longest test is stale and may be taken again.
_PORT_CLAIMS = os.path.join(tempfile.gettempdir(), "quillgate-test-ports")
_CLAIM_SECONDS = 900


def _claim(port):
    os.makedirs(_PORT_CLAIMS, exist_ok=True)
    path = os.path.join(_PORT_CLAIMS, str(port))
    try:
        os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
        return True
    except FileExistsError:
        try:
            if time.time() - os.stat(path).st_mtime < _CLAIM_SECONDS:
                return False
            os.utime(path)  # stale: taken over
            return True
        except OSError:
            return False


def free_port():
    """A TCP port that no socket of this machine used a moment ago, outside the ephemeral range,
    and that no test running beside this one has drawn."""
    import random
    for _ in range(1000):
        port = random.choice(_LISTEN_PORTS)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        if _claim(port):
            return port
    raise AssertionError("no free port below the ephemeral range")


def _tcp_table():
    """(local port, state, inode) of every TCP socket of this machine, IPv4 and IPv6."""
    rows = []
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    rows.append((int(fields[1].rsplit(":", 1)[1], 16), fields[3], fields[9]))
        except FileNotFoundError:
            pass
    return rows


def port_open(port):
    """Whether a socket listens on that TCP port. Nothing connects, so the gateway sees nothing."""
    return any(p == port and state == "0A" for p, state, _ in _tcp_table())


def wait_port(port, timeout=60.0):
    """Waits until something listens on port; returns whether it did within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_open(port):
            return True
        time.sleep(0.02)
    return port_open(port)


def wait_for(predicate, timeout=60.0):
    """Polls predicate until it gives a true value (returned) or timeout × SLOW seconds pass
    (by default HANG: give a shorter timeout only to wait for something that must not come)."""
    deadline = time.monotonic() + timeout * SLOW
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def socket_inodes(pid):
    """The inodes of the sockets process pid holds open."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def listening_ports(pid):
    """The TCP ports on which process pid has a listening socket."""
    inodes = socket_inodes(pid)
    return {p for p, state, inode in _tcp_table() if state == "0A" and inode in inodes}


def open_descriptors(pid):
    """How many descriptors process pid holds open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


# --- registry ----------------------------------------------------------------------------------

def qgreg(*args, env_dir=None, check=True):
    """Runs $QG_BIN/qgreg; returns the CompletedProcess (text). Raises when check and exit != 0."""
    env = dict(os.environ)
    if env_dir is not None:
        env["QUILLGATE_REGISTRY"] = str(env_dir)
    r = subprocess.run([str(BIN / "qgreg"), *map(str, args)], env=env, capture_output=True,
                       text=True, timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError(f"qgreg {' '.join(map(str, args))} failed ({r.returncode}): {r.stderr}")
    return r


_QUERY_LINE = re.compile(r"^    (.*?)    (REG_[A-Z_]+)(?:    (.*))?$")


def _typed(type_name, data):
    """qgreg's data text as a Python value: REG_DWORD -> int, REG_SZ -> str, else bytes."""
    if type_name == "REG_DWORD":
        return int(data, 0)
    if type_name == "REG_SZ":
        return data
    return bytes.fromhex(data)


class Registry:
    """The registry of one test: a folder for QUILLGATE_REGISTRY, edited through qgreg.

    Values given to profile()/entries() get their type from Python: int -> REG_DWORD,
    str -> REG_SZ, bytes -> REG_BINARY. Read-back values come back in the same three types."""

    def __init__(self, tmpdir=None):
        """With tmpdir, the folder tmpdir/registry (the caller removes it); without, a new
        temporary folder that goes away with this object."""
        if tmpdir is None:
            self.dir = Path(tempfile.mkdtemp(prefix="qg-reg-"))
            weakref.finalize(self, shutil.rmtree, str(self.dir), True)
        else:
            self.dir = Path(tmpdir) / "registry"
            self.dir.mkdir(parents=True, exist_ok=True)

    def env(self):
        return {"QUILLGATE_REGISTRY": str(self.dir)}

    def pages(self):
        """The pages folder (<registry>/pages), made when missing: with the installation folder
        the build fixed, the one folder the gateway serves page files from."""
        folder = self.dir / "pages"
        folder.mkdir(exist_ok=True)
        return folder

    def run(self, *args, check=True):
        return qgreg(*args, env_dir=self.dir, check=check)

    def add(self, key, name, type, data):
        """qgreg add KEY /v NAME /t TYPE /d DATA /f."""
        self.run("add", key, "/v", name, "/t", type, "/d", data, "/f")

    def delete(self, key, name=None):
        """Deletes one value, or the whole key when name is None. A missing one is no error."""
        args = ["delete", key] + (["/v", name] if name is not None else []) + ["/f"]
        self.run(*args, check=False)

    def query(self, key, name=None):
        """{value name: (type name, data text)} of the key (or of the one value), {} if absent."""
        args = ["query", key] + (["/v", name] if name is not None else [])
        r = self.run(*args, check=False)
        if r.returncode != 0:
            return {}
        values = {}
        for line in r.stdout.splitlines():
            match = _QUERY_LINE.match(line)
            if match:
                values[match.group(1)] = (match.group(2), match.group(3) or "")
        return values

    def value(self, key, name):
        """The value as int / str / bytes, or None when absent. Names match without case."""
        for stored, (type_name, data) in self.query(key).items():
            if stored.lower() == name.lower():
                return _typed(type_name, data)
        return None

    @staticmethod
    def _type_of(value):
        if isinstance(value, bool) or not isinstance(value, (int, str, bytes, bytearray)):
            raise TypeError(f"no registry type for {value!r}")
        if isinstance(value, int):
            return "REG_DWORD", str(value & 0xFFFFFFFF)
        if isinstance(value, str):
            return "REG_SZ", value
        return "REG_BINARY", bytes(value).hex()

    def set(self, key, name, value):
        type_name, data = self._type_of(value)
        self.add(key, name, type_name, data)

    def profile(self, section, name, value):
        """Writes HKCU\\Software\\Velomar\\Quillgate\\<section>, value name."""
        self.set(f"{PROFILE_KEY}\\{section}", name, value)

    def entries(self, section, name, value):
        """Writes HKLM\\System\\CurrentControlSet\\Services\\Quillgate\\Entries\\<section>."""
        self.set(f"{ENTRIES_KEY}\\{section}", name, value)

    def profile_value(self, section, name):
        return self.value(f"{PROFILE_KEY}\\{section}", name)

    def entries_value(self, section, name):
        return self.value(f"{ENTRIES_KEY}\\{section}", name)

    def profile_section(self, section):
        """{name: int/str/bytes} of one profile-store section."""
        return {n: _typed(t, d) for n, (t, d) in self.query(f"{PROFILE_KEY}\\{section}").items()}

    def machines(self):
        """The machine records in Clients, in index order: (address, expiry, time activated),
        times as seconds since 1970 (None when the block is missing or short)."""
        values = {n.lower(): v for n, v in self.profile_section("Clients").items()}
        records = []
        for n in range(values.get("address", 0)):
            expiry = values.get(f"expiry{n}")
            activated = values.get(f"timeactivated{n}")
            records.append((values.get(f"address{n}", ""),
                            block_time(expiry[:4]) if expiry and len(expiry) >= 4 else None,
                            block_time(activated[:4]) if activated and len(activated) >= 4
                            else None))
        return records

    def machine(self, address):
        """(expiry, time activated) of the record for address, or None when there is none."""
        for stored, expiry, activated in self.machines():
            if stored.lower() == address.lower():
                return expiry, activated
        return None


def time_block(seconds):
    """A Clients\\Expiry / TimeActivated block: signed 32-bit little-endian seconds."""
    return struct.pack("<i", seconds)


def block_time(block):
    return struct.unpack("<i", block)[0]


def local_time(year, month, day, hour=0, minute=0, second=0):
    """Seconds since 1970 of a local calendar time (daylight saving left to the system)."""
    return int(time.mktime((year, month, day, hour, minute, second, 0, 0, -1)))


def never_expires():
    """Expiry of a machine without a limit: 31 December 2036 23:59:00 local."""
    return local_time(2036, 12, 31, 23, 59, 0)


def never_activated():
    """Time activated of a machine never given time: 1 January 1971 00:00:00 local."""
    return local_time(1971, 1, 1)


def rate_block(rate):
    """A Machines\\hourlyRate block: 8-byte little-endian double."""
    return struct.pack("<d", rate)


def block_rate(block):
    return struct.unpack("<d", block)[0]


# --- the gateway -------------------------------------------------------------------------------

class _NotifyReader:
    """The service manager's end of NOTIFY_SOCKET: a Unix datagram socket and a reader thread."""

    def __init__(self, path):
        self.path = str(path)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self.path)
        self._sock.settimeout(0.1)
        self.messages = []  # (monotonic time, text)
        self._changed = threading.Condition()
        self._stopping = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stopping:
            try:
                data = self._sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._changed:
                self.messages.append((time.monotonic(), data.decode("utf-8", "replace")))
                self._changed.notify_all()

    def wait(self, predicate, timeout):
        with self._changed:
            return self._changed.wait_for(lambda: predicate(self.messages), timeout)

    def close(self):
        if self._stopping:
            return
        self._stopping = True
        self._thread.join()
        # What the program sent before it ended may still wait in the socket: a reader thread that
        # lagged behind would otherwise lose the last reports (STOPPED).
        self._sock.setblocking(False)
        while True:
            try:
                data = self._sock.recv(65536)
            except OSError:
                break
            with self._changed:
                self.messages.append((time.monotonic(), data.decode("utf-8", "replace")))
        self._sock.close()


_STATUS = re.compile(r"^STATUS=(?:SERVICE_)?(\w+) checkpoint=(\d+) wait=(\d+) exit=(-?\d+)",
                     re.MULTILINE)


def _load_prctl():
    try:
        import ctypes
        return ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None


_PRCTL = _load_prctl()
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """In the child before exec: a gateway never outlives a test run that was killed."""
    if _PRCTL is not None:
        _PRCTL(_PR_SET_PDEATHSIG, int(signal.SIGKILL))


class Gateway:
    """QGSvc with a registry and event log of its own, as a context manager.

    Gateway(service=False)  program mode: `QGSvc`; service=True: `QGSvc -s` with a notify socket
                            (notify=False leaves NOTIFY_SOCKET unset).
    registry                a Registry to use (several runs may share one); default a new one,
                            which outlives the run as long as gw.registry is referenced.
    write_ports             writes free ports into Connection\\wwwClientPort and
                            Administration\\serverPort of the store the mode reads (profile store
                            in program mode, Entries store in service mode) and keeps them in
                            .browser_port / .admin_port; with False nothing is written, and a
                            test that wants wait_ready() sets those two itself.
    access_log              the run's access log (Log\accessFile, in the run's folder)
    local_targets           writes Connection\allowLocalTargets 1, so that the gateway forwards to
                            the tests' servers on 127.0.0.1 (False leaves the default, refused).
    ras_library             QUILLGATE_RAS_LIBRARY; env: extra environment; args: other arguments.
    prefix                  a command that execs the program in place (peers.NameService.prefix),
                            so .pid stays the gateway's.

    Start it from the thread that stops it: the program is killed when that thread ends.
    Settings are written before start (`gw.registry.entries(...)`, then `with gw:` or gw.start()).
    stop() sends SIGTERM, waits and returns the exit code; like wait(), it fails the test
    (AssertionError) when the program's output holds a sanitizer report."""

    def __init__(self, service=False, registry=None, write_ports=True, notify=True,
                 ras_library=None, env=None, args=None, tmpdir=None, local_targets=True,
                 prefix=None):
        self.service = service
        self._own_tmp = tmpdir is None
        self.dir = Path(tempfile.mkdtemp(prefix="qg-gw-") if tmpdir is None else tmpdir)
        if self._own_tmp:  # event log and output stay readable after the run, while gw lives
            weakref.finalize(self, shutil.rmtree, str(self.dir), True)
        self.registry = registry if registry is not None else Registry()
        self.event_log = self.dir / "events.log"
        self.stdout_path = self.dir / "stdout.txt"
        self.stderr_path = self.dir / "stderr.txt"
        self.browser_port = None
        self.admin_port = None
        self.process = None
        self.returncode = None
        self.started_at = None
        self._notify_wanted = service and notify
        self._notify = None
        self._ras = ras_library
        self._env = dict(env or {})
        self._args = list(args) if args is not None else (["-s"] if service else [])
        self._prefix = list(prefix or [])
        if local_targets:
            self.setting("Connection", "allowLocalTargets", 1)
        # The access log goes to the run's folder, never to the installed gateway's.
        self.access_log = self.dir / "access.log"
        self.setting("Log", "accessFile", str(self.access_log))
        if write_ports:
            self.browser_port = free_port()
            self.admin_port = free_port()
            while self.admin_port == self.browser_port:
                self.admin_port = free_port()
            self.setting("Connection", "wwwClientPort", self.browser_port)
            self.setting("Administration", "serverPort", self.admin_port)

    def setting(self, section, name, value):
        """Writes a setting into the store this mode's store functions read."""
        if self.service:
            self.registry.entries(section, name, value)
        else:
            self.registry.profile(section, name, value)

    def start(self):
        env = dict(os.environ)
        for name in ("NOTIFY_SOCKET", "DISPLAY", "WAYLAND_DISPLAY", "QUILLGATE_RAS_LIBRARY"):
            env.pop(name, None)
        env.update(self.registry.env())
        env["QUILLGATE_EVENTLOG"] = str(self.event_log)
        if self._ras is not None:
            env["QUILLGATE_RAS_LIBRARY"] = str(self._ras)
        if self._notify_wanted:
            self._notify = _NotifyReader(self.dir / "notify.sock")
            env["NOTIFY_SOCKET"] = self._notify.path
        env.update(self._env)
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.started_at = time.monotonic()
        self.process = subprocess.Popen([*self._prefix, str(BIN / "QGSvc"), *self._args], env=env,
                                        stdin=subprocess.DEVNULL, stdout=self._out,
                                        stderr=self._err, cwd=self.dir,
                                        preexec_fn=_die_with_parent)
        return self

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait_ready(self, timeout=60.0, admin=True):
        """Waits until the browser port listens (and the admin port, when admin and it was set).

        Nothing connects. Raises AssertionError when the program ends or the time runs out."""
        deadline = time.monotonic() + timeout * SLOW
        wanted = [self.browser_port] + ([self.admin_port] if admin and self.admin_port else [])
        while time.monotonic() < deadline:
            if not self.running():
                raise AssertionError(f"QGSvc ended with {self.process.returncode} before "
                                     f"listening:\n{self.output()}")
            if all(port_open(p) for p in wanted):
                return
            time.sleep(0.02)
        events = "\n".join(self.events())
        raise AssertionError(f"QGSvc does not listen on {wanted} after {timeout * SLOW} s:\n"
                             f"{self.output()}\nevents: {events}")

    def send_signal(self, sig):
        self.process.send_signal(sig)

    def wait(self, timeout=60.0):
        """Waits for the program to end by itself; returns the exit code (checks sanitizers)."""
        try:
            self.process.wait(timeout=timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self._finish()
            raise AssertionError(f"QGSvc did not end within {timeout * SLOW} s:\n{self.output()}")
        self._finish()
        report = sanitizer_report(self.output())
        if report is not None:
            raise AssertionError(f"sanitizer report from QGSvc: {report}\n{self.output()}")
        return self.returncode

    def stop(self, sig=signal.SIGTERM, timeout=60.0):
        """Sends sig (SIGTERM), waits for the end and returns the exit code."""
        if self.running():
            self.process.send_signal(sig)
        return self.wait(timeout)

    def _finish(self):
        self.returncode = self.process.returncode
        for f in (self._out, self._err):
            if not f.closed:
                f.close()
        if self._notify is not None:
            self._notify.close()  # its messages stay readable

    def output(self):
        """stdout and stderr of the program so far."""
        parts = []
        for path in (self.stdout_path, self.stderr_path):
            try:
                parts.append(path.read_text(errors="replace"))
            except FileNotFoundError:
                pass
        return "".join(parts)

    def events(self):
        """Lines of the event-log file (QUILLGATE_EVENTLOG), without line ends."""
        try:
            return self.event_log.read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def notify_messages(self):
        """The sd_notify datagrams received so far, in order, as texts (service mode)."""
        if self._notify is None:
            return []
        with self._notify._changed:
            return [text for _, text in self._notify.messages]

    def notify_timed(self):
        """(monotonic time of arrival, text) of every datagram received so far."""
        if self._notify is None:
            return []
        with self._notify._changed:
            return list(self._notify.messages)

    def statuses(self):
        """The STATUS= lines as dicts: state ("START_PENDING", "RUNNING", ...), checkpoint,
        wait, exit, time (monotonic arrival)."""
        found = []
        for at, text in self.notify_timed():
            for m in _STATUS.finditer(text):
                found.append({"state": m.group(1), "checkpoint": int(m.group(2)),
                              "wait": int(m.group(3)), "exit": int(m.group(4)), "time": at})
        return found

    def wait_notify(self, predicate, timeout=60.0):
        """Waits until predicate(list of datagram texts) holds; returns whether it did."""
        if self._notify is None:
            return predicate([])
        return self._notify.wait(lambda msgs: predicate([t for _, t in msgs]), timeout * SLOW)

    def wait_state(self, state, timeout=60.0):
        """Waits for a STATUS= report of that state; returns the report dict or None."""
        def seen(_):
            return any(s["state"] == state for s in self.statuses())
        self.wait_notify(seen, timeout)
        return next((s for s in self.statuses() if s["state"] == state), None)

    def listening_ports(self):
        return listening_ports(self.pid)

    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if self.process is not None and self.returncode is None:
                if exc_type is None:
                    self.stop()
                else:
                    try:
                        self.stop()
                    except AssertionError as e:
                        print(e)
                    else:
                        print(f"--- QGSvc output ---\n{self.output()[-4000:]}")
        finally:
            if self._notify is not None:
                self._notify.close()
        return False


# --- clients -----------------------------------------------------------------------------------

_PROXY_VARS = ("NO_PROXY", "no_proxy", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
               "ftp_proxy", "FTP_PROXY", "all_proxy", "ALL_PROXY")


def curl(*args, timeout=30.0, input=None):
    """Runs curl -sS --noproxy '' with the given arguments and no proxy from the environment.

    A proxy comes only from the arguments (-x http://127.0.0.1:<port>), and it is used for
    127.0.0.1 too. Returns (curl's exit code, stdout bytes, stderr text)."""
    env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARS}
    r = subprocess.run(["curl", "-sS", "--noproxy", "", *map(str, args)], env=env,
                       capture_output=True, timeout=timeout * SLOW, input=input)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def http_through(port, url, *args, timeout=30.0):
    """curl -i through the gateway's browser port: (exit code, status line, head, body).

    status line is text ("HTTP/1.0 403 Forbidden"), head the header lines as bytes."""
    code, out, _ = curl("-i", "-x", f"http://{LOOPBACK}:{port}", *args, url, timeout=timeout)
    cut = out.find(b"\r\n\r\n")
    head, body = (out, b"") if cut < 0 else (out[:cut], out[cut + 4:])
    status = head.split(b"\r\n", 1)[0].decode("latin-1")
    return code, status, head, body


def touch_browser_port(port, source=None):
    """Connects to the browser port (from the loopback address source, if given) and closes at
    once: the gateway records the machine."""
    with socket.create_connection((LOOPBACK, port), timeout=5,
                                  source_address=(source, 0) if source else None):
        pass


class AdminClient:
    """A raw TCP connection to the administration port (context manager).

    source: a loopback address to connect from (for example "127.0.0.2", to be another peer).
    Small writes go out at once (TCP_NODELAY), so each send() is its own segment."""

    def __init__(self, port, timeout=5.0, source=None):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=timeout * SLOW,
                                             source_address=(source, 0) if source else None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self.sock.sendall(data)

    def read(self, timeout=2.0, until=None):
        """Bytes that arrive until `until` (bytes) ends the data, the peer closes, or the time
        runs out. With until=None it reads until close or timeout."""
        deadline = time.monotonic() + timeout * SLOW
        data = b""
        while True:
            if until is not None and data.endswith(until):
                return data
            left = deadline - time.monotonic()
            if left <= 0:
                return data
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return data
            except ConnectionResetError:
                return data
            if not chunk:
                return data
            data += chunk

    def request(self, line, until=b"\r\n", timeout=60.0):
        """Sends line (str or bytes, sent as given) and reads the reply up to `until`."""
        self.send(line)
        return self.read(timeout, until)

    def peer_closed(self, timeout=2.0):
        """Whether the gateway closes the connection within timeout (data before it is dropped)."""
        deadline = time.monotonic() + timeout * SLOW
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            except OSError as e:
                if e.errno in (errno.ECONNRESET, errno.EPIPE):
                    return True
                raise
            if not chunk:
                return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def admin_request(port, line, until=b"\r\n", timeout=60.0):
    """One command on a fresh admin connection; returns the reply bytes."""
    with AdminClient(port) as client:
        return client.request(line, until, timeout)


def started_gateway(**options):
    """A Gateway(**options) started and ready, for a test class to share; stopped again if it
    does not come up."""
    gw = Gateway(**options)
    gw.start()
    try:
        gw.wait_ready()
    except BaseException:
        gw.stop()
        raise
    return gw


_PARSE_METRICS = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
families = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    families[family.name] = {"type": family.type,
                             "samples": [[s.name, s.labels, s.value] for s in family.samples]}
print(json.dumps(families))
"""


def parse_metrics(text):
    """The families of a Prometheus text exposition, parsed by Debian's prometheus_client
    (python3-prometheus-client, for the system's python3)."""
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
    r = subprocess.run([python, "-c", _PARSE_METRICS], input=text, capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"the metrics do not parse: {r.stderr}\n{text}")
    return json.loads(r.stdout)


def metric_value(families, sample, **labels):
    """The value of the first sample of that name whose labels include the given ones."""
    for family in families.values():
        for name, sample_labels, value in family["samples"]:
            if name == sample and all(sample_labels.get(k) == v for k, v in labels.items()):
                return value
    raise AssertionError(f"no sample {sample} {labels}")
