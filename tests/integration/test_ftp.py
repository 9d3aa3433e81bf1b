# ctest: labels=threaded timeout=300 lock=port21
"""The FTP gateway against a real FTP server (pyftpdlib) on 127.0.0.1:21, curl as the browser.

The server's anonymous read-only root is a temporary folder this test fills."""

import html
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import peers
import qgtest
from qgtest import HANG, LOOPBACK, SLOW, curl, http_through

FTP_PORT = 21
ODD_NAME = '<b>"odd\'&.txt'
ACCESS_DENIED = b"<HTML><H2>Access is denied</H2></HTML>"
LISTING_TYPE = "text/html; charset=utf-8"
# Two levels of directories whose names need %-encoding in a URL and escaping in HTML.
TREE = {
    "a b%c&d#e \u00fc": {
        "inner \u2713 dir?": {
            "deep & #1.txt": b"deep one\n",
            "\u00fcn\u00ef c\u00f4d\u00e9.txt": "utf-8 named\n".encode(),
        },
        "x%41y=?.txt": b"percent kept\n",
    },
    "top #.txt": b"top level\n",
}
FTP_FAILED = b"<HTML><H1>Failed to connect to FTP site</H1>"
PARENT_LINE = b'<PRE>' + b" " * 30 + b'<A HREF="../"><B>Parent Directory</B></A>\r\n'
# One listing line: date, "  Directory  " or the 13-column size, the link, and the date and size
# once more in a data block that no browser shows, where lftp reads them.
ENTRY = re.compile(rb'<PRE>\d\d/\d\d/\d\d \d\d:\d\d[AP]M(  Directory  |[ 0-9]{13}) '
                   rb'<A HREF="([^"]*)">([^<]*)</A>'
                   rb'<SCRIPT type="text/plain">\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d (?:-|\d+)</SCRIPT>\r\n')


