# ctest: labels=threaded timeout=240
"""qgctl against a real gateway: every command, its --json output, and the exit code and message
of each kind of failure. The library under it is QGAccounts' too."""

import grp
import json
import os
import pwd
import socket
import subprocess
import sys
import threading
import time
import unittest

import qgtest
from qgtest import BIN, Gateway, SLOW, wait_for


def run_qgctl(registry, *args, timeout=20.0):
    env = dict(os.environ)
    env.update(registry.env())
    r = subprocess.run([str(BIN / "qgctl"), *map(str, args)], env=env, capture_output=True,
                       text=True, timeout=timeout * SLOW)
    return r.returncode, r.stdout, r.stderr


class SilentServer:
    """A port that accepts and reads but answers nothing, or (reply) sends reply and closes; it
    keeps every line it receives."""

    def __init__(self, reply=None):
        self.reply = reply
        self.lines = []
        self.connections = 0
        self.listener = socket.socket()
        self.listener.bind((qgtest.LOOPBACK, 0))
        self.listener.listen(5)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while b"\r\n" not in data:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    self.lines += data.decode("latin-1").splitlines()
                    if self.reply is not None:
                        conn.sendall(self.reply)
                        continue
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass

    def close(self):
        self.listener.close()


class Commands(unittest.TestCase):
    """Each command on one gateway, the port taken from the registry as the other programs do."""

    @classmethod
    def setUpClass(cls):
        cls.gw = qgtest.started_gateway()

    @classmethod
    def tearDownClass(cls):
        assert cls.gw.stop() == 0

    def qgctl(self, *args):
        return run_qgctl(self.gw.registry, *args)

    def accounts(self):
        code, out, err = self.qgctl("--json", "list")
        self.assertEqual(code, 0, err)
        return {a["address"]: a for a in json.loads(out)}

    def test_give_durations(self):
        for address, duration, seconds in [("10.1.0.1", "90", 5400), ("10.1.0.2", "90m", 5400),
                                           ("10.1.0.3", "1h30m", 5400), ("10.1.0.4", "2h", 7200),
                                           ("10.1.0.5", "1:05", 3900)]:
            with self.subTest(duration=duration):
                before = int(time.time())
                code, out, err = self.qgctl("give", address, duration)
                self.assertEqual((code, err), (0, ""))
                expiry, activated = self.gw.registry.machine(address)
                self.assertTrue(before + seconds <= expiry <= int(time.time()) + seconds)
                account = self.accounts()[address]
                self.assertTrue(seconds - 10 <= account["seconds_left"] <= seconds)
                self.assertEqual(account["online"], False)

    def test_options_stand_anywhere(self):
        # As git and systemctl take them: after the command, between operands, with "=".
        port = self.gw.admin_port
        for args in [("list", "--json"), ("--json", "list"), ("list", f"--port={port}", "--json"),
                     ("list", "--port", port, "--host", "127.0.0.1", "--json")]:
            with self.subTest(args=args):
                code, out, err = self.qgctl(*args)
                self.assertEqual((code, err), (0, ""))
                self.assertIsInstance(json.loads(out), list)
        code, out, err = self.qgctl("give", "10.1.1.1", "--json", "1h")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(json.loads(out)["address"], "10.1.1.1")
        for args, why in [(("list", "--port"), "option --port needs a value"),
                          (("list", "--json=1"), "option --json takes no value"),
                          (("list", "--colour"), "unknown option --colour")]:
            with self.subTest(args=args):
                code, out, err = self.qgctl(*args)
                self.assertEqual((code, err.splitlines()[0]), (2, "qgctl: " + why))

    def test_give_prints_what_the_gateway_stored(self):
        # Under a minute is still shown; beyond what the gateway keeps, the cap is said.
        for address, duration, left in [("10.1.2.1", "45s", 45), ("10.1.2.2", "1h30m", 5400),
                                        ("10.1.2.3", "99999999h", None)]:
            with self.subTest(duration=duration):
                code, out, err = self.qgctl("give", address, duration)
                self.assertEqual((code, err), (0, ""))
                expiry, _ = self.gw.registry.machine(address)
                stored = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(expiry))
                self.assertTrue(out.startswith(f"{address} may browse until {stored} ("), out)
                shown = out.split("(")[1].split(" ")[0]
                h, m, sec = map(int, shown.split(":"))
                if left is not None:
                    self.assertTrue(left - 10 <= h * 3600 + m * 60 + sec <= left, out)
                    self.assertNotIn("keeps no later", out)
                else:
                    self.assertEqual(time.localtime(expiry).tm_year, 2038)
                    self.assertIn("the gateway keeps no later time, 99999999:00:00 was asked", out)
                code, out, err = self.qgctl("--json", "give", address, duration)
                given = json.loads(out)
                self.assertEqual((given["ok"], given["address"]), (True, address))
                self.assertEqual(given["expiry"][:19], time.strftime(
                    "%Y-%m-%dT%H:%M:%S", time.localtime(self.gw.registry.machine(address)[0])))

    def test_no_limit_is_null(self):
        # A machine the gateway has seen but never given time: it browses without a limit.
        qgtest.touch_browser_port(self.gw.browser_port, source="127.0.0.7")
        # Idle once the gateway has seen the connection close.
        account = wait_for(lambda: (self.accounts().get("127.0.0.7") or {}).get("state") == "idle"
                           and self.accounts()["127.0.0.7"])
        self.assertTrue(account, self.accounts().get("127.0.0.7"))
        self.assertEqual((account["no_limit"], account["seconds_left"], account["expiry"],
                          account["activated"]), (True, None, None, None))
        row = next(line.split() for line in self.qgctl("list")[1].splitlines()
                   if line.startswith("127.0.0.7 "))
        self.assertEqual(row[1:], ["idle", "no", "limit", "never", "-"])
        self.assertEqual(self.qgctl("give", "127.0.0.7", "1h")[0], 0)
        account = self.accounts()["127.0.0.7"]
        self.assertEqual(account["no_limit"], False)
        self.assertIsInstance(account["seconds_left"], int)
        self.assertIsInstance(account["activated"], str)

    def test_list_json_fields(self):
        self.assertEqual(self.qgctl("set", "10.2.0.1", "2030-06-15", "18:30")[0], 0)
        account = self.accounts()["10.2.0.1"]
        self.assertEqual(account["expiry"][:19], "2030-06-15T18:30:00")
        expected = time.strftime("%z", time.localtime(qgtest.local_time(2030, 6, 15, 18, 30)))
        self.assertEqual(account["expiry"][19:].replace(":", ""), expected)
        self.assertEqual(account["state"], "idle")
        self.assertIsInstance(account["seconds_left"], int)
        # The readable table holds the same machine with its time left as h:mm.
        code, out, _ = self.qgctl("list")
        row = next(line.split() for line in out.splitlines() if line.startswith("10.2.0.1 "))
        self.assertEqual(row[1], "idle")
        self.assertRegex(row[2], r"^\d+:\d\d$")
        self.assertEqual(row[3:5], ["2030-06-15", "18:30"])

    def test_end_and_online(self):
        self.assertEqual(self.qgctl("give", "127.0.0.1", "1h")[0], 0)
        # A browser connection that has sent nothing yet is open for its request's time.
        with socket.create_connection((qgtest.LOOPBACK, self.gw.browser_port)):
            account = wait_for(lambda: self.accounts()["127.0.0.1"]["online"] and
                               self.accounts()["127.0.0.1"])
            self.assertEqual(account["state"], "browsing now")
            code, out, err = self.qgctl("end", "127.0.0.1")
            self.assertEqual((code, out.strip()), (0, "ended the time of 127.0.0.1"))
        account = self.accounts()["127.0.0.1"]
        self.assertEqual((account["seconds_left"], account["state"]), (0, "no time"))

    def test_rate_and_status(self):
        self.assertEqual(self.qgctl("rate", "2.75")[0], 0)
        self.assertEqual(qgtest.block_rate(self.gw.registry.profile_value("Machines", "hourlyRate")),
                         2.75)
        self.assertEqual(self.qgctl("rate")[1].strip(), "2.75")
        self.assertEqual(json.loads(self.qgctl("--json", "rate")[1]), {"rate": 2.75})
        code, out, err = self.qgctl("--json", "status")
        self.assertEqual(code, 0, err)
        status = json.loads(out)
        self.assertEqual((status["rate"], status["entry"]), (2.75, "LAN"))
        self.assertIn(status["link"], ("up", "down"))  # up once a browser has come
        self.assertEqual(status["accounts"], len(self.accounts()))
        self.assertIn("version", status)

    def test_gateway_error_and_usage(self):
        code, out, err = self.qgctl("give", "10.3.0.300", "90")
        self.assertEqual(code, 1)
        self.assertEqual(err.strip(), 'qgctl: the gateway answered "ERROR"; nothing was changed')
        for args in [("give", "10.3.0.1", "ninety"), ("give", "10.3.0.1", "0"), ("set", "10.3.0.1",
                     "2026-02-30", "10:00"), ("rate", "cheap"), ("frobnicate",), ()]:
            with self.subTest(args=args):
                code, out, err = self.qgctl(*args)
                self.assertEqual(code, 2)
                self.assertTrue(err.startswith("qgctl: "), err)
        self.assertNotIn("10.3.0.1", self.accounts())

    def test_refused_peer(self):
        # The gateway reads its permitted peers at every connection.
        self.gw.setting("Administration", "permittedPeers", "10.9.9.9")
        self.addCleanup(self.gw.setting, "Administration", "permittedPeers", "127.0.0.1")
        code, out, err = self.qgctl("list")
        self.assertEqual(code, 4)
        self.assertIn("may not administer it", err)
        self.assertIn(r"Administration\permittedPeers", err)
        self.assertEqual(len(err.strip().splitlines()), 1)


