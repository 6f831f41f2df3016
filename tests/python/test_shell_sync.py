"""Sync from the shell: .keygen and .nodeid through a pipe, and sync runs
between two real shell processes over loopback."""
import re
import subprocess

from conftest import BUILD_DIR

LAUNCHER = BUILD_DIR / "orvantadb"
HANG_GUARD = 120  # a guard against a hung child, not a measurement


def shell(db_path, script, create=False):
    args = [str(LAUNCHER), "--passphrase", "pw", "--mode", "csv"]
    if create:
        args.append("--create")
    r = subprocess.run(args + [str(db_path)], input=script.encode(), capture_output=True,
                       timeout=HANG_GUARD)
    return r.stdout.decode(), r.stderr.decode(), r.returncode


def test_nodeid_is_created_once_and_kept(db_path):
    first, err, code = shell(db_path, ".nodeid\n.nodeid\n")
    assert (err, code) == ("", 0)
    lines = first.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    assert re.fullmatch(r"[0-9a-f]{16}", lines[0])
    assert shell(db_path, ".nodeid\n")[0] == first.splitlines()[0] + "\n"


def test_nodeid_beside_an_open_write_transaction(db_path):
    script = "CREATE TABLE t (a INTEGER PRIMARY KEY);\nBEGIN;\nINSERT INTO t VALUES (1);\n.nodeid\n"
    assert shell(db_path, script) == ("Error: a write transaction is already active\n", "", 1)


def test_keygen_prints_two_different_keys(db_path):
    out, err, code = shell(db_path, ".keygen\n.keygen\n")
    assert (err, code) == ("", 0)
    keys = out.splitlines()
    assert len(keys) == 2 and keys[0] != keys[1]
    for key in keys:
        assert re.fullmatch(r"[A-Za-z0-9+/]{43}=", key)


# ---- sync between two shells ----

import base64
import os
import socket
import threading

import pytest

from conftest import connect_file, opts

KEY = base64.b64encode(bytes(range(32))).decode()
OTHER_KEY = base64.b64encode(bytes(range(1, 33))).decode()


def make_db(tmp_path, name, sql=()):
    path = tmp_path / name
    db = connect_file(path, create=True, options=opts())
    for statement in sql:
        db.execute(statement)
    db.close()
    return path


def rows_sql(table, first, count, tag="v"):
    values = ", ".join(f"({i}, '{tag}{i:03d}{'x' * 96}')" for i in range(first, first + count))
    return f"INSERT INTO {table} VALUES {values}"


def table_db(tmp_path, name, rows=100):
    return make_db(tmp_path, name, ["CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)",
                                    rows_sql("t", 0, rows)])


