"""VectorIndex, Filter and the vector functions, through the module as imported."""
import threading
import time

import pytest

np = pytest.importorskip("numpy")

import orvantadb  # noqa: E402

f32 = np.float32


def small_index(metric="l2", attrs=None, ids=None):
    vectors = np.array([[0, 0], [1, 0], [0, 2], [3, 3]], dtype=f32)
    ids = np.array([10, 11, 12, 13] if ids is None else ids, dtype=np.int64)
    return orvantadb.VectorIndex(vectors, ids, metric, attrs=attrs)


# ---- construction ----

@pytest.mark.parametrize("make, exc, message", [
    (lambda: orvantadb.VectorIndex(np.zeros((0, 3), f32), np.zeros(0, np.int64)),
     ValueError, "vectors must have at least one row"),
    (lambda: orvantadb.VectorIndex(np.zeros((3, 0), f32), np.arange(3)),
     ValueError, "dim 0 out of range (1..=65535)"),
    (lambda: orvantadb.VectorIndex(np.zeros((1, 65536), f32), np.arange(1)),
     ValueError, "dim 65536 out of range (1..=65535)"),
    (lambda: small_index("manhattan"),
     ValueError, "unknown metric 'manhattan' (l2|inner|cosine)"),
    (lambda: orvantadb.VectorIndex(np.ones((3, 2), f32), np.arange(2)),
     ValueError, "ids length 2 != 3 vector rows"),
    (lambda: orvantadb.VectorIndex(np.array([[1, np.nan]], f32), np.arange(1)),
     ValueError, "vectors contains non-finite values (NaN or inf)"),
    (lambda: small_index(attrs=np.zeros((3, 1), np.uint32)),
     ValueError, "attrs rows must match vectors rows"),
    (lambda: orvantadb.VectorIndex(np.ones((3, 2), f32), np.array([5, 7, 5])),
     orvantadb.DataError, "ANN build contains duplicate row_id 5"),
    (lambda: orvantadb.VectorIndex(np.full((1, 2), 1e38, f32), np.arange(1)),
     orvantadb.DataError, None),
    (lambda: orvantadb.VectorIndex(np.ones((2, 2), f32), np.arange(2, dtype=np.uint64)),
     TypeError, None),
    (lambda: orvantadb.VectorIndex(np.ones((2, 2), np.float64), np.arange(2)),
     TypeError, None),
    (lambda: orvantadb.VectorIndex(np.ones(2, f32), np.arange(2)), TypeError, None),
    (lambda: orvantadb.VectorIndex([[1.0]], np.arange(1)), TypeError, None),
    (lambda: small_index(None), TypeError, None),
    (lambda: small_index(attrs=np.zeros((4, 1), np.int32)), TypeError, None),
])
def test_construction_errors(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    if message is not None:
        assert str(info.value) == message
    if exc is orvantadb.DataError and message is None:
        assert str(info.value).startswith("PALIX rejected the index: invalid input: ")


def test_type_errors_name_the_argument():
    with pytest.raises(TypeError, match="'ids'"):
        orvantadb.VectorIndex(np.ones((2, 2), f32), np.arange(2, dtype=np.uint64))
    with pytest.raises(TypeError, match="'vectors'"):
        orvantadb.VectorIndex(np.ones((2, 2), np.float64), np.arange(2))


def test_properties_repr_and_metric_aliases():
    index = orvantadb.VectorIndex(np.ones((2, 3), f32), np.array([1, 2]), "ip")
    assert repr(index) == "VectorIndex(len=2, dim=3, metric=inner)"
    assert len(index) == 2 and index.dim == 3 and index.metric == "inner"
    assert small_index("COS").metric == "cosine"
    assert small_index("Euclidean").metric == "l2"
    assert small_index(metric="dot").metric == "inner"


# ---- search ----

def test_search_returns_squared_l2_nearest_first():
    ids, distances = small_index().search(np.array([1, 1], f32), k=3)
    assert ids.dtype == np.uint64 and distances.dtype == np.float32
    assert ids.tolist() == [11, 10, 12]
    assert distances.tolist() == [1.0, 2.0, 2.0]
    assert ids.flags.writeable and distances.flags.writeable


def test_search_edges():
    index = small_index(ids=[-1, 1, 2, 3])
    ids, distances = index.search(np.array([0, 0], f32), k=0)
    assert len(ids) == 0 and len(distances) == 0
    ids, _ = index.search(np.array([0, 0], f32), k=1000)
    assert len(ids) == 4
    assert ids[0] == 18446744073709551615
    ids, _ = orvantadb.VectorIndex(np.ones((3, 2), f32), np.arange(3)).search(
        np.ones(2, f32), 1000)
    assert len(ids) == 3


@pytest.mark.parametrize("call, exc, message", [
    (lambda ix: ix.search(np.array([1, 2, 3, 4], f32)[::2]), ValueError,
     "query must be C-contiguous"),
    (lambda ix: ix.search(np.array([np.inf, 0], f32)), ValueError,
     "query contains non-finite values (NaN or inf)"),
    (lambda ix: ix.search(np.zeros(3, f32)), ValueError, "query dim 3 != index dim 2"),
    (lambda ix: ix.search(np.zeros(2, f32), filter=orvantadb.Filter.eq(1, 0)), ValueError,
     "invalid input: attribute index 1 is out of range for 1 attributes"),
    (lambda ix: ix.search(np.zeros(2, f32), k=-1), OverflowError, None),
    (lambda ix: ix.search(np.zeros(2, f32), ef=-1), OverflowError, None),
    (lambda ix: ix.search(np.zeros(2, f32), k=None), TypeError, None),
    (lambda ix: ix.search(np.zeros(2, np.float64)), TypeError, None),
    (lambda ix: ix.search(np.zeros(2, f32), filter=[(0, [1])]), TypeError, None),
])
def test_search_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(small_index())
    if message is not None:
        assert str(info.value) == message


def test_one_element_strided_query_is_accepted():
    index = orvantadb.VectorIndex(np.array([[1], [5]], f32), np.array([1, 2]))
    query = np.array([4, 0], f32)[::2]
    assert index.search(query, k=1)[0].tolist() == [2]


def test_filters_on_an_index_without_attributes():
    index = small_index()
    q = np.zeros(2, f32)
    assert len(index.search(q, filter=orvantadb.Filter.eq(0, 0))[0]) == 4
    assert len(index.search(q, filter=orvantadb.Filter.eq(0, 1))[0]) == 0
    assert len(index.search(q, filter=orvantadb.Filter())[0]) == 4


def test_filters_select_rows_by_attribute():
    attrs = np.array([[9, 0, 1], [9, 0, 4], [8, 0, 1], [9, 0, 1]], np.uint32)
    index = small_index(attrs=attrs)
    q = np.zeros(2, f32)
    f = orvantadb.Filter([(2, [3, 1, 3]), (0, [9]), (2, [1, 4])])
    assert f.strength() == 2
    assert sorted(index.search(q, filter=f)[0].tolist()) == [10, 13]
    assert len(index.search(q, filter=orvantadb.Filter([(1, [2]), (1, [3])]))[0]) == 0
    # A strided attribute view builds the same index as its copy.
    wide = np.zeros((4, 6), np.uint32)
    wide[:, ::2] = attrs
    strided = small_index(attrs=wide[:, ::2])
    assert strided.search(q, filter=f)[0].tolist() == index.search(q, filter=f)[0].tolist()


@pytest.mark.parametrize("constraints, exc", [
    ("ab", TypeError),
    (5, TypeError),
    ([[0, [1]]], TypeError),
    ([(0, [1], 2)], ValueError),
    ([(0, "ab")], TypeError),
    ([(-1, [1])], OverflowError),
    ([(0, [4294967296])], OverflowError),
])
def test_filter_conversion_errors(constraints, exc):
    with pytest.raises(exc):
        orvantadb.Filter(constraints)


def test_filter_forms():
    assert orvantadb.Filter().strength() == 0
    assert orvantadb.Filter(None).strength() == 0
    assert orvantadb.Filter(constraints=[(3, (1, 2))]).strength() == 1
    assert orvantadb.Filter.eq(attr=1, val=2).strength() == 1
    with pytest.raises(TypeError, match="constraints"):
        orvantadb.Filter("ab")


# ---- agreement with references ----

def test_strided_matrix_builds_the_same_index_as_its_copy():
    rng = np.random.default_rng(7)
    wide = rng.standard_normal((300, 16)).astype(f32)
    view = wide[:, ::2]
    ids = np.arange(300, dtype=np.int64)
    a = orvantadb.VectorIndex(view, ids)
    b = orvantadb.VectorIndex(np.ascontiguousarray(view), ids)
    for q in rng.standard_normal((5, 8)).astype(f32):
        ra, rb = a.search(q, 10), b.search(q, 10)
        assert ra[0].tolist() == rb[0].tolist()
        assert ra[1].tobytes() == rb[1].tobytes()


def test_changing_the_inputs_after_construction_changes_nothing():
    vectors = np.array([[0, 0], [5, 5]], f32)
    ids = np.array([1, 2], np.int64)
    index = orvantadb.VectorIndex(vectors, ids)
    vectors[:] = 100
    ids[:] = 7
    assert index.search(np.zeros(2, f32), 1)[0].tolist() == [1]


@pytest.mark.parametrize("metric", ["l2", "inner", "cosine"])
def test_exact_search_equals_brute_force(metric):
    rng = np.random.default_rng(11)
    data = rng.standard_normal((200, 8)).astype(f32)
    ids = np.arange(1000, 1200, dtype=np.int64)
    index = orvantadb.VectorIndex(data, ids, metric)
    for q in rng.standard_normal((4, 8)).astype(f32):
        got_ids, got = index.search(q, k=200, ef=200)
        if metric == "l2":
            want = ((data.astype(np.float64) - q) ** 2).sum(axis=1)
        elif metric == "inner":
            want = -(data.astype(np.float64) @ q)
        else:
            dn = data / np.linalg.norm(data, axis=1, keepdims=True)
            want = 1 - dn.astype(np.float64) @ (q / np.linalg.norm(q))
        order = np.argsort(want, kind="stable")
        assert sorted(got_ids.tolist()) == sorted(ids.tolist())
        np.testing.assert_allclose(got, want[order], rtol=1e-4, atol=1e-4)


def test_build_releases_the_gil():
    # Just past the size below which the index is a plain scan, so a graph is
    # built: long enough for a sleeping thread to wake many times.
    rows = 20_001
    rng = np.random.default_rng(3)
    data = rng.standard_normal((rows, 4)).astype(f32)
    ids = np.arange(rows, dtype=np.int64)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        before = len(ticks)
        orvantadb.VectorIndex(data, ids)
        during = len(ticks) - before
    finally:
        done.set()
        t.join()
    assert during > 20


# ---- vector functions ----

def test_vector_function_values():
    a = np.array([1, 2, 3], f32)
    b = np.array([4, 5, 6], f32)
    empty = np.zeros(0, f32)
    assert orvantadb.vector_l2_squared(a, b) == 27.0
    assert orvantadb.vector_inner_product(a, b) == 32.0
    assert orvantadb.vector_distance(a, b, "IP") == -orvantadb.vector_inner_product(a, b)
    assert orvantadb.vector_distance(a, b) == 27.0
    assert orvantadb.vector_distance(a=a, b=b, metric="cos") == orvantadb.vector_cosine(a, b)
    assert orvantadb.vector_cosine(empty, empty) == 1.0
    assert orvantadb.vector_cosine(np.zeros(3, f32), a) == 1.0
    assert orvantadb.vector_cosine(a, a) == pytest.approx(0.0, abs=1e-7)
    assert orvantadb.vector_cosine(a, -a) == 2.0
    ip = orvantadb.vector_inner_product(empty, empty)
    assert ip == 0.0 and np.signbit(ip)
    d = orvantadb.vector_distance(empty, empty, "inner")
    assert d == 0.0 and not np.signbit(d)
    assert orvantadb.vector_l2_squared(empty, empty) == 0.0


def test_vector_normalize():
    out = orvantadb.vector_normalize(np.array([3, 4], f32))
    assert out.dtype == np.float32 and out.tolist() == [np.float32(0.6), np.float32(0.8)]
    assert out.flags.writeable
    assert orvantadb.vector_normalize(np.zeros(2, f32)).tolist() == [0.0, 0.0]
    empty = orvantadb.vector_normalize(np.zeros(0, f32))
    assert empty.dtype == np.float32 and len(empty) == 0


@pytest.mark.parametrize("call, exc, message", [
    (lambda: orvantadb.vector_distance(np.array([np.nan], f32), np.ones(1, f32), "hamming"),
     ValueError, "unknown metric 'hamming' (l2|inner|cosine)"),
    (lambda: orvantadb.vector_cosine(np.ones(3, f32), np.ones(4, f32)),
     ValueError, "length mismatch: 3 vs 4"),
    (lambda: orvantadb.vector_l2_squared(np.ones(4, f32)[::2], np.ones(2, f32)),
     ValueError, "a must be C-contiguous"),
    (lambda: orvantadb.vector_l2_squared(np.ones(2, f32), np.array([1, np.inf], f32)),
     ValueError, "b contains non-finite values (NaN or inf)"),
    (lambda: orvantadb.vector_normalize(np.array([np.nan, 1], f32)),
     ValueError, "v contains non-finite values (NaN or inf)"),
    (lambda: orvantadb.vector_inner_product(np.ones(2), np.ones(2, f32)), TypeError, None),
    (lambda: orvantadb.vector_distance(np.ones(2, f32), np.ones(2, f32), None), TypeError, None),
    (lambda: orvantadb.vector_normalize([1.0, 2.0]), TypeError, None),
])
def test_vector_function_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_one_element_strided_arguments_are_accepted():
    a = np.array([2, 0], f32)[::2]
    assert orvantadb.vector_l2_squared(a, np.ones(1, f32)) == 1.0


def test_registration_order():
    names = orvantadb._core.__all__
    start = names.index("VectorIndex")
    assert names[start:start + 7] == [
        "VectorIndex", "Filter", "vector_l2_squared", "vector_inner_product",
        "vector_cosine", "vector_distance", "vector_normalize"]
