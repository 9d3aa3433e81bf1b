# ctest: labels=threaded timeout=180 serial
"""The service host end to end: QGSvc in service mode (under a test reader of the notify socket)
and in program mode, its listeners, its exit, and which registry store each mode reads."""

import shutil
import signal
import socket
import tempfile
import time
import unittest
from pathlib import Path

import qgtest
from qgtest import Gateway, SLOW, wait_for

FIRST_RATE = "0000000000001440"  # 5.0 as an 8-byte little-endian double


class ServiceMode(unittest.TestCase):
    def test_status_reports_listeners_and_exit(self):
        gw = Gateway(service=True, env={"QUILLGATE_DIAGNOSTICS": "1"})
        # A decoy in the profile store: service mode must read the Entries store.
        decoy = qgtest.free_port()
        gw.registry.profile("Connection", "wwwClientPort", decoy)
        with gw:
            self.assertIsNotNone(gw.wait_state("RUNNING"), gw.notify_messages())
            # The listeners open at the first tick, on the 201st pass of 10 ms waits, never
            # before: whenever they are seen open, the line of that tick was written before.
            # (The ports are looked at first, the line then, so the order cannot deceive.)
            wanted = {gw.browser_port, gw.admin_port}
            while True:
                ports = gw.listening_ports()
                ticked = "service loop: first tick" in gw.output()
                if ports:
                    self.assertTrue(ticked, f"listeners {ports} open before the first tick")
                if ports == wanted or not gw.running():
                    break
                self.assertLess(time.monotonic() - gw.started_at, qgtest.HANG, "no listener")
                time.sleep(0.02)
            self.assertEqual(gw.listening_ports(), wanted)
            self.assertIn("service loop: first tick on pass 201 of 10 ms waits", gw.output())
            # 200 waits of 10 ms lie between the start and the listeners.
            self.assertGreaterEqual(time.monotonic() - gw.started_at, 1.9)
            self.assertEqual(gw.stop(), 0)

        statuses = [(s["state"], s["checkpoint"], s["exit"]) for s in gw.statuses()]
        self.assertEqual(statuses, [("START_PENDING", 1, 0), ("RUNNING", 0, 0),
                                    ("STOP_PENDING", 2, 0), ("STOPPED", 0, 0)])
        self.assertEqual(gw.statuses()[0]["wait"], 3000)
        messages = gw.notify_messages()
        running_message = next(m for m in messages if "STATUS=" in m and "RUNNING" in m
                               and "PENDING" not in m)
        self.assertIn("READY=1", running_message.splitlines())
        stopping = next(m for m in messages if "STOP_PENDING" in m)
        self.assertIn("STOPPING=1", stopping.splitlines())
        self.assertEqual(gw.events(), [])

    def test_listener_that_cannot_open_stops_the_service_with_an_error(self):
        for taken in ("browser", "administration"):
            with self.subTest(taken=taken), socket.socket() as squatter:
                gw = Gateway(service=True)
                squatter.bind((qgtest.LOOPBACK, gw.browser_port if taken == "browser" else gw.admin_port))
                squatter.listen()
                gw.start()
                # systemd's Restart=on-failure needs a non-zero exit, and the reason is in the log.
                self.assertEqual(gw.wait(15), 1)
                self.assertEqual(gw.events(), [f"ERROR\tQuillgate error: 10048\t{taken} listener: the service stops"])
                self.assertEqual(gw.statuses()[-1]["state"], "STOPPED")
                self.assertEqual(gw.statuses()[-1]["exit"], 10048)

    def test_interrogate_reports_the_state_again_and_keeps_the_numbering(self):
        with Gateway(service=True) as gw:
            self.assertIsNotNone(gw.wait_state("RUNNING"))
            gw.send_signal(signal.SIGHUP)
            self.assertTrue(gw.wait_notify(
                lambda msgs: sum("STATUS=" in m and "RUNNING" in m and "PENDING" not in m
                                 for m in msgs) >= 2), gw.notify_messages())
            self.assertTrue(gw.running())
            self.assertEqual(gw.stop(), 0)
        states = [(s["state"], s["checkpoint"]) for s in gw.statuses()]
        self.assertEqual(states, [("START_PENDING", 1), ("RUNNING", 0), ("RUNNING", 0),
                                  ("STOP_PENDING", 2), ("STOPPED", 0)])

    def test_without_notify_socket_the_dispatcher_fails_into_the_event_log(self):
        gw = Gateway(service=True, notify=False)
        with gw:
            self.assertEqual(gw.wait(), 1)
        self.assertEqual(gw.events(),
                         ["ERROR\tQuillgate error: 1063\tStartServiceCtrlDispatcher failed."])
        self.assertFalse(qgtest.port_open(gw.browser_port))


    def test_published_status_follows_the_link_and_goes_with_the_service(self):
        """The state file in the folder systemd made (RUNTIME_DIRECTORY): readable by anyone,
        a LAN link up from the start, browsers counted at the ticks, gone once the service has
        stopped."""
        runtime = Path(tempfile.mkdtemp(prefix="qg-run-"))
        self.addCleanup(shutil.rmtree, str(runtime), True)
        status_file = runtime / "status"

        def status():
            try:
                text = status_file.read_text()
            except FileNotFoundError:
                return {}
            return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

        gw = Gateway(service=True, env={"RUNTIME_DIRECTORY": str(runtime)})
        started = int(time.time())
        with gw:
            gw.wait_ready()
            self.assertTrue(wait_for(lambda: status().get("link") == "up"), status())
            self.assertEqual(status_file.stat().st_mode & 0o777, 0o644)
            self.assertEqual(status()["pid"], str(gw.pid))
            self.assertEqual(status()["browsers"], "0")
            self.assertEqual(status()["entry"], "")
            self.assertTrue(started <= int(status()["since"]) <= time.time(), status())
            with socket.create_connection((qgtest.LOOPBACK, gw.browser_port)):
                self.assertTrue(wait_for(lambda: status().get("browsers") == "1"), status())
            self.assertEqual(status()["link"], "up")
            self.assertEqual(gw.stop(), 0)
        self.assertFalse(status_file.exists())

