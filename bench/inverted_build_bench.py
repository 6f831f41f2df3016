"""Inverted index builds from Python on a file-backed table
d(id INTEGER PRIMARY KEY, doc JSONB, body TEXT) of made-up users: doc is a small
object (a unique name, a tier, two tags out of a hundred), body ten words drawn
with a skew from a vocabulary of 20,000 (a few words in most rows, most words
in few):

  gin        CREATE INDEX d_doc ON d USING gin (doc)                          (jsonb_ops)
  gin_path   CREATE INDEX d_doc ON d USING gin (doc) WITH (ops = jsonb_path_ops)
  fts        CREATE INDEX d_body ON d USING fts (body)                        (english)

Peers: the standard library's sqlite3 builds an FTS5 index (porter tokenizer)
over the same rows as external content (`INSERT INTO f(f) VALUES('rebuild')`);
PostgreSQL 15, in a private cluster (pg_cluster.py), builds
`gin (doc)`, `gin (doc jsonb_path_ops)` and `gin (to_tsvector('english', body))`.
Our engine and sqlite3 run each build in a fresh child process, interleaved
over the rounds, with the peak heap (anonymous resident memory above what the
process held once the database was open); PostgreSQL runs its rounds in one
cluster after them, its build memory bounded by maintenance_work_mem.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/inverted_build_bench.py DIR [rows] [--rounds N] [--only gin,gin_path,fts] [--no-pg] [--baseline PYTHON_DIR]

--baseline also runs another build of our module (say, build/python of the
main branch) in the same rounds, on the same file.

Each engine's file (and the rows as TSV for PostgreSQL's COPY) is made once per
row count and reused; the index a run adds is dropped again in the same process.
"""
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402
from table_statements_bench import connect, param, parent_options, run_as_child, with_peak  # noqa: E402

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "pa", "do", "fu", "gi", "ha", "je", "bo"]
VOCABULARY = 20_000
OURS = {
    "gin": "CREATE INDEX d_doc ON d USING gin (doc)",
    "gin_path": "CREATE INDEX d_doc ON d USING gin (doc) WITH (ops = jsonb_path_ops)",
    "fts": "CREATE INDEX d_body ON d USING fts (body)",
}
POSTGRES = {
    "gin": "CREATE INDEX d_doc ON d USING gin (doc);",
    "gin_path": "CREATE INDEX d_doc ON d USING gin (doc jsonb_path_ops);",
    "fts": "CREATE INDEX d_body ON d USING gin (to_tsvector('english', body));",
}


def word(i):
    out = ""
    for _ in range(4):
        out += SYLLABLES[i % 16]
        i //= 16
    return out


def row(n):
    h = (n * 2654435761) & 0xFFFFFFFF
    doc = json.dumps({"user": "user%07d" % n, "tier": n % 7, "tags": ["t%d" % (n % 97), "t%d" % (n * 31 % 89)]},
                     separators=(",", ":"))
    words = []
    for k in range(10):
        h = (h * 1103515245 + 12345 + k) & 0xFFFFFFFF
        words.append(word(int(VOCABULARY * (h / 2 ** 32) ** 3)))
    return n, doc, " ".join(words)


def prepare(engine, path, rows):
    db = connect(engine, path)
    doc_type = "JSONB" if engine == "orvanta" else "TEXT"
    db.execute("CREATE TABLE d (id INTEGER PRIMARY KEY, doc %s, body TEXT)" % doc_type)
    sql = "INSERT INTO d VALUES (%s, %s, %s)" % (param(engine, 1), param(engine, 2), param(engine, 3))
    db.execute("BEGIN")
    for n in range(rows):
        db.execute(sql, row(n))
    db.execute("COMMIT")


def write_tsv(path, rows):
    with open(path + ".part", "w") as f:
        for n in range(rows):
            f.write("%d\t%s\t%s\n" % row(n))
    os.rename(path + ".part", path)
    os.chmod(path, 0o644)


def child(kind, engine, path, rows):
    db = connect(engine, path)
    if engine == "orvanta":
        seconds, heap = with_peak(lambda: db.execute(OURS[kind]))
        db.execute("DROP INDEX %s" % ("d_body" if kind == "fts" else "d_doc"))
    else:
        def build():
            db.execute("CREATE VIRTUAL TABLE f USING fts5(body, content='d', content_rowid='id', "
                       "tokenize='porter')")
            db.execute("INSERT INTO f(f) VALUES('rebuild')")
        seconds, heap = with_peak(build)
        db.execute("DROP TABLE f")
    print("%f %f" % (seconds, heap))


