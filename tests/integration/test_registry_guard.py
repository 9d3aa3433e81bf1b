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
from qgtest import Gateway, PROFILE_KEY, SLOW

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
                        answer = qgtest.admin_request(gw.admin_port, line + "\r\n", timeout=15)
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
