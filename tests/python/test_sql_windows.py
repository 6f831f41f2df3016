"""Window functions through the Python module: a running total and a rank per
group come back as ordinary result columns."""
from conftest import requires_sql

pytestmark = requires_sql


def test_running_total_and_rank_per_group(mem_db):
    mem_db.execute("CREATE TABLE sales (id INTEGER PRIMARY KEY, region TEXT, amount INTEGER)")
    mem_db.execute("INSERT INTO sales VALUES (1, 'north', 5), (2, 'south', 7), (3, 'north', 3), "
                   "(4, 'north', 5), (5, 'south', 1)")
    r = mem_db.query("SELECT id, SUM(amount) OVER (PARTITION BY region ORDER BY id) AS running, "
                     "RANK() OVER (PARTITION BY region ORDER BY amount DESC) FROM sales ORDER BY id")
    assert r.columns == ["id", "running", "RANK()"]
    assert r.rows == [(1, 5, 1), (2, 7, 1), (3, 8, 3), (4, 13, 1), (5, 8, 2)]
