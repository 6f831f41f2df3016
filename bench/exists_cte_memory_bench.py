"""EXISTS, = ANY and <> ALL over a join, and a recursive CTE read under
LIMIT, beside the standard library's sqlite3: wall time and the process's
peak memory above what it held once the database was open (anonymous
resident memory, sampled every millisecond), and the ratio of the two.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/exists_cte_memory_bench.py DIR [rows [query,...]]

The table is big(id INTEGER PRIMARY KEY, g INTEGER, s TEXT) with g = id % 7;
each EXISTS joins it with itself (rows x rows joined rows, 4,000,000 at the
default 2,000), correlated by g or not at all, where one row answers. The
= ANY and <> ALL queries read about 90,000 joined rows as the members of a
set (sqlite3 has neither operator: it runs IN and NOT IN, their meaning).
The recursive CTEs walk a cyclic graph of three nodes whose rows double
every round: only the LIMIT of the reader ends them, read bare, through a
filter (PostgreSQL 15: 3, 3, 3, 3, 3), as a derived table under count(*)
(40) and through a join (10 rows). The DELETE runs inside a transaction
that is rolled back. Each query runs in a fresh child process, twice.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import bench_main, load_big_table, measure_twice  # noqa: E402

WALK = "WITH RECURSIVE reach AS (SELECT 1 AS node UNION ALL SELECT e.dst FROM e JOIN reach ON e.src = reach.node) "
REACH = WALK + "SELECT node FROM reach LIMIT 40"
MEMBERS = "SELECT a.id FROM big a, big b WHERE a.g = b.g AND b.id < 315"

# name: (orvanta's text, sqlite3's text)
QUERIES = {
    "exists_correlated": ("SELECT count(*) FROM big w WHERE EXISTS "
                          "(SELECT 1 FROM big a, big b WHERE a.g = w.g AND b.g = w.g)",) * 2,
    "exists_uncorrelated": ("SELECT count(*) FROM big w WHERE EXISTS "
                            "(SELECT 1 FROM big a, big b WHERE a.g = b.g + 100)",) * 2,
    "not_exists": ("SELECT count(*) FROM big w WHERE NOT EXISTS "
                   "(SELECT 1 FROM big a, big b WHERE a.g = w.g AND b.g = w.g + 1)",) * 2,
    "delete_exists": ("DELETE FROM big WHERE EXISTS "
                      "(SELECT 1 FROM big a, big b WHERE a.g = big.g AND b.g = big.g AND a.id < b.id)",) * 2,
    "eq_any_join": ("SELECT count(*) FROM big w WHERE w.id < 1000 AND w.id = ANY (%s)" % MEMBERS,
                    "SELECT count(*) FROM big w WHERE w.id < 1000 AND w.id IN (%s)" % MEMBERS),
    "ne_all_join": ("SELECT count(*) FROM big w WHERE w.id < 1000 AND w.id <> ALL (%s)" % MEMBERS,
                    "SELECT count(*) FROM big w WHERE w.id < 1000 AND w.id NOT IN (%s)" % MEMBERS),
    "recursive_limit": (REACH,) * 2,
    "recursive_filter_limit": (WALK + "SELECT node FROM reach WHERE node = 3 LIMIT 5",) * 2,
    "recursive_derived_limit": (WALK + "SELECT count(*) FROM (SELECT node FROM reach LIMIT 40) q",) * 2,
    "recursive_join_limit": (WALK + "SELECT r.node, e.dst FROM reach r JOIN e ON e.src = r.node LIMIT 10",) * 2,
}


def load(directory, rows):
    load_big_table(directory, rows, (
        "CREATE TABLE e (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER)",
        "INSERT INTO e VALUES (1, 1, 2), (2, 2, 3), (3, 3, 1), (4, 1, 3), (5, 2, 1), (6, 3, 2)"))


def child(engine, path, name):
    measure_twice(engine, path, name, QUERIES[name][0 if engine == "orvanta" else 1], width=20)


if __name__ == "__main__":
    bench_main(__file__, load, child, 2000, QUERIES)
