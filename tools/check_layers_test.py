#!/usr/bin/env python3
"""Plants faults in a copy of the sources and expects check_layers.py to name each."""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
CHECK = ROOT / "tools" / "check_layers.py"

# (what is planted, file it goes into, include line, words the fault must hold)
PLANTS = [
    ("relative upward include", "src/print/job.cpp", '#include "../app/shell.hpp"', "climb out"),
    ("bare upward include", "src/print/job.cpp", '#include "shell.hpp"', "print does not depend on"),
    ("include cycle", "src/base/json.hpp", '#include "request_reader.hpp"', "include cycle"),
]
# (what is planted, new file, its text, words the fault must hold)
NEW_FILES = [
    ("header without its guard", "src/print/planted.hpp", "#pragma once\nint planted();\n", "carries no"),
]


def run(root):
    return subprocess.run([sys.executable, str(CHECK), "--root", str(root)], capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        clean = Path(tmp) / "clean"
        shutil.copytree(ROOT / "src", clean / "src")
        shutil.copytree(ROOT / "cmake", clean / "cmake")
        if run(clean).returncode != 0:
            failures.append("the unchanged copy fails: " + run(clean).stderr)
        for what, file, line, words in PLANTS:
            copy = Path(tmp) / what.replace(" ", "_")
            shutil.copytree(clean, copy)
            target = copy / file
            text = target.read_text()
            # After the first include, so the planted line is read like any other.
            at = text.index("#include")
            target.write_text(text[:at] + line + "\n" + text[at:])
            result = run(copy)
            if result.returncode == 0 or words not in result.stderr:
                failures.append(f"{what} in {file} not reported (exit {result.returncode}): {result.stderr}")
        for what, file, text, words in NEW_FILES:
            copy = Path(tmp) / what.replace(" ", "_")
            shutil.copytree(clean, copy)
            (copy / file).write_text(text)
            result = run(copy)
            if result.returncode == 0 or words not in result.stderr:
                failures.append(f"{what} in {file} not reported (exit {result.returncode}): {result.stderr}")
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(f"{len(PLANTS) + len(NEW_FILES)} planted faults, each reported")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
