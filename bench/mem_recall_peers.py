"""The peers of mem_recall_bench, on the data set it wrote to a folder
(base.f32: n vectors of 384 float32, unit length; meta.tsv: id, text,
importance, created_at in microseconds; queries.f32 and queries.txt; the
first query is the bench's cold one):

- PostgreSQL 15 (bench/pg_cluster.py), without pgvector (not packaged for
  Debian 12): the hybrid recall as one prepared statement: the 4096 nearest
  rows by exact cosine distance over a float4[] column, ts_rank ('simple'
  configuration, the query words OR-ed) over a GIN-indexed tsvector, and
  the fusion of the four components with the default weights (0.45, 0.2,
  0.2, 0.15), min-max normalised over the window like ours; k 10. Run up
  to MEM_RECALL_PG_MAX atoms (default 100000): beyond, loading the arrays
  as text takes longer than the whole bench.
- hnswlib (python3-hnswlib; M 16, ef_construction 200, ef 64; built with
  four threads, queried with one): knn_query k 4096, the size of our
  semantic window, with its recall@10 against exact search.

Usage: mem_recall_peers.py FOLDER N TRUTH_QUERIES. Prints one line per peer.
"""
import os
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_cluster  # noqa: E402

DIM = 384
WINDOW = 4096
PG_QUERIES = 20


def load(folder):
    base = np.fromfile(os.path.join(folder, "base.f32"), dtype=np.float32).reshape(-1, DIM)
    queries = np.fromfile(os.path.join(folder, "queries.f32"), dtype=np.float32).reshape(-1, DIM)
    with open(os.path.join(folder, "queries.txt")) as f:
        texts = [line.rstrip("\n") for line in f]
    with open(os.path.join(folder, "meta.tsv")) as f:
        meta = [line.rstrip("\n").split("\t") for line in f]
    return base, queries, texts, meta


def exact_top10(base, queries):
    return [np.argsort(-(base @ q), kind="stable")[:10] for q in queries]


def recall_at_10(found, truth):
    return len(set(found[:10]) & set(truth)) / 10.0


def hnswlib_peer(base, queries, truth):
    try:
        import hnswlib
    except ImportError:
        print("hnswlib: not installed (python3-hnswlib)")
        return
    index = hnswlib.Index(space="cosine", dim=DIM)
    start = time.perf_counter()
    index.init_index(max_elements=len(base), M=16, ef_construction=200, random_seed=100)
    index.set_num_threads(4)
    index.add_items(base, np.arange(len(base)))
    built = time.perf_counter() - start
    index.set_num_threads(1)
    index.set_ef(64)
    index.knn_query(queries[1], k=WINDOW)
    times, recalls = [], []
    for q in range(1, len(queries)):
        start = time.perf_counter()
        labels, _ = index.knn_query(queries[q], k=WINDOW)
        times.append((time.perf_counter() - start) * 1000)
        if q - 1 < len(truth):
            recalls.append(recall_at_10(labels[0].tolist(), truth[q - 1].tolist()))
    print(f"hnswlib (built in {built:.1f} s): knn_query k {WINDOW} p50 {statistics.median(times):.2f} ms, "
          f"recall@10 {sum(recalls) / len(recalls):.3f}")


def vector_text(v):
    return "{" + ",".join(f"{x:.7g}" for x in v) + "}"


def postgres_peer(folder, base, queries, texts, meta):
    limit = int(os.environ.get("MEM_RECALL_PG_MAX", "100000"))
    if len(base) > limit:
        print(f"postgresql: skipped above {limit} atoms (MEM_RECALL_PG_MAX)")
        return
    rows = os.path.join(folder, "pg_rows.tsv")
    with open(rows, "w") as f:
        for (atom_id, text, importance, created), v in zip(meta, base):
            f.write(f"{atom_id}\t{text}\t{importance}\t{int(created) / 1e6}\t{vector_text(v)}\n")
    os.chmod(folder, 0o755)
    os.chmod(rows, 0o644)
    fused = (
        "PREPARE hybrid(float4[], text) AS "
        "WITH q AS (SELECT $1 AS v, to_tsquery('simple', $2) AS tq), "
        f"win AS (SELECT a.id, a.score, a.created_at, a.tsv, "
        "1 - (SELECT sum(x * y) FROM unnest(a.emb, q.v) AS t(x, y)) AS d "
        f"FROM atoms a, q WHERE a.region_id = 1 ORDER BY d LIMIT {WINDOW}), "
        "s AS (SELECT w.id, w.d, w.score, w.created_at, ts_rank(w.tsv, q.tq) AS kw FROM win w, q), "
        "m AS (SELECT min(d) dmin, max(d) dmax, max(kw) kmax, min(score) smin, max(score) smax FROM s) "
        "SELECT s.id, 0.45 * (m.dmax - s.d) / greatest(m.dmax - m.dmin, 1.1920929e-7) "
        "+ 0.2 * (CASE WHEN m.kmax > 0 THEN s.kw / m.kmax ELSE 0 END) "
        "+ 0.2 * exp(-0.6931472 * greatest(extract(epoch FROM now() - s.created_at), 0) / 86400 / 30) "
        "+ 0.15 * (s.score - m.smin) / greatest(m.smax - m.smin, 1.1920929e-7) AS fused "
        "FROM s, m ORDER BY fused DESC, s.id LIMIT 10;"
    )
    lines = [
        "SET max_parallel_workers_per_gather = 0;",
        "SET work_mem = '256MB';",
        "CREATE TABLE atoms(id bigint PRIMARY KEY, region_id bigint NOT NULL, text_content text, "
        "score real, created_at timestamptz NOT NULL, emb float4[] NOT NULL, tsv tsvector);",
        "CREATE TEMP TABLE load(id bigint, text_content text, score real, created double precision, "
        "emb float4[]);",
        f"\\copy load FROM '{rows}'",
        "INSERT INTO atoms SELECT id, 1, text_content, score, to_timestamp(created), emb, "
        "to_tsvector('simple', text_content) FROM load;",
        "DROP TABLE load;",
        "CREATE INDEX atoms_tsv ON atoms USING gin(tsv);",
        "VACUUM ANALYZE atoms;",
        fused,
        "\\pset format unaligned",
        "\\pset tuples_only on",
        "\\o /dev/null",
        "\\timing on",
    ]
    count = min(PG_QUERIES, len(queries) - 1)
    for q in range(1, count + 2):
        words = " | ".join(w for w in texts[q].split() if w)
        lines.append(f"EXECUTE hybrid('{vector_text(queries[q])}', '{words}');")
    try:
        out = pg_cluster.run_script(lines, port="54393")
    except subprocess.CalledProcessError as e:
        print(f"postgresql: failed: {e.stderr.strip()[:300]}")
        return
    if out is None:
        print("postgresql: not available (initdb and pg_ctl not on the PATH)")
        return
    times = [float(line.split()[1]) for line in out.splitlines() if line.startswith("Time:")]
    warm = times[-count:]
    print(f"postgresql 15 hybrid statement: p50 {statistics.median(warm):.2f} ms over {count} queries "
          "(the first discarded)")


def main():
    folder, n, truth_queries = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    base, queries, texts, meta = load(folder)
    assert len(base) == n
    truth = exact_top10(base, queries[1:1 + truth_queries])
    hnswlib_peer(base, queries, truth)
    postgres_peer(folder, base, queries, texts, meta)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
