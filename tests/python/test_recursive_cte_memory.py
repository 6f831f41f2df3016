"""A recursive CTE whose rows outgrow the memory the process may have: the
failed allocation ends the statement with an error, as its memory bound
does, and the surrounding transaction goes on: its earlier writes commit.
The limit is an address-space limit (RLIMIT_AS) set in a child process, a
little above what the child already maps."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR

CHILD = textwrap.dedent("""
    import json, resource, sys
    sys.path.insert(0, sys.argv[2])
    import orvantadb

    def mapped_bytes():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    db = orvantadb.connect(sys.argv[1], key="pw", create=True,
                           options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    db.execute("CREATE TABLE e (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER)")
    # Every node has two successors: each round doubles the rows.
    db.execute("INSERT INTO e VALUES (1, 1, 2), (2, 1, 3), (3, 2, 1), (4, 2, 3), (5, 3, 1), (6, 3, 2)")
    db.execute("CREATE TABLE kept (id INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    db.execute("INSERT INTO kept VALUES (1), (2)")
    out = {}
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (mapped_bytes() + (256 << 20), hard))
    try:
        db.execute("WITH RECURSIVE reach(node, depth) AS (SELECT 1, 0 UNION ALL "
                   "SELECT e.dst, r.depth + 1 FROM reach r JOIN e ON e.src = r.node) "
                   "SELECT count(*) FROM reach")
        out["statement"] = "answered"
    except Exception as ex:
        out["statement"] = type(ex).__name__ + ": " + str(ex)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    db.execute("INSERT INTO kept VALUES (3)")
    db.execute("COMMIT")
    db.close()
    db = orvantadb.connect(sys.argv[1], key="pw", options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    out["kept"] = [r[0] for r in db.execute("SELECT id FROM kept ORDER BY id").rows]
    print(json.dumps(out))
""")


# A sanitizer's shadow memory does not fit under such a limit.
@pytest.mark.skipif(bool(os.environ.get("ORVANTA_SANITIZER")), reason="address-space limit under a sanitizer")
def test_failed_allocation_ends_the_statement_and_the_transaction_commits(tmp_path):
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "t.odb"), str(BUILD_DIR / "python")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["statement"] == "OperationalError: out of memory: the statement was ended"
    assert out["kept"] == [1, 2, 3]
