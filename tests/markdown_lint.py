#!/usr/bin/env python3
"""Lints the project's Markdown files for what breaks how they render or where they lead.

    markdown_lint.py SOURCE_DIR

For every *.md file of ours that git tracks (test data aside) (or, outside a checkout, every one below SOURCE_DIR but
build folders and node_modules):
- every code fence is closed, by a line holding only the fence (the same character, at least as
  many) with nothing after it, so no section renders as code by accident;
- headings go down one level at a time, and there is one top heading, on the first line;
- every link or picture to a file of the tree names a file or folder that exists, and every
  link to a heading of the same or another Markdown file names a heading that is there.
Prints each problem as FILE:LINE: what, and exits 1 when there is any.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SKIP = {"build", "third_party", ".git", "node_modules"}
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")
HEADING = re.compile(r"^(#{1,6}) +(.*?) *#*$")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def ours(path):
    """Texts of others kept as test data are theirs, and not held to this."""
    return not path.replace(os.sep, "/").startswith("tests/data/")


def markdown_files():
    try:
        out = subprocess.run(["git", "-C", ROOT, "ls-files", "*.md", "**/*.md"], check=True,
                             capture_output=True, text=True).stdout.split()
        if out:
            return sorted(p for p in set(out) if ours(p))
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for folder, dirs, names in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in SKIP]
        found += [os.path.relpath(os.path.join(folder, n), ROOT) for n in names if n.endswith(".md")]
    return sorted(p for p in found if ours(p))


def anchor(title):
    """The anchor a heading gets where the files are read: lower case, punctuation dropped,
    spaces to hyphens."""
    title = re.sub(r"`", "", title.strip().lower())
    return re.sub(r"[^\w\- ]", "", title).replace(" ", "-")


def scan(path):
    """Problems of one file, and the anchors of its headings."""
    problems, anchors = [], set()
    fence = None  # (character, length, line) of the open fence
    level = 0
    tops = 0
    lines = open(os.path.join(ROOT, path), encoding="utf-8").read().split("\n")
    for number, line in enumerate(lines, 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= fence[1]:
                if m.group(2).strip():
                    problems.append((number, "text after a closing fence: %r" % m.group(2).strip()))
                fence = None
            continue
        if m:
            if m.group(1)[0] == "`" and "`" in m.group(2):
                continue  # inline code, not a fence
            fence = (m.group(1)[0], len(m.group(1)), number)
            continue
        h = HEADING.match(line)
        if h:
            depth = len(h.group(1))
            if depth == 1:
                tops += 1
                if number != 1:
                    problems.append((number, "a top heading not on the first line"))
            elif depth > level + 1:
                problems.append((number, "heading level %d after level %d" % (depth, level)))
            level = depth
            anchors.add(anchor(h.group(2)))
    if fence:
        problems.append((fence[2], "code fence never closed"))
    if tops != 1:
        problems.append((1, "%d top headings, not one" % tops))
    return problems, anchors, lines


def main():
    files = markdown_files()
    scanned = {f: scan(f) for f in files}
    problems = []
    for path, (own, anchors, lines) in scanned.items():
        problems += [(path, n, what) for n, what in own]
        in_fence = False
        for number, line in enumerate(lines, 1):
            if FENCE.match(line):
                in_fence = not in_fence
                continue
            if in_fence:
                continue
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if re.match(r"^[a-z]+:", target):
                    continue  # another site, mail
                file_part, _, heading = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), file_part))
                if file_part and not os.path.exists(os.path.join(ROOT, resolved)):
                    problems.append((path, number, "link to a missing file: " + target))
                    continue
                if heading:
                    other = resolved.replace(os.sep, "/") if file_part else path
                    if other in scanned and heading not in scanned[other][1]:
                        problems.append((path, number, "link to a missing heading: " + target))
    for path, number, what in problems:
        print("%s:%d: %s" % (path, number, what))
    print("markdown: %d files read, %d problems" % (len(files), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
