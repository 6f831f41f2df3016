"""DISTINCT and IN (subquery) over a join whose rows far outnumber their
distinct values, beside the same rows under GROUP BY and beside the standard
library's sqlite3: wall time and the process's peak memory above what it held
once the database was open (anonymous resident memory, sampled every
millisecond: mapped file pages are not counted).

    PYTHONPATH=build/python /usr/bin/python3 -P bench/distinct_join_memory_bench.py DIR [rows [query,...]]

The table is big(id INTEGER PRIMARY KEY, g INTEGER, s TEXT) with g = id % 7;
each query joins it with itself, rows x rows joined rows (4,000,000 at the
default 2,000), and keeps 7 values of g or `rows` values of id. The DELETE
runs inside a transaction that is rolled back. Each query runs in a fresh
child process (so each peak is its own), twice: a first run and a second one
under another text.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import bench_main, load_big_table, measure_twice  # noqa: E402

QUERIES = {
    "group_by": "SELECT a.g FROM big a, big b GROUP BY a.g",
    "distinct": "SELECT DISTINCT a.g FROM big a, big b",
    "distinct_two": "SELECT DISTINCT a.g, b.g FROM big a, big b ORDER BY 2 DESC, 1",
    "distinct_id": "SELECT DISTINCT a.id FROM big a, big b WHERE a.g = b.g",
    "in_join": "SELECT count(*) FROM big WHERE g IN (SELECT a.g FROM big a, big b WHERE a.id < b.id)",
    "delete_in_join": "DELETE FROM big WHERE id IN (SELECT a.id FROM big a, big b WHERE a.g = b.g)",
}



def load(directory, rows):
    load_big_table(directory, rows)


def child(engine, path, name):
    measure_twice(engine, path, name, QUERIES[name])


if __name__ == "__main__":
    bench_main(__file__, load, child, 2000, QUERIES)
