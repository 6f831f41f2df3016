"""Every Python example of the README runs as written, each in an empty
folder of its own, so that the examples cannot drift from the module."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import BUILD_DIR

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.S | re.M)


def test_the_readme_has_its_examples():
    assert len(BLOCKS) >= 4


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_example_runs(index, tmp_path):
    (tmp_path / "example.py").write_text(BLOCKS[index], encoding="utf-8")
    env = {**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")}
    run = subprocess.run([sys.executable, "-P", "example.py"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip(), "an example shows what it did"
