# ctest: labels=plain-only timeout=120
"""The set-up the README gives holds to what the tests need: every program the tests (and the
benchmark harness they run) start or look for comes from a package that `scripts/deps.sh`
installs, unless the tests run without it and say so.

The programs are found in the tests' own source: the first word of every command line written
out in a call that starts a program (subprocess.run/Popen/..., the harness's _start/_spawn and
run helpers) or in a variable such a call is given (args, argv, cmd, command), and every name
the tests look up on the PATH (shutil.which, have(), require_program(), TOOLS, PROGRAMS)."""

import ast
import os
import re
import shutil
import subprocess
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("QG_SOURCE", Path(__file__).resolve().parents[2]))
SCANNED = [p for p in sorted((SOURCE / "tests" / "integration").glob("*.py"))
           if p.name != "test_setup.py"] + [SOURCE / "bench" / "bench.py"]

STARTERS = {"run", "Popen", "check_output", "check_call", "call", "_start", "_spawn", "execvp"}
LOOKUPS = {"which", "have", "require_program", "find_program"}
COMMAND_VARIABLES = {"args", "argv", "cmd", "command"}
PROGRAM_LISTS = {"TOOLS", "PROGRAMS"}
PROGRAM_NAME = re.compile(r"[A-Za-z][\w.+-]*")

# Programs the tests run without: each only where it is installed, the test saying what it
# leaves out. They come with the benchmark's packages (scripts/deps.sh bench).
OPTIONAL = {
    "wrk": "the bench's 30-second run at concurrency 256 (the smoke test skips it)",
    "squid": "the bench's Squid figures (measured where Squid is installed)",
    "haproxy": "the bench's HAProxy figures (measured where HAProxy is installed)",
    "gnuplot": "the bench's latest.png (drawn where gnuplot is installed)",
    "perf": "the bench's profile of the gateway (never in its smoke run)",
    "chromium-browser": "another name of chromium, looked for after it",
}


def _string(node):
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def _first_word(node):
    """The program of a command line written as a list or tuple literal."""
    if isinstance(node, (ast.List, ast.Tuple)) and node.elts:
        return _string(node.elts[0])
    return None


class _Finder(ast.NodeVisitor):
    def __init__(self):
        self.found = set()
        self._classes = []

    def visit_ClassDef(self, node):
        self._classes.append(node.name)
        self.generic_visit(node)
        self._classes.pop()

    def visit_Call(self, node):
        func = node.func
        name = func.attr if isinstance(func, ast.Attribute) else getattr(func, "id", None)
        receiver = ast.unparse(func.value) if isinstance(func, ast.Attribute) else ""
        # Registry.run() is qgreg with its verb ("add", "import"), not a program of its own.
        of_registry = receiver.endswith("registry") or "Registry" in self._classes
        if name in STARTERS and node.args and not of_registry:
            first = node.args[0]
            self._add(_first_word(first) or _string(first))
        if name in LOOKUPS:
            for arg in node.args[:1] if name in ("require_program", "find_program") else node.args:
                self._add(_string(arg))
        self.generic_visit(node)

    def visit_Assign(self, node):
        for target in node.targets:
            if isinstance(target, ast.Name) and target.id in COMMAND_VARIABLES:
                self._add(_first_word(node.value))
            if isinstance(target, ast.Name) and target.id in PROGRAM_LISTS and \
                    isinstance(node.value, (ast.List, ast.Tuple)):
                for element in node.value.elts:
                    self._add(_string(element))
        self.generic_visit(node)

    def _add(self, word):
        if word and PROGRAM_NAME.fullmatch(word):
            self.found.add(word)


def programs_started():
    """{program: [files that start or look for it]}."""
    where = {}
    for path in SCANNED:
        finder = _Finder()
        finder.visit(ast.parse(path.read_text(), str(path)))
        for program in finder.found:
            where.setdefault(program, []).append(path.name)
    return where