NO_ACCOUNT = 64124  # a user id without an account on this machine
SERVICE_USER = 64125  # the user a gateway runs as in LocalUsers


def as_user(user, *groups):
    """setpriv's prefix that runs a program as that user (a name or an id), with its own group
    and exactly these supplementary groups."""
    regid = user if isinstance(user, int) else grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name
    extra = [f"--groups={','.join(map(str, groups))}"] if groups else ["--clear-groups"]
    return ["setpriv", f"--reuid={user}", f"--regid={regid}", *extra]


class LocalUsers(unittest.TestCase):
    """On the gateway's own computer the user owning the client's socket decides: root, the
    gateway's user and members (by the user database) of the registry folder's group may
    administer; any other local user is closed at accept, and qgctl says which user and why."""

    def gateway(self, user=None):
        """A gateway run by root, or by `user` (then the owner of its registry and folder); the
        registry folder's group is nogroup, whose member `nobody` is by its account."""
        gw = Gateway(prefix=as_user(user) if user is not None else None)
        gw.setting("Setup", "Directory", str(gw.dir))
        nogroup = grp.getgrnam("nogroup").gr_gid
        for path in [gw.registry.dir, *gw.registry.dir.iterdir()]:
            os.chown(path, user if user is not None else 0, nogroup)
        if user is not None:
            os.chmod(gw.dir, 0o777)  # its event log and output
        gw.start()
        self.addCleanup(lambda: gw.returncode is not None or self.assertEqual(gw.stop(), 0))
        gw.wait_ready()
        return gw

    def qgctl(self, gw, prefix, *args):
        env = dict(os.environ)
        env.update(gw.registry.env())
        r = subprocess.run([*prefix, str(BIN / "qgctl"), "--port", str(gw.admin_port), *args],
                           env=env, capture_output=True, text=True, timeout=20 * SLOW)
        return r.returncode, r.stderr

    def check(self, gw, cases):
        for n, (name, prefix, admitted) in enumerate(cases, start=1):
            with self.subTest(name):
                address = f"10.7.{gw.admin_port % 200}.{n}"
                code, err = self.qgctl(gw, prefix, "give", address, "1h")
                if admitted:
                    self.assertEqual((code, err), (0, ""))
                    self.assertIsNotNone(gw.registry.machine(address))
                else:
                    self.assertEqual(code, 4, err)
                    self.assertIn("only root, the gateway's own user and the members of the group "
                                  "nogroup", err)
                    self.assertIn(f"the user {name} is none of them", err)
                    self.assertIsNone(gw.registry.machine(address))

    def test_gateway_run_by_root(self):
        gw = self.gateway()
        self.check(gw, [
            ("root", [], True),
            ("nobody", as_user("nobody"), True),  # nogroup is its own group
            ("daemon", as_user("daemon"), False),
            # Membership is the account's: a process's own groups do not make its user a member.
            (f"uid {NO_ACCOUNT}", as_user(NO_ACCOUNT, grp.getgrnam("nogroup").gr_gid), False),
        ])
        # A raw connection of a refused user is closed (or reset: its line is never read).
        script = ("import socket\n"
                  f"s = socket.create_connection(('127.0.0.1', {gw.admin_port}))\n"
                  "s.sendall(b'RATE 9\\r\\n')\n"
                  "s.settimeout(10)\n"
                  "try:\n    print('reply' if s.recv(100) else 'closed')\n"
                  "except ConnectionResetError:\n    print('closed')\n")
        client = subprocess.run([*as_user("daemon"), sys.executable, "-c", script],
                                capture_output=True, text=True, timeout=30 * SLOW)
        self.assertEqual(client.stdout.strip(), "closed", client.stderr)
        rate = gw.registry.profile_value("Machines", "hourlyRate")
        self.assertTrue(rate is None or qgtest.block_rate(rate) != 9.0)

    def test_gateway_run_by_its_own_user(self):
        gw = self.gateway(SERVICE_USER)
        self.check(gw, [
            (f"uid {SERVICE_USER}", as_user(SERVICE_USER), True),
            ("root", [], True),
            (f"uid {SERVICE_USER + 1}", as_user(SERVICE_USER + 1), False),
        ])


