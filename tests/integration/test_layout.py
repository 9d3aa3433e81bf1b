# ctest: labels=plain-only timeout=60
"""The README's "How the code is organised" lists every folder of the source tree: each
top-level folder, and each subfolder of service/, platform/ and tools/, neither more nor less."""

import os
import re
import subprocess
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("QG_SOURCE", Path(__file__).resolve().parents[2]))
# The folders whose subfolders are subsystems of their own, each listed.
LISTED_WITH_SUBFOLDERS = ("service", "platform", "tools")
TOP = re.compile(r"^([a-z][\w.-]*)/(?:\s|$)")
CHILD = re.compile(r"^  ([a-z][\w.-]*)/(?:\s|$)")


def readme_layout():
    """{top-level folder: {subfolders listed under it}} from the README's layout block."""
    text = (SOURCE / "README.md").read_text()
    section = text.split("## How the code is organised\n", 1)[1]
    block = section.split("```\n", 2)[1]
    layout, current = {}, None
    for line in block.splitlines():
        top, child = TOP.match(line), CHILD.match(line)
        if top:
            current = top.group(1)
            if current in layout:
                raise AssertionError(f"{current}/ is listed twice")
            layout[current] = set()
        elif child and current is not None:
            layout[current].add(child.group(1))
    return layout


def tracked_files():
    """The source tree's files: git's list where it is a clone, else every file outside build
    trees and hidden folders."""
    r = subprocess.run(["git", "-C", str(SOURCE), "ls-files", "-z"], capture_output=True,
                       timeout=60)
    if r.returncode == 0 and r.stdout:
        return [Path(p) for p in r.stdout.decode().split("\0") if p]
    files = []
    for folder, dirs, names in os.walk(SOURCE):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build", "var"))]
        files += [Path(folder, n).relative_to(SOURCE) for n in names]
    return files


def tree_layout():
    layout = {}
    for path in tracked_files():
        parts = path.parts
        if len(parts) < 2 or parts[0].startswith("."):
            continue
        children = layout.setdefault(parts[0], set())
        if parts[0] in LISTED_WITH_SUBFOLDERS and len(parts) >= 3:
            children.add(parts[1])
    return layout


class Layout(unittest.TestCase):
    def test_the_readme_lists_the_folders_of_the_tree(self):
        listed, tree = readme_layout(), tree_layout()
        self.assertIn("platform", listed, "no layout block found in README.md")
        self.assertEqual(sorted(set(tree) - set(listed)), [], "folders the README leaves out")
        self.assertEqual(sorted(set(listed) - set(tree)), [], "folders the README names that are gone")
        for top in LISTED_WITH_SUBFOLDERS:
            with self.subTest(top):
                self.assertEqual(sorted(tree[top] - listed[top]), [],
                                 f"subfolders of {top}/ the README leaves out")
                self.assertEqual(sorted(listed[top] - tree[top]), [],
                                 f"subfolders of {top}/ the README names that are gone")


if __name__ == "__main__":
    unittest.main()
