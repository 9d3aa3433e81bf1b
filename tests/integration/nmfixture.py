"""A real NetworkManager for the dial-up tests, inside a network namespace of the test's own.

  NetworkManagerNamespace(polkit=False)
                             context manager. Entering it
    - makes a network namespace (`ip netns add qgtest-nm-<pid>`) with loopback up, and moves the
      calling thread into it, so the gateway, the origin, curl and every thread or program the
      test starts afterwards from that thread live there too (127.0.0.1 is the namespace's own);
    - starts dbus-daemon with a private system-bus configuration (a socket in the fixture's
      folder, no service activation, so nothing of the machine's is ever started);
    - starts `NetworkManager --no-daemon` in that namespace with a configuration, keyfile folder
      and state of the fixture's own, over its own /run, and waits until it answers.
    With polkit=True, NetworkManager asks polkit who may do what (as a system's does), polkitd
    runs on the private bus with the machine's own rules (/etc/polkit-1/rules.d,
    /usr/share/polkit-1/rules.d) and actions, and every user may connect to the bus (its folder
    is 0711), so a program run as another user is judged by those rules. Without it, polkit is
    off and only root uses the bus.
    Leaving it stops both programs, returns the thread to the namespace it came from, removes
    the namespace (and with it every interface made in it) and the folder, also when the test
    failed. Nothing touches the machine's own network, its system bus or its NetworkManager.

  env                        the environment for programs that talk to this NetworkManager
                             (DBUS_SYSTEM_BUS_ADDRESS names the private bus)
  nmcli(*args)               runs nmcli against it: (exit code, stdout, stderr)
  add_veth(name)             a veth profile (autoconnect no, no addresses) standing for a
                             phone-book entry; returns its UUID
  add(name, type, *settings) any other profile, e.g. add("DSL", "pppoe", "pppoe.parent", ...)
  up(name), down(name)       brings a profile up or down by hand
  profiles()                 the profile names, as nmcli lists them
  active()                   {name: active-connection path} of the profiles that are up
  audit(op, name=None)       results of NetworkManager's audit records of that operation on that
                             profile, e.g. audit("connection-activate", "Office") -> ["success"]

  unavailable()              None, or why the fixture cannot run here (the tests then skip);
                             entering raises unittest.SkipTest when no namespace can be made
"""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import qgtest

NAMESPACE_PREFIX = "qgtest-nm-"
FOLDER_PREFIX = "qg-nm-"
NETNS_DIR = Path("/run/netns")
CLONE_NEWNET = 0x40000000
PROGRAMS = ("ip", "dbus-daemon", "NetworkManager", "nmcli", "mount")
POLKITD = Path("/usr/lib/polkit-1/polkitd")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="{user}"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# No DNS, host name or resolv.conf handling, no polkit, no profiles made on its own: this
# NetworkManager only brings up and down the profiles the test adds.
NM_CONFIG = """[main]
plugins=keyfile
dns=none
rc-manager=unmanaged
hostname-mode=none
auth-polkit={polkit}
no-auto-default=*
systemd-resolved=false

[keyfile]
path={keyfiles}

[logging]
backend=debug
level=INFO

[connectivity]
enabled=false
"""

# Run inside the namespace: a fresh /run (so the machine's /run/NetworkManager and udev are
# neither seen nor written) and the fixture's folder as /var/lib/NetworkManager, in the mount
# namespace `ip netns exec` made for this program alone.
NM_WRAPPER = ('mount -t tmpfs qgtest-run /run && mkdir /run/NetworkManager && '
              'mount --bind "$1" /var/lib/NetworkManager && shift && exec "$@"')

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


def unavailable():
    """None when the fixture can run here; otherwise the reason it cannot."""
    missing = [p for p in PROGRAMS if shutil.which(p) is None
               and not Path("/usr/sbin", p).exists()]
    if missing:
        return "not installed: " + ", ".join(missing) + " (scripts/deps.sh installs them)"
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not Path("/var/lib/NetworkManager").is_dir():
        return "/var/lib/NetworkManager is missing (package network-manager not installed)"
    probe = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"ip netns does not work here: {probe.stderr.strip()}"
    return None


def _dead_owner(name, prefix):
    """Whether `name` is prefix + pid [+ "-" ...] of a process that no longer runs."""
    if not name.startswith(prefix):
        return False
    pid = name[len(prefix):].split("-", 1)[0]
    return pid.isdigit() and not Path("/proc", pid).exists()


