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

PREFIX = b"quokkaSECRET"
TOKEN = re.compile(re.escape(PREFIX) + rb"[0-9a-f]{24}")


PAGE = 4096
# A mapping larger than this is a sanitizer's shadow reservation of
# terabytes, not memory the server wrote: no heap of this test's server comes
# near it, and even its page map takes minutes to read.
LARGEST_MAPPING = 64 << 30
CHUNK = 64 << 20
# Pages per read of /proc/<pid>/pagemap (8 bytes each): 4 GiB of addresses.
PAGEMAP_BATCH = 1 << 20
# The top byte of a pagemap entry: bit 63 (present) and bit 62 (swapped).
IN_MEMORY = bytes(1 if b & 0xC0 else 0 for b in range(256))
RUN = re.compile(rb"\x01+")


def resident_runs(pagemap, start, end):
    """(start, end) of each run of pages of [start, end) the process has in
    memory or swap: a page it never touched reads as zeros and cannot hold a
    token. Under a sanitizer most of a process's mappings are shadow
    reservations that it barely touches; reading only what is resident keeps
    the search to what the server wrote."""
    page = start // PAGE
    last = end // PAGE
    run = None
    while page < last:
        count = min(PAGEMAP_BATCH, last - page)
        pagemap.seek(page * 8)
        entries = pagemap.read(count * 8)
        flags = entries[7::8].translate(IN_MEMORY)
        for m in RUN.finditer(flags):
            a, b = (page + m.start()) * PAGE, (page + m.end()) * PAGE
            if run and run[1] == a:
                run = (run[0], b)
                continue
            if run:
                yield run
            run = (a, b)
        page += count
    if run:
        yield run


def tokens_in(pid):
    """The tokens found in every readable, writable private mapping of the
    process that maps no file (its heaps, thread arenas and anonymous
    blocks), in the pages it holds, read a chunk at a time (overlapping by a
    token's length)."""
    found = set()
    overlap = len(PREFIX) + 24
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem, \
            open(f"/proc/{pid}/pagemap", "rb", 0) as pagemap:
        for line in maps:
            fields = line.split()
            perms = fields[1]
            path = fields[5] if len(fields) > 5 else ""
            if not perms.startswith("rw") or (path and path not in ("[heap]", "[stack]")):
                continue
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if end - start > LARGEST_MAPPING:
                continue
            for run_start, run_end in resident_runs(pagemap, start, end):
                at = run_start
                while at < run_end:
                    try:
                        mem.seek(at)
                        chunk = mem.read(min(CHUNK + overlap, run_end - at))
                    except OSError:
                        break  # a guard page or a mapping gone meanwhile
                    found.update(m.group() for m in TOKEN.finditer(chunk))
                    at += CHUNK
    return found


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
        assert tokens_in(child.proc.pid) == set()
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
        assert tokens_in(child.proc.pid) == set()
    finally:
        child.kill()
