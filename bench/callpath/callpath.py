#!/usr/bin/env python3
"""The files one request passes through in the gateway, and how often the calls change file.

Builds QGSvc with -finstrument-functions (calls into system headers left out) and calltrace.c,
serves one small GET and one CONNECT through it on loopback, and counts, for each, the distinct
source files of the gateway's functions called and the number of times two consecutive calls
(on one thread) are in different files. The accept on the listener's thread counts from
CSTSocket::OnAccept on; the connection's worker and a tunnel's relay thread count whole.

    bench/callpath/callpath.py [--src DIR] [--build DIR] [--runs N] [--list]

Run it in a network namespace of its own (unshare -n) when other tests run beside it.
"""

import argparse
import collections
import http.server
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
LOOPBACK = "127.0.0.1"
ACCEPT_ROOT = "CSTSocket::OnAccept"


def free_port():
    with socket.socket() as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


def build(src: Path, out: Path):
    out.mkdir(parents=True, exist_ok=True)
    lib = out / "libcalltrace.so"
    subprocess.run(["gcc", "-O2", "-fPIC", "-shared", "-o", str(lib), str(HERE / "calltrace.c"), "-ldl"], check=True)
    link = f"-Wl,--no-as-needed {lib} -Wl,-rpath,{out}"
    subprocess.run(["cmake", "-S", str(src), "-B", str(out), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DCMAKE_CXX_FLAGS=-finstrument-functions -finstrument-functions-exclude-file-list=/usr/include",
                    f"-DCMAKE_EXE_LINKER_FLAGS={link}", f"-DCMAKE_SHARED_LINKER_FLAGS={link}",
                    f"-DCMAKE_MODULE_LINKER_FLAGS={link}"], check=True, stdout=subprocess.DEVNULL)
    jobs = os.environ.get("JOBS", "6")
    subprocess.run(["cmake", "--build", str(out), "--target", "QGSvc", "qgreg", "-j", jobs], check=True,
                   stdout=subprocess.DEVNULL)


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        body = b"q" * 1024
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def echo_server(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            data = conn.recv(4096)
            if data:
                conn.sendall(data)


def exchange(port, request: bytes, then: bytes = b""):
    with socket.create_connection((LOOPBACK, port), timeout=10) as s:
        s.sendall(request)
        received = b""
        if then:
            while b"\r\n\r\n" not in received:
                received += s.recv(4096)
            s.sendall(then)
            while not received.endswith(then):
                chunk = s.recv(4096)
                if not chunk:
                    break
                received += chunk
            s.shutdown(socket.SHUT_WR)
        while chunk := s.recv(65536):
            received += chunk
        return received


def trace(qgsvc: subprocess.Popen, out: Path, action):
    qgsvc.send_signal(signal.SIGUSR1)
    time.sleep(0.2)
    action()
    time.sleep(0.5)  # the worker has closed and left
    qgsvc.send_signal(signal.SIGUSR1)
    for _ in range(100):
        time.sleep(0.1)
        if out.exists() and out.stat().st_size > 0:
            time.sleep(0.3)
            return out.read_text()
    raise SystemExit("no trace written")


def symbolize(records, src: Path):
    """(module, offset) -> (function, file relative to the source tree or None)."""
    by_module = collections.defaultdict(set)
    for _, _, module, offset in records:
        by_module[module].add(offset)
    names = {}
    for module, offsets in by_module.items():
        offsets = sorted(offsets)
        r = subprocess.run(["addr2line", "-f", "-C", "-e", module] + [hex(o) for o in offsets],
                           capture_output=True, text=True, check=True)
        lines = r.stdout.splitlines()
        for i, offset in enumerate(offsets):
            function, where = lines[2 * i], lines[2 * i + 1]
            path = where.rsplit(":", 1)[0]
            rel = os.path.relpath(path, src) if path.startswith(str(src)) else None
            names[(module, offset)] = (function, rel)
    return names


def count(text, src: Path):
    lines = text.splitlines()
    pid = int(lines[0].split()[1])
    records = []
    for line in lines[1:]:
        tid, kind, module, offset = line.split()
        records.append((int(tid), kind, module, int(offset, 16)))
    names = symbolize(records, src)
    calls = collections.defaultdict(list)  # tid -> files of its calls, in order
    depth = collections.defaultdict(int)  # main thread: depth inside OnAccept
    for tid, kind, module, offset in records:
        function, rel = names[(module, offset)]
        if tid == pid:
            if depth[tid] == 0 and not (kind == "e" and function.startswith(ACCEPT_ROOT)):
                continue
            depth[tid] += 1 if kind == "e" else -1
        if kind == "e" and rel is not None:
            calls[tid].append((rel, function))
    return tally(calls.values()) + (calls, tally([[c for c in seq if is_request_path(c[0])] for seq in calls.values()]))


def is_request_path(rel):
    """The request path's own files: the connection, the gateway object, the sockets above the
    platform; the parsers' helpers, the settings and the platform left out."""
    return rel.startswith(("service/wwwsocket/", "service/gateway/", "net/")) and not rel.startswith(
        ("service/wwwsocket/HttpFields", "service/wwwsocket/RequestHead"))


def tally(sequences):
    files = collections.Counter()
    switches = 0
    pairs = collections.Counter()
    for seq in sequences:
        for i, (rel, _) in enumerate(seq):
            files[rel] += 1
            if i > 0 and seq[i - 1][0] != rel:
                switches += 1
                pairs[tuple(sorted((seq[i - 1][0], rel)))] += 1
    return files, switches, pairs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--src", default=str(HERE.parent.parent), help="the source tree (default: this one)")
    ap.add_argument("--build", default=None, help="the instrumented build (default: SRC/build-callpath)")
    ap.add_argument("--list", action="store_true", help="also list every call, in order")
    ap.add_argument("--runs", type=int, default=7, help="traced requests of each kind (default 7)")
    args = ap.parse_args()
    src = Path(args.src).resolve()
    out = Path(args.build).resolve() if args.build else src / "build-callpath"
    build(src, out)

    work = Path(tempfile.mkdtemp(prefix="callpath-"))
    origin = http.server.ThreadingHTTPServer((LOOPBACK, 0), Origin)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    echo = socket.socket()
    echo.bind((LOOPBACK, 0))
    echo.listen(8)
    threading.Thread(target=echo_server, args=(echo,), daemon=True).start()
    origin_port, echo_port = origin.server_address[1], echo.getsockname()[1]

    proxy_port, admin_port = free_port(), free_port()
    registry = work / "registry"
    registry.mkdir()
    env = dict(os.environ, QUILLGATE_REGISTRY=str(registry), QUILLGATE_EVENTLOG=str(work / "events.txt"),
               CALLTRACE_OUT=str(work / "trace.txt"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    key = "HKCU\\Software\\Velomar\\Quillgate\\"
    for section, name, kind, value in [("Connection", "wwwClientPort", "REG_DWORD", proxy_port),
                                       ("Administration", "serverPort", "REG_DWORD", admin_port),
                                       ("Connection", "allowLocalTargets", "REG_DWORD", 1),
                                       ("Connection", "tunnelPorts", "REG_SZ", echo_port)]:
        subprocess.run([str(out / "bin" / "qgreg"), "add", key + section, "/v", name, "/t", kind, "/d", str(value),
                        "/f"], env=env, check=True, capture_output=True)
    qgsvc = subprocess.Popen([str(out / "bin" / "QGSvc")], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        for _ in range(150):
            try:
                socket.create_connection((LOOPBACK, proxy_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        get = f"GET http://{LOOPBACK}:{origin_port}/1k HTTP/1.1\r\nHost: {LOOPBACK}:{origin_port}\r\n" \
              "Connection: close\r\n\r\n".encode()
        connect = f"CONNECT {LOOPBACK}:{echo_port} HTTP/1.1\r\nHost: {LOOPBACK}:{echo_port}\r\n\r\n".encode()
        # A first request of each kind, untraced: what the first one sets up once is no part of
        # every request's path.
        assert exchange(proxy_port, get).startswith(b"HTTP/1.0 200")
        assert exchange(proxy_port, connect, b"ping").endswith(b"ping")
        results = collections.defaultdict(list)
        for _ in range(args.runs):
            for name, action in [("GET", lambda: exchange(proxy_port, get)),
                                 ("CONNECT", lambda: exchange(proxy_port, connect, b"ping"))]:
                text = trace(qgsvc, work / "trace.txt", action)
                (work / "trace.txt").unlink()
                results[name].append(count(text, src))
    finally:
        qgsvc.send_signal(signal.SIGTERM)
        try:
            qgsvc.wait(20)
        except subprocess.TimeoutExpired:
            qgsvc.kill()
        origin.shutdown()
        echo.close()

    for name, runs in results.items():
        # The runs differ a little (a settings cache read anew or not): the range is shown, and
        # the run with the fewest switches, the steady state, in detail.
        runs.sort(key=lambda run: run[1])
        files, switches, pairs, calls, own = runs[0]
        ncalls = sum(len(s) for s in calls.values())
        file_counts = sorted(len(run[0]) for run in runs)
        print(f"{name}: {len(files)} files, {switches} file switches, {ncalls} calls on {len(calls)} threads "
              f"(fewest of {len(runs)} runs; files {file_counts[0]}-{file_counts[-1]}, "
              f"switches {runs[0][1]}-{runs[-1][1]})")
        own_files, own_switches, own_pairs = own
        print(f"  of these on the request path's own files (connection, gateway, sockets; parsing, settings and "
              f"platform left out): {len(own_files)} files, {own_switches} switches")
        for (a, b), n in own_pairs.most_common(4):
            print(f"  {n:5d}  {a} <-> {b}")
        print("  calls per file:")
        for rel, n in files.most_common():
            print(f"  {n:5d}  {rel}")
        print("  most frequent switches:")
        for (a, b), n in pairs.most_common(8):
            print(f"  {n:5d}  {a} <-> {b}")
        if args.list:
            for tid, seq in calls.items():
                print(f"  thread {tid}:")
                for rel, function in seq:
                    print(f"    {rel}: {function}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
