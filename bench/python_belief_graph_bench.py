"""The belief graph as a Python user drives it, beside stand-ins written with
the standard library in the same run.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_belief_graph_bench.py [tasks] [checks]

Rows (defaults: 10,000 tasks, 10,000 checks; both sides in memory):
  add_task          BeliefGraph.add_task with one dependency (plans of ten
                    steps: each task but a plan's first depends on the one
                    before it), beside sqlite3 inserting the same atom row
                    and its edge rows in one transaction each
  next_unblocked    next_unblocked_tasks over those tasks (the first half
                    done), beside the equivalent sqlite3 query over the same
                    rows and edge table
  verify_chain      verify_chain over the recorded checks, beside a Python
                    loop re-encoding each exported check canonically and
                    re-hashing the chain with hashlib.blake2b (a stand-in of
                    similar cost: no BLAKE3 module ships with Python)
  read floor        the read verify_chain starts with, rows counted instead
                    of decoded: what verify_chain costs before any of its
                    own work
Targets: next_unblocked within 2x of the sqlite3 query; verify_chain at least
10x the Python loop. Every ratio is printed in one run.
"""
import hashlib
import json
import sqlite3
import struct
import sys
import time

import orvantadb
from orvantadb import BeliefGraph, CoInstantiationCheck, Goal, SelfModel, Task

VERDICTS = {"pass": 0, "violation": 1, "drift": 2}
# Tasks per plan: the length of each dependency chain (every link checks the
# chain behind it for a cycle).
PLAN_STEPS = 10


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best_of(fn, runs=3):
    return min(timed(fn)[0] for _ in range(runs))


# ---- orvantadb ----

def open_graph():
    db = orvantadb.connect(":memory:", key="bench",
                           options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    mem.create_region("bench", orvantadb.MockEmbedder(8))
    return db, mem, BeliefGraph(mem, "bench")


def add_tasks(graph, goal, n):
    ids = []
    for i in range(n):
        status = "done" if i < n // 2 else "pending"
        deps = ids[-1:] if i % PLAN_STEPS else []
        ids.append(graph.add_task(Task(f"task {i}", status=status), deps, goal))
    return ids


def record_checks(graph, n):
    goal = graph.add_goal(Goal("audit"))
    self_model = graph.set_self_model(SelfModel("bench"))
    action = graph.add_task(Task("act"), [], goal)
    for i in range(n):
        graph.record_check(CoInstantiationCheck(f"step {i}", goal, self_model, True, True,
                                                i % 7, 5), action)


def encode(check):
    """The canonical bytes of a check, as the engine hashes them."""
    action = check.action_id.encode()
    prev = check.prev_hash.encode()
    return b"".join([
        struct.pack("<IQ", check.version, len(action)), action,
        struct.pack("<qqBBBIIqQ", check.goal_ref, check.self_model_ref, check.has_provenance,
                    check.constraints_satisfied, VERDICTS[check.verdict], check.drift_count,
                    check.drift_bound, check.timestamp_micros, len(prev)),
        prev])


# The stand-in hash differs from the engine's, so every check counts as a
# breach here: the walk does the same work either way.
def python_chain_walk(trail):
    expected, breaches = "", 0
    for check in trail:
        breaches += check.prev_hash != expected
        breaches += hashlib.blake2b(encode(check), digest_size=32).hexdigest() != check.this_hash
        expected = check.this_hash
    return breaches


def audit_rows_read(db):
    """A run of the read verify_chain starts with (the region's live audit
    rows, the same index walk, row fetches and expiry test) counted instead
    of decoded: the floor of verify_chain on this storage. Each run gets a
    clock literal of its own, so no result is kept from the run before."""
    table = next(t for t in db.tables() if t.startswith("memory_atoms_"))
    region = db.query("SELECT id FROM memory_regions WHERE name = 'bench'").rows[0][0]
    now = [int(time.time() * 1e6)]

    def run():
        now[0] += 1
        return db.query(f"SELECT count(*) FROM {table} WHERE region_id = {region} AND kind = 'audit' "
                        f"AND (expires_at IS NULL OR expires_at > {now[0]})")
    return run


# ---- sqlite3 ----

def open_sqlite():
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT, text TEXT, payload TEXT)")
    db.execute("CREATE INDEX atoms_kind ON atoms (kind, id)")
    db.execute("CREATE TABLE edges (src INTEGER, dst INTEGER, kind TEXT, weight REAL, "
               "PRIMARY KEY (src, dst, kind))")
    db.execute("CREATE INDEX edges_dst ON edges (dst, kind)")
    db.execute("INSERT INTO atoms VALUES (1, 'goal', 'g', '{}')")
    return db


