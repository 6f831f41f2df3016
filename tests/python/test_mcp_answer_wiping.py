"""What an encrypted region's atoms leave in the MCP server's memory once
forgotten: the atoms are stored through Python (no request ever carries
them to the server), half of them are sent out in answers (mem_get,
mem_fetch, mem_recall, resources/read), then all are forgotten, and the
server process's writable memory is searched for their texts and payloads."""
import gc
import json
import re
import secrets

import orvantadb
from conftest import connect_file, opts
from mcp_child import KEY, McpChild
from memory_scan import tokens_in

PREFIX = b"quokkaSECRET"
TOKEN = re.compile(re.escape(PREFIX) + rb"[0-9a-f]{24}")


def call(id, name, arguments):
    return json.dumps({"jsonrpc": "2.0", "id": id, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}})


def stored_then_served(path, atoms):
    """Stores `atoms` in a new encrypted region through Python (no request
    ever carries them to the server), then starts the server on it: (their
    ids, the server)."""
    db = connect_file(path, key=KEY, create=True, region_keys=True, options=opts())
    memory = db.memory()
    memory.create_encrypted_region("default", orvantadb.MockEmbedder(256))
    ids = memory.remember_batch("default", atoms)
    db.close()
    del memory
    gc.collect()
    return ids, McpChild(path, "--region-mode", "encrypted", "--tool-rate-limit", 4294967295)


def test_forgotten_atoms_sent_in_answers_leave_no_copy_in_the_server(tmp_path):
    path = tmp_path / "m.odb"
    secret = [PREFIX + secrets.token_hex(12).encode() for _ in range(40)]
    # Each token mid-string: the allocator's own words overwrite a freed
    # block's first bytes.
    atoms = [{"kind": "fact",
              "text": "wombat burrow %d %s %s" % (n, secret[2 * n].decode(), "w" * 2000),
              "payload": {"note": "x" * 64 + secret[2 * n + 1].decode() + "x" * 500}}
             for n in range(20)]
    ids, child = stored_then_served(path, atoms + [{"kind": "fact", "text": "a kept note"}])
    try:
        child.initialize()
        sent = ids[:10]
        requests = [call(1, "mem_get", {"ids": sent}),
                    call(2, "mem_fetch", {"limit": 10}),
                    call(3, "mem_recall", {"query": "wombat burrow", "k": 10})]
        requests += [json.dumps({"jsonrpc": "2.0", "id": 4 + n, "method": "resources/read",
                                 "params": {"uri": f"memory://atom/{atom_id}"}})
                     for n, atom_id in enumerate(sent)]
        for request in requests:
            answer = child.request(request)
            assert PREFIX.decode() in answer  # the atoms were sent out
        forgot = json.loads(child.request(call(20, "mem_forget", {"ids": ids[:20]})))
        assert forgot["result"]["structuredContent"]["rowsDeleted"] == 20
        for n in range(20):
            child.request(call(21 + n, "mem_recall", {"query": "kept note %d" % n}))
        assert tokens_in(child.proc.pid, TOKEN) == set()
    finally:
        child.kill()


def test_a_refused_fetch_window_leaves_no_copy_of_its_atoms(tmp_path):
    """A newest window too large for a response frame is refused whole: the
    copies of the atoms it had made for its answer go with the refusal."""
    path = tmp_path / "m.odb"
    secret = [PREFIX + secrets.token_hex(12).encode() for _ in range(60)]
    # The token mid-text, as above.
    atoms = [{"kind": "fact", "text": "%s %s %s" % ("w" * 52_400, token.decode(), "w" * 52_400)}
             for token in secret]
    ids, child = stored_then_served(path, atoms)
    try:
        child.initialize()
        answer = json.loads(child.request(call(1, "mem_fetch", {"newest": True, "limit": 60})))
        assert answer["result"]["isError"]
        assert "lower `limit`" in answer["result"]["content"][0]["text"]
        forgot = json.loads(child.request(call(2, "mem_forget", {"ids": ids})))
        assert forgot["result"]["structuredContent"]["rowsDeleted"] == 60
        assert tokens_in(child.proc.pid, TOKEN) == set()
    finally:
        child.kill()
