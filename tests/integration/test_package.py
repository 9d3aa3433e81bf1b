"""The Debian package on this machine: make deb's package, lintian, a real dpkg -i, the installed
gateway run as its unit runs it (the user quillgate, only CAP_NET_BIND_SERVICE) serving a request
and dialling a profile of a real NetworkManager that asks a real polkit, and dpkg --purge leaving
nothing behind.

It installs into the real system, so it runs only as root (as CI does), once (plain build) and
never beside another copy of itself; it refuses to run where Quillgate is already installed."""
# ctest: labels=plain-only;package timeout=300 lock=system-install

import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import nmfixture
from peers import RecordingOrigin
from qgtest import BIN, LOOPBACK, SLOW, TESTS, _NotifyReader, curl, free_port, wait_for, wait_port

BUILD = BIN.parent
INSTALL_DIR = Path("/opt/quillgate")
REGISTRY = Path("/var/lib/quillgate")
UNIT = Path("/usr/lib/systemd/system/quillgate.service")
POLKIT_RULE = Path("/usr/share/polkit-1/rules.d/50-quillgate.rules")
KEY = REGISTRY / "machine.key"
# What the unit lets the service hold: CAP_NET_BIND_SERVICE (bit 10), nothing else.
NET_BIND_SERVICE = 1 << 10
# The system's accounts: purge removes the user and group quillgate and leaves these as they were.
ACCOUNTS = ("/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow")
# A group member who is no account of this machine: a process with that uid and the group.
MEMBER_UID = 64123
ENTRY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Quillgate"
ENTRIES = r"HKLM\System\CurrentControlSet\Services\Quillgate\Entries"
# Where the package and its maintainer scripts put things (its files, the unit's enablement, the
# menu, the registry folder); other tests, running at the same time, write elsewhere.
WATCHED = ["/opt", "/etc/xdg", "/etc/systemd", "/usr/lib/systemd/system", "/usr/share/applications",
           "/usr/share/desktop-directories", "/usr/share/icons/hicolor", "/usr/share/doc",
           "/usr/share/lintian/overrides", "/usr/share/polkit-1", "/var/lib/systemd", "/var/lib/quillgate", "/var/log/quillgate"]
NOT_OURS = ("/usr/share/applications/mimeinfo.cache", "/usr/share/icons/hicolor/icon-theme.cache")
# In the log folder the package's are the folder and the installed gateway's access log (with its
# rotations): a gateway a test starts with its own Log\accessFile may still write beside them.
LOG_FOLDER = Path("/var/log/quillgate")
OURS_IN_LOG_FOLDER = "access.log"


def run(*args, env=None, check=True, timeout=120):
    result = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=env, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def snapshot():
    """Every path below the watched folders, folders included."""
    paths = {top for top in WATCHED if os.path.exists(top)}
    for top in WATCHED:
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                if path.startswith(NOT_OURS):
                    continue
                if folder == str(LOG_FOLDER) and not name.startswith(OURS_IN_LOG_FOLDER):
                    continue
                paths.add(path)
    return paths


def installed_env():
    """The environment of an administrator's shell: no registry named, so the rule finds the
    installed folder."""
    env = {k: v for k, v in os.environ.items() if k not in ("QUILLGATE_REGISTRY", "NOTIFY_SOCKET")}
    return env


def unit_env(**extra):
    """The environment systemd gives the unit's program (its user's, a fixed PATH) and extra."""
    user = pwd.getpwnam(unit_settings()["User"][0])
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "LANG": "C.UTF-8",
           "USER": user.pw_name, "LOGNAME": user.pw_name, "HOME": user.pw_dir, "SHELL": user.pw_shell}
    env.update(extra)
    return env


def systemd_running():
    return Path("/run/systemd/system").is_dir()


def accounts():
    return {path: Path(path).read_text() for path in ACCOUNTS if os.path.exists(path)}


def unit_settings():
    """{name: [values]} of the installed unit's [Service] lines."""
    found = {}
    for line in UNIT.read_text().splitlines():
        name, sep, value = line.partition("=")
        if sep and not line.startswith("#"):
            found.setdefault(name.strip(), []).append(value.strip())
    return found


