"""Sync commands at a terminal and against peers that go quiet or away: Ctrl-C
ends a wait for a peer and the shell goes on; a silent peer is called
silent; a peer that drops the connection midway is called so, with what each
side kept."""
import os
import socket
import threading
import time

import pytest

from conftest import connect_file, opts
from test_shell_interactive import PROMPT, quit_shell, start
from test_shell_sync import (CATALOG_PATCH, HOLD, KEY, Listener, Relay, make_db, select_all,
                             shell, sync_lines, table_db)

CANCEL_GUARD = 30  # a guard for a wait that Ctrl-C should have ended at once


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "data.odb"
    connect_file(path, create=True, options=opts()).close()
    return path


class SilentPeer:
    """Accepts connections on loopback and never sends a byte."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.accepted = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                self.accepted.append(self.server.accept()[0])
        except OSError:
            pass

    def close(self):
        self.server.shutdown(socket.SHUT_RDWR)
        self.thread.join(CANCEL_GUARD)
        for s in self.accepted + [self.server]:
            s.close()


def test_ctrl_c_ends_listen_waiting_for_a_peer(db, tmp_path):
    t = start(db, tmp_path / "home")
    try:
        t.type(f".listen 0 {KEY}\r".encode(), b"...\r\n")
        time.sleep(0.3)
        got = t.type(b"\x03", PROMPT, CANCEL_GUARD)
        assert b"Error: the operation was cancelled\r\n" in got
        got = t.type(b"SELECT 7 AS v;\r", PROMPT)
        assert b"v\r\n7\r\n" in got
        quit_shell(t)
    finally:
        t.kill()


def test_ctrl_c_ends_sync_waiting_on_a_silent_peer(db, tmp_path):
    peer = SilentPeer()
    t = start(db, tmp_path / "home")
    try:
        t.type(f".sync 127.0.0.1:{peer.port} {KEY}\r".encode(), b"...\r\n")
        time.sleep(0.5)
        started = time.monotonic()
        got = t.type(b"\x03", PROMPT, CANCEL_GUARD)
        assert time.monotonic() - started < 10
        assert b"Error: the operation was cancelled\r\n" in got
        got = t.type(b"SELECT 7 AS v;\r", PROMPT)
        assert b"v\r\n7\r\n" in got
        quit_shell(t)
    finally:
        t.kill()
        peer.close()


def test_ctrl_c_midway_through_sync_names_what_the_peer_applied(tmp_path):
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b)
    # The relay holds the catalog's patch: t's rows are applied at the peer.
    relay = Relay(listener.port, on_record=lambda i, r: HOLD if i == CATALOG_PATCH else r)
    t = start(a, tmp_path / "home")
    try:
        t.type(f".sync 127.0.0.1:{relay.port} {KEY}\r".encode(), b"...\r\n")
        assert relay.held.wait(CANCEL_GUARD)
        got = t.type(b"\x03", PROMPT, CANCEL_GUARD)
        assert b"Error: the operation was cancelled; 1 table(s) the peer acknowledged stay " \
               b"applied there, '_schema', whose patch was under way, may be applied there too, " \
               b"and this database is unchanged\r\n" in got
        quit_shell(t)
    finally:
        t.kill()
        relay.close()
    assert listener.finish()[2] == 1


def test_a_silent_peer_is_reported_as_silent(db):
    # The one wait of 30 seconds: the time-out itself is what is tested.
    peer = SilentPeer()
    try:
        out, err, code = shell(db, f".sync 127.0.0.1:{peer.port} {KEY}\n")
    finally:
        peer.close()
    assert (out, err, code) == (f"Syncing to 127.0.0.1:{peer.port}...\n"
                                "Error: sync error: handshake failed: the peer sent nothing for "
                                "30 seconds\n", "", 1)


def test_a_peer_dropping_midway_is_named_with_what_each_side_kept(tmp_path):
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b)
    # The relay holds the catalog's patch, then drops both connections.
    relay = Relay(listener.port, on_record=lambda i, r: HOLD if i == CATALOG_PATCH else r)
    done = {}
    runner = threading.Thread(target=lambda: done.update(run=sync_lines(a, relay.port)))
    runner.start()
    assert relay.held.wait(CANCEL_GUARD)
    relay.close()
    runner.join(CANCEL_GUARD)
    out, _, code = done["run"]
    r_out, _, r_code = listener.finish()
    assert (out, code) == (f"Syncing to 127.0.0.1:{relay.port}...\n"
                           "Error: I/O error: the peer closed the connection during the run; "
                           "1 table(s) the peer acknowledged stay applied there, '_schema', whose "
                           "patch was under way, may be applied there too, and this "
                           "database is unchanged\n", 1)
    assert r_out.endswith("Error: I/O error: the peer closed the connection during the run; "
                          "1 table patch(es) applied before stay applied here; nothing else "
                          "changed\n") and r_code == 1
    assert select_all(a).startswith("id,v\n0,v000")
