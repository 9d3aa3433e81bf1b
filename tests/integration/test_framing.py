# ctest: labels=threaded timeout=300
"""HTTP/1.1 framing through QGSvc with real clients: chunked and streamed uploads (curl -T -,
Python requests, git push over smart HTTP), bodies of any length in bounded memory, uploads
slower than the head's time limit, Expect: 100-continue, pipelined bytes, answers that end by
their framing whatever the origin does, cut answers, and CONNECT only to the tunnel ports."""

import gzip
import hashlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import peers
import qgtest
from peers import LOOPBACK, SLOW, exchange, split_response, start_gateway
from qgtest import HANG

MB = 1024 * 1024
# The streamed uploads: big enough for many receive buffers and chunks; smaller under the
# sanitizers, whose gateway is several times slower and shares the machine with other tests.
UPLOAD = (50 if SLOW == 1 else 8) * MB


def read_head(conn, data=b""):
    """Reads until the blank line: (head, bytes after it); head is None when the peer closed."""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, data
        data += chunk
    cut = data.index(b"\r\n\r\n") + 4
    return data[:cut], data[cut:]


def header(head, name):
    for line in head.split(b"\r\n")[1:]:
        field, _, value = line.partition(b":")
        if field.strip().lower() == name.lower().encode():
            return value.strip().decode("latin-1")
    return None


def kill_group(pid):
    """Ends every process of the group that pid leads (its forked workers too)."""
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class BodyReader:
    """Reads a request body by its framing from conn, hashing it as it comes (never whole)."""

    def __init__(self, conn, head, rest):
        self.conn, self.rest = conn, rest
        self.digest = hashlib.sha256()
        self.length = 0
        self.chunked = (header(head, "Transfer-Encoding") or "").lower().endswith("chunked")
        self.content_length = int(header(head, "Content-Length") or 0)

    def _more(self):
        chunk = self.conn.recv(1 << 20)
        if not chunk:
            raise EOFError("body cut short")
        self.rest += chunk

    def _take(self, n):
        while len(self.rest) < n:
            self._more()
        data, self.rest = self.rest[:n], self.rest[n:]
        return data

    def _line(self):
        while b"\r\n" not in self.rest:
            self._more()
        line, _, self.rest = self.rest.partition(b"\r\n")
        return line

    def _feed(self, left):
        """Hashes the next `left` bytes as they arrive."""
        while left:
            if not self.rest:
                self._more()
            piece = self.rest[:left]
            self.rest = self.rest[len(piece):]
            self.digest.update(piece)
            self.length += len(piece)
            left -= len(piece)

    def read(self):
        if self.chunked:
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    return
                self._feed(size)
                if self._take(2) != b"\r\n":
                    raise ValueError("chunk not closed by CR LF")
        self._feed(self.content_length)


class Origin(peers._AcceptingServer):
    """A raw origin on a free port. answer(conn, head, rest, record) plays one connection;
    record["data"] collects what the origin read (the head and the rest)."""

    def __init__(self, answer):
        super().__init__(0)
        self._play = answer

    def serve(self, conn, record):
        conn.settimeout(60)
        head, rest = read_head(conn)
        with self._changed:
            record["data"] = (head or b"") + rest
            record["head"] = head
            self._changed.notify_all()
        if head is not None:
            self._play(conn, head, rest, record)

    def drain(self, conn, record, rest=b""):
        """Reads everything until the gateway closes, recording it."""
        data = rest
        while True:
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            data += chunk
        with self._changed:
            record["data"] += data
            record["closed"] = time.monotonic()
            self._changed.notify_all()


def wait_for_close(conn, timeout=300.0):
    """Reads and drops what comes until the gateway closes (an origin waiting for more). It waits
    longer than any client of these tests: a gateway that waits for this close leaves its client
    without the end of the answer until the client gives up, which the test sees."""
    conn.settimeout(timeout * SLOW)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def digest_answer(conn, head, rest, record):
    """Reads the body by its framing and answers its sha256 and length."""
    reader = BodyReader(conn, head, rest)
    reader.read()
    body = f"sha256={reader.digest.hexdigest()} length={reader.length}\n".encode()
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: " + str(len(body)).encode() +
                 b"\r\nConnection: close\r\n\r\n" + body)
    # Whatever the gateway sends after the request's end is recorded too.
    after = reader.rest
    conn.settimeout(10 * SLOW)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            after += chunk
    except OSError:
        pass
    record["after_body"] = after


def pattern_stream(total, block=MB):
    """(generator of total pattern bytes in blocks, sha256 hex of them)."""
    piece = peers.pattern_bytes(block)
    digest = hashlib.sha256()
    full, tail = divmod(total, block)
    for _ in range(full):
        digest.update(piece)
    digest.update(piece[:tail])

    def blocks():
        for _ in range(full):
            yield piece
        if tail:
            yield piece[:tail]
    return blocks, digest.hexdigest()


