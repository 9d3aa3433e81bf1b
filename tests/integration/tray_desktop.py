"""A desktop for the notification-area tests: Xvfb with Debian's trayer as a real XEmbed tray,
clicks and keys through xdotool, screenshots through ImageMagick's import.

  Desktop(tray=True)          context manager; .env() gives DISPLAY (and a session bus address
                              that leads nowhere, so Qt uses the XEmbed tray, not D-Bus)
  desktop.windows(cls)        visible windows of a WM_CLASS instance name, with their geometry
  desktop.screenshot(path)    the whole screen as PNG; Image(path).crop(box) for pixels
  tones(image)                the four quarters of an icon picture: Y(ellow), D(ark), G(rey)
  missing_tools()             the programs this needs that are not installed
  SessionBus()                a private session bus (dbus-daemon) with a notification server
                              that records what it is sent (.address, .notifications())
  window_icon_sizes(desk, w)  the picture sizes of a window's _NET_WM_ICON, through xprop
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import qgtest

TOOLS = ("Xvfb", "trayer", "xdotool", "import", "convert")


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


class Image:
    """An RGB picture read through ImageMagick as a binary PPM."""

    def __init__(self, path, box=None):
        args = ["convert", str(path)]
        if box is not None:
            x, y, w, h = box
            args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        data = subprocess.run(args + ["ppm:-"], capture_output=True, check=True,
                              timeout=30).stdout
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        self.width, self.height = int(header.group(1)), int(header.group(2))
        self.pixels = data[header.end():]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def same_as(self, other):
        return (self.width, self.height, self.pixels) == (other.width, other.height, other.pixels)


def tone(rgb):
    r, g, b = rgb
    if r > 200 and g > 160 and b < 90:
        return "Y"
    if r < 70 and g < 70 and b < 70:
        return "D"
    if abs(r - b) < 20 and 120 < r < 200:
        return "G"
    return "-"


def tones(image):
    """The leading tone of each quarter of an icon picture: upper-right, lower-right, lower-left,
    upper-left (the panel's own light grey counts as none)."""
    half_w, half_h = image.width // 2, image.height // 2
    origins = [(image.width - half_w, 0), (image.width - half_w, image.height - half_h),
               (0, image.height - half_h), (0, 0)]
    result = ""
    for ox, oy in origins:
        counts = {}
        for y in range(oy, oy + half_h):
            for x in range(ox, ox + half_w):
                t = tone(image.pixel(x, y))
                counts[t] = counts.get(t, 0) + 1
        counts.pop("-", None)
        result += max(counts, key=counts.get) if counts else "-"
    return result


class Desktop:
    """Xvfb on a free display number, with trayer docked at the bottom right (tray=False: none
    until start_tray())."""

    def __init__(self, tray=True, size=(480, 320)):
        self.tray = tray
        self.size = size
        self.dir = Path(tempfile.mkdtemp(prefix="qg-desk-"))
        self.display = None
        self._xvfb = None
        self._trayer = None
        self._last_click = 0.0

    def env(self):
        return {"DISPLAY": self.display,
                "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.dir}/no-bus"}

    def run(self, *args, check=True, timeout=10):
        env = dict(os.environ)
        env.update(self.env())
        return subprocess.run([*map(str, args)], env=env, capture_output=True, text=True,
                              check=check, timeout=timeout)

    def __enter__(self):
        read_end, write_end = os.pipe()
        w, h = self.size
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{w}x{h}x24",
             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=qgtest._die_with_parent)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.__exit__(None, None, None)
            raise RuntimeError("Xvfb gave no display number")
        self.display = ":" + number.decode().strip()
        if self.tray:
            self.start_tray()
        return self

    def start_tray(self):
        """Starts trayer docked at the bottom right and waits for its panel."""
        env = dict(os.environ)
        env.update(self.env())
        self._trayer = subprocess.Popen(
            ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
             "--height", "24", "--SetDockType", "true", "--transparent", "false"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=qgtest._die_with_parent)
        if not qgtest.wait_for(lambda: self.windows("panel", by="classname")):
            self.__exit__(None, None, None)
            raise RuntimeError("trayer shows no panel")

    def __exit__(self, *exc):
        for p in (self._trayer, self._xvfb):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def windows(self, name, by="classname"):
        """[(id, x, y, width, height)] of the visible windows whose WM_CLASS instance (or name,
        with by="name") matches name exactly."""
        r = self.run("xdotool", "search", "--onlyvisible", f"--{by}", f"^{name}$", check=False)
        found = []
        for wid in r.stdout.split():
            g = self.run("xdotool", "getwindowgeometry", "--shell", wid, check=False).stdout
            values = dict(line.split("=", 1) for line in g.splitlines() if "=" in line)
            try:
                found.append((wid, int(values["X"]), int(values["Y"]), int(values["WIDTH"]),
                              int(values["HEIGHT"])))
            except KeyError:
                continue
        return found

    def screenshot(self, path):
        self.run("import", "-window", "root", str(path), timeout=30)
        return Path(path)

    # Two presses closer together than this are one double click to the toolkit (Qt: 400 ms).
    DOUBLE_CLICK_SECONDS = 0.45

    def click(self, x, y, button=1, repeat=1):
        # A click right after the last one would make a double click of the two.
        wait = self._last_click + self.DOUBLE_CLICK_SECONDS - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        # No --sync: it waits for a motion that never comes when the pointer is there already.
        self.run("xdotool", "mousemove", x, y, "sleep", 0.05, "click", "--repeat", repeat,
                 "--delay", 120, button)
        self._last_click = time.monotonic()

    def hover(self, x, y):
        """Moves the pointer away and then onto (x, y), so the window there sees it arrive."""
        self.run("xdotool", "mousemove", 0, 0, "sleep", 0.1, "mousemove", x, y)

    def keys(self, *names):
        self.run("xdotool", "key", "--delay", 60, *names)