def _wait_listening(port, process, timeout=HANG):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"pyftpdlib ended with {process.returncode}")
        try:
            with socket.create_connection((LOOPBACK, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"pyftpdlib does not listen on {port}")


class ScriptedFtpServer:
    """An FTP server of a few lines on ADDRESS:21 that plays one control connection: play(conn,
    lines) answers the commands read from lines."""

    ADDRESS = None

    def __enter__(self):
        self.listener = socket.create_server((self.ADDRESS, FTP_PORT))
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.close()
        self.thread.join(timeout=10)

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn, conn.makefile("rb") as lines:
            self.play(conn, lines)


class RefusingFtpServer(ScriptedFtpServer):
    """Refuses every login with 530."""

    ADDRESS = "127.0.0.4"

    def play(self, conn, lines):
        conn.sendall(b"220 ready\r\n")
        for raw in lines:
            command = raw.decode().split(" ")[0].strip().upper()
            conn.sendall(b"331 password\r\n" if command == "USER" else b"530 login incorrect\r\n")
            if command == "QUIT":
                return


class CuttingFtpServer(ScriptedFtpServer):
    """Its one file, cut.bin, is listed with CUT_SIZE bytes but breaks off after CUT_SENT: it
    closes the data connection and answers 426."""

    ADDRESS = "127.0.0.3"
    CUT_SIZE = 100000
    CUT_SENT = 5000

    def play(self, conn, lines):
        def reply(text):
            conn.sendall(text.encode() + b"\r\n")
        data_address = None
        reply("220 ready")
        for raw in lines:
            command, _, argument = raw.decode().rstrip("\r\n").partition(" ")
            command = command.upper()
            if command == "USER":
                reply("331 password")
            elif command == "PASS":
                reply("230 in")
            elif command in ("CWD", "TYPE"):
                reply("250 ok" if command == "CWD" else "200 ok")
            elif command == "PWD":
                reply('257 "/" is the current directory')
            elif command == "SIZE":
                reply(f"213 {self.CUT_SIZE}")
            elif command == "PORT":
                numbers = [int(n) for n in argument.split(",")]
                data_address = (".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5])
                reply("200 ok")
            elif command in ("LIST", "RETR"):
                reply("150 opening")
                # From the server's own address: the gateway takes a data connection from no other.
                with socket.create_connection(data_address, source_address=(self.ADDRESS, 0)) as data:
                    if command == "LIST":
                        data.sendall(f"-rw-r--r-- 1 u g {self.CUT_SIZE} Dec 18 10:00 cut.bin\r\n".encode())
                    else:
                        data.sendall(b"c" * self.CUT_SENT)
                reply("226 done" if command == "LIST" else "426 transfer aborted")
            elif command == "QUIT":
                reply("221 bye")
                return
            else:
                reply("502 not here")


class IntrudedFtpServer(ScriptedFtpServer):
    """Lists one file, real.txt; before its own data connection, another host (intruder, an
    address of its own) connects to the gateway's data port and offers a listing of its own.
    intruder_closed tells whether the gateway closed that connection."""

    ADDRESS = "127.0.0.5"

    def __init__(self, intruder):
        self.intruder = intruder
        self.intruder_closed = None

    def play(self, conn, lines):
        def reply(text):
            conn.sendall(text.encode() + b"\r\n")
        data_address = None
        reply("220 ready")
        for raw in lines:
            command, _, argument = raw.decode().rstrip("\r\n").partition(" ")
            command = command.upper()
            if command == "USER":
                reply("331 password")
            elif command == "PASS":
                reply("230 in")
            elif command in ("CWD", "TYPE"):
                reply("250 ok" if command == "CWD" else "200 ok")
            elif command == "PWD":
                reply('257 "/" is the current directory')
            elif command == "PORT":
                numbers = [int(n) for n in argument.split(",")]
                data_address = (".".join(map(str, numbers[:4])), numbers[4] * 256 + numbers[5])
                reply("200 ok")
            elif command == "LIST":
                reply("150 opening")
                with socket.create_connection(data_address, timeout=10,
                                              source_address=(self.intruder, 0)) as other:
                    other.sendall(b"-rw-r--r-- 1 u g 6 Dec 18 10:00 intruder.txt\r\n")
                    with socket.create_connection(data_address, timeout=10,
                                                  source_address=(self.ADDRESS, 0)) as data:
                        data.sendall(b"-rw-r--r-- 1 u g 5 Dec 18 10:00 real.txt\r\n")
                    try:
                        self.intruder_closed = other.recv(100) == b""
                    except ConnectionResetError:
                        self.intruder_closed = True
                    except socket.timeout:
                        self.intruder_closed = False
                reply("226 done")
            elif command == "QUIT":
                reply("221 bye")
                return
            else:
                reply("502 not here")


# pyftpdlib on a port of its own, whose server refuses to send any file whose name begins with
# "secret" ("550 Permission denied.", as a server says for a file it lists but may not read).
# Arguments: address, port, folder.
REFUSING_PYFTPDLIB = r"""
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

class Handler(FTPHandler):
    def ftp_RETR(self, file):
        if os.path.basename(file).startswith("secret"):
            self.respond("550 Permission denied.")
            return
        return super().ftp_RETR(file)

authorizer = DummyAuthorizer()
authorizer.add_anonymous(sys.argv[3])
Handler.authorizer = authorizer
FTPServer((sys.argv[1], int(sys.argv[2])), Handler).serve_forever()
"""


def entries(body):
    """{name: (size column, href)} of a listing page."""
    return {m.group(3): (m.group(1), m.group(2)) for m in ENTRY.finditer(body)}


class FtpGatewayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qg-ftp-")
        cls.ftp_root = os.path.join(cls.root, "served")
        pub = os.path.join(cls.ftp_root, "pub")
        for folder in ("sub", "one", "empty"):
            os.makedirs(os.path.join(pub, folder))
        cls.files = {
            "a.txt": b"hello, ftp\n",
            "my file.txt": b"spaced name\n",
            "noext": b"no extension\n",
            "size1234.dat": bytes(range(256)) * 4 + b"x" * 210,
            "lines.txt": b"one\ntwo\n\nlast line\n",
            "big.bin": os.urandom(20 * 1024 * 1024),
            ODD_NAME: b"odd\n",
        }
        for name, data in cls.files.items():
            with open(os.path.join(pub, name), "wb") as f:
                f.write(data)
        with open(os.path.join(pub, "one", "only.bin"), "wb") as f:
            f.write(b"\x00\x01\x02")

        def build(folder, tree):
            os.makedirs(folder, exist_ok=True)
            for name, content in tree.items():
                if isinstance(content, dict):
                    build(os.path.join(folder, name), content)
                else:
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(content)
        build(os.path.join(pub, "tree"), TREE)
        # Debian's pyftpdlib, whichever python3 runs the test; anonymous and read-only by default.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
        cls.ftp = subprocess.Popen([python, "-m", "pyftpdlib", "-i", LOOPBACK, "-p", str(FTP_PORT),
                                    "-d", cls.ftp_root], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            _wait_listening(FTP_PORT, cls.ftp)
            # The file types the gateway knows, independent of this machine's /etc/mime.types.
            mime = os.path.join(cls.root, "mime.types")
            with open(mime, "w") as f:
                f.write("text/plain\t\ttxt text\napplication/octet-stream\tbin\n")
            cls.gateway = qgtest.Gateway(env={"QUILLGATE_MIME_TYPES": mime})
            install = os.path.join(cls.gateway.dir, "install")
            os.mkdir(install)
            cls.gateway.setting("Setup", "Directory", install)
            cls.gateway.start()
            cls.gateway.wait_ready()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        gateway = getattr(cls, "gateway", None)
        if gateway is not None and gateway.process is not None:
            gateway.__exit__(None, None, None)
        if cls.ftp.poll() is None:
            cls.ftp.terminate()
            cls.ftp.wait(timeout=10)
        shutil.rmtree(cls.root, ignore_errors=True)

    def get(self, url):
        code, status, head, body = http_through(self.gateway.browser_port, url, timeout=60)
        self.assertEqual(code, 0, f"curl failed for {url}")
        fields = {}
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        return status, fields, body

    def assert_page(self, status, fields, body, expected_status, content_type="text/html"):
        self.assertEqual(status, expected_status)
        self.assertEqual(fields.get("content-type"), content_type)
        self.assertEqual(fields.get("content-length"), str(len(body)))
        self.assertEqual(fields.get("connection"), "close")

    def test_root_listing(self):
        status, fields, body = self.get(f"ftp://{LOOPBACK}/")
        self.assert_page(status, fields, body, "HTTP/1.0 200 OK", LISTING_TYPE)
        self.assertTrue(body.startswith(b"<HTML><HEAD><TITLE>Root Directory at 127.0.0.1</TITLE>\r\n"
                                        b"<H2>Root Directory at 127.0.0.1</H2><PRE><PRE>\r\n\r\n<HR><PRE>"),
                        body[:200])
        self.assertNotIn(b"Parent Directory", body)
        self.assertEqual(entries(body), {b"pub": (b"  Directory  ", b"ftp://127.0.0.1/pub/")})

    def test_directory_listings(self):
        status, fields, body = self.get(f"ftp://{LOOPBACK}/pub/")
        self.assert_page(status, fields, body, "HTTP/1.0 200 OK", LISTING_TYPE)
        self.assertTrue(body.startswith(b"<HTML><HEAD><TITLE>Directory of /pub/ at 127.0.0.1</TITLE>\r\n"
                                        b"<H2>Directory of /pub/ at 127.0.0.1</H2><PRE><PRE>\r\n\r\n"
                                        b"<HR>" + PARENT_LINE + b"<PRE>"), body[:300])
        listed = entries(body)
        for folder in (b"sub", b"one", b"empty"):
            self.assertEqual(listed[folder], (b"  Directory  ", b"ftp://127.0.0.1/pub/" + folder + b"/"))
        self.assertEqual(listed[b"size1234.dat"], (b" " * 9 + b"1234", b"ftp://127.0.0.1/pub/size1234.dat"))
        self.assertEqual(listed[b"big.bin"][0], b"     20971520")
        self.assertEqual(listed[b"my file.txt"][1], b"ftp://127.0.0.1/pub/my%20file.txt")

        # A directory holding exactly one file is still a listing; an empty one an empty listing.
        _, _, body = self.get(f"ftp://{LOOPBACK}/pub/one/")
        self.assertIn(PARENT_LINE, body)
        self.assertEqual(entries(body), {b"only.bin": (b" " * 12 + b"3", b"ftp://127.0.0.1/pub/one/only.bin")})
        status, _, body = self.get(f"ftp://{LOOPBACK}/pub/empty/")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertTrue(body.endswith(PARENT_LINE), body)

    def test_file_downloads(self):
        cases = [  # path, file, content type
            ("/pub/a.txt", "a.txt", "text/plain"),
            ("/pub/noext", "noext", None),
            ("/pub/my%20file.txt", "my file.txt", "text/plain"),
            ("/pub/size1234.dat", "size1234.dat", None),
            ("/pub/big.bin", "big.bin", "application/octet-stream"),
        ]
        for path, name, content_type in cases:
            with self.subTest(path=path):
                status, fields, body = self.get(f"ftp://{LOOPBACK}{path}")
                self.assertEqual(status, "HTTP/1.0 200 Document Follows")
                self.assertEqual(fields.get("server"), "Quillgate")
                self.assertIn("date", fields)
                self.assertEqual(fields.get("content-type"), content_type)
                self.assertEqual(fields.get("content-length"), str(len(self.files[name])))
                self.assertTrue(body == self.files[name], f"{len(body)} bytes differ from the file")

    def test_unknown_name_is_not_found(self):
        # The server answers 550 to the change of directory and to the retrieve.
        for path in ("/pub/missing.txt", "/pub/sub/missing.txt", "/nowhere/a.txt", "/pub/missing.txt;type=i"):
            with self.subTest(path=path):
                status, fields, body = self.get(f"ftp://{LOOPBACK}{path}")
                self.assert_page(status, fields, body, "HTTP/1.0 404 Not Found")
                self.assertEqual(body, ACCESS_DENIED)

    def test_head_is_answered_with_the_head_alone(self):
        # The same status and Content-Length as the GET, and not a byte more: lftp's mirror asks
        # HEAD of every file before it fetches it.
        for path in ("/pub/big.bin", "/pub/a.txt;type=i", "/pub/", "/pub/one", "/pub/missing.txt", "/nowhere/"):
            with self.subTest(path=path):
                get_status, get_fields, get_body = self.get(f"ftp://{LOOPBACK}{path}")
                raw = peers.exchange(self.gateway.browser_port,
                                     f"HEAD ftp://{LOOPBACK}{path} HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode(),
                                     timeout=60 * SLOW)
                head, _, after = raw.partition(b"\r\n\r\n")
                status, fields, _ = peers.split_response(head + b"\r\n\r\n")
                self.assertEqual(status, get_status)
                self.assertEqual(fields.get("content-length"), [str(len(get_body))])
                self.assertEqual(fields.get("content-type"), [get_fields["content-type"]])
                self.assertEqual(after, b"", f"{len(after)} body bytes after the head")
        # wget's spider asks the same way.
        env = {k: v for k, v in os.environ.items() if k not in qgtest._PROXY_VARS}
        env["ftp_proxy"] = f"http://{LOOPBACK}:{self.gateway.browser_port}"
        r = subprocess.run(["wget", "--spider", "-S", "-t", "1", "-T", str(int(60 * SLOW)),
                            f"ftp://{LOOPBACK}/pub/big.bin"], capture_output=True, env=env, timeout=90 * SLOW)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn(f"Length: {len(self.files['big.bin'])}", r.stderr.decode(errors="replace"))

    def test_unknown_directory_is_not_found(self):
        # The server answers 550 to the change of directory: no other directory stands in for it
        # (the login directory holds "pub", which "/nowhere/pub" must not reach).
        for path in ("/nowhere/", "/pub/missing/", "/nowhere/pub", "/nowhere/pub/", "/pub/missing;type=d"):
            with self.subTest(path=path):
                status, fields, body = self.get(f"ftp://{LOOPBACK}{path}")
                self.assert_page(status, fields, body, "HTTP/1.0 404 Not Found")
                self.assertEqual(body, ACCESS_DENIED)

    def test_unreachable_server_or_refused_login_gives_the_failure_page(self):
        with RefusingFtpServer() as refusing:
            # Nothing listens on port 21 of 127.0.0.2.
            for host in ("127.0.0.2", refusing.ADDRESS):
                with self.subTest(host=host):
                    status, fields, body = self.get(f"ftp://{host}/pub/a.txt")
                    self.assert_page(status, fields, body, "HTTP/1.0 502 Bad Gateway")
                    self.assertTrue(body.startswith(FTP_FAILED), body)

    def test_typecodes_are_obeyed(self):
        lines = self.files["lines.txt"]
        for suffix in (";type=i", ";TYPE=I"):
            with self.subTest(suffix):
                status, fields, body = self.get(f"ftp://{LOOPBACK}/pub/lines.txt{suffix}")
                self.assertEqual(status, "HTTP/1.0 200 Document Follows")
                self.assertEqual(fields.get("content-length"), str(len(lines)))
                self.assertEqual(body, lines)
        # Text: the server sends CR LF line ends, and the length is not known before the end.
        for suffix in (";type=a", ";Type=A"):
            with self.subTest(suffix):
                status, fields, body = self.get(f"ftp://{LOOPBACK}/pub/lines.txt{suffix}")
                self.assertEqual(status, "HTTP/1.0 200 Document Follows")
                self.assertEqual(fields.get("content-type"), "text/plain")
                self.assertNotIn("content-length", fields)
                self.assertEqual(body, lines.replace(b"\n", b"\r\n"))
        # A directory, named with or without its closing '/'.
        for path in ("/pub/one;type=d", "/pub/one/;type=D"):
            with self.subTest(path):
                status, fields, body = self.get(f"ftp://{LOOPBACK}{path}")
                self.assert_page(status, fields, body, "HTTP/1.0 200 OK", LISTING_TYPE)
                self.assertIn(b"<TITLE>Directory of /pub/one/ at 127.0.0.1</TITLE>", body)
                self.assertEqual(entries(body), {b"only.bin": (b" " * 12 + b"3", b"ftp://127.0.0.1/pub/one/only.bin")})

    def run_lftp(self, commands, out):
        """Runs lftp with the gateway as its ftp: proxy and the commands after an open of
        /pub/tree/; its standard output. The test fails with the end of lftp's debug log when a
        command fails."""
        # pyftpdlib now and then stops reading a control connection opened while another one
        # closes (the login then never ends): lftp's retry, on a short timeout, gets past it.
        script = [f"set ftp:proxy http://{LOOPBACK}:{self.gateway.browser_port}",
                  "set net:max-retries 5", f"set net:timeout {int(5 * SLOW)}",
                  "set net:reconnect-interval-base 1", "set net:reconnect-interval-multiplier 1",
                  "set cmd:fail-exit yes",
                  f'debug -o "{out}/debug.log" -t 5', f"open ftp://{LOOPBACK}/pub/tree/"] + commands
        with open(os.path.join(out, "script"), "w") as f:
            f.write("\n".join(script) + "\n")
        env = {k: v for k, v in os.environ.items() if k not in qgtest._PROXY_VARS}
        env["HOME"] = out  # no bookmarks or settings of this machine
        r = subprocess.run(["lftp", "-f", os.path.join(out, "script")], capture_output=True, env=env,
                           timeout=120 * SLOW)
        if r.returncode != 0:
            with open(os.path.join(out, "debug.log"), errors="replace") as f:
                self.fail(r.stderr.decode(errors="replace") + "".join(f.readlines()[-60:]))
        return r.stdout.decode()

    def test_lftp_gets_and_lists_through_the_gateway(self):
        # lftp asks for files with ";type=i" and lists directories from the gateway's pages;
        # one script walks the whole tree of odd names.
        out = tempfile.mkdtemp(prefix="qg-lftp-")
        self.addCleanup(shutil.rmtree, out, True)
        # Relative steps: lftp writes a path given from the root with "%2F" in front, which the
        # listing's links (full URLs of the directory the server listed) do not match.
        script = []
        files = {}

        def walk(tree, path):
            script.append(f'echo "@@{path}"')
            script.append("cls -1")
            for name, content in tree.items():
                if isinstance(content, dict):
                    script.append(f'cd "{name}"')
                    walk(content, path + name + "/")
                    script.append("cd ..")
                else:
                    target = os.path.join(out, str(len(files)))
                    files[target] = content
                    script.append(f'get "{name}" -o "{target}"')
        walk(TREE, "/pub/tree/")
        stdout = self.run_lftp(script, out)
        listed = {}
        current = None
        for line in stdout.splitlines():
            if line.startswith("@@"):
                current = line[2:]
                listed[current] = set()
            elif line:
                listed[current].add(line)

        def expected(tree, path, into):
            into[path] = {name + ("/" if isinstance(c, dict) else "") for name, c in tree.items()}
            for name, c in tree.items():
                if isinstance(c, dict):
                    expected(c, path + name + "/", into)
            return into
        self.assertEqual(listed, expected(TREE, "/pub/tree/", {}), stdout)
        self.assertEqual(len(files), 4)
        for target, content in files.items():
            with open(target, "rb") as f:
                self.assertEqual(f.read(), content, target)

    def test_lftp_ls_shows_the_pages_lines_and_mirror_copies_the_tree(self):
        out = tempfile.mkdtemp(prefix="qg-lftp-")
        self.addCleanup(shutil.rmtree, out, True)
        stdout = self.run_lftp(['echo "@@ls"', "cd ..", "ls", "cd tree", 'echo "@@mirror"',
                                f'mirror . "{out}/mirror"'], out)
        ls_lines = stdout.split("@@ls\n")[1].split("@@mirror\n")[0].splitlines()
        # Each entry as its page line shows it: the same date and size (the page's date is
        # "12/19/26 08:04AM", lftp's "2026-12-19 08:04"); a directory has no size.
        _, _, page = self.get(f"ftp://{LOOPBACK}/pub/")
        expected = set()
        for match in re.finditer(rb'<PRE>(\d\d)/(\d\d)/(\d\d) (\d\d:\d\d)[AP]M(  Directory  |[ 0-9]{13}) '
                                 rb'<A HREF="[^"]*">([^<]*)</A>', page):
            month, day, year, clock, size, name = (g.decode() for g in match.groups())
            directory = size == "  Directory  "
            expected.add(f"{'drwxr-xr-x' if directory else '-rw-r--r--'}  "
                         f"{'-' if directory else size.strip():>11}  20{year}-{month}-{day} {clock}  "
                         f"{html.unescape(name)}")
        self.assertEqual(len(expected), len(os.listdir(os.path.join(self.ftp_root, "pub"))))
        # The parent link is listed as "..", with no size or date of an entry beside it.
        self.assertEqual(set(ls_lines) - {"drwxr-xr-x  --  .."}, expected, stdout)

        def tree_of(folder):
            found = {}
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if os.path.isdir(path):
                    found[name] = tree_of(path)
                else:
                    with open(path, "rb") as f:
                        found[name] = f.read()
            return found
        self.assertEqual(tree_of(os.path.join(out, "mirror")), TREE)

    def test_file_cut_short_ends_the_connection(self):
        # The header block has gone out: no page may follow the bytes that were sent.
        with CuttingFtpServer() as server:
            code, out, _ = curl("-i", "-x", f"http://{LOOPBACK}:{self.gateway.browser_port}",
                                f"ftp://{server.ADDRESS}/cut.bin", timeout=60)
        head, _, body = out.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200 Document Follows\r\n"), head)
        self.assertIn(f"Content-Length: {server.CUT_SIZE}".encode(), head)
        self.assertEqual(body, b"c" * server.CUT_SENT)
        self.assertEqual(code, 18)  # curl: partial file

    def test_data_connection_only_from_the_server(self):
        # Another host that finds the data port first is closed, and the server's own listing
        # is the one shown.
        for intruder in ("127.0.0.6", LOOPBACK):
            with self.subTest(intruder=intruder):
                with IntrudedFtpServer(intruder) as server:
                    status, fields, body = self.get(f"ftp://{server.ADDRESS}/")
                self.assert_page(status, fields, body, "HTTP/1.0 200 OK", LISTING_TYPE)
                self.assertEqual(set(entries(body)), {b"real.txt"})
                self.assertTrue(server.intruder_closed)

    def test_server_names_are_escaped(self):
        _, _, body = self.get(f"ftp://{LOOPBACK}/pub/")
        self.assertNotIn(b"<b>", body)
        escaped = b"&lt;b&gt;&quot;odd&#39;&amp;.txt"
        encoded = b"%3Cb%3E%22odd%27%26.txt"  # the link names the file %-encoded
        self.assertIn(b'<A HREF="ftp://127.0.0.1/pub/' + encoded + b'">' + escaped + b"</A><SCRIPT", body)

    def test_links_followed_through_two_levels_of_odd_names(self):
        seen = {}

        def walk(url, tree, path):
            status, fields, body = self.get(url)
            self.assert_page(status, fields, body, "HTTP/1.0 200 OK", LISTING_TYPE)
            # The title shows the directory decoded, as text.
            title = html.escape(f"Directory of {path} at 127.0.0.1", quote=True).encode()
            self.assertIn(b"<TITLE>" + title + b"</TITLE>", body.replace(b"&#x27;", b"&#39;"))
            listed = entries(body)
            self.assertEqual({html.unescape(n.decode()) for n in listed}, set(tree), url)
            for raw_name, (size, href) in listed.items():
                name = html.unescape(raw_name.decode())
                link = html.unescape(href.decode())
                # A link is a URL: no raw space, '#', '?' or non-ASCII byte in its path.
                self.assertRegex(link, r"^ftp://127\.0\.0\.1/[A-Za-z0-9%/._~-]*$")
                self.assertEqual(urllib.parse.unquote(urllib.parse.urlsplit(link).path),
                                 path + name + ("/" if isinstance(tree[name], dict) else ""))
                if isinstance(tree[name], dict):
                    self.assertEqual(size, b"  Directory  ")
                    walk(link, tree[name], path + name + "/")
                else:
                    status, fields, content = self.get(link)
                    self.assertEqual(status, "HTTP/1.0 200 Document Follows", link)
                    self.assertEqual(content, tree[name], link)
                    seen[path + name] = link

        walk(f"ftp://{LOOPBACK}/pub/tree/", TREE, "/pub/tree/")
        self.assertEqual(len(seen), 4)

        # A directory URL without its closing '/' lists the same links; its parent link is "./".
        first = next(iter(TREE))
        with_slash = entries(self.get(f"ftp://{LOOPBACK}/pub/tree/{urllib.parse.quote(first)}/")[2])
        status, _, body = self.get(f"ftp://{LOOPBACK}/pub/tree/{urllib.parse.quote(first)}")
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(entries(body), with_slash)
        self.assertIn(b'<A HREF="./"><B>Parent Directory</B></A>', body)

    def test_chromium_loads_a_listing_and_follows_a_link(self):
        # Chromium no longer speaks ftp:, but the gateway serves every request whose port is 21
        # through FTP, so http://127.0.0.1:21/... reaches the same listing.
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        self.assertIsNotNone(chromium, "chromium is not on PATH")

        def dump(url):
            with tempfile.TemporaryDirectory(prefix="qg-chromium-") as profile:
                args = [chromium, "--headless", "--disable-gpu", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                        f"--proxy-server=http://{LOOPBACK}:{self.gateway.browser_port}",
                        "--proxy-bypass-list=<-loopback>", "--explicitly-allowed-ports=21",
                        "--dump-dom", url]
                if os.geteuid() == 0:
                    args.insert(1, "--no-sandbox")
                r = subprocess.run(args, capture_output=True, timeout=90 * SLOW)
                return r.stdout.decode("utf-8", errors="replace")

        dom = dump(f"http://{LOOPBACK}:21/pub/")
        self.assertIn("<title>Directory of /pub/ at 127.0.0.1</title>", dom)
        # The odd name shows as text, not as a <b> element.
        self.assertIn("&lt;b&gt;\"odd'&amp;.txt</a>", dom)
        links = dict((text, href) for href, text in re.findall(r'<a href="([^"]*)">([^<]*)</a>', dom))
        self.assertEqual(links["a.txt"], "ftp://127.0.0.1/pub/a.txt")
        followed = dump(links["a.txt"].replace("ftp://127.0.0.1/", f"http://{LOOPBACK}:21/"))
        self.assertIn("hello, ftp", followed)
        # The parent link is relative: Chromium resolves it against the page to the root listing.
        self.assertIn('<a href="../"><b>Parent Directory</b></a>', dom)
        self.assertIn("<title>Root Directory at 127.0.0.1</title>", dump(f"http://{LOOPBACK}:21/pub/../"))


class FtpOnOtherPortsTest(unittest.TestCase):
    """An ftp: URL with a port of its own goes through the FTP gateway to that port, after the
    same destination check; its server may list a file and still refuse to send it."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qg-ftp-port-")
        cls.files = {"other.txt": b"on another port\n", "secret.txt": b"listed, not sent\n"}
        for name, data in cls.files.items():
            with open(os.path.join(cls.root, name), "wb") as f:
                f.write(data)
        cls.port = qgtest.free_port()
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
        cls.ftp = subprocess.Popen([python, "-c", REFUSING_PYFTPDLIB, LOOPBACK, str(cls.port), cls.root],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            _wait_listening(cls.port, cls.ftp)
            cls.gateway = qgtest.Gateway()
            cls.gateway.start()
            cls.gateway.wait_ready()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        gateway = getattr(cls, "gateway", None)
        if gateway is not None and gateway.process is not None:
            gateway.__exit__(None, None, None)
        if cls.ftp.poll() is None:
            cls.ftp.terminate()
            cls.ftp.wait(timeout=10)
        shutil.rmtree(cls.root, ignore_errors=True)

    def get(self, url):
        code, status, head, body = http_through(self.gateway.browser_port, url, timeout=90)
        self.assertEqual(code, 0, f"curl failed for {url}")
        return status, head, body

    def test_listing_and_files_on_the_urls_port(self):
        base = f"ftp://{LOOPBACK}:{self.port}/"
        status, _, body = self.get(base)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        listed = entries(body)
        # The links keep the port, so following them reaches the same server.
        self.assertEqual({name: href for name, (_, href) in listed.items()},
                         {b"other.txt": (base + "other.txt").encode(), b"secret.txt": (base + "secret.txt").encode()})
        status, _, body = self.get(base + "other.txt")
        self.assertEqual(status, "HTTP/1.0 200 Document Follows")
        self.assertEqual(body, self.files["other.txt"])

    def test_listed_file_the_server_refuses_is_forbidden(self):
        for name, expected in (("secret.txt", "HTTP/1.0 403 Forbidden"), ("missing.txt", "HTTP/1.0 404 Not Found")):
            with self.subTest(name):
                status, _, body = self.get(f"ftp://{LOOPBACK}:{self.port}/{name}")
                self.assertEqual(status, expected)
                self.assertEqual(body, ACCESS_DENIED)

    def test_destination_check_holds_on_any_port(self):
        status, _, body = self.get(f"ftp://{LOOPBACK}:{self.gateway.browser_port}/")
        self.assertEqual(status, "HTTP/1.0 403 Forbidden")
        self.assertIn(b"Forbidden Destination", body)

    def test_http_to_an_ftp_server_gets_its_502_at_once(self):
        # The FTP server greets with "220 ...": no status line, so no waiting for the watchdog
        # (Host\timeout, 150 s by default), which would outlast curl's --max-time.
        code, status, _, body = http_through(self.gateway.browser_port, f"http://{LOOPBACK}:{self.port}/",
                                             "--max-time", int(HANG), timeout=HANG + 30)
        self.assertEqual(code, 0, "curl gave up waiting")
        self.assertEqual(status, "HTTP/1.0 502 Bad Gateway")
        self.assertIn(b"Unreadable Answer", body)


if __name__ == "__main__":
    unittest.main()
