# ctest: labels=threaded timeout=300
"""The gateway never takes a registry it cannot trust for a fresh start: a hive that is damaged,
unreadable or on a read-only folder stops it with the event "Quillgate error: <file>" (and the
same on standard error), a non-zero exit, and the file left as it was. Only one gateway runs on a
registry folder. A GIVE or RATE that could not be saved is answered ERROR. Each clean shutdown
leaves a copy of each hive beside it, and that copy restores the hive."""

import os
import random
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import qgtest
from qgtest import AdminClient, Gateway, PROFILE_KEY, SLOW
from test_admin import Origin

ACCOUNTS = 201


def filled_registry():
    """A registry whose HKCU hive holds ACCOUNTS machine records (several pages of the file)."""
    registry = qgtest.Registry()
    lines = ["Windows Registry Editor Version 5.00", "", f"[{PROFILE_KEY}\\Clients]"]
    lines.append(f'"address"=dword:{ACCOUNTS:08x}')
    for n in range(ACCOUNTS):
        lines.append(f'"Address{n}"="10.7.{n // 250}.{n % 250 + 1}"')
        lines.append(f'"Expiry{n}"=hex:ff,ff,ff,7f')
        lines.append(f'"TimeActivated{n}"=hex:00,00,00,80')
    lines += ["", f"[{PROFILE_KEY}\\Access]", '"allowAll"=dword:00000000', ""]
    source = registry.dir / "fill.reg"
    source.write_text("\r\n".join(lines))
    registry.run("import", str(source))
    source.unlink()
    return registry


def checkpoint(registry):
    """Everything into the hive file itself, so that what is damaged then is all there is."""
    with sqlite3.connect(registry.dir / "HKCU.db") as db:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")


def overwrite(path, offset, length):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(random.Random(offset + length).randbytes(length))


def page_size(path):
    with open(path, "rb") as f:
        header = f.read(18)
    size = int.from_bytes(header[16:18], "big")
    return 65536 if size == 1 else size


READ_ONLY_MOUNT = 'mount --make-rprivate / && mount --bind "$QG_DIR" "$QG_DIR" && ' \
                  'mount -o remount,ro,bind "$QG_DIR" && exec "$@"'
NO_OVERRIDE = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
               "--bounding-set=-dac_override,-dac_read_search"]


