"""Every Python example of the README runs as written, each in an empty
folder of its own, and prints exactly what the comments beside its `print`
calls show, so that the README cannot drift from what the module does."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import BUILD_DIR

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.S | re.M)
# A print call's output is the text of the comment that ends its line.
PRINT_COMMENT = re.compile(r"^\s*print\(.*\)\s+# (.*)$")


def expected_output(block):
    """The lines the README says a block prints, in order; a print without a
    comment is a README fault, not a free pass."""
    lines = []
    for line in block.splitlines():
        if not re.match(r"^\s*print\(", line):
            continue
        shown = PRINT_COMMENT.match(line)
        assert shown, f"the README shows no output for: {line.strip()}"
        lines.append(shown.group(1).rstrip())
    return lines


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 4


def test_a_print_comment_is_read_as_its_output():
    block = 'x = 1\nprint(x)  # 1\nfor i in []:\n    print(i, "a # b")  # 2 a # b\n'
    assert expected_output(block) == ["1", '2 a # b']
    with pytest.raises(AssertionError):
        expected_output("print(3)\n")


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_example_prints_what_it_shows(index, tmp_path):
    (tmp_path / "example.py").write_text(BLOCKS[index], encoding="utf-8")
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")}
    run = subprocess.run([sys.executable, "-P", "example.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    expected = expected_output(BLOCKS[index])
    assert expected, "an example shows what it prints"
    assert run.stdout.splitlines() == expected


# Runs an example as a module whose globals go when it ends, as a script's do
# at exit, then collects: what the example defined (its classes and functions,
# whose globals hold its databases and memories) must go with them.
COLLECTING_DRIVER = r'''
import gc, json, runpy, types, weakref
import orvantadb
names = runpy.run_path("example.py", run_name="example")
defined = {k: weakref.ref(v) for k, v in names.items()
           if isinstance(v, (type, types.FunctionType)) and v.__module__ == "example"}
names.clear()
gc.collect()
kept = (orvantadb.Database, orvantadb.Memory, orvantadb.Agent)
print(json.dumps({"defined": sorted(k for k, r in defined.items() if r() is not None),
                  "objects": sorted(type(o).__name__ for o in gc.get_objects() if type(o) in kept)}))
'''


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_example_leaves_nothing_for_the_collector(index, tmp_path):
    (tmp_path / "example.py").write_text(BLOCKS[index], encoding="utf-8")
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")}
    run = subprocess.run([sys.executable, "-P", "-c", COLLECTING_DRIVER], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == {"defined": [], "objects": []}
