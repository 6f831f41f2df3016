"""What forgotten atoms leave in the MCP server's memory when their texts,
payloads and evidence came in requests: atoms of an encrypted region are
stored through mem_remember, one mem_remember_batch and mem_update, read
back, forgotten, and after unrelated calls the server process's writable
memory is searched for their markers."""
import gc
import json
import re
import secrets

import orvantadb
from conftest import connect_file, opts
from mcp_child import KEY, McpChild
from memory_scan import tokens_in

PREFIX = b"wallabyMARK"
TOKEN = re.compile(re.escape(PREFIX) + rb"[0-9a-f]{24}")
# Escapes and multi-byte characters break the JSON reader's runs of plain
# bytes, so a decoded string is built in several steps.
ODD = "\u00e9\n\"\\\u4e16\U0001f600\t"


def marker():
    return PREFIX.decode() + secrets.token_hex(12)


def text_with(token, n, big):
    """A text with the token in its middle (a freed block's first bytes hold
    the allocator's own words), 20 KB for `big`."""
    pad = (ODD + "w" * 60) * (160 if big else 2)
    return "note %d %s %s %s" % (n, pad, token, pad)


class Client:
    def __init__(self, child):
        self.child = child
        self.next_id = 1

    def call(self, name, arguments):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                   "params": {"name": name, "arguments": arguments}}
        answer = json.loads(self.child.request(request))
        result = answer["result"]
        assert not result.get("isError"), result
        return result["structuredContent"]


def stored_through_requests(client, tokens, tag):
    """Stores atoms carrying the tokens over every road that takes atom text
    or payloads: their ids."""
    source = client.call("mem_remember", {"text": "source of %s" % tag})["id"]
    ids = []
    roads = iter(tokens)
    for n in range(20):
        arguments = {"text": text_with(next(roads), n, n % 4 == 0),
                     "payload": {"p": text_with(next(roads), n, n % 5 == 0)}}
        if n % 3 == 0:
            # Evidence is edge data, kept in the clear in the database's
            # pages and not erased with the atom: it carries no token.
            arguments.update(sources=[source], evidence={"quote": "seen in %s %d" % (tag, n)})
        ids.append(client.call("mem_remember", arguments)["id"])
    batch = [{"idempotency_key": "%s-%d" % (tag, n),
              "text": text_with(next(roads), n, n % 4 == 1),
              "payload": {"p": next(roads)}} for n in range(20)]
    ids += [r["id"] for r in client.call("mem_remember_batch", {"atoms": batch})["results"]]
    for n in range(20):
        atom = client.call("mem_remember", {"text": "updated note %s %d" % (tag, n)})["id"]
        payload = {"p": text_with(next(roads), n, n % 4 == 2), "q": [next(roads)]}
        assert client.call("mem_update", {"id": atom, "payload": payload})["changed"]
        ids.append(atom)
    assert next(roads, None) is None
    return ids + [source]


def fetched_pages(client):
    """The text of every mem_fetch page over the region, paged to its end."""
    pages = []
    after = None
    while True:
        arguments = {"limit": 10} if after is None else {"limit": 10, "after_id": after}
        page = client.call("mem_fetch", arguments)
        pages.append(json.dumps(page))
        after = page["next_after_id"]
        if after is None:
            return "".join(pages)


def test_forgotten_atoms_that_came_in_requests_leave_no_copy_in_the_server(tmp_path):
    path = tmp_path / "m.odb"
    db = connect_file(path, key=KEY, create=True, region_keys=True, options=opts())
    memory = db.memory()
    memory.create_encrypted_region("default", orvantadb.MockEmbedder(256))
    db.close()
    del memory
    gc.collect()
    # Texts and payloads: 20 remembered, 20 in a batch, 20 updates of two.
    count = 20 * 2 + 20 * 2 + 20 * 2
    forgotten = [marker() for _ in range(count)]
    kept = [marker() for _ in range(count)]
    never_sent = {marker().encode() for _ in range(20)}
    child = McpChild(path, "--region-mode", "encrypted", "--tool-rate-limit", 4294967295)
    try:
        child.initialize()
        client = Client(child)
        gone = stored_through_requests(client, forgotten, "gone")
        stored_through_requests(client, kept, "kept")
        fetched = client.call("mem_get", {"ids": gone})
        assert forgotten[0] in json.dumps(fetched)
        # The answer roads that render stored payloads again, escapes and
        # all: a recall whose query is an atom's text without its marker
        # (the atoms stored second of each pair tie with it), and fetch
        # pages over the whole region.
        recalled = client.call("mem_recall", {"query": text_with("", 1, False), "k": 10})
        assert forgotten[3] in json.dumps(recalled)
        paged = fetched_pages(client)
        assert all(t in paged for t in forgotten)
        forgot = client.call("mem_forget", {"ids": gone})
        assert forgot["erasedCount"] == len(gone)
        for n in range(60):
            client.call("mem_recall", {"query": "kept note %d" % n, "k": 3})
        # A frame still being read must be found: the search sees where
        # request bytes land.
        pending = marker()
        partial = b'{"jsonrpc":"2.0","id":0,"method":"ping","params":{"p":"%s' % pending.encode()
        since = child.bytes_read()
        child.send_raw(partial)
        child.wait_until_read(len(partial), since)
        found = tokens_in(child.proc.pid, TOKEN)
        assert pending.encode() in found
        assert never_sent.isdisjoint(found)
        assert {t.decode() for t in found} >= set(kept)
        assert {t.decode() for t in found}.isdisjoint(forgotten)
    finally:
        child.kill()
