"""Memory.link, Memory.unlink and Memory.fetch_edges: kind names in any
ASCII case, the edge dicts, argument conversion before kind parsing, and
engine errors. Edges are planted with SQL or linked through the same
Database."""
import pytest

import orvantadb

KINDS = "causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|similar_to"


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(2))
    return m


def atoms(mem, n):
    return [mem.remember("r", {"kind": "k", "text": f"t{i}"}) for i in range(n)]


def plant(db, src, dst, kind, weight=None, evidence=None):
    db.execute("INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) "
               "VALUES ($1, $2, $3, COALESCE($4, 1.0), $5)", [src, dst, kind, weight, evidence])


def test_fetch_edges_gives_ordered_dicts_and_filters(mem, mem_db):
    a, b, c = atoms(mem, 3)
    plant(mem_db, a, b, "causes", 0.5, '{"why": [1, null]}')
    plant(mem_db, b, a, "similar_to")
    plant(mem_db, b, c, "similar_to", 2.0)
    plant(mem_db, a, c, "refines")

    edges = mem.fetch_edges("R")
    assert [(e["src"], e["dst"], e["kind"]) for e in edges] == [
        (a, b, "causes"), (a, c, "refines"), (b, a, "similar_to"), (b, c, "similar_to")]
    assert list(edges[0]) == ["src", "dst", "kind", "weight", "evidence"]
    assert edges[0]["weight"] == 0.5 and edges[0]["evidence"] == {"why": [1, None]}
    assert edges[2]["weight"] == 1.0 and edges[2]["evidence"] is None

    def pairs(**filters):
        return [(e["src"], e["dst"]) for e in mem.fetch_edges("r", **filters)]

    assert pairs(kind="SIMILAR_TO") == [(b, a), (b, c)]
    assert pairs(src=b, kind="similar_to", dst=c) == [(b, c)]
    assert pairs(dst=c) == [(a, c), (b, c)]
    assert pairs(src=None, dst=None, kind=None) == pairs()
    assert pairs(limit=1) == [(a, b)]
    assert pairs(limit=0) == []
    assert pairs(src=c) == []


def test_fetch_edges_reads_at_most_1000_by_default(mem, mem_db):
    ids = atoms(mem, 33)
    mem_db.execute("INSERT INTO memory_edges (src_id, dst_id, kind) SELECT s.id, d.id, 'causes' "
                   "FROM memory_atoms_d2_cosine s, memory_atoms_d2_cosine d WHERE s.id <> d.id")
    assert len(ids) * (len(ids) - 1) > 1000
    assert len(mem.fetch_edges("r")) == 1000
    assert len(mem.fetch_edges("r", limit=2000)) == len(ids) * (len(ids) - 1)


def test_unlink_removes_one_exact_edge(mem, mem_db):
    a, b = atoms(mem, 2)
    plant(mem_db, a, b, "causes")
    plant(mem_db, a, b, "depends_on")
    assert mem.unlink("r", a, b, "similar_to") is False
    assert mem.unlink("r", b, a, "causes") is False
    assert mem.unlink("R", a, b, "CaUsEs") is True
    assert mem.unlink("r", src=a, dst=b, kind="causes") is False
    assert mem_db.query("SELECT kind FROM memory_edges").rows == [("depends_on",)]


def test_link_writes_one_edge_per_triple_and_refuses_cycles(mem):
    a, b, c = atoms(mem, 3)
    assert mem.link("R", a, b, "CAUSES") is None
    mem.link("r", a, b, "causes", weight=-2.5)
    mem.link("r", src=b, dst=c, kind="depends_on", weight=3)
    assert [(e["src"], e["dst"], e["kind"], e["weight"]) for e in mem.fetch_edges("r")] == [
        (a, b, "causes", -2.5), (b, c, "depends_on", 3.0)]
    with pytest.raises(orvantadb.IntegrityError, match=f"^link {c}->{b} would create a cycle$"):
        mem.link("r", c, b, "depends_on")
    with pytest.raises(orvantadb.IntegrityError, match=f"^link {a}->{a} would create a cycle$"):
        mem.link("r", a, a, "refines")
    mem.link("r", c, b, "causes")
    for weight in (float("nan"), 1e39):
        with pytest.raises(orvantadb.DataError, match="^edge weight must be finite$"):
            mem.link("r", a, c, "causes", weight)
    with pytest.raises(orvantadb.DataError, match=f"atom {c + 100} is not live"):
        mem.link("r", a, c + 100, "causes")
    assert len(mem.fetch_edges("r")) == 3


