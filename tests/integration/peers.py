"""Real peers for the web-proxy tests, each on a free loopback port with a throw-away config.

Every peer is a context manager: entering starts it and waits until it accepts connections,
leaving stops its process or thread and removes its temporary folder.

  RecordingOrigin  raw HTTP server that keeps the exact bytes of every request it receives
  Nginx            nginx with its own document root and access log
  Tinyproxy        tinyproxy as the upstream proxy, with its log
  TlsServer        HTTPS server with a fresh self-signed certificate (port 443 by default)
  EchoServer       plain TCP server that echoes (port 443 by default), for tunnel tests
  StalledServer    accepts connections and never answers
  closed_port()    a loopback port on which nothing listens
  NameService      a hosts file and a small DNS server, seen by the programs started through
                   its prefix (a mount namespace of their own)
"""

import errno
import hashlib
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import qgtest

LOOPBACK = "127.0.0.1"


def _wait_listening(port, timeout=qgtest.HANG, process=None):
    """Waits until something accepts on 127.0.0.1:port; fails early when process has ended (a
    loaded machine may take many seconds to start a peer: only a hang is an error)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"peer exited with {process.returncode} before listening on {port}")
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {LOOPBACK}:{port} after {timeout} s")


def _stop_process(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _start(command, port, folder):
    """Starts a peer program with its output in folder/output.txt and waits until it listens."""
    output = os.path.join(folder, "output.txt")
    with open(output, "wb") as out:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.STDOUT)
    try:
        _wait_listening(port, process=process)
    except RuntimeError as e:
        _stop_process(process)
        with open(output, errors="replace") as f:
            raise RuntimeError(f"{command[0]}: {e}: {f.read()}") from None
    return process


def _bind_retrying(make, port, timeout=30.0):
    """make() binds; a fixed port (443) may still be held by a peer of an earlier test that is
    closing, so retry for a while instead of failing at once."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return make()
        except OSError as e:
            if port == 0 or e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.25)


_HELD_PORTS = []


def closed_port():
    """A loopback port on which connecting is refused. It stays bound (without listening) for the
    rest of the run, so no peer of a test running beside this one can take it meanwhile."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind((LOOPBACK, 0))
    _HELD_PORTS.append(holder)
    return holder.getsockname()[1]


def read_http_message(conn):
    """Reads one request (header block plus its Content-Length body) from conn.

    Returns the raw bytes, or what arrived before the peer closed."""
    data = bytearray()
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk
    head_end = data.index(b"\r\n\r\n") + 4
    match = re.search(rb"(?im)^content-length:[ \t]*(\d+)", data[:head_end])
    length = int(match.group(1)) if match else 0
    while len(data) - head_end < length:
        chunk = conn.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    return bytes(data)


class Recorded:
    """One request as the peer received it, byte for byte."""

    def __init__(self, raw):
        self.raw = raw
        cut = raw.find(b"\r\n\r\n")
        self.head = raw if cut < 0 else raw[:cut]
        self.body = b"" if cut < 0 else raw[cut + 4:]
        lines = self.head.split(b"\r\n")
        self.request_line = lines[0].decode("latin-1")
        self.header_lines = [line.decode("latin-1") for line in lines[1:]]

    def headers(self, name):
        """Values of every header line with that name (ignoring case), in order."""
        prefix = name.lower() + ":"
        return [line[len(prefix):].strip() for line in self.header_lines
                if line.lower().startswith(prefix)]


def answer_digest(conn, recorded):
    """Default origin answer: a small page naming the request line and the body's sha256."""
    body = (f"line={recorded.request_line}\nbody-sha256={hashlib.sha256(recorded.body).hexdigest()}\n"
            f"body-length={len(recorded.body)}\n").encode("latin-1")
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                 + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


