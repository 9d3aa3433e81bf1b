# ctest: labels=threaded timeout=240
"""Dial-on-demand against a real NetworkManager: QGSvc in program mode with the shipped
provider (libqgras.so, which drives nmcli), NetworkManager with a private system bus inside a
network namespace of this test (nmfixture), veth profiles as phone-book entries, curl as the
browser and an origin on the namespace's 127.0.0.1.

The first admitted browser brings the profile up, the idle profile is taken down again (held
while a browser is still connected, unless ForceDisconnect), a profile brought up by hand is
used and never taken down, and the phone book lists NetworkManager's profiles."""

import subprocess
import threading
import time
import unittest

import nmfixture
import peers
import qgtest
from peers import LOOPBACK
from qgtest import SLOW, wait_for

UNAVAILABLE = nmfixture.unavailable()

# Eleven profiles, one more than the first phone-book call has room for. "office" differs from
# "Office" only in case; "Site: A\B" carries the characters nmcli escapes in its terse output.
VETH_PROFILES = ["Office", "office", "Site: A\\B"] + [f"Branch {n}" for n in range(1, 8)]
# A PPPoE profile whose Ethernet device does not exist: NetworkManager refuses to bring it up.
DSL_PROFILE = "DSL"
DSL_SETTINGS = ("ifname", "qgdsl0", "pppoe.parent", "qgnone0", "pppoe.username", "dsl-user")
ALL_PROFILES = VETH_PROFILES + [DSL_PROFILE]
ENTRY_BYTES = 264
SECRET = "dial-up s3cret"