def sqlite_add_tasks(db, n):
    previous = None
    for i in range(n):
        status = "done" if i < n // 2 else "pending"
        payload = json.dumps({"description": f"task {i}", "status": status, "attempts": 0,
                              "last_error": None})
        db.execute("BEGIN")
        task = db.execute("INSERT INTO atoms (kind, text, payload) VALUES ('task', ?, ?)",
                          (f"task {i}", payload)).lastrowid
        if i % PLAN_STEPS:
            db.execute("INSERT INTO edges VALUES (?, ?, 'depends_on', 1.0)", (task, previous))
        db.execute("INSERT INTO edges VALUES (?, 1, 'refines', 1.0)", (task,))
        db.execute("COMMIT")
        previous = task


SQLITE_UNBLOCKED = """
SELECT t.id, t.payload FROM atoms t
WHERE t.kind = 'task' AND json_extract(t.payload, '$.status') = 'pending'
  AND NOT EXISTS (
    SELECT 1 FROM edges e LEFT JOIN atoms d ON d.id = e.dst AND d.kind = 'task'
    WHERE e.src = t.id AND e.kind = 'depends_on'
      AND (d.id IS NULL OR json_extract(d.payload, '$.status') <> 'done'))
ORDER BY t.id
"""


def main():
    tasks = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    checks = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000

    db, _, graph = open_graph()
    goal = graph.add_goal(Goal("plan"))
    ours_add, _ = timed(lambda: add_tasks(graph, goal, tasks))
    lite = open_sqlite()
    lite_add, _ = timed(lambda: sqlite_add_tasks(lite, tasks))
    assert len(graph.next_unblocked_tasks()) == len(lite.execute(SQLITE_UNBLOCKED).fetchall())
    ours_ready = best_of(graph.next_unblocked_tasks)
    lite_ready = best_of(lambda: lite.execute(SQLITE_UNBLOCKED).fetchall())
    db.close()

    db, _, graph = open_graph()
    record_checks(graph, checks)
    trail = graph.export_audit_trail()
    assert graph.verify_chain().valid
    ours_verify = best_of(graph.verify_chain)
    python_verify = best_of(lambda: python_chain_walk(trail))
    read_floor = best_of(audit_rows_read(db))
    db.close()

    print(f"add_task        {tasks / ours_add:12.0f} tasks/s   sqlite3 {tasks / lite_add:12.0f}"
          f"   ratio {ours_add / lite_add:6.2f}x time")
    print(f"next_unblocked  {ours_ready * 1e3:12.2f} ms        sqlite3 {lite_ready * 1e3:12.2f} ms"
          f"   ratio {ours_ready / lite_ready:6.2f}x time (target <= 2x)")
    print(f"verify_chain    {ours_verify * 1e3:12.2f} ms        python  {python_verify * 1e3:12.2f} ms"
          f"   speed-up {python_verify / ours_verify:6.2f}x (target >= 10x)")
    print(f"  read floor    {read_floor * 1e3:12.2f} ms        python  {python_verify * 1e3:12.2f} ms"
          f"   the audit rows' read alone, no decoding or hashing")


if __name__ == "__main__":
    main()