def package_set(*names):
    r = subprocess.run([str(SOURCE / "scripts" / "deps.sh"), "--list", *names],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError(f"scripts/deps.sh --list failed: {r.stderr}")
    return set(r.stdout.split())


def installed_packages():
    """{package: (essential or required, names it depends on, names it provides)} of every
    installed package, architecture qualifiers dropped."""
    r = subprocess.run(["dpkg-query", "-W", "-f",
                        "${db:Status-Abbrev}\t${Package}\t${Essential}\t${Priority}\t"
                        "${Pre-Depends}, ${Depends}\t${Provides}\n"],
                       capture_output=True, text=True, timeout=60)
    packages = {}
    for line in r.stdout.splitlines():
        status, name, essential, priority, depends, provides = line.split("\t")
        if not status.startswith("ii"):
            continue
        names = lambda text: {re.split(r"[\s:(]", alt.strip())[0]
                              for part in text.split(",") for alt in part.split("|")
                              if alt.strip()}
        base = essential == "yes" or priority == "required"
        packages[name] = (base, names(depends), names(provides))
    return packages


def closure(roots, packages):
    """The installed packages that come with roots: the roots, what they depend on (any
    installed alternative, any installed provider of a virtual name), again and again, and the
    essential and required ones every Debian system has."""
    providers = {}
    for name, (_, _, provides) in packages.items():
        for virtual in provides:
            providers.setdefault(virtual, set()).add(name)
    seen = {name for name, (base, _, _) in packages.items() if base}
    todo = list(roots | seen)
    while todo:
        name = todo.pop()
        candidates = ({name} if name in packages else set()) | providers.get(name, set())
        for candidate in candidates:
            if candidate in seen and candidate != name:
                continue
            seen.add(candidate)
            todo.extend(d for d in packages[candidate][1] if d not in seen)
    return seen


SYSTEM_FOLDERS = ("/usr/bin", "/usr/sbin", "/bin", "/sbin")


def program_package(program):
    """(where the program is, the installed package its file belongs to, or None). The system's
    folders are looked in first (a copy of one's own in /usr/local or ~/bin is no package's);
    symbolic links (alternatives) and the usr-merged spellings are followed."""
    found = None
    for folder in SYSTEM_FOLDERS:
        path = os.path.join(folder, program)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            continue
        found = found or path
        real = os.path.realpath(path)
        spellings = []
        for p in (path, real):
            spellings += [p, p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p]
        for spelling in spellings:
            r = subprocess.run(["dpkg-query", "-S", spelling], capture_output=True, text=True,
                               timeout=30)
            for line in r.stdout.splitlines() if r.returncode == 0 else []:
                if not line.startswith("diversion by"):
                    # "package[:arch][, package2]: /path"
                    return path, line.split(": ", 1)[0].split(",")[0].split(":")[0].strip()
    return found or shutil.which(program), None


class SetUpInstallsWhatTheTestsStart(unittest.TestCase):
    def test_every_program_the_tests_start_comes_with_the_test_packages(self):
        started = programs_started()
        print("programs the tests start or look for: " + ", ".join(sorted(started)))
        # What the scan must see at the least, or it has stopped finding command lines.
        for program in ("curl", "nginx", "tinyproxy", "Xvfb", "nmcli", "wrk"):
            self.assertIn(program, started)

        wanted = package_set()
        bench = package_set("bench")
        packages = installed_packages()
        with_tests = closure(wanted, packages)
        with_bench = closure(bench, packages)
        problems = []
        for program, files in sorted(started.items()):
            path, package = program_package(program)
            if program in OPTIONAL:
                if package is not None and package not in with_bench:
                    problems.append(f"{program} (optional: {OPTIONAL[program]}) comes from "
                                    f"{package}, which not even scripts/deps.sh bench installs")
                continue
            if path is None:
                problems.append(f"{program} (started by {', '.join(files)}) is not installed "
                                "here: scripts/deps.sh must install its package")
            elif package is None:
                problems.append(f"{program} ({path}, started by {', '.join(files)}) belongs to "
                                "no package: scripts/deps.sh cannot install it")
            elif package not in with_tests:
                problems.append(f"{program} (started by {', '.join(files)}) comes from {package}, "
                                "which scripts/deps.sh does not install (only the bench or docs "
                                "sets do, or none)")
        self.assertEqual(problems, [])


if __name__ == "__main__":
    unittest.main()