class RealNetworkManager(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if UNAVAILABLE:
            raise unittest.SkipTest(f"no real NetworkManager here: {UNAVAILABLE}")
        # First the namespace: the origin's socket and thread are made inside it.
        cls.nm = cls.enterClassContext(nmfixture.NetworkManagerNamespace())
        for name in VETH_PROFILES:
            cls.nm.add_veth(name)
        cls.nm.add(DSL_PROFILE, "pppoe", *DSL_SETTINGS)
        cls.release = threading.Event()
        cls.origin = cls.enterClassContext(peers.RecordingOrigin(answer=cls._answer))
        cls.url = f"http://{LOOPBACK}:{cls.origin.port}/page"

    @classmethod
    def _answer(cls, conn, recorded):
        # /hold keeps its browser connected until the test releases it.
        if recorded.request_line.startswith("GET /hold "):
            cls.release.wait(30 * SLOW)
        peers.answer_digest(conn, recorded)

    def setUp(self):
        self.assertEqual(self.nm.active(), {}, "a profile was left up by an earlier test")
        self.release.clear()

    def tearDown(self):
        self.release.set()
        self.all_down()

    def all_down(self):
        for name in self.nm.active():
            self.nm.down(name)

    def gateway(self, **host):
        """QGSvc set to dial `Office` through the shipped provider beside it, on this test's
        NetworkManager; `host` overrides Host settings."""
        gw = qgtest.Gateway(env={"DBUS_SYSTEM_BUS_ADDRESS":
                                 self.nm.env["DBUS_SYSTEM_BUS_ADDRESS"]})
        settings = {"dialUpService": "Office", "dialUpRetries": 0, "disconnectSeconds": 2}
        settings.update(host)
        gw.setting("Connection", "connectionType", 1)
        for name, value in settings.items():
            gw.setting("Host", name, value)
        return gw

    def get(self, gw, url=None):
        return qgtest.http_through(gw.browser_port, url or self.url, "--max-time",
                                   str(int(30 * SLOW)))

    def start_browser(self, gw, url):
        """curl through the gateway, left running; its exit code and output come later."""
        env = {k: v for k, v in self.nm.env.items() if "proxy" not in k.lower()}
        return subprocess.Popen(["curl", "-sS", "--noproxy", "", "-x",
                                 f"http://{LOOPBACK}:{gw.browser_port}", "--max-time",
                                 str(int(60 * SLOW)), url],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def wait_down(self, name, timeout):
        return wait_for(lambda: name not in self.nm.active(), timeout)

    def test_first_browser_brings_the_profile_up_and_the_idle_profile_is_taken_down(self):
        seen = {op: len(self.nm.audit(op, "Office"))
                for op in ("connection-activate", "connection-deactivate")}
        with self.gateway(disconnectSeconds=3) as gw:
            gw.wait_ready()
            time.sleep(0.5)
            self.assertEqual(self.nm.active(), {}, "brought up before any browser came")

            code, status, _, body = self.get(gw)
            self.assertEqual(code, 0)
            self.assertIn(" 200 ", status)
            self.assertIn(b"line=GET /page", body)
            first = self.nm.active().get("Office")
            self.assertIsNotNone(first, "the first browser did not bring Office up")
            self.assertEqual(set(self.nm.active()), {"Office"})

            # While the link is up, a second browser is served over the same connection.
            self.assertIn(" 200 ", self.get(gw)[1])
            last_traffic = time.monotonic()
            self.assertEqual(self.nm.active().get("Office"), first)

            time.sleep(1.5)
            self.assertEqual(self.nm.active().get("Office"), first,
                             "taken down before disconnectSeconds had passed")
            self.assertTrue(self.wait_down("Office", 10), "the idle profile stayed up")
            self.assertGreaterEqual(time.monotonic() - last_traffic, 2.5)

            # The next browser brings it up again: a new activation.
            self.assertIn(" 200 ", self.get(gw)[1])
            again = self.nm.active().get("Office")
            self.assertIsNotNone(again)
            self.assertNotEqual(again, first)
            self.assertEqual({op: self.nm.audit(op, "Office")[n:] for op, n in seen.items()},
                             {"connection-activate": ["success", "success"],
                              "connection-deactivate": ["success"]})
        # Ending the gateway does not hang up the link it holds.
        self.assertEqual(self.nm.active().get("Office"), again)

    def test_idle_profile_is_held_while_a_browser_is_connected_unless_forced(self):
        for force in (0, 1):
            with self.subTest(ForceDisconnect=force):
                self.release.clear()
                with self.gateway(ForceDisconnect=force) as gw:
                    gw.wait_ready()
                    before = len(self.origin.requests)
                    browser = self.start_browser(gw, f"http://{LOOPBACK}:{self.origin.port}/hold")
                    try:
                        self.origin.wait_requests(before + 1)
                        self.assertIn("Office", self.nm.active())
                        if force:
                            self.assertTrue(self.wait_down("Office", 10),
                                            "ForceDisconnect 1 did not take the link down")
                            self.assertIsNone(browser.poll(), "the browser was not held open")
                        else:
                            # Twice disconnectSeconds with no traffic, but a browser is there.
                            time.sleep(4)
                            self.assertIsNone(browser.poll())
                            self.assertIn("Office", self.nm.active(),
                                          "taken down while a browser was connected")
                    finally:
                        self.release.set()
                        out, err = browser.communicate(timeout=30 * SLOW)
                    self.assertEqual(browser.returncode, 0, err)
                    self.assertIn(b"line=GET /hold", out)
                    # Once the last browser has gone, the idle link is dropped.
                    self.assertTrue(self.wait_down("Office", 10), "the idle profile stayed up")
                self.all_down()

    def test_profile_brought_up_by_hand_is_used_and_never_taken_down(self):
        # "office" is another profile: only the one spelled exactly like dialUpService counts.
        for by_hand, dialled in (("Office", False), ("office", True)):
            with self.subTest(up_by_hand=by_hand):
                self.nm.up(by_hand)
                made = self.nm.active()[by_hand]
                with self.gateway() as gw:
                    gw.wait_ready()
                    self.assertIn(" 200 ", self.get(gw)[1])
                    active = self.nm.active()
                    self.assertEqual(active[by_hand], made)
                    self.assertIn("Office", active)
                    if dialled:
                        self.assertTrue(self.wait_down("Office", 10),
                                        "the profile the gateway brought up stayed up")
                    else:
                        # Well past disconnectSeconds: the gateway lets the link go, not down.
                        time.sleep(4)
                    self.assertEqual(self.nm.active().get(by_hand), made,
                                     "the profile brought up by hand was touched")
                    self.assertIn(" 200 ", self.get(gw)[1])
                    self.assertEqual(self.nm.active().get(by_hand), made)
                self.all_down()

    def test_entry_that_cannot_be_brought_up_gives_the_failed_to_connect_page(self):
        keyfile = self.nm.dir / "keyfiles" / f"{DSL_PROFILE}.nmconnection"
        stored = keyfile.read_bytes()
        # (what, Host settings, activations NetworkManager is asked for per browser)
        cases = [
            ("no such profile", {"dialUpService": "Nowhere"}, 0),
            # NetworkManager refuses it: no device to run PPPoE on. The account goes with the
            # dial, never into the stored profile.
            ("profile NetworkManager cannot bring up",
             {"dialUpService": DSL_PROFILE, "dialUpRetries": 1, "loginName": "alice",
              "loginPassword": SECRET}, 2),
        ]
        for what, host, attempts in cases:
            with self.subTest(what):
                activations = len(self.nm.audit("connection-activate"))
                with self.gateway(**host) as gw:
                    gw.wait_ready()
                    before = len(self.origin.requests)
                    for browser in (1, 2):
                        code, _, _, body = self.get(gw)
                        self.assertEqual(code, 0)
                        self.assertIn(b"Failed to connect", body)
                        # Each browser starts a new series of dial attempts.
                        self.assertTrue(wait_for(lambda: len(self.nm.audit(
                            "connection-activate")) >= activations + browser * attempts))
                    self.assertEqual(len(self.origin.requests), before)
                    self.assertEqual(self.nm.active(), {})
                    self.assertTrue(gw.running())
                time.sleep(0.2)
                self.assertEqual(self.nm.audit("connection-activate")[activations:],
                                 ["fail"] * (2 * attempts))
                self.assertNotIn("s3cret", gw.output())
        self.assertEqual(keyfile.read_bytes(), stored, "the stored profile was rewritten")

    def test_phone_book_lists_the_profiles_across_the_buffer_too_small_retry(self):
        env = dict(self.nm.env, QUILLGATE_RAS_LIBRARY=str(qgtest.BIN / "libqgras.so"))
        r = subprocess.run([str(qgtest.TESTS / "rasenum"), "10"], env=env, capture_output=True,
                           text=True, timeout=30 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        calls = [dict(f.split("=") for f in line.split()[1:])
                 for line in r.stdout.splitlines() if line.startswith("call ")]
        eleven = str(11 * ENTRY_BYTES)
        self.assertEqual(calls, [
            {"capacity": "10", "result": "603", "bytes": eleven, "count": "11"},
            {"capacity": "11", "result": "0", "bytes": eleven, "count": "11"},
        ])
        names = [line[len("entry "):] for line in r.stdout.splitlines()
                 if line.startswith("entry ")]
        self.assertEqual(sorted(names), sorted(ALL_PROFILES))
        self.assertEqual(sorted(names), sorted(self.nm.profiles()))

        # Without a NetworkManager to ask, the phone book cannot be opened: no entries.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={self.nm.dir / 'no-such-bus'}"
        r = subprocess.run([str(qgtest.TESTS / "rasenum"), "10"], env=env, capture_output=True,
                           text=True, timeout=30 * SLOW)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), 1, "a failure other than 603 is not retried")
        self.assertNotRegex(lines[0], r" result=(0|603) ")

    def connection_page(self, env, stored=None):
        """The settings program's Connection page on a registry of its own, then OK: what it
        showed and what it stored."""
        registry = qgtest.Registry()
        if stored is not None:
            registry.profile("Host", "DialUpService", stored)
        env = dict(env, **registry.env())
        env.pop("DISPLAY", None)
        r = subprocess.run([str(qgtest.TESTS / "connectionpage"), "ok"], env=env,
                           capture_output=True, text=True, timeout=30 * SLOW)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        shown = {"entries": [], "messages": []}
        for line in r.stdout.splitlines():
            word, _, rest = line.partition(" ")
            if word == "entry":
                shown["entries"].append(rest)
            elif word == "message":
                shown["messages"].append(rest)
            elif word in ("dialup", "selected"):
                shown[word] = rest
        stores = {registry.profile_value("Host", "DialUpService"),
                  registry.entries_value("Host", "DialUpService")}
        return shown, stores

    def test_connection_page_lists_and_selects_the_profiles(self):
        if not (qgtest.TESTS / "connectionpage").exists():
            self.skipTest("the settings program is not built")
        env = dict(self.nm.env, QUILLGATE_RAS_LIBRARY=str(qgtest.BIN / "libqgras.so"))
        # (stored DialUpService, the entry selected, what the two stores hold after OK). An entry
        # the user did not choose is stored only where none was.
        cases = [
            (None, "Branch 1", {"Branch 1"}),           # nothing stored: the list's first entry
            ("site: a\\B", "Site: A\\B", {"site: a\\B", None}),  # the same name in other letter case
            ("Nowhere", "", {"Nowhere", None}),         # no such entry: nothing selected, none stored
        ]
        for stored, selected, after in cases:
            with self.subTest(stored=stored):
                shown, stores = self.connection_page(env, stored)
                self.assertEqual(shown["dialup"], "enabled=1 chosen=1")
                # All eleven, so the page retried after the first answer (room for ten).
                self.assertEqual(sorted(shown["entries"]), sorted(ALL_PROFILES))
                self.assertEqual(shown["entries"][0], "Branch 1")
                self.assertEqual(shown["selected"], selected)
                self.assertEqual(shown["messages"], [])
                self.assertEqual(stores, after)

        # Without a NetworkManager to ask, the page offers the LAN only and stores it.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={self.nm.dir / 'no-such-bus'}"
        shown, _ = self.connection_page(env, "Office")
        self.assertEqual(shown["dialup"], "enabled=0 chosen=0")
        self.assertEqual(shown["entries"], [])
        self.assertEqual(shown["messages"], [])


if __name__ == "__main__":
    unittest.main()