def as_unit_command(command):
    """setpriv's command line that starts `command` as the installed unit does: its user and
    group (with the user's groups), only CAP_NET_BIND_SERVICE (ambient, so a non-root program
    keeps it) in every set, and no new privileges."""
    settings = unit_settings()
    user, group = settings["User"][0], settings["Group"][0]
    caps = ",".join("+" + c.lower().removeprefix("cap_") for c in settings["AmbientCapabilities"][0].split())
    bounding = "-all," + ",".join("+" + c.lower().removeprefix("cap_")
                                  for c in settings["CapabilityBoundingSet"][0].split())
    prefix = ["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups", f"--inh-caps={caps}",
              f"--ambient-caps={caps}", f"--bounding-set={bounding}"]
    if settings.get("NoNewPrivileges") == ["yes"]:
        prefix.append("--no-new-privs")
    return prefix + command


def syscall_group(name, seen=None):
    """The system calls of systemd's group (@system-service), nested groups expanded."""
    seen = set() if seen is None else seen
    listed = run("systemd-analyze", "syscall-filter", "--no-pager", name).stdout.split()
    calls = set()
    for word in listed[1:]:
        if word.startswith("#"):
            continue
        if word.startswith("@"):
            if word not in seen:
                seen.add(word)
                calls |= syscall_group(word, seen)
        elif re.fullmatch(r"\w+", word):
            calls.add(word)
    return calls


TRACED_CALL = re.compile(r"^(\d+) +(\w+)\((.*)")
FAMILY = re.compile(r"^(AF_\w+)")
WRITING = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")


def sandbox_faults(trace, program):
    """What the unit's sandbox would refuse in strace's record of the program (and all it ran):
    system calls outside SystemCallFilter, sockets outside RestrictAddressFamilies, memory both
    writable and executable (MemoryDenyWriteExecute), writes outside ReadWritePaths, the folders
    systemd makes for the service (RuntimeDirectory, LogsDirectory) and the private /tmp (ProtectSystem=strict, PrivateTmp) and any look into /home or /root
    (ProtectHome)."""
    settings = unit_settings()
    allowed = set()
    for group in settings["SystemCallFilter"][0].split():
        allowed |= syscall_group(group) if group.startswith("@") else {group}
    families = set(settings["RestrictAddressFamilies"][0].split())
    writable = [p + "/" for p in settings["ReadWritePaths"][0].split()] + ["/tmp/", "/dev/", "/proc/"]
    # The folders systemd makes for the service, writable to it under ProtectSystem=strict.
    for key, root in (("RuntimeDirectory", "/run/"), ("LogsDirectory", "/var/log/"),
                      ("StateDirectory", "/var/lib/")):
        for name in settings.get(key, [""])[0].split():
            writable.append(root + name + "/")
    faults = set()
    started = False
    for line in trace.splitlines():
        found = TRACED_CALL.match(line)
        if not found:
            continue
        _, call, args = found.groups()
        if not started:  # setpriv's own calls come before the unit's program starts
            started = call == "execve" and f'"{program}"' in args and line.rstrip().endswith("= 0")
            continue
        if call not in allowed:
            faults.add(f"system call {call}")
        if call in ("socket", "socketpair"):
            family = FAMILY.match(args)
            if family and family.group(1) not in families:
                faults.add(f"socket family {family.group(1)}")
        if call in ("mmap", "mprotect", "pkey_mprotect") and "PROT_EXEC" in args and (
                call != "mmap" or "PROT_WRITE" in args):
            faults.add(f"{call} making executable memory: {line[:160]}")
        paths = re.findall(r'"(/[^"]*)"', args)
        for path in paths:
            if path.startswith(("/home/", "/root/", "/run/user/")) or path in ("/home", "/root"):
                faults.add(f"{call} in a home folder: {path}")
        mutating = call in ("mkdir", "mkdirat", "unlink", "unlinkat", "rename", "renameat", "renameat2",
                            "link", "linkat", "symlink", "symlinkat", "chmod", "fchmodat", "chown",
                            "fchownat", "truncate", "utimensat", "mknod", "mknodat")
        opening = call in ("open", "openat", "openat2", "creat") and (call == "creat" or WRITING.search(args))
        if (mutating or opening) and paths and line.rstrip().split("=")[-1].strip().split()[0] != "-1":
            for path in paths:
                if not any(path.startswith(w) or path + "/" == w for w in writable):
                    faults.add(f"{call} writes outside the writable folders: {path}")
    if not started:
        faults.add(f"the trace never shows {program} starting")
    return sorted(faults)