class Listener:
    """A shell waiting in `.listen`, with the lines that follow it piped too."""

    def __init__(self, db_path, args=f"0 {KEY}", after=""):
        self.proc = subprocess.Popen(
            [str(LAUNCHER), "--passphrase", "pw", "--mode", "csv", str(db_path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.proc.stdin.write(f".listen {args}\n{after}".encode())
        self.proc.stdin.close()
        self.proc.stdin = None  # communicate() must not flush it
        self.first = self.proc.stdout.readline().decode()
        match = re.fullmatch(r"Listening on 0\.0\.0\.0:(\d+)\.\.\.\n", self.first)
        self.port = int(match.group(1)) if match else None

    def finish(self):
        out, err = self.proc.communicate(timeout=HANG_GUARD)
        return self.first + out.decode(), err.decode(), self.proc.returncode


def sync_lines(db_path, port, key=KEY, after="", host="127.0.0.1"):
    return shell(db_path, f".sync {host}:{port} {key}\n{after}")


def select_all(db_path, table="t"):
    return shell(db_path, f"SELECT * FROM {table} ORDER BY id;\n")[0]


def report(tables):
    lines = [f"  {name}: {count} entries\n" for name, count in tables]
    total = sum(count for _, count in tables)
    return "".join(lines) + f"Synced {len(tables)} table(s), {total} total entries.\n"


SCHEMA_LINE = re.compile(r"  _schema: (\d+) entries\n")


def test_sync_pushes_every_table_and_both_sides_report(tmp_path):
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b, after=".tables\nSELECT * FROM t ORDER BY id;\n")
    assert listener.port
    out, err, code = sync_lines(a, listener.port, after=".tables\n")
    schema = int(SCHEMA_LINE.search(out).group(1))
    expected = report([("t", 100), ("_schema", schema)])
    assert (out, err, code) == (f"Syncing to 127.0.0.1:{listener.port}...\n" + expected + "t\n",
                                "", 0)
    r_out, r_err, r_code = listener.finish()
    head, _, rest = r_out.partition(expected)
    assert re.fullmatch(rf"Listening on 0\.0\.0\.0:{listener.port}\.\.\.\n"
                        r"Connection from 127\.0\.0\.1:\d+\n", head)
    assert (rest, r_err, r_code) == ("t\n" + select_all(a), "", 0)
    assert select_all(b) == select_all(a)


def test_concurrent_changes_converge_after_two_runs(tmp_path):
    a = table_db(tmp_path, "a.odb")
    b = tmp_path / "b.odb"
    assert shell(a, f".backup {b}\n")[2] == 0
    shell(a, "UPDATE t SET v = 'A' || id WHERE id BETWEEN 1 AND 10;\n"
             "DELETE FROM t WHERE id = 50;\nINSERT INTO t VALUES (200, 'from A');\n")
    shell(b, "UPDATE t SET v = 'B' || id WHERE id BETWEEN 5 AND 15 OR id BETWEEN 90 AND 95;\n"
             "DELETE FROM t WHERE id = 60;\nINSERT INTO t VALUES (300, 'from B');\n")
    for source, target in ((a, b), (b, a)):
        listener = Listener(target)
        assert sync_lines(source, listener.port)[2] == 0
        assert listener.finish()[2] == 0
    rows = select_all(a)
    assert rows == select_all(b)
    values = dict(line.split(",", 1) for line in rows.splitlines()[1:])
    assert [values[str(i)] for i in (5, 10)] == ["A5", "A10"], "A pushed first"
    assert values["200"] == "from A" and values["300"] == "from B"
    assert "50" in values and "60" in values, "a diff never removes a key"


# SQL folds table names to lower case; "_" sorts between digits and letters.
# The catalog goes last, so that no table is defined before its rows came.
@pytest.mark.parametrize("names", [["beta", "alpha", "a_b", "a9"]])
def test_tables_run_in_byte_order(tmp_path, names):
    a = make_db(tmp_path, "a.odb", [f'CREATE TABLE "{n}" (id INTEGER PRIMARY KEY)' for n in names]
                + [f'INSERT INTO "{n}" VALUES (1), (2)' for n in names])
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b)
    out = sync_lines(a, listener.port)[0]
    listed = re.findall(r"^  (\S+): \d+ entries$", out, re.M)
    assert listed == ["a9", "a_b", "alpha", "beta", "_schema"]
    assert listener.finish()[0].count("  alpha: 2 entries\n") == 1


def test_wrong_key_fails_on_both_sides_and_writes_nothing(tmp_path):
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    before = (b.read_bytes(), shell(b, ".tables\n"))
    listener = Listener(b)
    out, err, code = sync_lines(a, listener.port, key=OTHER_KEY)
    assert (out, code) == (f"Syncing to 127.0.0.1:{listener.port}...\n"
                           "Error: sync error: handshake failed: connection lost (wrong sync key?)\n", 1)
    r_out, _, r_code = listener.finish()
    assert r_out.endswith("Error: sync error: handshake failed: decryption failed (wrong sync key?)\n")
    assert r_code == 1
    assert shell(b, ".tables\n") == before[1]


def test_reserved_index_trees_keep_a_database_out_of_sync(tmp_path):
    a = make_db(tmp_path, "a.odb", ["CREATE TABLE u (id INTEGER PRIMARY KEY, email TEXT UNIQUE)"])
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b)
    out = sync_lines(a, listener.port)
    match = re.search(r"Error: sync error: database error: sync error: all-table sync does not "
                      r"support reserved table '(__idx_[^']+)'\n", out[0])
    assert match and out[2] == 1
    r_out, _, r_code = listener.finish()
    assert r_out.endswith("Error: sync error: remote error: all-table sync does not support "
                          f"reserved table '{match.group(1)}'\n") and r_code == 1


