#!/usr/bin/env python3
"""The import examples of the manual ("Keeping lists"), run as written: every block of that
section that runs `wqltool import` is run line by line from a scratch folder that looks like
the top of the source tree (its build/release/bin/ is the built programs, its tests/ the
source tree's), and what each command writes on standard error must be the lines shown after
it ("# " lines, a "#   " line going on with the one before it).

Usage: manual_import_test.py --bin BIN_DIR --source SOURCE_DIR [unittest options]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from processes import run_test_module  # noqa: E402

BIN = None
SOURCE = None


def section_blocks(manual, heading):
    with open(manual, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n## " + heading + "\n")
    end = text.find("\n## ", start + 1)
    return re.findall(r"```sh\n(.*?)```", text[start:end], re.S)


def commands(block):
    """The block's commands, each with the lines it is shown to write."""
    out = []
    for line in block.splitlines():
        if line.startswith("#   ") and out and out[-1][1]:
            out[-1][1][-1] += " " + line[4:]
        elif line.startswith("# "):
            out[-1][1].append(line[2:])
        elif line.strip():
            out.append((line, []))
    return out


class ManualImportExamples(unittest.TestCase):
    def test_examples_run_as_written(self):
        blocks = [b for b in section_blocks(os.path.join(SOURCE, "docs", "manual.md"),
                                            "Keeping lists") if "wqltool import" in b]
        self.assertGreaterEqual(len(blocks), 3)
        top = tempfile.mkdtemp(prefix="ql_manual_import_")
        try:
            os.makedirs(os.path.join(top, "build", "release"))
            os.symlink(BIN, os.path.join(top, "build", "release", "bin"))
            os.symlink(os.path.join(SOURCE, "tests"), os.path.join(top, "tests"))
            env = dict(os.environ)
            for block in blocks:
                for command, shown in commands(block):
                    assignment = re.fullmatch(r"([A-Za-z_]+)=(\S+)", command)
                    if assignment:
                        env[assignment.group(1)] = assignment.group(2)
                        continue
                    with self.subTest(command):
                        r = subprocess.run(["bash", "-c", command], cwd=top, env=env,
                                           capture_output=True, text=True, timeout=300)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertEqual(r.stderr.splitlines(), shown)
        finally:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    run_test_module(sys.modules[__name__], "source")
