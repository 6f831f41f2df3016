"""Sync between two shells of a table keyed by DOUBLE PRECISION whose key is
0.0 at one side and -0.0 at the other (or NaN and -NaN): SQL calls the two
keys one value and refuses the second row as a duplicate, so the receiver
refuses the table, naming it, and keeps its one row."""
import pytest

from test_shell_sync import Listener, make_db, shell, sync_lines

REFUSAL = ("table 't' would hold two rows under one key: the sending side's key and one here are "
           "equal in SQL (0.0 and -0.0, or NaN and -NaN) but stored apart; nothing of 't' was applied")


@pytest.mark.parametrize("here, there", [
    ("0.0", "-0.0"),
    ("-0.0", "0.0"),
    ("'NaN'::DOUBLE PRECISION", "-('NaN'::DOUBLE PRECISION)"),
])
def test_a_key_twin_refuses_the_table_at_the_receiver(tmp_path, here, there):
    make = "CREATE TABLE t (k DOUBLE PRECISION PRIMARY KEY, v TEXT)"
    a = make_db(tmp_path, "a.odb", [make, f"INSERT INTO t VALUES ({there}, 'sent')"])
    b = make_db(tmp_path, "b.odb", [make, f"INSERT INTO t VALUES ({here}, 'kept')"])
    listener = Listener(b)
    out, _, code = sync_lines(a, listener.port)
    r_out, _, r_code = listener.finish()
    assert code == 1 and out.endswith(f"{REFUSAL}\n"), out
    assert r_code == 1 and REFUSAL in r_out, r_out
    # One row under the key, the receiver's own: SQL and the tree agree.
    assert shell(b, "SELECT count(*) AS n, min(v) AS v FROM t;\n")[0] == "n,v\n1,kept\n"
    assert shell(b, ".verify\n")[2] == 0