def _remove_stale():
    """Namespaces and folders left by an earlier run that was killed before it could clean up
    (its programs died with it)."""
    if NETNS_DIR.is_dir():
        for entry in NETNS_DIR.iterdir():
            if _dead_owner(entry.name, NAMESPACE_PREFIX):
                subprocess.run(["ip", "netns", "delete", entry.name], capture_output=True)
    for entry in Path(tempfile.gettempdir()).glob(FOLDER_PREFIX + "*"):
        if _dead_owner(entry.name, FOLDER_PREFIX):
            shutil.rmtree(entry, ignore_errors=True)


def _stop(process, timeout=10):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class NetworkManagerNamespace:

    def __init__(self, polkit=False):
        self.polkit = polkit
        self.name = f"{NAMESPACE_PREFIX}{os.getpid()}"
        self.dir = None
        self.env = None
        self._home_ns = None
        self._entered = False
        self._created = False
        self._dbus = None
        self._nm = None
        self._nm_log = None
        self._dbus_log = None
        self._polkitd = None
        self._polkit_log = None
        self._next_interface = 0

    # --- start and stop ----------------------------------------------------------------------

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self._cleanup()
            raise
        return self

    def __exit__(self, *exc):
        self._cleanup()
        return False

    def _start(self):
        _remove_stale()
        self.dir = Path(tempfile.mkdtemp(prefix=f"{FOLDER_PREFIX}{os.getpid()}-"))
        for sub in ("keyfiles", "conf.d", "system-conf.d", "var"):
            (self.dir / sub).mkdir()
        made = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, text=True)
        if made.returncode != 0:
            raise unittest.SkipTest(f"ip netns add is not permitted here: {made.stderr.strip()}")
        self._created = True
        self._in_ns("ip", "link", "set", "lo", "up")

        # This thread (and all it starts from now on) joins the namespace.
        self._home_ns = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(NETNS_DIR / self.name, os.O_RDONLY)
        try:
            _setns(target)
        finally:
            os.close(target)
        self._entered = True

        bus_socket = self.dir / "system_bus_socket"
        bus_config = self.dir / "bus.conf"
        bus_config.write_text(BUS_CONFIG.format(socket=bus_socket, user="*" if self.polkit else "root"))
        if self.polkit:
            os.chmod(self.dir, 0o711)  # the bus socket is reached by name only
        self.env = dict(os.environ)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={bus_socket}"
        self._dbus_log = open(self.dir / "dbus.log", "wb")
        self._dbus = self._spawn(["dbus-daemon", f"--config-file={bus_config}", "--nofork",
                                  "--nopidfile", "--nosyslog"], self._dbus_log)
        self._wait(lambda: bus_socket.exists(), 10, "dbus-daemon did not open its socket",
                   self._dbus)

        if self.polkit:
            self._polkit_log = open(self.dir / "polkitd.log", "wb")
            self._polkitd = self._spawn([str(POLKITD), "--no-debug"], self._polkit_log)
            self._wait(lambda: self._bus_has_owner("org.freedesktop.PolicyKit1"), 10,
                       "polkitd did not take its name on the bus", self._polkitd)

        nm_config = self.dir / "NetworkManager.conf"
        nm_config.write_text(NM_CONFIG.format(keyfiles=self.dir / "keyfiles",
                                              polkit="true" if self.polkit else "false"))
        self._nm_log = open(self.dir / "NetworkManager.log", "wb")
        self._nm = self._spawn(
            ["sh", "-c", NM_WRAPPER, "sh", str(self.dir / "var"),
             "NetworkManager", "--no-daemon", "--debug", f"--config={nm_config}",
             f"--config-dir={self.dir / 'conf.d'}",
             f"--system-config-dir={self.dir / 'system-conf.d'}",
             f"--intern-config={self.dir / 'var' / 'NetworkManager-intern.conf'}",
             f"--state-file={self.dir / 'var' / 'NetworkManager.state'}",
             f"--pid-file={self.dir / 'NetworkManager.pid'}"],
            self._nm_log)
        self._wait(lambda: self.nmcli("-t", "-f", "RUNNING", "general")[1].strip() == "running",
                   20, "NetworkManager did not come up", self._nm)

    def _spawn(self, command, log):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *command], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                preexec_fn=qgtest._die_with_parent)

    def _wait(self, predicate, timeout, what, process):
        deadline = time.monotonic() + timeout * qgtest.SLOW
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise RuntimeError(f"{what}: it ended with {process.returncode}\n{self.log()}")
            if predicate():
                return
            time.sleep(0.05)
        raise RuntimeError(f"{what} within {timeout * qgtest.SLOW} s\n{self.log()}")

    def _bus_has_owner(self, name):
        r = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            f"string:{name}"], env=self.env, capture_output=True, text=True, timeout=10)
        return r.returncode == 0 and "boolean true" in r.stdout

    def _in_ns(self, *command):
        subprocess.run(["ip", "netns", "exec", self.name, *command], check=True,
                       capture_output=True)

    def _cleanup(self):
        _stop(self._nm)
        _stop(self._polkitd)
        _stop(self._dbus)
        for log in (self._nm_log, self._dbus_log, self._polkit_log):
            if log is not None and not log.closed:
                log.close()
        if self._entered:
            _setns(self._home_ns)
            self._entered = False
        if self._home_ns is not None:
            os.close(self._home_ns)
            self._home_ns = None
        if self._created:
            subprocess.run(["ip", "netns", "delete", self.name], capture_output=True)
            self._created = False
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def audit(self, op, name=None, uid=None):
        """The results ("success", "fail") of NetworkManager's audit records of operation op
        ("connection-activate", "connection-deactivate", ...) on the profile of that name (on
        any profile when name is None), asked by the user uid (by anyone when None), in order."""
        try:
            text = (self.dir / "NetworkManager.log").read_text(errors="replace")
        except FileNotFoundError:
            return []
        profile = r'"[^"]*"' if name is None else '"' + re.escape(name) + '"'
        asker = "" if uid is None else rf"uid={uid} "
        wanted = re.compile(r'audit: op="' + re.escape(op) + r'" .*?\bname=' + profile
                            + r' .*?\b' + asker + r'result="(\w+)"')
        return wanted.findall(text)

    def log(self):
        """What NetworkManager and dbus-daemon wrote (for failure messages)."""
        parts = []
        if self.dir is None:
            return ""
        for name in ("dbus.log", "polkitd.log", "NetworkManager.log"):
            try:
                parts.append(f"--- {name} ---\n" + (self.dir / name).read_text(errors="replace")
                             [-6000:])
            except FileNotFoundError:
                pass
        return "\n".join(parts)

    # --- profiles ----------------------------------------------------------------------------

    def nmcli(self, *args, timeout=30):
        r = subprocess.run(["nmcli", *args], env=self.env, capture_output=True, text=True,
                           timeout=timeout * qgtest.SLOW)
        return r.returncode, r.stdout, r.stderr

    def _checked(self, *args):
        code, out, err = self.nmcli(*args)
        if code != 0:
            raise AssertionError(f"nmcli {' '.join(args)} failed ({code}): {err}")
        return out

    def add(self, name, type_, *settings):
        self._checked("connection", "add", "type", type_, "con-name", name, "autoconnect", "no",
                      *settings)
        return self._uuid(name)

    def add_veth(self, name):
        """A veth profile: bringing it up makes the pair of interfaces, with no addresses, so
        the activation needs no peer and finishes at once."""
        self._next_interface += 1
        ifname = f"qgv{self._next_interface}"
        return self.add(name, "veth", "ifname", ifname, "veth.peer", f"{ifname}p",
                        "ipv4.method", "disabled", "ipv6.method", "disabled")

    def _uuid(self, name):
        for line in self._checked("-t", "-f", "NAME,UUID", "connection", "show").splitlines():
            fields = _split_terse(line)
            if fields[0] == name:
                return fields[1]
        raise AssertionError(f"no profile {name!r} after adding it")

    def up(self, name):
        self._checked("--wait", "20", "connection", "up", "uuid", self._uuid(name))

    def down(self, name):
        code, _, err = self.nmcli("--wait", "20", "connection", "down", "uuid", self._uuid(name))
        if code != 0 and "not an active connection" not in err:
            raise AssertionError(f"nmcli connection down {name} failed ({code}): {err}")

    def profiles(self):
        out = self._checked("-t", "-f", "NAME", "connection", "show")
        return [_split_terse(line)[0] for line in out.splitlines() if line]

    def active(self):
        out = self._checked("-t", "-f", "NAME,STATE,ACTIVE-PATH", "connection", "show",
                            "--active")
        found = {}
        for line in out.splitlines():
            name, state, path = _split_terse(line)
            if state == "activated":
                found[name] = path
        return found


def _split_terse(line):
    """One line of nmcli's terse output: fields split at ':', with '\\:' and '\\\\' escaped."""
    fields = [""]
    i = 0
    while i < len(line):
        c = line[i]
        if c == "\\" and i + 1 < len(line):
            fields[-1] += line[i + 1]
            i += 2
            continue
        if c == ":":
            fields.append("")
        else:
            fields[-1] += c
        i += 1
    return fields