def service_pid(program):
    """The process that runs the installed program (under setpriv, or under strace)."""
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "exe") == str(program):
                    return int(entry.name)
            except OSError:
                continue
    return None


def process_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


@unittest.skipUnless(os.geteuid() == 0, "installs a package into the system: root only (CI)")
@unittest.skipUnless(shutil.which("dpkg") and shutil.which("cpack"), "needs dpkg and cpack")
class DebianPackageTest(unittest.TestCase):
    def setUp(self):
        state = run("dpkg-query", "-W", "-f=${Status}", "quillgate", check=False).stdout
        if "installed" in state or INSTALL_DIR.exists() or REGISTRY.exists():
            self.skipTest("Quillgate is installed on this machine already")
        self.tmp = Path(tempfile.mkdtemp(prefix="qg-deb-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def build_package(self):
        result = subprocess.run(["cpack", "-G", "DEB", "-D", f"CPACK_OUTPUT_FILE_PREFIX={self.tmp / 'out'}",
                                 "-B", str(self.tmp / "stage")], cwd=BUILD,
                                capture_output=True, text=True, timeout=180)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        debs = list((self.tmp / "out").glob("quillgate_*.deb"))
        self.assertEqual(len(debs), 1, result.stdout)
        return debs[0]

    def test_install_serve_and_purge(self):
        deb = self.build_package()

        # Dependencies come from the libraries the programs link.
        depends = run("dpkg-deb", "-f", deb, "Depends").stdout
        for library in ("libqt6widgets6", "libsqlite3-0", "libsodium23", "libsystemd0", "adduser"):
            self.assertIn(library, depends)

        if shutil.which("lintian"):
            lint = run("lintian", "--fail-on", "error", deb, check=False)
            self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
            self.assertNotIn("E: ", lint.stdout)

        before = snapshot()
        accounts_before = accounts()
        self.assertRaises(KeyError, grp.getgrnam, "quillgate")
        self.assertRaises(KeyError, pwd.getpwnam, "quillgate")
        purged = [False]

        def purge():
            if not purged[0]:
                run("dpkg", "--purge", "quillgate", check=False)
        self.addCleanup(purge)
        install = run("dpkg", "-i", deb, check=False)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)

        self.check_installed()
        self.check_unit()
        self.check_serves()
        self.check_runs_unprivileged()

        removal = run("dpkg", "--purge", "quillgate", check=False)
        purged[0] = True
        self.assertEqual(removal.returncode, 0, removal.stdout + removal.stderr)
        self.assertRaises(KeyError, grp.getgrnam, "quillgate")
        self.assertRaises(KeyError, pwd.getpwnam, "quillgate")
        self.assertEqual(accounts(), accounts_before, "purge changed other accounts of the system")
        after = snapshot()
        self.assertEqual(sorted(after - before), [], "left behind by dpkg --purge")
        self.assertEqual(sorted(before - after), [], "removed by the package but not its own")

    def check_installed(self):
        for name in ("QGSvc", "qgreg", "qgctl", "libqgras.so", "libqgui.so", "UninstQG", "README.md",
                     "quillgate.svg"):
            self.assertTrue((INSTALL_DIR / name).is_file(), name)
        for name in ("QGSvc", "qgreg", "qgctl", "UninstQG"):
            self.assertTrue(os.access(INSTALL_DIR / name, os.X_OK), name)
        if (BIN / "QGAdmin").exists():
            self.assertTrue((INSTALL_DIR / "QGAdmin").is_file())
            self.assertTrue(Path("/usr/share/applications/quillgate-qgadmin.desktop").is_file())
        if (BIN / "QGAccounts").exists():
            self.assertTrue(os.access(INSTALL_DIR / "QGAccounts", os.X_OK))
            self.assertTrue(Path("/usr/share/applications/quillgate-qgaccounts.desktop").is_file())
            self.assertTrue(Path("/usr/share/icons/hicolor/scalable/apps/quillgate-accounts.svg").is_file())
        self.assertFalse(any("bench" in p.name or "test" in p.name for p in INSTALL_DIR.iterdir()))

        # The group, the service's user in it, and the registry folder, shared with the group; the
        # machine key made by the installer, which every member and the service can read.
        group = grp.getgrnam("quillgate")
        user = pwd.getpwnam("quillgate")
        self.assertEqual(user.pw_gid, group.gr_gid)
        self.assertLess(user.pw_uid, 1000, "a system user")
        self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        self.assertFalse(os.path.exists(user.pw_dir), "the user has no home")
        for folder in (REGISTRY, REGISTRY / "pages"):
            st = folder.stat()
            self.assertEqual(st.st_mode & 0o7777, 0o2770, folder)
            self.assertEqual((st.st_uid, st.st_gid), (0, group.gr_gid), folder)
        # The access log's folder, the service's own also where systemd does not make it.
        st = LOG_FOLDER.stat()
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), (user.pw_uid, group.gr_gid, 0o755))
        st = KEY.stat()
        self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid, st.st_size), (0o640, 0, group.gr_gid, 32))
        self.assertIn('subject.user == "quillgate"', POLKIT_RULE.read_text())
        self.assertIn("org.freedesktop.NetworkManager.network-control", POLKIT_RULE.read_text())
        for hive in ("HKLM.db", "HKCU.db"):
            st = (REGISTRY / hive).stat()
            self.assertEqual(st.st_mode & 0o777, 0o660, hive)
            self.assertEqual(st.st_gid, group.gr_gid, hive)

        # Setup\Directory and the uninstall entry, read as an administrator would: qgreg with no
        # registry named finds the installed folder.
        qgreg = INSTALL_DIR / "qgreg"
        env = installed_env()
        profile = run(qgreg, "query", r"HKCU\Software\Velomar\Quillgate\Setup", "/v", "Directory", env=env).stdout
        self.assertIn(str(INSTALL_DIR), profile)
        entries = run(qgreg, "query", ENTRIES + r"\Setup", "/v", "Directory", env=env).stdout
        self.assertIn(str(INSTALL_DIR), entries)
        entry = run(qgreg, "query", ENTRY, env=env).stdout
        for text in ("DisplayName", "Quillgate", "DisplayVersion", "Publisher", str(INSTALL_DIR / "UninstQG")):
            self.assertIn(text, entry)

        # The unit, enabled; the menu group with its entries and icon.
        self.assertIn(f"ExecStart={INSTALL_DIR}/QGSvc -s", UNIT.read_text())
        self.assertTrue(Path("/etc/systemd/system/multi-user.target.wants/quillgate.service").exists())
        menu = Path("/etc/xdg/menus/applications-merged/quillgate.menu")
        self.assertIn("<Name>Quillgate</Name>", menu.read_text())
        desktop = Path("/usr/share/applications/quillgate-uninstqg.desktop")
        self.assertIn(f"Exec={INSTALL_DIR}/UninstQG", desktop.read_text())
        self.assertTrue(Path("/usr/share/desktop-directories/quillgate.directory").is_file())
        self.assertTrue(Path("/usr/share/icons/hicolor/48x48/apps/quillgate.png").is_file())
        # The status icon starts in every desktop session; each entry names its window class.
        autostart = Path("/etc/xdg/autostart/quillgate-tray.desktop")
        self.assertIn(f"Exec={INSTALL_DIR}/QGSvc --tray", autostart.read_text())
        entry_files = [*Path("/usr/share/applications").glob("quillgate-*.desktop"), autostart]
        self.assertGreaterEqual(len(entry_files), 3)
        for entry_file in entry_files:
            self.assertRegex(entry_file.read_text(), r"(?m)^StartupWMClass=(QGAdmin|QGSvc|UninstQG|QGAccounts)$",
                             entry_file)
            if shutil.which("desktop-file-validate"):
                check = run("desktop-file-validate", entry_file, check=False)
                self.assertEqual(check.stdout.strip(), "", check.stdout)
        self.assertIn("RuntimeDirectory=quillgate\n", UNIT.read_text())

        # One version: the package's, the program's and the uninstall entry's.
        version = run("dpkg-query", "-W", "-f=${Version}", "quillgate").stdout.strip()
        self.assertEqual(run(INSTALL_DIR / "QGSvc", "--version").stdout, f"Quillgate {version}\n")
        displayed = run(qgreg, "query", ENTRY, "/v", "DisplayVersion", env=env).stdout.split()[-1]
        self.assertEqual(displayed, version)

    def check_serves(self):
        """The installed gateway, started as its unit starts it, relays a request."""
        qgreg = INSTALL_DIR / "qgreg"
        env = installed_env()
        browser, admin = free_port(), free_port()
        while admin == browser:
            admin = free_port()
        for section, name, value in (("Connection", "wwwClientPort", browser),
                                     ("Administration", "serverPort", admin),
                                     ("Connection", "allowLocalTargets", 1)):
            run(qgreg, "add", f"{ENTRIES}\\{section}", "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f",
                env=env)

        with RecordingOrigin() as origin:
            url = f"http://{LOOPBACK}:{origin.port}/installed"
            if systemd_running():
                run("systemctl", "restart", "quillgate.service")
                self.assertTrue(wait_port(browser))
                answer = curl("-x", f"http://{LOOPBACK}:{browser}", url)
                self.check_published_status()
                run("systemctl", "stop", "quillgate.service")
            else:
                answer = self.serve_as_the_unit(browser, url)
        code, body, error = answer
        self.assertEqual(code, 0, error)
        self.assertTrue(body)
        self.assertEqual(len(origin.requests), 1)
        self.assertIn(b"/installed", origin.requests[0].raw)

    def check_published_status(self):
        """The running service's state, where every desktop session's icon reads it."""
        status = Path("/run/quillgate/status")
        self.assertTrue(wait_for(lambda: "link=up" in (status.read_text() if status.exists() else "")),
                        "no published state in /run/quillgate")
        self.assertEqual(status.stat().st_mode & 0o777, 0o644)

    def serve_as_the_unit(self, browser, url):
        """Without a running systemd: the unit's ExecStart, under a notify socket of our own."""
        with self.started_as_the_unit(unit_env()):
            self.assertTrue(wait_port(browser))
            answer = curl("-x", f"http://{LOOPBACK}:{browser}", url)
            self.check_published_status()
            return answer

    def started_as_the_unit(self, env, events=None, trace=None):
        """The unit's ExecStart as the unit starts it (see as_unit_command), with the unit's
        umask and working folder, under a notify socket of our own; a context manager that stops
        it again. With trace, strace records every system call of it and all it runs there.
        .pid is the service's process."""
        test = self

        class Started:
            def __enter__(self):
                exec_start = unit_settings()["ExecStart"][0]
                os.chmod(test.tmp, 0o711)
                self.notify = _NotifyReader(test.tmp / "notify.sock")
                os.chmod(self.notify.path, 0o666)  # the service's user sends to it
                run_env = dict(env)
                run_env["NOTIFY_SOCKET"] = self.notify.path
                if events is not None:
                    run_env["QUILLGATE_EVENTLOG"] = str(events)
                # The folders systemd makes for the unit, owned by its user.
                user = pwd.getpwnam(unit_settings()["User"][0])
                for name in unit_settings().get("LogsDirectory", [""])[0].split():
                    folder = Path("/var/log", name)
                    folder.mkdir(mode=0o755, exist_ok=True)
                    os.chown(folder, user.pw_uid, user.pw_gid)
                # The runtime folder, named to the service as systemd names it, gone at the stop.
                self.runtime = []
                mode = int(unit_settings().get("RuntimeDirectoryMode", ["0755"])[0], 8)
                for name in unit_settings().get("RuntimeDirectory", [""])[0].split():
                    folder = Path("/run", name)
                    folder.mkdir(mode=mode, exist_ok=True)
                    os.chmod(folder, mode)
                    os.chown(folder, user.pw_uid, user.pw_gid)
                    self.runtime.append(folder)
                if self.runtime:
                    run_env["RUNTIME_DIRECTORY"] = ":".join(map(str, self.runtime))
                umask = int(unit_settings()["UMask"][0], 8)
                self.stderr = open(test.tmp / "service.stderr", "wb")
                command = as_unit_command(exec_start.split())
                if trace is not None:
                    command = ["strace", "-f", "-qq", "-s", "512", "-e", "signal=none", "-o", str(trace), *command]
                self.process = subprocess.Popen(command, env=run_env, cwd="/", stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=self.stderr,
                                                preexec_fn=lambda: os.umask(umask))
                test.assertTrue(self.notify.wait(lambda m: any("READY=1" in t for _, t in m), 15 * SLOW),
                                "the service never reported READY=1:\n" + test.service_output())
                self.pid = service_pid(exec_start.split()[0])
                test.assertIsNotNone(self.pid)
                return self

            def __exit__(self, *exc):
                for folder in self.runtime:
                    test.addCleanup(shutil.rmtree, str(folder), True)
                os.kill(self.pid, signal.SIGTERM)
                try:
                    self.process.wait(20)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
                self.notify.close()
                os.unlink(self.notify.path)
                self.stderr.close()
                return False

        return Started()

    def service_output(self):
        try:
            return (self.tmp / "service.stderr").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def check_unit(self):
        """The installed unit runs the service as quillgate in its sandbox, rated 2.0 or better."""
        settings = unit_settings()
        self.assertEqual(settings["User"], ["quillgate"])
        self.assertEqual(settings["Group"], ["quillgate"])
        self.assertEqual(settings["AmbientCapabilities"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(settings["CapabilityBoundingSet"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(settings["ReadWritePaths"][0].split(), [str(REGISTRY), "/var/log/quillgate"])
        self.assertEqual(settings["LogsDirectory"], ["quillgate"])
        self.assertEqual(settings["RuntimeDirectory"], ["quillgate"])
        rating = run("systemd-analyze", "security", "--offline=true", "--no-pager", UNIT, check=False)
        found = re.search(r"Overall exposure level for quillgate\.service: (\d+\.\d+)", rating.stdout)
        self.assertIsNotNone(found, rating.stdout + rating.stderr)
        self.assertLessEqual(float(found.group(1)), 2.0, rating.stdout)

    def check_runs_unprivileged(self):
        """The installed ExecStart, started as the unit starts it, holds only what the unit gives
        it, binds the administration port 4, dials and hangs up a profile of a real
        NetworkManager that asks a real polkit (the installed rule), with a password that a
        group member sealed first; a key it cannot read is reported and never dialled with."""
        why = nmfixture.unavailable()
        if why is not None:
            self.skipTest(f"the dial-up part needs a NetworkManager of its own: {why}")
        qgreg = INSTALL_DIR / "qgreg"
        user = pwd.getpwnam("quillgate")
        group = grp.getgrnam("quillgate")
        member = ["setpriv", f"--reuid={MEMBER_UID}", f"--regid={MEMBER_UID}", f"--groups={group.gr_gid}"]
        events = self.tmp / "events.log"
        events.touch()
        os.chown(events, user.pw_uid, group.gr_gid)

        with nmfixture.NetworkManagerNamespace(polkit=True) as nm, RecordingOrigin() as origin:
            nm.add_veth("Office")
            env = unit_env(DBUS_SYSTEM_BUS_ADDRESS=nm.env["DBUS_SYSTEM_BUS_ADDRESS"], QUILLGATE_DIAGNOSTICS="1")
            # The machine's polkit rules refuse other users; the installed rule lets quillgate.
            other = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                    "nmcli", "--wait", "10", "connection", "up", "id", "Office"],
                                   env=nm.env, capture_output=True, text=True, timeout=30 * SLOW)
            self.assertNotEqual(other.returncode, 0, "polkit let another user control networking")
            self.assertIn("Not authorized", other.stderr)

            # A member of the group seals the dial-up password first (as the settings program
            # does) and saves the dial-up settings, all without root.
            sealed = run(*member, TESTS / "sealsecret", "the secret", env=env).stdout.strip()
            self.assertTrue(sealed.startswith("qgp1:"), sealed)
            browser = free_port()
            for section, name, kind, value in (
                    ("Connection", "wwwClientPort", "REG_DWORD", browser),
                    ("Administration", "serverPort", "REG_DWORD", 4),
                    ("Connection", "connectionType", "REG_DWORD", 1),
                    ("Host", "dialUpService", "REG_SZ", "Office"),
                    ("Host", "loginPassword", "REG_SZ", sealed),
                    ("Host", "disconnectSeconds", "REG_DWORD", 1)):
                run(*member, qgreg, "add", f"{ENTRIES}\\{section}", "/v", name, "/t", kind, "/d", str(value),
                    "/f", env=env)

            url = f"http://{LOOPBACK}:{origin.port}/dialled"
            trace = self.tmp / "service.trace"
            with self.started_as_the_unit(env, events, trace=trace) as service:
                status = process_status(service.pid)
                self.assertEqual(status["Uid"].split(), [str(user.pw_uid)] * 4)
                self.assertEqual(status["Gid"].split(), [str(group.gr_gid)] * 4)
                for name in ("CapEff", "CapPrm", "CapAmb", "CapBnd"):
                    self.assertEqual(int(status[name], 16), NET_BIND_SERVICE, name)
                self.assertEqual(status["NoNewPrivs"], "1")
                self.assertTrue(wait_port(4), "the administration port 4 is not open")
                self.assertTrue(wait_port(browser))

                code, body, error = curl("-x", f"http://{LOOPBACK}:{browser}", url)
                self.assertEqual(code, 0, error + self.service_output())
                self.assertEqual(len(origin.requests), 1, "not dialled and relayed:\n" + self.service_output())
                self.assertIn(b"/dialled", origin.requests[0].raw)
                self.assertEqual(nm.audit("connection-activate", "Office", uid=user.pw_uid), ["success"],
                                 nm.log())
                self.assertIn("Office", nm.active())
                self.assertTrue(wait_for(lambda: nm.audit("connection-deactivate", "Office", uid=user.pw_uid)
                                         == ["success"]), nm.log())
            self.assertNotIn("Quillgate error", events.read_text())
            # All of that, nmcli's dial and hang-up included, stays inside the unit's sandbox.
            self.assertEqual(sandbox_faults(trace.read_text(errors="replace"), INSTALL_DIR / "QGSvc"), [])

            # Everything the service made in the registry folder stays the group's.
            for path in REGISTRY.iterdir():
                st = path.stat()
                if st.st_uid == user.pw_uid:
                    self.assertEqual(st.st_mode & 0o777, 0o660, path)
                    self.assertEqual(st.st_gid, group.gr_gid, path)

            # A key the service cannot read: said so, and nothing is dialled.
            os.chmod(KEY, 0o600)
            try:
                with self.started_as_the_unit(env, events):
                    self.assertTrue(wait_port(browser))
                    curl("-x", f"http://{LOOPBACK}:{browser}", url)
                    reason = f"the machine key {KEY} cannot be read: Permission denied"
                    self.assertTrue(wait_for(lambda: reason in events.read_text()),
                                    events.read_text())
                    self.assertIn("Quillgate error: 86\tdial-up password: " + reason, events.read_text())
                    self.assertIn("Host\\loginPassword cannot be used: " + reason, self.service_output())
                self.assertEqual(nm.audit("connection-activate", "Office", uid=user.pw_uid), ["success"],
                                 "dialled with a password it could not read")
            finally:
                os.chmod(KEY, 0o640)

            # A login name needs the right to change profiles, which the rule does not give:
            # NetworkManager refuses the in-memory name, and the gateway does not dial without it.
            for name, kind, value in (("loginName", "REG_SZ", "bob"), ("dialUpRetries", "REG_DWORD", 0)):
                run(*member, qgreg, "add", f"{ENTRIES}\\Host", "/v", name, "/t", kind, "/d", str(value), "/f",
                    env=env)
            with self.started_as_the_unit(env, events):
                self.assertTrue(wait_port(browser))
                curl("-x", f"http://{LOOPBACK}:{browser}", url)
                self.assertTrue(wait_for(lambda: 'dial of "Office": every attempt failed' in self.service_output()), self.service_output())
            self.assertEqual(nm.audit("connection-activate", "Office", uid=user.pw_uid), ["success"])
            self.assertEqual(len(origin.requests), 1)


if __name__ == "__main__":
    unittest.main()