@unittest.skipUnless(os.geteuid() == 0, "read-only mounts and dropped capabilities need root")
class DamagedRegistry(unittest.TestCase):
    def prefix(self, case, registry):
        """The command to start the gateway through for the case."""
        if case == "unreadable file":
            return NO_OVERRIDE
        if case == "read-only folder":
            return ["env", f"QG_DIR={registry.dir}", "unshare", "--mount", "sh", "-c", READ_ONLY_MOUNT,
                    "ro"]
        return []

    def damage(self, case, registry):
        """Damages HKCU.db as the case says."""
        checkpoint(registry)
        hive = registry.dir / "HKCU.db"
        size = hive.stat().st_size
        page = page_size(hive)
        if case == "truncated":
            os.truncate(hive, size // 2 + 100)
        elif case == "random bytes":
            overwrite(hive, 0, size)
        elif case == "header overwritten":
            overwrite(hive, 0, 100)
        elif case == "middle overwritten":
            overwrite(hive, (size // page // 2) * page, page)
        elif case == "unreadable file":
            hive.chmod(0)

    def test_each_damage_stops_the_gateway_and_keeps_the_hive(self):
        for case in ("truncated", "random bytes", "header overwritten", "middle overwritten",
                     "read-only folder", "unreadable file"):
            for service in (False, True):
                with self.subTest(case=case, service=service):
                    registry = filled_registry()
                    # Made first: making it writes its settings into the registry.
                    gw = Gateway(service=service, registry=registry, write_ports=False,
                                 local_targets=False, prefix=self.prefix(case, registry))
                    self.damage(case, registry)
                    hive = registry.dir / "HKCU.db"
                    before = hive.read_bytes()
                    gw.start()
                    code = gw.wait(10)
                    self.assertNotEqual(code, 0)
                    events = gw.events()
                    self.assertEqual(len(events), 1, events)
                    self.assertTrue(events[0].startswith(f"ERROR\tQuillgate error: {registry.dir}/"),
                                    events)
                    if case != "read-only folder":
                        self.assertIn("HKCU.db", events[0])
                    self.assertIn("Quillgate error: ", gw.output())
                    self.assertEqual(hive.read_bytes(), before, "the damaged hive was changed")
                    self.assertFalse((registry.dir / "HKCU.db.bak").exists())

    def test_sound_registry_starts_with_every_account(self):
        registry = filled_registry()
        with Gateway(registry=registry) as gw:
            gw.wait_ready()
            listing = qgtest.admin_request(gw.admin_port, "RQSTP\r\n", until=b".\r\n")
            self.assertEqual(listing.count(b"\r\n") - 1, ACCOUNTS)
            self.assertEqual(gw.stop(), 0)
        self.assertEqual(gw.events(), [])


class UnsavedCommands(unittest.TestCase):
    def test_give_set_and_rate_that_cannot_be_saved_answer_error(self):
        registry = qgtest.Registry()
        with Gateway(registry=registry) as gw:
            gw.wait_ready()
            self.assertEqual(qgtest.admin_request(gw.admin_port, "GIVE 10.1.1.1 600\r\n"), b"OK\r\n")
            # Another program holds the hive's write lock past the gateway's wait for it.
            holder = sqlite3.connect(registry.dir / "HKCU.db", isolation_level=None)
            holder.execute("BEGIN IMMEDIATE")
            try:
                for line in ("GIVE 10.1.1.1 99999", "SET 10.1.1.3 1/1/2030 00:00:00", "RATE 7"):
                    with self.subTest(line):
                        answer = qgtest.admin_request(gw.admin_port, line + "\r\n")
                        self.assertTrue(answer.startswith(b"ERROR"), answer)
            finally:
                holder.execute("ROLLBACK")
                holder.close()
            # Nothing of the refused commands took effect, in the gateway or the registry.
            listing = qgtest.admin_request(gw.admin_port, "RQSTP\r\n", until=b".\r\n")
            self.assertNotIn(b"10.1.1.3", listing)
            self.assertEqual(gw.stop(), 0)
        expiry, _ = registry.machine("10.1.1.1")
        self.assertLess(expiry, time.time() + 700)
        self.assertNotEqual(qgtest.block_rate(registry.profile_value("Machines", "hourlyRate")), 7)


def hold_write_lock(registry):
    """Another program's write transaction on HKCU.db: it holds the hive's write lock until
    rolled back."""
    holder = sqlite3.connect(registry.dir / "HKCU.db", isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    return holder


class CommitsWhileTheHiveIsHeld(unittest.TestCase):
    """The gateway's loop never waits for the registry: while another program holds the hive's
    write lock, browsers are admitted and served (a known machine, and a new one whose record
    is still to be committed), and a GIVE is answered only once its commit has ended: OK when
    the lock comes free in time, ERROR when it does not, and then nothing changed."""

    def test_browsers_are_served_and_the_give_answered_after_its_commit(self):
        for released_in_time in (True, False):
            with self.subTest(released_in_time=released_in_time), Origin() as origin:
                registry = qgtest.Registry()
                with Gateway(registry=registry) as gw:
                    gw.wait_ready()
                    code, status, _, _ = qgtest.http_through(gw.browser_port, origin.url)
                    self.assertEqual((code, status), (0, "HTTP/1.0 200 OK"))  # 127.0.0.1 is known now
                    self.assertTrue(qgtest.wait_for(lambda: registry.machine(qgtest.LOOPBACK) is not None))
                    holder = hold_write_lock(registry)
                    try:
                        with AdminClient(gw.admin_port, timeout=30) as admin:
                            admin.send("GIVE 10.1.1.1 600\r\n")
                            served = [qgtest.http_through(gw.browser_port, origin.url, *source)[:2]
                                      for source in ((), ("--interface", "127.0.0.2"))]
                            early = admin.read(timeout=0.3, until=b"\r\n")
                            if released_in_time:
                                holder.execute("ROLLBACK")
                            reply = admin.read(timeout=30, until=b"\r\n")
                    finally:
                        if holder.in_transaction:
                            holder.execute("ROLLBACK")
                        holder.close()
                    self.assertEqual(served, [(0, "HTTP/1.0 200 OK")] * 2)
                    self.assertEqual(early, b"", "the GIVE was answered before its commit ended")
                    listing = qgtest.admin_request(gw.admin_port, "RQSTP\r\n", until=b".\r\n")
                    self.assertIn(b"127.0.0.2\r\n", listing)
                    if released_in_time:
                        self.assertEqual(reply, b"OK\r\n")
                        self.assertIn(b"10.1.1.1\r\n", listing)
                    else:
                        self.assertTrue(reply.startswith(b"ERROR"), reply)
                        self.assertNotIn(b"10.1.1.1", listing)
                    # The new machine's record, held in memory meanwhile, is committed after.
                    self.assertTrue(qgtest.wait_for(lambda: registry.machine("127.0.0.2") is not None))
                    self.assertEqual(gw.stop(), 0)
                self.assertEqual(registry.machine("10.1.1.1") is not None, released_in_time)


class OutsideChanges(unittest.TestCase):
    """While the gateway runs its account records are the truth: a record changed underneath it
    (an edited address, a backup imported into the live registry) is written again by the next
    save, so no machine loses its account at the next start."""

    CLIENTS = f"{PROFILE_KEY}\\Clients"

    def index_of(self, registry, address):
        return [a for a, _, _ in registry.machines()].index(address)

    def test_records_changed_underneath_survive_a_restart(self):
        cases = [
            ("edited address, then a GIVE to another machine", "edit", True),
            ("edited address, then only the stop", "edit", False),
            ("older copy imported, then only the stop", "import", False),
        ]
        for name, change, give_another in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                registry = qgtest.Registry()
                backup = os.path.join(folder, "clients.reg")
                with Gateway(registry=registry) as gw:
                    gw.wait_ready()
                    self.assertEqual(qgtest.admin_request(gw.admin_port, "GIVE 10.9.0.2 3600\r\n"), b"OK\r\n")
                    registry.run("export", self.CLIENTS, backup)  # a copy without 10.9.0.1
                    self.assertEqual(qgtest.admin_request(gw.admin_port, "GIVE 10.9.0.1 7200\r\n"), b"OK\r\n")
                    expiry, _ = registry.machine("10.9.0.1")
                    if change == "edit":
                        registry.add(self.CLIENTS, f"Address{self.index_of(registry, '10.9.0.1')}", "REG_SZ",
                                     "10.9.9.9")
                    else:
                        registry.run("import", backup)
                    self.assertIsNone(registry.machine("10.9.0.1"))
                    if give_another:
                        self.assertEqual(qgtest.admin_request(gw.admin_port, "GIVE 10.9.0.3 60\r\n"), b"OK\r\n")
                    self.assertEqual(gw.stop(), 0)
                self.assertEqual((registry.machine("10.9.0.1") or (None,))[0], expiry)
                with Gateway(registry=registry) as gw:
                    gw.wait_ready()
                    listing = qgtest.admin_request(gw.admin_port, "RQSTP\r\n", until=b".\r\n")
                    self.assertEqual(gw.stop(), 0)
                for address in ("10.9.0.1", "10.9.0.2") + (("10.9.0.3",) if give_another else ()):
                    self.assertIn(address.encode() + b"\r\n", listing)
                self.assertNotIn(b"10.9.9.9", listing)


class OneGatewayPerFolder(unittest.TestCase):
    def test_second_gateway_on_the_folder_exits_naming_the_first(self):
        first = Gateway()
        first.start()
        self.addCleanup(lambda: first.returncode is None and first.stop())
        first.wait_ready()
        prefixes = [[]]
        if os.geteuid() == 0:
            prefixes.append(["unshare", "--net"])  # a network namespace of its own: it could bind
        for prefix in prefixes:
            with self.subTest(prefix=prefix):
                second = Gateway(registry=first.registry, prefix=prefix)
                second.start()
                self.assertEqual(second.wait(10), 1)
                self.assertEqual(second.events(),
                                 [f"ERROR\tQuillgate error: {first.registry.dir}/gateway.lock\t"
                                  f"another gateway uses this registry folder (pid {first.pid})"])
        self.assertEqual(qgtest.admin_request(first.admin_port, "GIVE 10.2.2.2 600\r\n"), b"OK\r\n")
        self.assertEqual(first.stop(), 0)
        # The first one's accounts stand; the folder is free again.
        self.assertIsNotNone(first.registry.machine("10.2.2.2"))
        with Gateway(registry=first.registry) as third:
            third.wait_ready()
            self.assertEqual(third.stop(), 0)


class Backups(unittest.TestCase):
    def test_clean_shutdown_leaves_copies_that_restore_the_hive(self):
        registry = qgtest.Registry()
        with Gateway(registry=registry) as gw:
            gw.wait_ready()
            self.assertEqual(qgtest.admin_request(gw.admin_port, "GIVE 10.3.3.3 600\r\n"), b"OK\r\n")
            self.assertEqual(gw.stop(), 0)
        hive = registry.dir / "HKCU.db"
        copy = registry.dir / "HKCU.db.bak"
        self.assertTrue(copy.exists())
        self.assertEqual(copy.stat().st_mode & 0o7777, hive.stat().st_mode & 0o7777)
        self.assertEqual((registry.dir / "HKLM.db.bak").exists(), (registry.dir / "HKLM.db").exists())
        # The restore as README tells it: the damaged hive set aside, the copy put in its place.
        damaged = Gateway(registry=registry, write_ports=False, local_targets=False)
        checkpoint(registry)
        overwrite(hive, 0, 100)
        damaged.start()
        self.assertNotEqual(damaged.wait(10), 0)
        for journal in ("HKCU.db-wal", "HKCU.db-shm"):
            (registry.dir / journal).unlink(missing_ok=True)
        hive.rename(registry.dir / "HKCU.db.damaged")
        shutil.copy2(copy, hive)
        self.assertIsNotNone(registry.machine("10.3.3.3"))
        with Gateway(registry=registry) as gw:
            gw.wait_ready()
            self.assertIn(b"10.3.3.3", qgtest.admin_request(gw.admin_port, "RQSTP\r\n", until=b".\r\n"))
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