SESSION_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class SessionBus:
    """dbus-daemon on a socket of its own (no service activation: nothing of the machine's
    starts) and tests/notifylisten owning org.freedesktop.Notifications on it."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="qg-bus-"))
        self.address = f"unix:path={self.dir}/bus"
        self.log = self.dir / "notifications.log"
        self._daemon = None
        self._listener = None

    @staticmethod
    def unavailable():
        if shutil.which("dbus-daemon") is None:
            return "dbus-daemon is not installed"
        if not (qgtest.TESTS / "notifylisten").exists():
            return "tests/notifylisten was not built (Qt D-Bus missing)"
        return None

    def __enter__(self):
        config = self.dir / "bus.conf"
        config.write_text(SESSION_BUS_CONFIG.format(socket=self.dir / "bus"))
        self._daemon = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=qgtest._die_with_parent)
        if not qgtest.wait_for(lambda: (self.dir / "bus").exists()):
            self.__exit__(None, None, None)
            raise RuntimeError("dbus-daemon made no socket")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address, QT_QPA_PLATFORM="offscreen")
        self._listener = subprocess.Popen([str(qgtest.TESTS / "notifylisten"), str(self.log)],
                                          env=env, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL,
                                          preexec_fn=qgtest._die_with_parent)
        if self._listener.stdout.readline().strip() != b"ready":
            self.__exit__(None, None, None)
            raise RuntimeError("the notification listener did not start")
        return self

    def __exit__(self, *exc):
        for p in (self._listener, self._daemon):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self._listener is not None and self._listener.stdout:
            self._listener.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def notifications(self):
        """[(application, summary, body)] in the order they arrived."""
        try:
            lines = self.log.read_text().splitlines()
        except FileNotFoundError:
            return []
        return [tuple(line.split("\t", 2)) for line in lines]


def window_icon_sizes(desk, window_id):
    """[(width, height)] of the pictures in the window's _NET_WM_ICON ([] when it has none)."""
    r = desk.run("xprop", "-id", window_id, "-notype", "32c", "_NET_WM_ICON", check=False)
    text = r.stdout.split("=", 1)[1] if "=" in r.stdout else ""
    numbers = [int(n) for n in re.findall(r"-?\d+", text)]
    sizes = []
    while len(numbers) >= 2:
        w, h = numbers[0], numbers[1]
        if w <= 0 or h <= 0:
            break
        sizes.append((w, h))
        numbers = numbers[2 + w * h:]
    return sizes


def window_class(desk, window_id):
    """The two strings of the window's WM_CLASS: (instance, class)."""
    r = desk.run("xprop", "-id", window_id, "WM_CLASS", check=False)
    return tuple(re.findall(r'"([^"]*)"', r.stdout))