def run_child(engine, *args, python_dir=None):
    env = dict(os.environ)
    if python_dir:
        env["PYTHONPATH"] = python_dir
    out = subprocess.run([sys.executable, "-P", __file__, "--child", engine, *map(str, args)],
                         check=True, capture_output=True, text=True, env=env).stdout
    return [float(v) for v in out.split()]


def postgres_times(tsv, kinds, rounds):
    """Build times in ms per kind, or None without PostgreSQL."""
    lines = ["CREATE TABLE d (id bigint PRIMARY KEY, doc jsonb, body text);",
             "\\copy d FROM '%s'" % tsv, "VACUUM ANALYZE d;", "SHOW maintenance_work_mem;", "\\timing on"]
    for _ in range(rounds):
        for kind in kinds:
            lines += [POSTGRES[kind], "DROP INDEX %s;" % ("d_body" if kind == "fts" else "d_doc")]
    out = pg_cluster.run_script(lines, port="54393")
    if out is None:
        return None, None
    times = [float(line.split()[1]) for line in out.splitlines() if line.startswith("Time:")]
    work_mem = next(line.strip() for line in out.splitlines() if line.strip().endswith("MB"))
    # Each round: a build, then its DROP.
    builds = times[0::2]
    return {kind: builds[i::len(kinds)] for i, kind in enumerate(kinds)}, work_mem


def main():
    if run_as_child(prepare, child):
        return
    directory, rows, rounds, kinds = parent_options(OURS)
    os.makedirs(directory, exist_ok=True)
    paths = {}
    for engine in ("orvanta", "sqlite"):
        paths[engine] = os.path.join(directory, "%s-docs-%d.db" % (engine, rows))
        if not os.path.exists(paths[engine]):
            run_child(engine, "prepare", paths[engine], rows)
    baseline = sys.argv[sys.argv.index("--baseline") + 1] if "--baseline" in sys.argv else None
    results = {kind: {"orvanta": [], "baseline": [], "sqlite": []} for kind in kinds}
    for _ in range(rounds):
        for kind in kinds:
            results[kind]["orvanta"].append(run_child("orvanta", kind, paths["orvanta"], rows))
            if baseline:
                results[kind]["baseline"].append(
                    run_child("orvanta", kind, paths["orvanta"], rows, python_dir=baseline))
            if kind == "fts":
                results[kind]["sqlite"].append(run_child("sqlite", kind, paths["sqlite"], rows))
    pg, work_mem = None, None
    if "--no-pg" not in sys.argv:
        tsv = os.path.join(directory, "docs-%d.tsv" % rows)
        if not os.path.exists(tsv):
            write_tsv(tsv, rows)
        pg, work_mem = postgres_times(tsv, kinds, rounds)
    for kind in kinds:
        print("%s, %d rows (median of %d runs)" % (kind, rows, rounds))
        ours = statistics.median(r[0] for r in results[kind]["orvanta"]) * 1000
        heap = statistics.median(r[1] for r in results[kind]["orvanta"])
        print("  %-10s %9.1f ms   peak heap +%.1f MiB" % ("orvanta", ours, heap))
        if results[kind]["baseline"]:
            theirs = statistics.median(r[0] for r in results[kind]["baseline"]) * 1000
            peer_heap = statistics.median(r[1] for r in results[kind]["baseline"])
            print("  %-10s %9.1f ms   peak heap +%.1f MiB   ours %.2fx" % ("baseline", theirs, peer_heap,
                                                                           ours / theirs))
        if results[kind]["sqlite"]:
            theirs = statistics.median(r[0] for r in results[kind]["sqlite"]) * 1000
            peer_heap = statistics.median(r[1] for r in results[kind]["sqlite"])
            print("  %-10s %9.1f ms   peak heap +%.1f MiB   ours %.2fx" % ("sqlite", theirs, peer_heap,
                                                                           ours / theirs))
        if pg:
            theirs = statistics.median(pg[kind])
            print("  %-10s %9.1f ms   maintenance_work_mem %s   ours %.2fx" % ("postgres", theirs, work_mem,
                                                                                  ours / theirs))


if __name__ == "__main__":
    main()
