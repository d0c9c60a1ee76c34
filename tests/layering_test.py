#!/usr/bin/env python3
"""The include graph and the link graph against the allowed table in the README's layout section.

    layering_test.py SOURCE_DIR [LINK_GRAPH]

Every `#include "folder/..."` of a source or header in the tree is an edge from the including
file's node to the included file's node; each must be allowed by the table (a fenced block
marked `layering` in README.md). Nodes are folders, but for the few files the table names
itself (the header-only AsciiText, the request handler, the test-only process helpers).
LINK_GRAPH, written by the build when it is configured, has a line "target: targets it links"
for each of our libraries and programs; every link between two of ours must be allowed by the
same table. Two tracked paths that are equal ignoring letter case break the check too: a checkout on
Windows or macOS could not hold both. Prints every edge and clash that breaks it and exits 1;
0 when all hold.
"""
import os
import re
import subprocess
import sys

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
SKIP = {"build", "third_party", ".git", "node_modules"}
INCLUDE = re.compile(r'\s*#\s*include\s+"([A-Za-z_]+/[^"]+)"')


def read_table(readme):
    text = open(readme, encoding="utf-8").read()
    m = re.search(r"```layering\n(.*?)```", text, re.S)
    if not m:
        sys.exit("layering: no ```layering block in README.md")
    allowed = {}
    for line in m.group(1).splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        head, _, targets = line.partition(":")
        allowed[head.split()[0]] = set(targets.split())
    return allowed


def node_of(path):
    if path.startswith("support/AsciiText.h"):
        return "ascii"
    if path.startswith("support/CommandLine"):
        return "cmdline"
    if path.startswith(("webtest/qorvWebTestWebThread", "webtest/WebTestHandler",
                        "webtest/ListRoutes")):
        return "webtest"
    if path.startswith("webtest/"):
        return "webtest_engine"
    if "/ProcessTesting" in path and path.startswith("platform/"):
        return "testing"
    return path.split("/")[0]


# The node of each of our build targets; targets not named here (system libraries, third-party
# code) are not ours and are passed over.
TARGET_NODES = {
    "platform": "platform", "platform_http": "platform", "platform_testing": "testing",
    "ascii_text": "ascii", "support": "support", "compat": "compat", "crypto": "crypto", "phishing": "phishing",
    "httpd": "httpd", "webtest_engine": "webtest_engine", "webtest": "webtest",
    "service": "service", "DODUDir": "service", "feeds": "feeds", "tools": "tools", "command_line": "cmdline", "wqltool": "tools",
    "qlcheck": "tools", "qlreg": "tools", "squid_helper": "clients", "qlsquid": "clients",
}


def check_links(path, allowed, broken):
    edges = 0
    for line in open(path, encoding="utf-8"):
        target, _, links = line.partition(":")
        source = TARGET_NODES.get(target.strip())
        if source is None:
            continue
        for link in links.split():
            node = TARGET_NODES.get(link)
            if node is None:
                continue
            edges += 1
            if "*" not in allowed[source] and node not in allowed[source]:
                broken.append(f"{target.strip()} links {link}: {source} may not use {node}")
    return edges


def tracked_paths():
    """The tree's files as git tracks them (every file below ROOT where git is not at hand)."""
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True,
                             check=True).stdout.decode("utf-8", "replace")
        return [p for p in out.split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        paths = []
        for folder, dirs, names in os.walk(ROOT):
            dirs[:] = [d for d in dirs if d not in SKIP]
            paths += [os.path.relpath(os.path.join(folder, n), ROOT).replace(os.sep, "/")
                      for n in names]
        return paths


def case_clashes(paths):
    """Paths that a checkout on a case-insensitive file system could not hold side by side."""
    seen = {}
    clashes = []
    for path in sorted(paths):
        other = seen.setdefault(path.lower(), path)
        if other != path:
            clashes.append(f"{path}: the same path as {other} ignoring letter case")
    return clashes


def main():
    allowed = read_table(os.path.join(ROOT, "README.md"))
    broken = case_clashes(tracked_paths())
    files = 0
    for folder, dirs, names in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in SKIP]
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), ROOT).replace(os.sep, "/")
            source = node_of(path)
            if source not in allowed:
                broken.append(f"{path}: its folder has no row in the table")
                continue
            files += 1
            for number, line in enumerate(open(os.path.join(ROOT, path), errors="replace"), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = node_of(m.group(1))
                if "*" not in allowed[source] and target not in allowed[source]:
                    broken.append(f"{path}:{number}: {source} may not include {m.group(1)}")
    links = check_links(sys.argv[2], allowed, broken) if len(sys.argv) > 2 else 0
    for b in broken:
        print(b)
    print(f"layering: {files} files and {links} links read, {len(broken)} edges against the table")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
