"""Every shell, C, C++, CMake and Python block of README.md, docs/ and
examples/README.md runs, as a reader following them would, so that a wrong
path, flag or call fails here instead of in a reader's terminal.

doc_snippets.py does the running, in a network and mount namespace of its
own (its docstring tells how each kind runs and which comments let a block
out, with the reason); it needs root for the namespaces and the release
build in build/release. The README's count of the header's calls is checked
against the header.
"""
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HELPER = Path(__file__).with_name("doc_snippets.py")
DOCS = ["README.md"] + sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md")) + [
    "examples/README.md"]


@pytest.mark.parametrize("doc", DOCS)
def test_every_block_runs(doc):
    p = subprocess.run(["unshare", "--net", "--mount", "--fork", "--propagation", "private",
                        sys.executable, HELPER, doc], capture_output=True, text=True,
                       timeout=1800, cwd=ROOT)
    results = [json.loads(line) for line in p.stdout.splitlines() if line.startswith("{")]
    assert p.returncode == 0, \
        "the helper failed (root is needed for its namespaces):\n" + p.stdout + p.stderr
    failed = [r for r in results if r["status"] == "failed"]
    assert not failed, "\n\n".join("%s (%s):\n%s" % (r["where"], r.get("lang", ""), r["output"])
                                   for r in failed)


def test_the_readme_counts_the_headers_calls():
    header = (ROOT / "include" / "brelvane_mqtt.h").read_text()
    calls = re.findall(r"^BV_EXPORT [^(]*?\b((?:mqtt|brelvane)_\w+)\(", header, re.M)
    specified = sum(c.startswith("mqtt_") for c in calls)
    extensions = sum(c.startswith("brelvane_") for c in calls)
    readme = " ".join((ROOT / "README.md").read_text().split())
    said = "the %d C calls of its specified API plus %d `brelvane_` extensions, %d in all" % (
        specified, extensions, len(calls))
    assert said in readme, said
