# ctest: labels=threaded;slow timeout=300
"""Headless Chromium loads a page with many images and scripts through the gateway."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import peers
from peers import LOOPBACK, SLOW, start_gateway

IMAGES = 30
SCRIPTS = 12


def png(width, height, rgb):
    """A small valid PNG of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * height))
            + chunk(b"IEND", b""))


def page():
    scripts = "".join(f'<script src="js/s{i}.js"></script>\n' for i in range(SCRIPTS))
    images = "".join(f'<img src="img/i{i}.png" width="{8 + i}" height="8">\n'
                     for i in range(IMAGES))
    # After the load event the page writes what arrived into the DOM that --dump-dom prints.
    return f"""<!DOCTYPE html>
<html><head><title>many</title><script>window.ran = [];</script>
{scripts}</head><body>
{images}<div id="result">pending</div>
<script>
window.addEventListener("load", function () {{
  var ok = 0;
  for (var i = 0; i < document.images.length; i++) {{
    var img = document.images[i];
    if (img.complete && img.naturalWidth === 8 + i) ok++;
  }}
  document.getElementById("result").textContent =
      "images=" + ok + "/" + document.images.length + " scripts=" + window.ran.length;
}});
</script>
</body></html>
""".encode()


class ChromiumPage(unittest.TestCase):
    def test_page_with_many_resources_loads_completely(self):
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        self.assertIsNotNone(chromium, "chromium is not on PATH")
        with peers.Nginx() as nginx, start_gateway({}) as gateway, \
                tempfile.TemporaryDirectory(prefix="qg-chromium-") as profile:
            nginx.write("index.html", page())
            for i in range(IMAGES):
                nginx.write(f"img/i{i}.png", png(8 + i, 8, (i * 8, 255 - i * 8, 128)))
            for i in range(SCRIPTS):
                nginx.write(f"js/s{i}.js", f"window.ran.push({i});\n".encode())

            args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                    f"--proxy-server=http://{LOOPBACK}:{gateway.port}",
                    "--proxy-bypass-list=<-loopback>", "--dump-dom",
                    f"http://{LOOPBACK}:{nginx.port}/index.html"]
            if os.geteuid() == 0:
                args.insert(1, "--no-sandbox")
            r = subprocess.run(args, capture_output=True, timeout=90 * SLOW)
            dom = r.stdout.decode(errors="replace")
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-3000:])
            result = re.search(r'<div id="result">(.*?)</div>', dom)
            self.assertIsNotNone(result, dom[-2000:])
            self.assertEqual(result.group(1), f"images={IMAGES}/{IMAGES} scripts={SCRIPTS}")

            # Every resource went through the gateway to nginx and was served whole.
            # The gateway's Connection: close shows that Chromium did not bypass it.
            served = set()
            for line in nginx.access_log():
                m = re.search(r'"GET (\S+) HTTP/[\d.]+" 200 .* connection="close"$', line)
                if m:
                    served.add(m.group(1))
            wanted = ({"/index.html"} | {f"/img/i{i}.png" for i in range(IMAGES)}
                      | {f"/js/s{i}.js" for i in range(SCRIPTS)})
            self.assertEqual(wanted - served, set())


if __name__ == "__main__":
    unittest.main()