class ProgramMode(unittest.TestCase):
    def test_first_tick_opens_both_listeners_and_signals_end_it(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                gw = Gateway()
                decoy = qgtest.free_port()
                gw.registry.entries("Connection", "wwwClientPort", decoy)
                with gw:
                    gw.wait_ready()
                    # Not before the one-second timer's first tick.
                    self.assertGreaterEqual(time.monotonic() - gw.started_at, 0.9)
                    self.assertEqual(gw.listening_ports(), {gw.browser_port, gw.admin_port})
                    self.assertEqual(gw.stop(sig), 0)
                self.assertFalse(qgtest.port_open(gw.browser_port))
                self.assertEqual(gw.events(), [])

    def test_taken_browser_port_leaves_both_listeners_closed_and_is_reported(self):
        with socket.socket() as squatter:
            gw = Gateway()
            squatter.bind((qgtest.LOOPBACK, gw.browser_port))
            squatter.listen()
            with gw:
                # Well past the first tick, the gateway runs on without any listener.
                self.assertFalse(qgtest.wait_port(gw.admin_port, 3.0 * SLOW),
                                 "administration port opened")
                self.assertTrue(gw.running())
                self.assertEqual(gw.listening_ports(), set())
                self.assertEqual(gw.stop(), 0)
            # "Quillgate error: <WSAEADDRINUSE>" and the listener that could not bind.
            self.assertEqual(gw.events(), ["ERROR\tQuillgate error: 10048\t"
                                           "browser listener: the gateway runs on without listeners"])

    def test_taken_administration_port_is_reported_and_browsers_are_served(self):
        with socket.socket() as squatter:
            gw = Gateway()
            squatter.bind((qgtest.LOOPBACK, gw.admin_port))
            squatter.listen()
            with gw:
                gw.wait_ready(admin=False)
                self.assertTrue(wait_for(gw.events))
                self.assertEqual(gw.events(),
                                 ["ERROR\tQuillgate error: 10048\t"
                                  "administration listener: the gateway runs on without it"])
                # Nothing listens there: the gateway itself answers.
                url = f"http://{qgtest.LOOPBACK}:{qgtest.free_port()}/"
                _, status, _, _ = qgtest.http_through(gw.browser_port, url)
                self.assertEqual(status, "HTTP/1.0 502 Bad Gateway")
                self.assertEqual(gw.stop(), 0)


class SettingsPerMode(unittest.TestCase):
    def test_browsers_are_recorded_and_rate_created_in_the_profile_store(self):
        for service in (False, True):
            with self.subTest(service=service):
                gw = Gateway(service=service)
                with gw:
                    gw.wait_ready()
                    rate = wait_for(lambda: gw.registry.profile_value("Machines", "hourlyRate"))
                    self.assertEqual(rate.hex(), FIRST_RATE)
                    self.assertEqual(gw.registry.machines(), [])
                    qgtest.touch_browser_port(gw.browser_port)
                    recorded = wait_for(gw.registry.machines)
                    self.assertEqual(len(recorded), 1)
                    address, expiry, activated = recorded[0]
                    self.assertEqual(address, "127.0.0.1")
                    self.assertEqual(expiry, qgtest.never_expires())
                    self.assertEqual(activated, qgtest.never_activated())
                    self.assertEqual(gw.registry.profile_value("Clients", "address"), 1)
                    self.assertEqual(gw.stop(), 0)
                # Accounts and rate never go to the Entries store, in either mode.
                self.assertEqual(gw.registry.query(qgtest.ENTRIES_KEY + r"\Clients"), {})
                self.assertEqual(gw.registry.query(qgtest.ENTRIES_KEY + r"\Machines"), {})

    def test_stored_rate_is_kept_and_a_bad_block_is_replaced_by_five(self):
        cases = [
            ("absent", None, FIRST_RATE),
            ("8 bytes", qgtest.rate_block(2.5), qgtest.rate_block(2.5).hex()),
            ("4 bytes", b"\x00\x00\x20\x40", FIRST_RATE),
            ("empty", b"", FIRST_RATE),
        ]
        for name, stored, expected in cases:
            with self.subTest(name):
                gw = Gateway()
                if stored is not None:
                    gw.registry.profile("Machines", "hourlyRate", stored)
                with gw:
                    gw.wait_ready()
                    rate = wait_for(lambda: gw.registry.profile_value("Machines", "hourlyRate")
                                    .hex() == expected)
                    self.assertTrue(rate, gw.registry.profile_value("Machines", "hourlyRate"))
                    self.assertEqual(gw.stop(), 0)

    def test_machine_records_survive_a_restart(self):
        first = Gateway()
        with first:
            first.wait_ready()
            qgtest.touch_browser_port(first.browser_port)
            self.assertTrue(wait_for(first.registry.machines))
            self.assertEqual(first.stop(), 0)
        # The same registry again, in service mode: Clients still come from the profile store.
        second = Gateway(service=True, registry=first.registry)
        with second:
            second.wait_ready()
            reply = qgtest.admin_request(second.admin_port, "RQSTP\r\n", until=b".\r\n")
            self.assertEqual(reply, b"127.0.0.1\r\n.\r\n")
            self.assertEqual(second.stop(), 0)


if __name__ == "__main__":
    unittest.main()
