"""connect: in-memory databases, files, and sharing one engine per file."""
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvantadb
from conftest import connect_file, opts, strace_env


@pytest.mark.parametrize("path", [None, "", ":memory:"])
def test_in_memory_spellings_give_independent_databases(path, tmp_path):
    a = orvantadb.connect(path, key="k", options=opts())
    b = orvantadb.connect(path, key="other", options=opts())
    assert repr(a) == repr(b) == "Database(open)"
    a.close()
    assert not b.is_closed
    assert not (tmp_path / ":memory:").exists()


def test_memory_spelling_is_exact(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    orvantadb.connect(" :memory:", key="k", options=opts()).close()
    assert (tmp_path / " :memory:").exists()


@pytest.mark.parametrize("path_kind", ["memory", "file"])
def test_cache_size_zero_is_refused(tmp_path, path_kind):
    path = None if path_kind == "memory" else str(tmp_path / "z.odb")
    with pytest.raises(orvantadb.OperationalError, match="cache_size must be at least 1 page"):
        orvantadb.connect(path, key="k", options=opts(cache_size=0))


def test_in_memory_with_region_keys_is_a_programming_error():
    with pytest.raises(orvantadb.ProgrammingError) as info:
        orvantadb.connect(None, key="k", region_keys=True, options=opts())
    assert str(info.value) == \
        "per-region cryptographic erasure requires a file-backed database (not in-memory)"


def test_missing_file_is_created_unless_create_is_false(tmp_path):
    with pytest.raises(orvantadb.OperationalError):
        connect_file(tmp_path / "absent.odb", create=False, options=opts())
    assert not (tmp_path / "absent.odb").exists()
    db = connect_file(tmp_path / "new.odb", options=opts())
    assert (tmp_path / "new.odb").exists()
    db.close()
    connect_file(tmp_path / "new.odb", create=False).close()


def test_wrong_passphrase_on_open_is_an_encryption_error(db_path):
    with pytest.raises(orvantadb.EncryptionError) as info:
        connect_file(db_path, key="nope")
    assert str(info.value) == "incorrect passphrase or wrong key file"


def test_create_over_existing_database_is_refused(db_path):
    with pytest.raises(orvantadb.OrvantaError):
        connect_file(db_path, create=True, options=opts())


_CREATE_IN_CHILD = textwrap.dedent(f"""
    import sys
    sys.path[:0] = {sys.path!r}
    import orvantadb
    print("go", flush=True)
    create = dict(create=True) if sys.argv[2] == "create" else dict()
    orvantadb.connect(sys.argv[1], key="pw", **create,
                      options=orvantadb.DatabaseOptions(argon2_profile="iot")).close()
    print("done", flush=True)
""")


def _killed_creates(path, mode, rounds):
    """Runs a connect that creates `path` in a child (`mode` "create": with
    create=True; "auto": without, as a missing file is created) and SIGKILLs
    it at random moments; yields after each kill, the folder as the kill left
    it."""

    def start():
        child = subprocess.Popen([sys.executable, "-c", _CREATE_IN_CHILD, str(path), mode],
                                 stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "go"
        return child

    child = start()
    began = time.monotonic()
    assert child.stdout.readline().strip() == "done"
    span = time.monotonic() - began
    child.wait(timeout=60)

    rng = random.Random()
    for _ in range(rounds):
        for f in path.parent.iterdir():
            f.unlink()
        child = start()
        time.sleep(rng.uniform(0, span * 1.25))
        child.kill()
        child.wait(timeout=60)
        child.stdout.close()
        yield


def test_a_create_killed_at_any_moment_leaves_what_open_or_create_accepts(tmp_path):
    """SIGKILL at random moments of connect(create=True): afterwards exactly one
    of connect() and connect(create=True) succeeds, with no file removed by hand."""
    path = tmp_path / "made.odb"
    for _ in _killed_creates(path, "create", 25):
        try:
            opened = connect_file(path, create=False)
        except orvantadb.OrvantaError:
            connect_file(path, create=True, options=opts()).close()
            connect_file(path, create=False).close()
        else:
            opened.close()
            with pytest.raises(orvantadb.OrvantaError, match="database already exists"):
                connect_file(path, create=True, options=opts())


def test_a_connect_that_creates_a_missing_file_starts_again_after_a_kill(tmp_path):
    """Without `create`, a connect creates a missing file (as the MCP server
    does): after a kill at any moment of that creation the same connect
    succeeds, taking the remains of an unfinished create as no file."""
    path = tmp_path / "made.odb"
    for _ in _killed_creates(path, "auto", 25):
        connect_file(path, options=opts()).close()
        connect_file(path, create=False).close()


_CREATE_ONCE = textwrap.dedent(f"""
    import sys
    sys.path[:0] = {sys.path!r}
    import orvantadb
    try:
        orvantadb.connect(sys.argv[1], key="pw", create=True,
                          options=orvantadb.DatabaseOptions(argon2_profile="iot")).close()
        print("created")
    except orvantadb.OrvantaError as e:
        print("failed:", e)
""")


def _create_with_failed_open(path, target, nth, error="EIO"):
    """connect(create=True) of `path` in a child whose `nth` open of `target`
    fails with `error` (injected by strace); whether an open was failed, and
    what the child printed."""
    log = path.parent / "strace.log"
    run = subprocess.run(
        ["strace", "-f", "-qq", "-o", str(log), "-P", str(target), "-e", "trace=openat",
         "-e", f"inject=openat:error={error}:when={nth}", sys.executable, "-c", _CREATE_ONCE,
         str(path)], capture_output=True, text=True, timeout=120, env=strace_env())
    assert run.returncode == 0, run.stderr
    injected = "INJECTED" in log.read_text()
    log.unlink()
    return injected, run.stdout.strip()


def _strace_can_inject():
    try:
        return subprocess.run(["strace", "-qq", "-e", "inject=openat:error=EIO:when=1", "true"],
                              capture_output=True, timeout=30, env=strace_env()).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


@pytest.mark.skipif(not _strace_can_inject(), reason="needs strace with fault injection")
def test_a_create_whose_file_open_fails_either_succeeds_or_leaves_the_path_creatable(tmp_path):
    """connect(create=True) with one open of one of the database's files
    failing at a time: the create either succeeds, or fails with nothing left
    that the next create calls existing."""
    path = tmp_path / "d.odb"
    for target in [path, f"{path}.orvanta-keys", f"{path}.orvanta-audit"]:
        for nth in range(1, 20):
            injected, printed = _create_with_failed_open(path, target, nth)
            if printed == "created":
                connect_file(path, create=False).close()
            else:
                connect_file(path, create=True, options=opts()).close()
            for f in tmp_path.iterdir():
                f.unlink()
            if not injected:
                break
        else:
            pytest.fail(f"{target} was opened more often than expected")


@pytest.mark.skipif(not _strace_can_inject(), reason="needs strace with fault injection")
def test_a_create_that_cannot_look_at_the_path_says_why(tmp_path):
    """The create's first look at a file in its way fails: it reports that
    failure, not an existing database, and leaves the file."""
    path = tmp_path / "d.odb"
    path.write_bytes(bytes(100))
    injected, printed = _create_with_failed_open(path, path, 1, error="EMFILE")
    assert injected
    assert printed == f"failed: I/O error: cannot examine {path}: Too many open files (os error 24)"
    assert path.read_bytes() == bytes(100)


def test_two_connects_on_one_thread_share_the_engine(db_path):
    a = connect_file(db_path)
    b = connect_file(db_path)
    a.close()
    assert not b.is_closed
    assert b.tables() == []
    b.close()


def test_other_spellings_of_the_path_share_the_engine(db_path, tmp_path, monkeypatch):
    a = connect_file(db_path)
    link = tmp_path / "link.odb"
    os.symlink(db_path, link)
    monkeypatch.chdir(tmp_path)
    # Both would fail on the engine's exclusive file lock if not shared.
    b = orvantadb.connect("data.odb", key="pw")
    c = orvantadb.connect(str(link), key="pw")
    with pytest.raises(orvantadb.EncryptionError) as info:
        orvantadb.connect("./data.odb", key="bad")
    assert str(info.value) == \
        "wrong passphrase for ./data.odb, which this process already holds open"
    for db in (a, b, c):
        db.close()


@pytest.mark.parametrize("kwargs, message", [
    (dict(create=True),
     "{} is already open in this process, so `create=True` cannot be honoured. Use a "
     "different path, or connect without `create`."),
    (dict(region_keys=True), "{} is already open in this process with region_keys=false"),
    (dict(options=orvantadb.DatabaseOptions()),
     "{} is already open in this process, so `options` cannot be applied. Pass them on the "
     "first connect."),
])
def test_conflicts_with_an_open_engine(db_path, kwargs, message):
    a = connect_file(db_path)
    with pytest.raises(orvantadb.ProgrammingError) as info:
        connect_file(db_path, **kwargs)
    assert str(info.value) == message.format(db_path)
    # A wrong passphrase is reported before any conflict.
    with pytest.raises(orvantadb.EncryptionError):
        connect_file(db_path, key="bad", **kwargs)
    a.close()


def test_another_thread_cannot_connect_while_a_handle_lives(db_path):
    a = connect_file(db_path)
    outcome = {}

    def other():
        try:
            connect_file(db_path).close()
            outcome["ok"] = True
        except orvantadb.ProgrammingError as e:
            outcome["error"] = str(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert outcome["error"] == (
        f"{db_path} is open on another thread of this process. A connection belongs to the "
        "thread that opened it, so open it once and dispatch work to that thread, or pass a "
        "Memory or MemoryMaintenance capability, which any thread may use.")
    a.close()
    outcome.clear()
    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert outcome == {"ok": True}


def test_file_locked_by_another_process_is_an_operational_error(db_path, tmp_path):
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import sys
            sys.path[:0] = {sys.path!r}
            import orvantadb
            db = orvantadb.connect({str(db_path)!r}, key="pw")
            print("open", flush=True)
            sys.stdin.read()
        """)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "open"
        with pytest.raises(orvantadb.OperationalError) as info:
            connect_file(db_path)
        assert str(info.value) == "database file is locked by another process"
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)


def test_connect_releases_the_gil_during_key_derivation(tmp_path):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        start = time.monotonic()
        # The default Argon2id profile takes long enough to see the other thread run.
        db = orvantadb.connect(None, key="k")
        end = time.monotonic()
    finally:
        stop.set()
        t.join()
    db.close()
    assert sum(1 for x in ticks if start < x < end) >= 3