def curl(gateway, *args, timeout=60, input=None):
    return qgtest.curl("--max-time", int(timeout * SLOW), "-x", f"http://{LOOPBACK}:{gateway.port}",
                       *args, timeout=timeout + 10, input=input)


def peak_memory_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Uploads(unittest.TestCase):
    """Request bodies framed by Content-Length or chunked coding, streamed as they come."""

    @classmethod
    def setUpClass(cls):
        cls.origin = cls.enterClassContext(Origin(digest_answer))
        cls.gateway = cls.enterClassContext(start_gateway({}))
        cls.url = f"http://127.0.0.1:{cls.origin.port}/upload"

    def test_curl_uploads_from_stdin_chunked(self):
        blocks, expected = pattern_stream(UPLOAD)
        data = b"".join(blocks())
        code, out, err = curl(self.gateway, "-T", "-", self.url, input=data)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.decode(), f"sha256={expected} length={UPLOAD}\n")
        head = self.origin.connections[-1]["head"]
        self.assertEqual(header(head, "Transfer-Encoding"), "chunked")

    def test_python_requests_streams_a_generator(self):
        import requests
        blocks, expected = pattern_stream(UPLOAD)
        proxy = f"http://{LOOPBACK}:{self.gateway.port}"
        with requests.Session() as session:
            session.trust_env = False
            r = session.post(self.url, data=blocks(), proxies={"http": proxy}, timeout=60 * SLOW)
        self.assertEqual(r.status_code, 200)
        self.assertEqual(r.text, f"sha256={expected} length={UPLOAD}\n")
        self.assertEqual(r.headers.get("Connection"), "close")

    def test_expect_continue_waits_for_an_origin_that_ignores_it(self):
        # digest_answer sends no 100 of its own: after about a second of its silence the gateway
        # gives its own. Without it curl would wait its whole expect100-timeout (ten minutes),
        # far past its own --max-time: curl ends in a failure instead of the digest.
        with tempfile.NamedTemporaryFile() as f:
            blocks, expected = pattern_stream(4 * MB)
            for block in blocks():
                f.write(block)
            f.flush()
            for method_args in (["-T", f.name], ["--data-binary", f"@{f.name}"]):
                with self.subTest(args=method_args[0]):
                    code, out, err = curl(self.gateway, "--expect100-timeout", "600",
                                          "-H", "Expect: 100-continue", *method_args, self.url)
                    self.assertEqual(code, 0, err)
                    self.assertEqual(out.decode(), f"sha256={expected} length={4 * MB}\n")
        # On the wire: the origin gets the expectation; the gateway's 100 comes only after the
        # origin's silence, and the origin's final answer follows the body.
        with socket.create_connection((LOOPBACK, self.gateway.port), timeout=30 * SLOW) as conn:
            conn.sendall(f"PUT {self.url} HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                         "Expect: 100-continue\r\n\r\n".encode())
            sent = time.monotonic()
            interim, rest = read_head(conn)
            self.assertGreaterEqual(time.monotonic() - sent, 0.9, "the gateway did not wait for the origin")
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            conn.sendall(b"hello")
            answer = rest + peers.read_until_closed(conn, 10 * SLOW)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertIn(hashlib.sha256(b"hello").hexdigest().encode(), answer)
        self.assertEqual(header(self.origin.connections[-1]["head"], "Expect"), "100-continue")

    def test_expect_continue_is_answered_by_the_origin(self):
        refusing = {}

        def refuse_at_once(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 413 Content Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big\n")
            refusing["origin"].drain(conn, record, rest)  # records whatever still comes

        def continue_then_digest(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            digest_answer(conn, head, rest, record)

        # An origin that refuses at once: curl sends none of its 50 MB.
        with tempfile.NamedTemporaryFile() as f, Origin(refuse_at_once) as origin:
            refusing["origin"] = origin
            for block in pattern_stream(50 * MB)[0]():
                f.write(block)
            f.flush()
            code, out, err = curl(self.gateway, "-i", "--expect100-timeout", "600", "-H", "Expect: 100-continue",
                                  "-T", f.name, f"http://127.0.0.1:{origin.port}/up", timeout=HANG)
            status, _, body = split_response(out)
            self.assertEqual(status, "HTTP/1.1 413 Content Too Large", err)
            self.assertEqual(body, b"too big\n")
            origin.wait(lambda c: c and c[0]["closed"] is not None, 30 * SLOW)
            record = origin.connections[0]
            self.assertEqual(record["data"], record["head"], "body bytes reached the origin")

        # An origin that sends its own 100: the browser gets that one only, even when it waits
        # longer than the gateway's second before it sends the body.
        with Origin(continue_then_digest) as origin, \
                socket.create_connection((LOOPBACK, self.gateway.port), timeout=30 * SLOW) as conn:
            conn.sendall(f"PUT http://127.0.0.1:{origin.port}/up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                         "Expect: 100-continue\r\n\r\n".encode())
            interim, rest = read_head(conn)
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            time.sleep(1.5)
            conn.sendall(b"hello")
            answer = rest + peers.read_until_closed(conn, 10 * SLOW)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertIn(hashlib.sha256(b"hello").hexdigest().encode(), answer)

    def test_slow_upload_outlasts_the_head_time_limit(self):
        # requestSeconds limits the head only: 5 MB at 1 MB/s takes 5 s against a 3-second limit.
        with start_gateway({"Host": {"requestSeconds": 3}}) as gateway:
            blocks, expected = pattern_stream(5 * MB, block=MB // 4)
            with socket.create_connection((LOOPBACK, gateway.port), timeout=30 * SLOW) as conn:
                conn.sendall(f"POST {self.url} HTTP/1.1\r\nContent-Length: {5 * MB}\r\n\r\n".encode())
                start = time.monotonic()
                for block in blocks():
                    conn.sendall(block)
                    time.sleep(0.25)
                answer = peers.read_until_closed(conn, 30 * SLOW)
            self.assertGreater(time.monotonic() - start, 4.5)
        self.assertIn(f"sha256={expected} length={5 * MB}".encode(), answer)

    def test_big_post_streams_in_flat_memory(self):
        total = (1024 if SLOW == 1 else 64) * MB
        blocks, expected = pattern_stream(total)
        pid = self.gateway._gateway.pid
        self.assertEqual(exchange(self.gateway.port, f"POST {self.url} HTTP/1.1\r\n"
                                  "Content-Length: 3\r\n\r\nabc".encode())[:15], b"HTTP/1.1 200 OK")
        idle = resident_kb(pid)
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the present figure
        with socket.create_connection((LOOPBACK, self.gateway.port), timeout=60 * SLOW) as conn:
            conn.sendall(f"POST {self.url} HTTP/1.1\r\nContent-Length: {total}\r\n\r\n".encode())
            for block in blocks():
                conn.sendall(block)
            answer = peers.read_until_closed(conn, 60 * SLOW)
        self.assertIn(f"sha256={expected} length={total}".encode(), answer)
        grown_mb = (peak_memory_kb(pid) - idle) / 1024
        print(f"\n  {total // MB} MB POST: peak memory {grown_mb:.1f} MB above idle")
        self.assertLess(grown_mb, 16 if SLOW == 1 else 64, "the body was held in memory")

    def test_bad_framing_is_refused_with_400(self):
        cases = [
            ("both framings", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
            ("bad length", "Content-Length: 5x\r\n"),
            ("conflicting lengths", "Content-Length: 5\r\nContent-Length: 6\r\n"),
            ("unknown coding", "Transfer-Encoding: gzip\r\n"),
        ]
        before = len(self.origin.connections)
        for name, fields in cases:
            with self.subTest(name):
                answer = exchange(self.gateway.port,
                                  f"POST {self.url} HTTP/1.1\r\n{fields}\r\nhello".encode())
                status, fields_seen, body = split_response(answer)
                self.assertEqual(status, "HTTP/1.0 400 Bad Request")
                self.assertIn(b"Bad Request", body)
        self.assertEqual(len(self.origin.connections), before, "a refused request reached the origin")

    def test_request_target_table_end_to_end(self):
        # The request line reaches the origin intact; a bad target is refused with 400.
        p = self.origin.port
        cases = [
            (f"GET http://127.0.0.1:{p}/docs/HTTPServer.html HTTP/1.1", "GET /docs/HTTPServer.html HTTP/1.1"),
            (f"GET http://127.0.0.1:{p}/a?q=1#frag HTTP/1.1", "GET /a?q=1 HTTP/1.1"),
            # Userinfo: parsers disagree on where it ends, so it is refused.
            (f"GET http://user:pw@127.0.0.1:{p}/a HTTP/1.1", None),
            (f"GET http://127.0.0.1:{p}/echo?q=content-length:5 HTTP/1.1", "GET /echo?q=content-length:5 HTTP/1.1"),
            ("GET http://127.0.0.1:99999/ HTTP/1.1", None),
            ("GET http://[::1/ HTTP/1.1", None),
        ]
        for line, arrived in cases:
            with self.subTest(line):
                before = len(self.origin.connections)
                answer = exchange(self.gateway.port, f"{line}\r\nHost: elsewhere\r\n\r\n".encode(),
                                  timeout=HANG)
                if arrived is None:
                    self.assertTrue(answer.startswith(b"HTTP/1.0 400 Bad Request\r\n"), answer)
                    continue
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                record = self.origin.connections[before]
                self.assertEqual(record["head"].split(b"\r\n")[0].decode(), arrived)
                self.assertEqual(header(record["head"], "Host"), f"127.0.0.1:{p}")

    def test_page_reaches_a_browser_whose_body_is_still_coming(self):
        # The gateway answers before it has read the body: it reads and drops the rest before it
        # closes, so the page is not lost to a reset.
        body = peers.pattern_bytes(300000)
        for name, content_type, pieces in (("length", "Content-Length: 300000", [body]),
                                           ("chunked", "Transfer-Encoding: chunked",
                                            [b"493E0\r\n", body, b"\r\n0\r\n\r\n"])):
            with self.subTest(name):
                head = (f"POST http://127.0.0.1:{peers.closed_port()}/x HTTP/1.1\r\n"
                        f"{content_type}\r\n\r\n").encode()
                answer = exchange(self.gateway.port, [head] + pieces, timeout=30 * SLOW)
                status, fields, page = split_response(answer)
                self.assertEqual(status, "HTTP/1.0 502 Bad Gateway")
                self.assertEqual(len(page), int(fields["content-length"][0]))

    def test_head_limit_counts_every_byte(self):
        # A head of exactly Host\maxHeaderBytes bytes (blank line included) is served; one byte
        # more gets 431, however the bytes arrive.
        limit = 4096
        with start_gateway({"Host": {"maxHeaderBytes": limit}}) as gateway:
            for size, served in ((limit, True), (limit + 1, False)):
                for pieces in (1, 3):
                    with self.subTest(size=size, pieces=pieces):
                        head = f"GET {self.url} HTTP/1.1\r\nX-Fill: "
                        head += "f" * (size - len(head) - 4) + "\r\n\r\n"
                        self.assertEqual(len(head), size)
                        data = head.encode()
                        step = len(data) // pieces + 1
                        answer = exchange(gateway.port, [data[i:i + step] for i in range(0, len(data), step)],
                                          pause=0.05, timeout=30 * SLOW)
                        self.assertEqual(answer.startswith(b"HTTP/1.1 200 OK"), served, answer[:80])
                        if not served:
                            self.assertTrue(answer.startswith(b"HTTP/1.0 431 Request Header Fields Too Large\r\n"),
                                            answer[:80])

    def test_pipelined_request_never_reaches_the_origin(self):
        second = (f"GET {self.url}/second HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Proxy-Authorization: Basic c2VjcmV0OnNlY3JldA==\r\n\r\n").encode()
        for first in (f"POST {self.url} HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello".encode(),
                      f"POST {self.url} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nhello\r\n0\r\n\r\n".encode(),
                      f"GET {self.url} HTTP/1.1\r\n\r\n".encode()):
            with self.subTest(first.split(b"\r\n")[0]):
                before = len(self.origin.connections)
                answer = exchange(self.gateway.port, first + second, timeout=30 * SLOW)
                self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
                self.assertEqual(answer.count(b"HTTP/1.1 200"), 1, "one request per connection")
                self.assertTrue(self.origin.wait(
                    lambda c: len(c) > before and "after_body" in c[before], 10 * SLOW))
                record = self.origin.connections[before]
                self.assertNotIn(b"c2VjcmV0", record["data"] + record["after_body"])
                self.assertNotIn(b"/second", record["data"] + record["after_body"])
                self.assertEqual(len(self.origin.connections), before + 1)


class GitOverSmartHttp(unittest.TestCase):
    """git push and clone of a repository behind nginx + fcgiwrap + git-http-backend."""

    def test_push_of_a_five_megabyte_commit(self):
        work = tempfile.mkdtemp(prefix="qg-git-")
        self.addCleanup(shutil.rmtree, work, True)
        port = qgtest.free_port()
        socket_path = os.path.join(work, "fcgi.sock")
        repos = os.path.join(work, "repos")
        os.makedirs(repos)
        env = {k: v for k, v in os.environ.items() if k not in qgtest._PROXY_VARS}
        env.update(GIT_CONFIG_NOSYSTEM="1", HOME=work, GIT_TERMINAL_PROMPT="0")

        def git(*args, cwd=None):
            r = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True,
                               timeout=120 * SLOW)
            self.assertEqual(r.returncode, 0, f"git {' '.join(args)}: {r.stderr}")
            return r.stdout

        git("init", "-q", "--bare", "-b", "main", os.path.join(repos, "r.git"))
        git("config", "http.receivepack", "true", cwd=os.path.join(repos, "r.git"))
        # fcgiwrap forks its workers: in a session of their own, all of them go at the end.
        fcgi = subprocess.Popen(["fcgiwrap", "-c", "2", "-s", f"unix:{socket_path}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        self.addCleanup(peers._stop_process, fcgi)
        self.addCleanup(kill_group, fcgi.pid)
        deadline = time.monotonic() + 10
        while not os.path.exists(socket_path) and time.monotonic() < deadline:
            time.sleep(0.05)
        conf = os.path.join(work, "nginx.conf")
        temp = os.path.join(work, "temp")
        os.makedirs(temp)
        with open(conf, "w") as f:
            f.write(f"""daemon off; master_process off; worker_processes 1;
pid {work}/nginx.pid; error_log {work}/error.log info;
events {{ worker_connections 64; }}
http {{
  access_log off; client_body_temp_path {temp}/body; fastcgi_temp_path {temp}/fastcgi;
  proxy_temp_path {temp}/proxy; uwsgi_temp_path {temp}/uwsgi; scgi_temp_path {temp}/scgi;
  client_max_body_size 0;
  server {{
    listen {LOOPBACK}:{port};
    location / {{
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;
      fastcgi_param GIT_PROJECT_ROOT {repos};
      fastcgi_param GIT_HTTP_EXPORT_ALL "";
      fastcgi_param PATH_INFO $uri;
      fastcgi_param REMOTE_USER tester;
      fastcgi_pass unix:{socket_path};
    }}
  }}
}}
""")
        nginx = peers._start(["nginx", "-p", work, "-c", conf], port, work)
        self.addCleanup(peers._stop_process, nginx)

        with start_gateway({}) as gateway:
            proxy = f"http://{LOOPBACK}:{gateway.port}"
            url = f"http://127.0.0.1:{port}/r.git"
            source = os.path.join(work, "source")
            git("init", "-q", "-b", "main", source)
            with open(os.path.join(source, "big.bin"), "wb") as f:
                f.write(os.urandom(5 * MB))  # incompressible: the pack is larger than postBuffer
            git("add", "big.bin", cwd=source)
            git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "big",
                cwd=source)
            git("-c", f"http.proxy={proxy}", "push", "-q", url, "main", cwd=source)
            copy = os.path.join(work, "copy")
            git("-c", f"http.proxy={proxy}", "clone", "-q", url, copy)
            with open(os.path.join(source, "big.bin"), "rb") as a, \
                    open(os.path.join(copy, "big.bin"), "rb") as b:
                self.assertTrue(a.read() == b.read(), "the pushed file came back changed")


class Answers(unittest.TestCase):
    """The answer ends where its framing says; cut answers never look complete."""

    @classmethod
    def setUpClass(cls):
        cls.gateway = cls.enterClassContext(start_gateway({}))

    def fetch(self, answer, *curl_args):
        with Origin(answer) as origin:
            code, out, err = curl(self.gateway, "-i", *curl_args,
                                  f"http://127.0.0.1:{origin.port}/a", timeout=HANG)
            return code, out, err, origin

    def test_origin_that_ignores_connection_close(self):
        body = b"x" * 100000

        def keep_open(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: keep-alive\r\n"
                         b"Keep-Alive: timeout=300\r\nX-Hop: 1\r\nConnection: X-Hop\r\n"
                         b"X-Kept: yes\r\n\r\n" + body)
            wait_for_close(conn)  # as if waiting for the next request

        code, out, err, _ = self.fetch(keep_open)
        self.assertEqual(code, 0, err)
        status, fields, received = split_response(out)
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(received, body)
        self.assertEqual(fields["connection"], ["close"])
        self.assertNotIn("keep-alive", fields)
        self.assertNotIn("x-hop", fields)
        self.assertEqual(fields["x-kept"], ["yes"])

    def test_chunked_and_bodiless_answers_end_by_their_framing(self):
        def chunked(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         b"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n")
            wait_for_close(conn)

        def no_content(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 12\r\n\r\n")
            wait_for_close(conn)

        for name, answer, args, expected in (("chunked", chunked, [], b"hello worldX-Trailer: t\r\n"),
                                             ("204", no_content, [], b""),
                                             ("HEAD", no_content, ["-I"], b"")):
            with self.subTest(name):
                code, out, err, _ = self.fetch(answer, *args)
                self.assertEqual(code, 0, err)
                self.assertEqual(split_response(out)[2], expected)

    def test_cut_answers_end_in_a_failure(self):
        def reset_close_delimited(conn, head, rest, record):
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"y" * 50000)
            time.sleep(0.3)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")

        def short_length(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"y" * 50000)

        def unterminated_chunks(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n")

        for name, answer in (("reset", reset_close_delimited), ("short", short_length),
                             ("chunks", unterminated_chunks)):
            with self.subTest(name):
                code, out, err, _ = self.fetch(answer)
                self.assertNotEqual(code, 0, "a cut answer was reported as complete")
                # The gateway ends the browser's connection: curl sees the answer cut (18) or
                # the connection reset (56), not its own time limit (28).
                self.assertIn(code, (18, 56), err)

        # A clean close ends a close-delimited answer correctly.
        def clean(conn, head, rest, record):
            conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + b"z" * 50000)

        code, out, err, _ = self.fetch(clean)
        self.assertEqual(code, 0, err)
        self.assertEqual(split_response(out)[2], b"z" * 50000)

    def test_bad_or_missing_answer_head_gets_the_502_page(self):
        def truncated(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le")

        def garbage(conn, head, rest, record):
            conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n\r\n")

        def oversized(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"X-Fill: " + b"f" * 70000 + b"\r\n\r\nbody")

        def fold_before_any_field(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 200 OK\r\n  X-A: 1\r\nContent-Length: 2\r\n\r\nok")

        def silent_close(conn, head, rest, record):
            pass

        # A server that answered something the gateway cannot read is told apart from one that
        # answered nothing.
        unreadable = b"<H1>Unreadable Answer</H1>"
        for name, answer, page in (("truncated", truncated, unreadable), ("garbage", garbage, unreadable),
                                   ("oversized", oversized, unreadable),
                                   ("fold before any field", fold_before_any_field, unreadable),
                                   ("nothing", silent_close, b"<H1>Error connecting to server</H1>")):
            with self.subTest(name):
                code, out, err, _ = self.fetch(answer)
                self.assertEqual(code, 0, err)
                status, _, body = split_response(out)
                self.assertEqual(status, "HTTP/1.0 502 Bad Gateway")
                self.assertIn(page, body)

    def test_old_answer_forms_are_read_as_squid_reads_them(self):
        def answering(raw):
            def answer(conn, head, rest, record):
                conn.sendall(raw)
                wait_for_close(conn)
            return answer

        cases = [  # name, answer head, the fields curl must see
            ("bare LF", b"HTTP/1.1 200 OK\nContent-Length: 5\nX-A: 1\n\n", {"x-a": ["1"]}),
            ("folded field", b"HTTP/1.1 200 OK\r\nX-Long: one\r\n  two\r\n\tthree\r\nContent-Length: 5\r\n\r\n",
             {"x-long": ["one two three"]}),
            ("space before colon", b"HTTP/1.1 200 OK\r\nContent-Length : 5\r\nX-B\t: b\r\n\r\n", {"x-b": ["b"]}),
        ]
        for name, head, expected in cases:
            with self.subTest(name):
                # The body's end comes from the repaired Content-Length: the origin waits for the
                # gateway's close, longer than curl's --max-time.
                code, out, err, _ = self.fetch(answering(head + b"hello"))
                self.assertEqual(code, 0, err)
                status, fields, body = split_response(out)
                self.assertEqual(status, "HTTP/1.1 200 OK")
                self.assertEqual(body, b"hello")
                self.assertEqual(fields["content-length"], ["5"])
                for field, values in expected.items():
                    self.assertEqual(fields[field], values)
                self.assertNotIn(b"\n", out.split(b"\r\n\r\n")[0].replace(b"\r\n", b""))


class RealClients(unittest.TestCase):
    """What real clients trip on: bare LF line ends, huge heads, HTTP/1.0 browsers given a
    chunked answer, and Upgrade requests."""

    @classmethod
    def setUpClass(cls):
        cls.origin = cls.enterClassContext(Origin(digest_answer))
        # A head the gateway took for unfinished would wait out the ten-minute read limit, far
        # past the minute these tests wait for an answer.
        cls.gateway = cls.enterClassContext(start_gateway({"Host": {"requestSeconds": 600}}))
        cls.url = f"http://127.0.0.1:{cls.origin.port}/x"

    def first_line(self, request):
        """(status line, whole answer) of a raw request; the status line comes without the
        browser sending more."""
        with socket.create_connection((LOOPBACK, self.gateway.port), timeout=HANG) as conn:
            conn.sendall(request)
            data = b""
            while b"\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.split(b"\r\n")[0], data + peers.read_until_closed(conn, HANG)

    def test_bare_line_feeds_end_head_lines_and_a_lone_cr_is_refused_at_once(self):
        cases = [
            ("bare LF", f"GET {self.url} HTTP/1.1\nHost: x\nX-A: 1\n\n", b"HTTP/1.1 200 OK"),
            ("mixed", f"GET {self.url} HTTP/1.1\r\nHost: x\nX-A: 1\r\n\n", b"HTTP/1.1 200 OK"),
            ("lone CR", f"GET {self.url} HTTP/1.1\rHost: x\r\r", b"HTTP/1.0 400 Bad Request"),
            ("lone CR in a field", f"GET {self.url} HTTP/1.1\r\nHost: x\rX-A: 1\r\n\r\n",
             b"HTTP/1.0 400 Bad Request"),
            ("no request line", "hello\n", b"HTTP/1.0 400 Bad Request"),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                before = len(self.origin.connections)
                line, _ = self.first_line(request.encode())
                self.assertEqual(line, status)
                if status.endswith(b"200 OK"):
                    # The origin gets the head with CR LF line ends.
                    head = self.origin.connections[before]["head"]
                    self.assertTrue(head.startswith(b"GET /x HTTP/1.1\r\n"), head)
                    self.assertNotIn(b"\n", head.replace(b"\r\n", b""), head)
                    self.assertEqual(header(head, "X-A"), "1")
                else:
                    self.assertEqual(len(self.origin.connections), before)

    def test_oversized_head_gets_431_that_curl_reads(self):
        folder = tempfile.mkdtemp(prefix="qg-431-")
        self.addCleanup(shutil.rmtree, folder, True)
        before = len(self.origin.connections)
        for size in (70000, 130000):
            with self.subTest(size=size):
                fields = os.path.join(folder, f"{size}.txt")
                with open(fields, "w") as f:
                    f.write("Cookie: c=" + "k" * size + "\n")
                code, out, err = curl(self.gateway, "-i", "-H", f"@{fields}", self.url, timeout=30)
                self.assertEqual(code, 0, err)
                status, fields_seen, page = split_response(out)
                self.assertEqual(status, "HTTP/1.0 431 Request Header Fields Too Large")
                self.assertEqual(len(page), int(fields_seen["content-length"][0]))
                self.assertIn(b"Request Header Fields Too Large", page)
        # A browser that reads only once it has sent its whole head finds the page and a clean
        # close, not a reset: the gateway read the rest of the head before it closed.
        for size in (70000, 130000):
            with self.subTest(raw=size), socket.create_connection((LOOPBACK, self.gateway.port),
                                                                  timeout=10 * SLOW) as conn:
                conn.sendall(f"GET {self.url} HTTP/1.1\r\nHost: x\r\nCookie: c={'k' * size}\r\n\r\n".encode())
                time.sleep(0.5)
                answer = b""
                while chunk := conn.recv(65536):  # a reset raises here
                    answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.0 431 Request Header Fields Too Large\r\n"), answer[:80])
        self.assertEqual(len(self.origin.connections), before, "an oversized head reached the origin")

    def test_http10_browser_gets_a_chunked_answer_dechunked(self):
        body = peers.pattern_bytes(300000)

        def chunked(conn, head, rest, record):
            pieces = [body[i:i + 7001] for i in range(0, len(body), 7001)]
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n"
                         b"Trailer: X-Sum\r\n\r\n")
            for piece in pieces:
                conn.sendall(f"{len(piece):x};e=1\r\n".encode() + piece + b"\r\n")
            conn.sendall(b"0\r\nX-Sum: 1\r\n\r\n")
            wait_for_close(conn)

        with Origin(chunked) as origin:
            for version in ("HTTP/1.0", "HTTP/1.1"):
                with self.subTest(version):
                    answer = exchange(self.gateway.port,
                                      f"GET http://127.0.0.1:{origin.port}/c {version}\r\n\r\n".encode(),
                                      timeout=30 * SLOW)
                    head, _, received = answer.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
                    self.assertIn(b"Content-Type: text/plain", head)
                    if version == "HTTP/1.0":
                        self.assertNotIn(b"transfer-encoding", head.lower())
                        self.assertTrue(received == body, f"{len(received)} bytes differ from the body")
                    else:
                        self.assertIn(b"Transfer-Encoding: chunked", head)
                        self.assertTrue(received.endswith(b"0\r\nX-Sum: 1\r\n\r\n"))

    def test_coding_the_browser_cannot_read_gets_a_page_that_says_why(self):
        body = gzip.compress(b"compressed content\n" * 100)

        def gzip_chunked(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Type: text/plain\r\n\r\n"
                         + f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n\r\n")
            wait_for_close(conn)

        def gzip_to_close(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + body)

        for name, answer in (("gzip, chunked", gzip_chunked), ("gzip to the close", gzip_to_close)):
            for version in ("HTTP/1.0", "HTTP/1.1"):
                with self.subTest(name, version=version), Origin(answer) as origin:
                    raw = exchange(self.gateway.port, f"GET http://127.0.0.1:{origin.port}/z {version}\r\n\r\n".encode(),
                                   timeout=30 * SLOW)
                    status, _, page = split_response(raw)
                    self.assertEqual(status, "HTTP/1.0 502 Bad Gateway")
                    self.assertIn(b"gzip", page)
                    self.assertNotIn(body[:20], raw)
        # A browser that asks for the coding (TE) gets it as the server sent it.
        with Origin(gzip_chunked) as origin:
            code, out, err = curl(self.gateway, "-i", "--tr-encoding", f"http://127.0.0.1:{origin.port}/z")
            self.assertEqual(code, 0, err)
            status, fields, content = split_response(out)
            self.assertEqual(status, "HTTP/1.1 200 OK")
            self.assertEqual(content, b"compressed content\n" * 100)

    def test_upgrade_is_not_passed_on_and_a_switch_is_refused(self):
        request = ("GET http://127.0.0.1:{}/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\n"
                   "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n")

        def switching(conn, head, rest, record):
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x81\x05hello")
            wait_for_close(conn)

        def upgrade_required(conn, head, rest, record):
            page = b"upgrade required"
            conn.sendall(b"HTTP/1.1 426 Upgrade Required\r\nUpgrade: websocket\r\nContent-Length: "
                         + str(len(page)).encode() + b"\r\n\r\n" + page)
            wait_for_close(conn)

        for name, answer, status, page in (("101", switching, "HTTP/1.0 502 Bad Gateway", b"Error connecting"),
                                           ("426", upgrade_required, "HTTP/1.1 426 Upgrade Required",
                                            b"upgrade required")):
            with self.subTest(name), Origin(answer) as origin:
                raw = exchange(self.gateway.port, request.format(origin.port).encode(), timeout=30 * SLOW)
                got_status, _, body = split_response(raw)
                self.assertEqual(got_status, status)
                self.assertIn(page, body)
                self.assertNotIn(b"\x81\x05hello", raw)
                head = origin.connections[0]["head"]
                self.assertIsNone(header(head, "Upgrade"))
                self.assertEqual(header(head, "Connection"), "close")
                self.assertEqual(header(head, "Sec-WebSocket-Version"), "13")


class Ipv6Target(unittest.TestCase):
    def test_bracketed_ipv6_literal_is_connected_over_ipv6(self):
        listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        try:
            listener.bind(("::1", 0))
        except OSError as e:
            self.skipTest(f"no IPv6 loopback here: {e}")
        listener.listen(4)
        port = listener.getsockname()[1]
        seen = []

        def serve():
            conn, _ = listener.accept()
            with conn:
                head, _ = read_head(conn)
                seen.append(head)
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsix!")

        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        with start_gateway({}) as gateway:
            code, out, err = curl(gateway, "-i", f"http://[::1]:{port}/v6?x=1", timeout=30)
        thread.join(10)
        self.assertEqual(code, 0, err)
        self.assertEqual(split_response(out)[2], b"six!")
        self.assertTrue(seen[0].startswith(b"GET /v6?x=1 HTTP/1.1\r\n"), seen)
        self.assertEqual(header(seen[0], "Host"), f"[::1]:{port}")


class TunnelPorts(unittest.TestCase):
    def test_connect_only_to_listed_ports(self):
        with peers._AcceptingServer(22) as port22, peers.EchoServer(port=0) as echo:
            port22.serve = lambda conn, record: conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
            with start_gateway({"Connection": {"tunnelPorts": f"443; {echo.port}"}}) as gateway:
                answer = exchange(gateway.port, b"CONNECT 127.0.0.1:22 HTTP/1.1\r\n"
                                  b"Host: 127.0.0.1:22\r\n\r\n", timeout=10 * SLOW)
                status, fields, body = split_response(answer)
                self.assertEqual(status, "HTTP/1.0 403 Forbidden")
                self.assertIn(b"Port Not Allowed", body)
                time.sleep(0.3)
                self.assertEqual(port22.connections, [], "a connection was opened to port 22")

                with socket.create_connection((LOOPBACK, gateway.port), timeout=10 * SLOW) as conn:
                    conn.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\n\r\nearly".encode())
                    head, rest = read_head(conn)
                    self.assertEqual(head, b"HTTP/1.0 200 OK\r\n\r\n")
                    conn.sendall(b" bytes")
                    echoed = rest
                    while len(echoed) < len(b"early bytes"):
                        echoed += conn.recv(100)
                    self.assertEqual(echoed, b"early bytes")


if __name__ == "__main__":
    unittest.main()