def test_identical_databases_sync_nothing(tmp_path):
    a = table_db(tmp_path, "a.odb")
    b = tmp_path / "b.odb"
    assert shell(a, f".backup {b}\n")[2] == 0
    listener = Listener(b)
    with Relay(listener.port) as relay:
        out, _, code = sync_lines(a, relay.port)
        # Counted before the relay closes: the shell may end before the relay
        # has passed its last record on.
        records = relay.record_count()
    assert (out, code) == (f"Syncing to 127.0.0.1:{relay.port}...\nNo tables synced.\n", 0)
    assert listener.finish()[0].endswith("No tables synced.\n")
    assert records == 2, "TableListRequest and Done only, no TableSyncBegin"


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def test_listen_port_with_plus_sign_and_ipv6_peer_address(tmp_path):
    a = make_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    port = free_port()
    listener = Listener(b, args=f"+{port} {KEY}")
    assert listener.port == port
    with Relay(port, family=socket.AF_INET6, host="::1") as relay:
        out, _, code = sync_lines(a, relay.port, host="[::1]")
        relay.record_count()  # all passed on before the relay closes
    assert (out, code) == (f"Syncing to [::1]:{relay.port}...\nNo tables synced.\n", 0)
    assert listener.finish()[2] == 0


SHORT_KEY = base64.b64encode(bytes(16)).decode()


@pytest.mark.parametrize("line, output", [
    (".sync 127.0.0.1:4248", "Usage: .sync HOST:PORT KEY\n"),
    (".sync", "Usage: .sync HOST:PORT KEY\n"),
    (f".sync 127.0.0.1:4248 {SHORT_KEY}", "Error: invalid sync key: expected 32 bytes, got 16\n"),
    (".sync 127.0.0.1:4248 not-a-key", "Error: invalid sync key: base64 text of 9 characters "
                                       "is not a multiple of 4\n"),
    (f".sync localhost:4248 {KEY}", "Syncing to localhost:4248...\nError: I/O error: invalid "
                                    "socket address: not an IPv4 address (host names are not "
                                    "resolved)\n"),
    (f".sync 127.0.0.1:99999 {KEY}", "Syncing to 127.0.0.1:99999...\nError: I/O error: invalid "
                                     "socket address: the port is not a number from 0 to 65535\n"),
    (".listen", "Usage: .listen [PORT] KEY\n"),
    (f".listen 70000 {KEY}", "Error: invalid port '70000'\n"),
    (f".listen -1 {KEY}", "Error: invalid port '-1'\n"),
    (f".listen 4248x {KEY}", "Error: invalid port '4248x'\n"),
    (".listen 4248", "Error: invalid sync key: expected 32 bytes, got 3\n"),
    (f".listen 0 {KEY[:-1]}!", "Error: invalid sync key: invalid base64 character at offset 43\n"),
])
def test_argument_errors(db_path, line, output):
    assert shell(db_path, line + "\n") == (output, "", 1)


def test_refused_connection_is_an_io_error(db_path):
    out, _, code = shell(db_path, f".sync 127.0.0.1:{free_port()} {KEY}\n")
    assert code == 1 and re.fullmatch(r"Syncing to 127\.0\.0\.1:\d+\.\.\.\nError: I/O error: "
                                      r"Connection refused \(os error 111\)\n", out)


# ---- a relay between the two shells, for counting and damaging records ----

HOLD = object()


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return bytes(data)


