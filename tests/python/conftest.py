import os
import pathlib
import sys

# The built package lives in <build>/python; the test script exports its path.
_build = os.environ.get("ORVANTA_BUILD_DIR") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build")
sys.path.insert(0, str(pathlib.Path(_build) / "python"))