class RecordingOrigin:
    """A raw HTTP peer that records each request exactly as it arrives.

    answer(conn, recorded) sends the reply (default answer_digest); the connection is closed
    after it returns. It may also act as a proxy's end of a tunnel by reading on conn."""

    def __init__(self, answer=answer_digest):
        self._answer = answer
        self.requests = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._server = None
        self._thread = None

    @property
    def port(self):
        return self._server.server_address[1]

    def __enter__(self):
        peer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(60)
                try:
                    raw = read_http_message(self.request)
                except OSError:
                    return
                recorded = Recorded(raw)
                with peer._arrived:
                    peer.requests.append(recorded)
                    peer._arrived.notify_all()
                if raw:
                    try:
                        peer._answer(self.request, recorded)
                    except OSError:
                        pass

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server((LOOPBACK, 0), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def wait_requests(self, count=1, timeout=qgtest.HANG):
        """Waits until count requests have arrived (or a hang is plain); returns the list."""
        with self._arrived:
            self._arrived.wait_for(lambda: len(self.requests) >= count, timeout)
            return list(self.requests)


class Nginx:
    """nginx serving files from self.root on a free port; self.access_log() gives the log lines,
    which end with connection="<the request's Connection header>"."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qg-nginx-")
        self.root = os.path.join(self.dir, "www")
        os.mkdir(self.root)
        self.port = qgtest.free_port()
        self._log = os.path.join(self.dir, "access.log")
        self._process = None

    def __enter__(self):
        temp = os.path.join(self.dir, "temp")
        os.mkdir(temp)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
master_process off;
worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log info;
events {{ worker_connections 512; }}
http {{
    log_format qg '$remote_addr - - [$time_local] "$request" $status $body_bytes_sent '
                  '"$http_referer" "$http_user_agent" connection="$http_connection"';
    access_log {self._log} qg;
    client_body_temp_path {temp}/body;
    proxy_temp_path {temp}/proxy;
    fastcgi_temp_path {temp}/fastcgi;
    uwsgi_temp_path {temp}/uwsgi;
    scgi_temp_path {temp}/scgi;
    types {{
        text/html html;
        application/javascript js;
        image/png png;
        application/octet-stream bin;
    }}
    sendfile on;
    server {{
        listen {LOOPBACK}:{self.port};
        root {self.root};
        location / {{ }}
    }}
}}
""")
        try:
            self._process = _start(["nginx", "-p", self.dir, "-c", conf], self.port, self.dir)
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        return self

    def __exit__(self, *exc):
        _stop_process(self._process)
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def access_log(self):
        try:
            with open(self._log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class Tinyproxy:
    """tinyproxy on a free port, admitting 127.0.0.1, with CONNECT allowed to port 443 only.
    prefix: a command that execs tinyproxy in place (NameService.prefix)."""

    def __init__(self, prefix=None):
        self._prefix = list(prefix or [])
        self.dir = tempfile.mkdtemp(prefix="qg-tinyproxy-")
        self.port = qgtest.free_port()
        self._logfile = os.path.join(self.dir, "tinyproxy.log")
        self._process = None

    def __enter__(self):
        conf = os.path.join(self.dir, "tinyproxy.conf")
        user = ""
        if os.geteuid() == 0:
            # Keep root so the log in our temporary folder stays writable.
            user = "User root\nGroup root\n"
        with open(conf, "w") as f:
            f.write(f"""{user}Port {self.port}
Listen {LOOPBACK}
Timeout 60
MaxClients 100
Allow {LOOPBACK}
ConnectPort 443
LogFile "{self._logfile}"
LogLevel Info
PidFile "{self.dir}/tinyproxy.pid"
""")
        try:
            self._process = _start([*self._prefix, "tinyproxy", "-d", "-c", conf], self.port, self.dir)
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        return self

    def __exit__(self, *exc):
        _stop_process(self._process)
        shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        try:
            with open(self._logfile, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def requests(self):
        """The request lines tinyproxy logged ("GET http://... HTTP/1.1", "CONNECT h:443 ...")."""
        return re.findall(r"Request \(file descriptor \d+\): (.*)", self.log())


class Squid:
    """Squid on a free port as a forward proxy for 127.0.0.1, caching nothing, looking up no
    outside names. Started as root it runs as the user proxy, which owns its folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qg-squid-")
        self.port = qgtest.free_port()
        self._process = None

    def __enter__(self):
        conf = os.path.join(self.dir, "squid.conf")
        user = "cache_effective_user proxy\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""http_port {LOOPBACK}:{self.port}
acl localnet src 127.0.0.0/8
http_access allow localnet
http_access deny all
cache deny all
cache_mem 0 MB
server_persistent_connections off
client_persistent_connections off
pid_filename {self.dir}/squid.pid
cache_log {self.dir}/cache.log
access_log none
cache_store_log none
coredump_dir {self.dir}
logfile_rotate 0
visible_hostname quillgate-test
dns_nameservers 127.0.0.1
pinger_enable off
shutdown_lifetime 0 seconds
{user}""")
        if os.geteuid() == 0:
            shutil.chown(self.dir, user="proxy")
        os.chmod(self.dir, 0o755)
        output = os.path.join(self.dir, "output.txt")
        with open(output, "wb") as out:
            self._process = subprocess.Popen(["squid", "-N", "-f", conf], stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=subprocess.STDOUT)
        try:
            _wait_listening(self.port, process=self._process)
        except RuntimeError as e:
            _stop_process(self._process)
            log = ""
            for name in (output, os.path.join(self.dir, "cache.log")):
                with open(name, errors="replace") as f:
                    log += f.read()
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError(f"squid: {e}: {log}") from None
        return self

    def __exit__(self, *exc):
        _stop_process(self._process)
        shutil.rmtree(self.dir, ignore_errors=True)


def make_certificate(folder):
    """A throw-away self-signed certificate for localhost / 127.0.0.1; returns (cert, key)."""
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


def pattern_bytes(length):
    """Deterministic bytes, all 256 values included, for content that must arrive unchanged."""
    block = bytes(range(256)) + hashlib.sha256(b"quillgate").digest() * 8
    return (block * (length // len(block) + 1))[:length]


class TlsServer:
    """HTTPS on 127.0.0.1 (port 443 unless told otherwise).

    GET /bytes/<n> answers n pattern_bytes; POST answers "sha256=<hex> length=<n>" of the body.
    self.requests keeps (method, path, body) of each request."""

    def __init__(self, port=443):
        self.dir = tempfile.mkdtemp(prefix="qg-tls-")
        self.port = port
        self.requests = []
        self._server = None
        self._thread = None

    def __enter__(self):
        cert, key = make_certificate(self.dir)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def _reply(self, body):
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                peer.requests.append(("GET", self.path, b""))
                match = re.fullmatch(r"/bytes/(\d+)", self.path)
                self._reply(pattern_bytes(int(match.group(1))) if match else b"hello over tls\n")

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                peer.requests.append(("POST", self.path, body))
                self._reply(f"sha256={hashlib.sha256(body).hexdigest()} length={len(body)}\n".encode())

        class Server(ThreadingHTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def get_request(self):
                conn, addr = super().get_request()
                conn.settimeout(30)
                return context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False), addr

            def handle_error(self, request, client_address):
                pass  # a client that drops the handshake is not the server's failure

        self._server = _bind_retrying(lambda: Server((LOOPBACK, self.port), Handler), self.port)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
        shutil.rmtree(self.dir, ignore_errors=True)


class _AcceptingServer:
    """Accept loop on its own thread; serve(conn, record) runs on one thread per connection."""

    def __init__(self, port):
        def make():
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind((LOOPBACK, port))
                listener.listen(16)
            except OSError:
                listener.close()
                raise
            return listener

        self._listener = _bind_retrying(make, port)
        self.port = self._listener.getsockname()[1]
        self.connections = []  # one dict per connection: accepted, closed (monotonic times), data
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._stopping = False
        self._threads = []
        self._open = []

    def __enter__(self):
        thread = threading.Thread(target=self._accept_loop, daemon=True)
        thread.start()
        self._threads.append(thread)
        return self

    def __exit__(self, *exc):
        self._stopping = True
        try:
            socket.create_connection((LOOPBACK, self.port), timeout=1).close()
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            for conn in self._open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for thread in self._threads:
            thread.join(timeout=5)

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            if self._stopping:
                conn.close()
                return
            record = {"accepted": time.monotonic(), "closed": None, "data": b""}
            with self._changed:
                self.connections.append(record)
                self._open.append(conn)
                self._changed.notify_all()
            thread = threading.Thread(target=self._run, args=(conn, record), daemon=True)
            thread.start()
            self._threads.append(thread)

    def _run(self, conn, record):
        try:
            self.serve(conn, record)
        except OSError:
            pass
        finally:
            with self._changed:
                if record["closed"] is None:
                    record["closed"] = time.monotonic()
                self._open.remove(conn)
                self._changed.notify_all()
            conn.close()

    def _read_until_eof(self, conn, record, echo):
        while True:
            data = conn.recv(65536)
            if not data:
                with self._changed:
                    record["closed"] = time.monotonic()
                    self._changed.notify_all()
                return
            with self._changed:
                record["data"] += data
                self._changed.notify_all()
            if echo:
                conn.sendall(data)

    def wait(self, predicate, timeout):
        """Waits until predicate(connections) holds; returns whether it did."""
        with self._changed:
            return self._changed.wait_for(lambda: predicate(self.connections), timeout)


class EchoServer(_AcceptingServer):
    """Plain TCP on 127.0.0.1 (port 443 unless told otherwise) that sends back what it gets.

    With greeting set, it sends that first; with close_after_greeting it then closes at once."""

    def __init__(self, port=443, greeting=b"", close_after_greeting=False):
        super().__init__(port)
        self._greeting = greeting
        self._close_after = close_after_greeting

    def serve(self, conn, record):
        if self._greeting:
            conn.sendall(self._greeting)
        if self._close_after:
            return
        self._read_until_eof(conn, record, echo=True)


class StalledServer(_AcceptingServer):
    """Accepts, reads whatever comes and never answers; records when the gateway gives up."""

    def __init__(self):
        super().__init__(0)

    def serve(self, conn, record):
        self._read_until_eof(conn, record, echo=False)


# --- The browser side -------------------------------------------------------------------------

SLOW = qgtest.SLOW  # the sanitizer builds run the gateway several times slower


def read_until_closed(conn, timeout):
    """Everything conn receives until the other side closes; a reset counts as a close."""
    conn.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = conn.recv(1 << 20)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def exchange(port, request, pause=0.0, timeout=30.0):
    """Sends request as a browser would and returns all bytes received until the gateway closes.

    request is bytes, or a list of pieces sent pause seconds apart. A send that fails because the
    gateway has already closed is not an error: what was received is still returned."""
    pieces = [request] if isinstance(request, bytes) else request
    with socket.create_connection((LOOPBACK, port), timeout=timeout) as conn:
        try:
            for i, piece in enumerate(pieces):
                if i and pause:
                    time.sleep(pause)
                conn.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_until_closed(conn, timeout)


def split_response(raw):
    """(status line, {lower-case name: [values]}, body) of an HTTP answer."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return lines[0], fields, body


class ProxyGateway:
    """QGSvc in program mode for the proxy tests, ready on its browser port.

    settings is {section: {name: value}} written to the profile store before the start (a value
    None is left out). Setup\\Directory points at the registry's pages folder (install_dir, empty
    at first: pages are served only from there and the installation folder the build fixed)
    unless given, so no NoAccess.htm is found by chance. set() changes a setting while it runs."""

    def __init__(self, settings):
        self._gateway = qgtest.Gateway()
        self.dir = self._gateway.dir
        self.install_dir = str(self._gateway.registry.pages())
        self._gateway.setting("Setup", "Directory", self.install_dir)
        for section, values in settings.items():
            for name, value in values.items():
                if value is not None:
                    self._gateway.setting(section, name, value)

    @property
    def port(self):
        return self._gateway.browser_port

    @property
    def registry(self):
        return self._gateway.registry

    @property
    def pid(self):
        return self._gateway.pid

    def set(self, section, name, value):
        self._gateway.setting(section, name, value)

    def output(self):
        return self._gateway.output()

    def stop(self, timeout=60.0):
        """Stops the gateway (SIGTERM) and returns its exit code."""
        return self._gateway.stop(timeout=timeout)

    def __enter__(self):
        self._gateway.__enter__()
        try:
            self._gateway.wait_ready()
        except BaseException:
            self._gateway.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        return self._gateway.__exit__(*exc)


def start_gateway(settings):
    return ProxyGateway(settings)


def _dns_question_name(query):
    """The name a DNS query asks for, in lower case."""
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    return ".".join(labels).lower()


def _dns_answer(query, names):
    """The answer to one DNS query: A records for a known name, NXDOMAIN otherwise (no answer
    records for another type of a known name). None for a packet that is no query."""
    if len(query) < 12:
        return None
    at, labels = 12, []
    while at < len(query) and query[at] != 0:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    if at + 5 > len(query):
        return None
    question_end = at + 5
    qtype = int.from_bytes(query[at + 1:at + 3], "big")
    name = ".".join(labels).lower()
    address = names.get(name)
    flags = 0x8180 if address is not None else 0x8183  # response, recursion; NXDOMAIN when unknown
    answers = b""
    if address is not None and qtype == 1:
        answers = (b"\xc0\x0c" + (1).to_bytes(2, "big") + (1).to_bytes(2, "big") + (60).to_bytes(4, "big")
                   + (4).to_bytes(2, "big") + socket.inet_aton(address))
    count = 1 if answers else 0
    header = query[:2] + flags.to_bytes(2, "big") + (1).to_bytes(2, "big") + count.to_bytes(2, "big") + bytes(4)
    return header + query[12:question_end] + answers


class NameService:
    """Names for a test, never looked up outside: `hosts` go into a hosts file, `dns` are served by
    a small DNS server on 127.0.53.1:53 (UDP) that answers A queries. Programs see both when
    started through `prefix`: a mount namespace of their own in which the hosts file and a
    resolv.conf naming the server are bound over /etc/hosts and /etc/resolv.conf. Needs root
    (the tests that use it are skipped otherwise) and port 53 of 127.0.53.1 (lock=port53)."""

    SERVER = "127.0.53.1"

    def __init__(self, hosts=None, dns=None, silent=()):
        self.dir = tempfile.mkdtemp(prefix="qg-names-")
        self.hosts = dict(hosts or {})
        self.dns = {k.lower(): v for k, v in (dns or {}).items()}
        # Names whose queries are taken and never answered, as a name server that is down.
        self.silent = {name.lower() for name in silent}
        self.queries = []
        self._socket = None
        hosts_file = os.path.join(self.dir, "hosts")
        resolv_file = os.path.join(self.dir, "resolv.conf")
        with open(hosts_file, "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name, address in self.hosts.items():
                f.write(f"{address} {name}\n")
        with open(resolv_file, "w") as f:
            # Patient enough that a loaded machine's late answer still counts; a silent name
            # costs the resolver ten seconds.
            f.write(f"nameserver {self.SERVER}\noptions timeout:5 attempts:2\n")
        script = ('mount --make-rprivate / && mount --bind "$QG_HOSTS" /etc/hosts && '
                  'mount --bind "$QG_RESOLV" /etc/resolv.conf && exec "$@"')
        self.prefix = ["env", f"QG_HOSTS={hosts_file}", f"QG_RESOLV={resolv_file}",
                       "unshare", "--mount", "sh", "-c", script, "names"]

    def __enter__(self):
        self._socket = _bind_retrying(self._bind, 53)
        threading.Thread(target=self._serve, daemon=True).start()
        return self

    def _bind(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.SERVER, 53))
        return s

    def _serve(self):
        while True:
            try:
                query, peer = self._socket.recvfrom(512)
            except OSError:
                return
            answer = _dns_answer(query, self.dns)
            if answer is None:
                continue
            self.queries.append(query)
            if _dns_question_name(query) in self.silent:
                continue
            try:
                self._socket.sendto(answer, peer)
            except OSError:
                return  # closed by __exit__ meanwhile

    def __exit__(self, *exc):
        self._socket.close()
        shutil.rmtree(self.dir, ignore_errors=True)
