# ctest: labels=desktop timeout=240
"""A display that goes away under the desktop programs: the X server ends (a logout, a crash),
or the Wayland compositor does. The program-mode gateway with its icon serves on without it and
ends on SIGTERM as its Shutdown item does (accounts saved, exit 0); the status icon
(`QGSvc --tray`) ends quietly, exit 0, on either. At a logout the session ends the programs as
the display goes: the gateway's SIGTERM then comes just before or just after the loss, and it ends
in order all the same. The X server is Xvfb with trayer as the tray; the compositor is a headless
weston (no tray there: the program keeps its connection and waits for one; its toolkit notices
the loss on threads of its own as well as on the main one)."""

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

import qgtest
import tray_desktop
from qgtest import Gateway, SLOW, wait_for
from tray_desktop import Desktop


class XDisplay:
    """Xvfb with trayer; end() kills the X server at once, as a crash does."""

    available = not tray_desktop.missing_tools()

    def __enter__(self):
        self.desk = Desktop().__enter__()
        return self

    def __exit__(self, *exc):
        return self.desk.__exit__(*exc)

    def env(self):
        return dict(self.desk.env(), WAYLAND_DISPLAY="")

    def connected(self, pid):
        return bool([w for w in self.desk.windows("QGSvc") if w[3] <= 64])

    def end(self):
        self.desk._xvfb.kill()
        self.desk._xvfb.wait(10)


class WaylandDisplay:
    """A headless weston on a socket of its own; end() kills it."""

    plugin = Path("/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms/libqwayland-generic.so")
    available = bool(shutil.which("weston")) and plugin.exists()

    def __enter__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="qg-wl-"))
        self.dir.chmod(0o700)
        self.log = open(self.dir / "weston.log", "wb")
        env = dict(os.environ, XDG_RUNTIME_DIR=str(self.dir))
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--socket=qg-wayland", "--idle-time=0"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            preexec_fn=qgtest._die_with_parent)
        if not wait_for(lambda: (self.dir / "qg-wayland").exists()):
            self.__exit__(None, None, None)
            raise RuntimeError("weston made no socket")
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def env(self):
        return {"XDG_RUNTIME_DIR": str(self.dir), "WAYLAND_DISPLAY": "qg-wayland", "DISPLAY": "",
                "QT_QPA_PLATFORM": "wayland", "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.dir}/no-bus"}

    def connected(self, pid):
        # The toolkit's Wayland client is loaded once the program is on the compositor.
        try:
            return "libQt6WaylandClient" in Path(f"/proc/{pid}/maps").read_text()
        except OSError:
            return False

    def end(self):
        self.process.kill()
        self.process.wait(10)


DISPLAYS = [("X", XDisplay), ("Wayland", WaylandDisplay)]


class DisplayLoss(unittest.TestCase):

    def displays(self, kinds=DISPLAYS):
        for name, kind in kinds:
            with self.subTest(display=name):
                if not kind.available:
                    self.skipTest(f"no {name} display here")
                with kind() as display:
                    yield display

    @contextlib.contextmanager
    def gateway_on(self, display):
        """A gateway started on the display, on it, with one browser (127.0.0.1) taken in."""
        gw = Gateway(env=dict(display.env(), QUILLGATE_DIAGNOSTICS="1"))
        with gw:
            gw.wait_ready()
            self.assertTrue(wait_for(lambda: display.connected(gw.pid)),
                            "the gateway is not on the display")
            qgtest.touch_browser_port(gw.browser_port)
            yield gw

    def test_gateway_serves_on_without_its_display_and_shuts_down_in_order(self):
        for display in self.displays():
            with self.gateway_on(display) as gw:
                display.end()
                # Still serving: the administration port answers and a browser is taken in.
                self.assertTrue(wait_for(lambda: gw.running() and qgtest.admin_request(
                    gw.admin_port, "RQSTP\r\n", until=b".\r\n").startswith(b"127.0.0.1")), gw.output())
                qgtest.touch_browser_port(gw.browser_port, source="127.0.0.3")
                self.assertTrue(gw.running(), gw.output())
                self.assertEqual(gw.stop(), 0, gw.output())
            self.assertEqual(sorted(m[0] for m in gw.registry.machines()), ["127.0.0.1", "127.0.0.3"])

    def test_gateway_ends_in_order_when_the_session_ends_as_its_display_goes(self):
        orders = [("SIGTERM, then the display goes", ["signal", "display"]),
                  ("the display goes, then SIGTERM", ["display", "signal"])]
        for order, steps in orders:
            with self.subTest(order=order):
                for display in self.displays():
                    with self.gateway_on(display) as gw:
                        for step in steps:
                            if step == "signal":
                                gw.send_signal(signal.SIGTERM)
                            else:
                                display.end()
                        self.assertEqual(gw.wait(), 0, gw.output())
                    self.assertEqual([m[0] for m in gw.registry.machines()], ["127.0.0.1"])

    def test_status_icon_ends_quietly(self):
        for display in self.displays():
            runtime = Path(tempfile.mkdtemp(prefix="qg-run-"))
            self.addCleanup(shutil.rmtree, str(runtime), True)
            env = dict(os.environ)
            for name in ("QUILLGATE_REGISTRY", "RUNTIME_DIRECTORY", "NOTIFY_SOCKET"):
                env.pop(name, None)
            env.update(display.env())
            env.update({"QUILLGATE_RUNTIME": str(runtime), "QUILLGATE_REGISTRY": str(runtime / "registry"),
                        "XDG_CONFIG_HOME": str(runtime / "config")})
            process = subprocess.Popen([str(qgtest.BIN / "QGSvc"), "--tray"], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, preexec_fn=qgtest._die_with_parent)
            self.addCleanup(lambda p=process: p.poll() is None and (p.kill(), p.wait()))
            self.assertTrue(wait_for(lambda: display.connected(process.pid)),
                            "the status icon is not on the display")
            display.end()
            self.assertEqual(process.wait(30 * SLOW), 0)
            err = process.stderr.read().decode(errors="replace")
            self.assertIsNone(qgtest.sanitizer_report(err), err)


if __name__ == "__main__":
    unittest.main()