@pytest.mark.parametrize("call, exc, message, note", [
    (lambda m: m.link("r", 1, 2, "nope", "heavy"), TypeError, None, "weight"),
    (lambda m: m.link("r", 1, 2, "causes", None), TypeError, None, "weight"),
    (lambda m: m.link("r", 1, 2, "Causes ", 1.0), ValueError,
     f"unknown edge kind 'causes ' ({KINDS})", None),
    # A misspelt kind is refused in its lower-cased form, blanks kept, and
    # without naming the argument.
    (lambda m: m.unlink("r", 1, 2, " Causes"), ValueError,
     f"unknown edge kind ' causes' ({KINDS})", None),
    (lambda m: m.fetch_edges("r", kind="similar-to"), ValueError,
     f"unknown edge kind 'similar-to' ({KINDS})", None),
    # Every argument converts before the kind is parsed.
    (lambda m: m.unlink("r", "1", 2, "nope"), TypeError, None, "src"),
    (lambda m: m.unlink("r", 1, 2.0, "nope"), TypeError, None, "dst"),
    (lambda m: m.fetch_edges("r", kind="nope", limit="5"), TypeError, None, "limit"),
    (lambda m: m.unlink("r", 1, 2, None), TypeError, None, "kind"),
    (lambda m: m.unlink(None, 1, 2, "causes"), TypeError, None, "region"),
    (lambda m: m.unlink("r", 2 ** 63, 2, "causes"), OverflowError, None, "src"),
    (lambda m: m.fetch_edges("r", limit=-1), OverflowError, None, "limit"),
    (lambda m: m.fetch_edges("r", limit=None), TypeError, None, "limit"),
    (lambda m: m.fetch_edges("r", dst=-2 ** 63 - 1), OverflowError, None, "dst"),
    (lambda m: m.fetch_edges("r", kind=7), TypeError, None, "kind"),
    # The filters are keyword-only.
    (lambda m: m.fetch_edges("r", 1), TypeError, None, None),
])
def test_argument_refusals(mem, call, exc, message, note):
    with pytest.raises(exc) as info:
        call(mem)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([f"while processing '{note}'"] if note else [])


def test_engine_errors_and_index_arguments(mem, mem_db):
    a, b = atoms(mem, 2)
    plant(mem_db, a, b, "precedes")
    with pytest.raises(orvantadb.ProgrammingError, match="region 'ghost' not found"):
        mem.fetch_edges("Ghost")
    with pytest.raises(orvantadb.ProgrammingError, match="region 'ghost' not found"):
        mem.unlink("ghost", a, b, "precedes")
    with pytest.raises(orvantadb.DataError, match=f"atom {b + 100} is not live"):
        mem.unlink("r", a, b + 100, "precedes")

    class Index:
        def __init__(self, v):
            self.v = v

        def __index__(self):
            return self.v

    assert len(mem.fetch_edges("r", src=Index(a), limit=Index(5))) == 1
    token = orvantadb.CancelToken()
    mem_db.set_cancel(token)
    token.cancel()
    for call in (lambda: mem.fetch_edges("r"), lambda: mem.unlink("r", a, b, "precedes")):
        with pytest.raises(orvantadb.OperationalError, match="the operation was cancelled"):
            call()
    mem_db.set_cancel(None)
    assert mem.unlink("r", Index(a), Index(b), "PRECEDES") is True
