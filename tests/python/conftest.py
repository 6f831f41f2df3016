import os
import pathlib
import sys

import pytest

# The built package lives in <build>/python; the test script exports its path.
_build = os.environ.get("ORVANTA_BUILD_DIR") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build")
sys.path.insert(0, str(pathlib.Path(_build) / "python"))

import orvantadb  # noqa: E402

# The cheapest key derivation the engine accepts, for databases made on disk.
FAST_KDF = dict(argon2_profile="iot")


@pytest.fixture
def fast_options():
    return orvantadb.DatabaseOptions(**FAST_KDF)


@pytest.fixture
def mem_db():
    db = orvantadb.connect(":memory:", key="k", options=orvantadb.DatabaseOptions(**FAST_KDF))
    yield db
    db.close()


def _sql_statements_available():
    db = orvantadb.connect(None, key="probe", options=orvantadb.DatabaseOptions(**FAST_KDF))
    try:
        db.execute("SELECT 1")
    except orvantadb.NotSupportedError as e:
        if str(e) == "unsupported: SQL statements":
            return False
    except orvantadb.OrvantaError:
        pass
    finally:
        db.close()
    return True


requires_sql = pytest.mark.skipif(
    not _sql_statements_available(),
    reason="SQL statements are not wired into the Python module in this build")
