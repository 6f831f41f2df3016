"""Statements whose rows cannot spill (a derived table, a CTE used twice, a
hash join's build side, a set operation) in a process with an address-space
limit (RLIMIT_AS) 1 GiB above what it maps: each ends with the memory error,
the process lives, and the next statement answers as it would without the
limit. So does the conversion of a result the engine held within the limit
to Python objects, which take several times its bytes. The limit is set in a
child process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR

# Each holds some 4 * 10^6 rows of about 100 bytes or more at once.
GROWING = [
    "SELECT count(*) FROM (SELECT a.s || b.s AS z FROM t a, t b) d",
    "WITH c AS (SELECT a.id * 2000 + b.id AS k, a.s || b.s AS z FROM t a, t b) "
    "SELECT count(*) FROM c x JOIN c y ON x.k = y.k",
    "SELECT count(*) FROM (SELECT a.s || b.s AS z FROM t a, t b UNION SELECT s FROM t) u",
]
# About 900 MiB in the engine; its Python rows would need about twice that.
HELD = "SELECT a.s, b.s FROM t a, t b WHERE b.id < 1500"
SMALL = "SELECT count(*), max(a.s || b.s) FROM t a JOIN t b ON a.id = b.id + 1"

CHILD = textwrap.dedent("""
    import json, resource, sys
    sys.path.insert(0, sys.argv[1])
    import orvantadb

    def mapped_bytes():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    growing, held, small = json.loads(sys.argv[2]), sys.argv[3], sys.argv[4]
    db = orvantadb.connect(None, key="k")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    db.execute("BEGIN")
    for i in range(2000):
        db.execute("INSERT INTO t VALUES ($1, $2)", [i, f"text of row {i} padded out to some forty bytes"])
    db.execute("COMMIT")
    out = {"unlimited": db.query(small).rows}
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + (1 << 30), hard))
    out["ended"], out["after"] = [], []
    for sql in growing:
        try:
            db.query(sql)
            out["ended"].append("answered")
        except Exception as ex:
            out["ended"].append(type(ex).__name__ + ": " + str(ex))
        out["after"].append(db.query(small).rows)
    try:
        out["held"] = len(db.query(held).rows)
    except Exception as ex:
        out["held"] = type(ex).__name__ + ": " + str(ex)
    out["after"].append(db.query(small).rows)
    print(json.dumps(out))
""")


# A sanitizer's shadow memory does not fit under such a limit.
@pytest.mark.skipif(bool(os.environ.get("ORVANTA_SANITIZER")), reason="address-space limit under a sanitizer")
def test_statements_that_cannot_spill_end_with_the_memory_error_and_the_process_lives():
    done = subprocess.run([sys.executable, "-c", CHILD, str(BUILD_DIR / "python"), json.dumps(GROWING), HELD, SMALL],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["ended"] == ["OperationalError: out of memory: the statement was ended"] * len(GROWING)
    assert out["held"] == "OperationalError: out of memory: the statement was ended"
    assert out["after"] == [out["unlimited"]] * (len(GROWING) + 1)