class Failures(unittest.TestCase):
    """What qgctl says when there is no gateway, or one that does not answer."""

    def setUp(self):
        self.registry = qgtest.Registry()

    def test_nothing_listening(self):
        port = qgtest.free_port()
        self.registry.profile("Administration", "serverPort", port)
        code, out, err = run_qgctl(self.registry, "list")  # the port from the registry
        self.assertEqual(code, 3)
        self.assertIn(f"nothing accepts connections at 127.0.0.1:{port}", err)

    def test_timeout_and_give_sent_once(self):
        server = SilentServer()
        self.addCleanup(server.close)
        started = time.monotonic()
        code, out, err = run_qgctl(self.registry, "--port", server.port, "give", "10.4.0.1", "90")
        elapsed = time.monotonic() - started
        self.assertEqual(code, 5)
        self.assertIn("within 5 s", err)
        self.assertIn("check with qgctl list", err)
        # Not before its own five seconds (run_qgctl catches a qgctl that waits on and on).
        self.assertGreaterEqual(elapsed, 4.5)
        time.sleep(0.5)
        self.assertEqual((server.connections, server.lines), (1, ["GIVE 10.4.0.1 5400"]))

    def test_reply_cut_short(self):
        server = SilentServer(reply=b"10.5.0.1 0 0 0 0\r\n")
        self.addCleanup(server.close)
        code, out, err = run_qgctl(self.registry, "--port", server.port, "list")
        self.assertEqual(code, 6)
        self.assertIn("lost before the reply was complete", err)


if __name__ == "__main__":
    unittest.main()