class Relay:
    """Relays one connection to the shell listening on `target`. The
    initiator's stream is cut into its handshake message (2-byte length and
    bytes) and its transport records (4-byte clear length N, then chunks of a
    2-byte length C and C bytes carrying C - 16 plaintext bytes, until N are
    carried), each passed through `on_record(index, bytes)`, which returns the
    bytes to forward, None to drop the record, or HOLD to stop relaying."""

    def __init__(self, target, family=socket.AF_INET, host="127.0.0.1", on_record=None):
        self.server = socket.socket(family)
        self.server.bind((host, 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.target = target
        self.on_record = on_record or (lambda index, record: record)
        self.stream = bytearray()  # everything the initiator sent
        self.records = []
        self.held = threading.Event()
        self.sockets = []
        self.threads = []  # the downstream relay, once a client connected
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def record_count(self):
        self.thread.join(HANG_GUARD)
        return len(self.records)

    def close(self):
        # shutdown wakes a thread blocked on the socket; close alone would not.
        # The threads end before the sockets close, so that no descriptor is
        # closed under a call still using it (and then maybe reused).
        for s in self.sockets + [self.server]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in [self.thread] + self.threads:
            thread.join(HANG_GUARD)
        for s in self.sockets + [self.server]:
            s.close()

    def _run(self):
        client, _ = self.server.accept()
        upstream = socket.create_connection(("127.0.0.1", self.target))
        self.sockets += [client, upstream]
        downstream = threading.Thread(target=self._downstream, args=(upstream, client), daemon=True)
        self.threads.append(downstream)
        downstream.start()
        try:
            self._upstream(client, upstream)
        except (EOFError, OSError):
            pass
        if not self.held.is_set():
            try:
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _take(self, sock, n):
        data = read_exact(sock, n)
        self.stream += data
        return data

    def _upstream(self, client, upstream):
        head = self._take(client, 2)
        upstream.sendall(head + self._take(client, int.from_bytes(head, "little")))
        while True:
            record = bytearray(self._take(client, 4))
            left = int.from_bytes(record, "little")
            while left > 0:
                size = self._take(client, 2)
                record += size + self._take(client, int.from_bytes(size, "little"))
                left -= int.from_bytes(size, "little") - 16
            index = len(self.records)
            self.records.append(bytes(record))
            out = self.on_record(index, bytes(record))
            if out is HOLD:
                self.held.set()
                return
            if out is not None:
                upstream.sendall(out)

    @staticmethod
    def _downstream(upstream, client):
        try:
            while chunk := upstream.recv(65536):
                client.sendall(chunk)
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass


# Records of a run from a one-table database into an empty one: 0 the list
# request, then per table (t, _schema) Begin, PatchData, End, then Done.
CATALOG_PATCH = 5
# t's rows came, the catalog's patch did not: t is not defined.
T_NOT_DEFINED = ("", "Error: table 't' not found\n", 1)


def flip_ciphertext(record):
    damaged = bytearray(record)
    damaged[10] ^= 0x01  # inside the first chunk's ciphertext
    return bytes(damaged)


def shorter_length(record):
    n = int.from_bytes(record[:4], "little") - 1
    return n.to_bytes(4, "little") + record[4:]


# A dropped record is the Begin before t's patch: the patch follows at once
# under a nonce the responder is not at (dropping the patch itself would leave
# both sides waiting for the 30-second time-out).
NOT_AUTHENTIC = ("a record of the run failed authentication (altered in transit, or not the "
                 "next one of this run)")


@pytest.mark.parametrize("damage, at, said", [
    (flip_ciphertext, CATALOG_PATCH, NOT_AUTHENTIC),
    (shorter_length, CATALOG_PATCH, "Noise chunk exceeds the declared message length"),
    (lambda record: None, CATALOG_PATCH - 1, NOT_AUTHENTIC)],
    ids=["flipped byte", "changed length", "dropped record"])
def test_tampered_records_fail_both_runs(tmp_path, damage, at, said):
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b)
    hit = lambda index, record: damage(record) if index == at else record  # noqa: E731
    with Relay(listener.port, on_record=hit) as relay:
        out, _, code = sync_lines(a, relay.port)
        r_out, _, r_code = listener.finish()
    assert code == 1 and "\nError: " in out
    assert r_code == 1 and r_out.endswith(f"\nError: I/O error: {said}\n"), r_out
    assert shell(b, "SELECT count(*) AS n FROM t;\n") == T_NOT_DEFINED


def test_replayed_session_fails_at_its_first_record(tmp_path):
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b)
    with Relay(listener.port) as relay:
        assert sync_lines(a, relay.port)[2] == 0
        relay.record_count()
        recorded = bytes(relay.stream)
    assert listener.finish()[2] == 0
    fresh = make_db(tmp_path, "c.odb")
    image = fresh.read_bytes()
    replayed = Listener(fresh)
    with socket.create_connection(("127.0.0.1", replayed.port)) as s:
        s.sendall(recorded)
        s.shutdown(socket.SHUT_WR)
        r_out, _, r_code = replayed.finish()
    assert r_code == 1 and "\nError: " in r_out
    assert "Synced" not in r_out
    assert fresh.read_bytes() == image or shell(fresh, ".tables\n")[0] == ""


