import pathlib
import subprocess

import orvantadb
from orvantadb import _core


def test_version_is_exposed_by_package_and_module():
    assert _core.__version__ == "2.7.0"
    assert orvantadb.__version__ == "2.7.0"


def test_module_exports_only_its_init_function():
    so = pathlib.Path(_core.__file__)
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)],
                         check=True, capture_output=True, text=True).stdout
    functions = [line.split()[-1] for line in out.splitlines()
                 if line.split()[-2] in ("T", "W", "i")]
    assert functions == ["PyInit__core"]