def held_run(tmp_path):
    """A run from a one-table database into an empty one, held by the relay
    after t's PatchAck, before the catalog's patch reaches the responder."""
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b)
    relay = Relay(listener.port, on_record=lambda i, r: HOLD if i == CATALOG_PATCH else r)
    initiator = subprocess.Popen([str(LAUNCHER), "--passphrase", "pw", str(a)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    initiator.stdin.write(f".sync 127.0.0.1:{relay.port} {KEY}\n".encode())
    initiator.stdin.close()
    initiator.stdin = None
    assert relay.held.wait(HANG_GUARD)
    return a, b, listener, relay, initiator


def test_killed_initiator_leaves_acknowledged_tables_applied(tmp_path):
    a, b, listener, relay, initiator = held_run(tmp_path)
    initiator.kill()
    initiator.wait()
    relay.close()
    r_out, _, r_code = listener.finish()
    assert r_code == 1 and re.search(r"\nError: I/O error: .+\n$", r_out)
    assert shell(b, ".tables\n")[0] == "", "t's rows stay, undefined until the catalog comes"
    assert shell(b, "SELECT count(*) AS n FROM t;\n") == T_NOT_DEFINED
    assert shell(b, ".verify\n")[2] == 0
    # Rows without their definition are not taken for the sender's table:
    # the next run is refused until the receiving side drops them.
    rerun = Listener(b)
    out = sync_lines(a, rerun.port)[0]
    assert out.endswith("table 't' has rows but no definition on the receiving side (left by an "
                        "interrupted sync; DROP TABLE of that name on that side clears it); "
                        "nothing was synced\n")
    assert rerun.finish()[2] == 1
    assert shell(b, "DROP TABLE t;\n") == ("", "", 0)
    rerun = Listener(b)
    assert sync_lines(a, rerun.port)[2] == 0
    assert rerun.finish()[2] == 0
    assert select_all(b) == select_all(a)


def test_killed_responder_ends_the_initiator_with_an_io_error(tmp_path):
    _, _, listener, relay, initiator = held_run(tmp_path)
    listener.proc.kill()
    listener.proc.wait()
    relay.close()
    out, _ = initiator.communicate(timeout=HANG_GUARD)
    assert initiator.returncode == 1
    assert re.search(r"\nError: I/O error: .+\n$", out.decode())


# ---- tables defined differently, runs cut off ----

def test_tables_defined_differently_refuse_the_run_before_any_change(tmp_path):
    a = make_db(tmp_path, "a.odb", ["CREATE TABLE p (id INTEGER PRIMARY KEY, a TEXT, b INTEGER)",
                                    "INSERT INTO p VALUES (1, 'one', 10)",
                                    "CREATE TABLE q (id INTEGER PRIMARY KEY)",
                                    "INSERT INTO q VALUES (7)"])
    b = make_db(tmp_path, "b.odb", ["CREATE TABLE p (id INTEGER PRIMARY KEY, z REAL)",
                                    "INSERT INTO p VALUES (2, 2.5)"])
    looks = lambda path: shell(path, ".schema\nSELECT * FROM p ORDER BY id;\n")  # noqa: E731
    before = (looks(a), looks(b))
    listener = Listener(b)
    out, err, code = sync_lines(a, listener.port)
    text = "table 'p' is defined differently on the two sides; nothing was synced"
    assert (out, code) == (f"Syncing to 127.0.0.1:{listener.port}...\n"
                           f"Error: sync error: database error: sync error: {text}\n", 1)
    r_out, _, r_code = listener.finish()
    assert r_out.endswith(f"Error: sync error: remote error: {text}\n") and r_code == 1
    assert (looks(a), looks(b)) == before


def test_the_same_definition_made_on_each_side_syncs(tmp_path):
    a = make_db(tmp_path, "a.odb", ["CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)",
                                    rows_sql("t", 0, 10), "CREATE TABLE extra (id INTEGER PRIMARY KEY)"])
    b = make_db(tmp_path, "b.odb", ["CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)",
                                    rows_sql("t", 5, 10, tag="b")])
    listener = Listener(b)
    assert sync_lines(a, listener.port)[2] == 0
    assert listener.finish()[2] == 0
    assert shell(b, ".tables\nSELECT count(*) AS n FROM t;\n")[0] == "extra\nt\nn\n15\n"


def test_responder_killed_during_a_large_push_keeps_every_defined_table_readable(tmp_path):
    import random
    import signal
    import time
    rows = 100_000
    a = make_db(tmp_path, "a.odb", ["CREATE TABLE small (id INTEGER PRIMARY KEY, v TEXT)",
                                    rows_sql("small", 0, 5),
                                    "CREATE TABLE big (id INTEGER PRIMARY KEY, v TEXT)"]
                + [rows_sql("big", first, 5_000) for first in range(0, rows, 5_000)])
    b = make_db(tmp_path, "b.odb")
    seed = random.randrange(1 << 30)
    chance = random.Random(seed)
    for attempt in range(5):
        listener = Listener(b)
        initiator = subprocess.Popen([str(LAUNCHER), "--passphrase", "pw", str(a)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        initiator.stdin.write(f".sync 127.0.0.1:{listener.port} {KEY}\n".encode())
        initiator.stdin.close()
        initiator.stdin = None
        time.sleep(chance.uniform(0.0, 1.5))
        listener.proc.send_signal(signal.SIGKILL)
        listener.proc.communicate(timeout=HANG_GUARD)
        initiator.communicate(timeout=HANG_GUARD)
        tables, err, code = shell(b, ".tables\n")
        assert (err, code) == ("", 0), f"seed {seed}, attempt {attempt}"
        for name in tables.split():
            counted = shell(b, f"SELECT count(*) AS n FROM {name};\n")
            assert counted in (("n\n5\n", "", 0), (f"n\n{rows}\n", "", 0)), \
                f"seed {seed}, attempt {attempt}: {name} {counted}"
        assert shell(b, ".verify\n")[2] == 0, f"seed {seed}, attempt {attempt}"
        # A kill between a table's rows and the catalog leaves rows without
        # a definition, which the next run refuses: the user drops them.
        for name in ("big", "small"):
            if name not in tables.split():
                assert shell(b, f"DROP TABLE IF EXISTS {name};\n") == ("", "", 0)
    listener = Listener(b)
    assert sync_lines(a, listener.port)[2] == 0
    assert listener.finish()[2] == 0
    assert shell(b, ".tables\nSELECT count(*) AS n FROM big;\n")[0] == f"big\nsmall\nn\n{rows}\n"


def test_a_sessions_temp_tables_stay_out_of_its_sync(tmp_path):
    a = table_db(tmp_path, "a.odb", rows=3)
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b, after=".tables\n")
    assert listener.port
    out, err, code = shell(a, "CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY, v TEXT UNIQUE);\n"
                              "INSERT INTO scratch VALUES (1, 'x');\n"
                              f".sync 127.0.0.1:{listener.port} {KEY}\n")
    assert (err, code) == ("", 0)
    assert "temp" not in out and "scratch" not in out
    r_out, r_err, r_code = listener.finish()
    assert (r_out.splitlines()[-1], r_err, r_code) == ("t", "", 0)
    assert shell(b, ".tables\n.dump\n")[0] == shell(a, ".tables\n.dump\n")[0]
