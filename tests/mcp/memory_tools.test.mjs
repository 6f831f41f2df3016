// The memory tools served to the official MCP SDK client, on an encrypted
// and a plaintext region: the catalogue the client lists, results the client
// checks against each tool's output schema, refusals as isError results, the
// tool read budget, and that nothing acknowledged is lost at shutdown.
import { strict as assert } from "node:assert";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { ok, refused, startServer } from "./memory_client.mjs";

const READ = { readOnlyHint: true, idempotentHint: true, openWorldHint: false };
const OPEN = { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false };
const REPLACING = { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false };
const CATALOGUE = [
  ["mem_recall", OPEN], ["mem_fetch", READ], ["mem_get", READ], ["mem_edges", READ],
  ["mem_profile", OPEN], ["mem_summarize", READ], ["mem_verify", READ],
  ["mem_remember", OPEN], ["mem_remember_batch", OPEN],
  ["mem_update", REPLACING], ["mem_link", REPLACING], ["mem_unlink", REPLACING],
  ["mem_evolve", { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: false }],
  ["mem_evict", { readOnlyHint: false, destructiveHint: true, idempotentHint: false, openWorldHint: false }],
  ["mem_forget", REPLACING],
];

for (const mode of ["encrypted", "plaintext"]) {
  describe(`memory tools on a ${mode} region`, () => {
    let dir;
    let server;

    before(async () => {
      dir = mkdtempSync(join(tmpdir(), "orvantadb-mcp-mem-"));
      server = await startServer(join(dir, "mem.odb"), mode);
    });

    after(() => rmSync(dir, { recursive: true, force: true }));

    test("the catalogue lists the fifteen tools in order with their hints and stamped schemas", () => {
      assert.deepEqual(server.tools.map((t) => [t.name, t.annotations]), CATALOGUE);
      for (const tool of server.tools) {
        assert.equal(tool.inputSchema.$schema, "https://json-schema.org/draft/2020-12/schema");
        assert.equal(tool.outputSchema.$schema, "https://json-schema.org/draft/2020-12/schema");
      }
      const byName = Object.fromEntries(server.tools.map((t) => [t.name, t]));
      assert.match(byName.mem_get.description, /^Fetch specific atoms by id without ranking/);
      assert.equal(byName.mem_recall.description.length, 558);
      assert.equal(byName.mem_fetch.description.length, 269);
      const evict = byName.mem_evict.inputSchema;
      assert.deepEqual(evict.oneOf.map((v) => v.properties.policy.const),
                       ["stale", "lru", "expired", "low_importance", "purge_region", "predicate_match"]);
      assert.equal(evict.properties, undefined);
    });

    test("remember stores, keys make retries return the first atom", async () => {
      const c = server.client;
      const first = await ok(c, "mem_remember", { text: "alpha" });
      assert.equal(first.content[0].text, JSON.stringify(first.structuredContent));
      assert.deepEqual(Object.keys(first.structuredContent), ["id", "inserted", "status"]);
      const id = first.structuredContent.id;
      assert.deepEqual(first.structuredContent, { id, inserted: true, status: "stored" });
      assert.equal((await ok(c, "mem_remember", { text: "alpha" })).structuredContent.id, id + 1);

      const keyed = { text: "k", idempotency_key: "k", sources: [id + 1, id], evidence: { e: 1 } };
      const stored = (await ok(c, "mem_remember", keyed)).structuredContent;
      assert.equal(stored.inserted, true);
      const replay = (await ok(c, "mem_remember", { ...keyed, sources: [id, id + 1] })).structuredContent;
      assert.deepEqual(replay, { id: stored.id, inserted: false, status: "stored" });
      assert.equal(await refused(c, "mem_remember", { ...keyed, text: "changed" }),
                   `idempotency key is already bound to atom ${stored.id} with a different request`);
      const rows = (await ok(c, "mem_get", { ids: [stored.id + 1] })).structuredContent.results;
      assert.deepEqual(rows, [{ atom: null, found: false, requested_id: stored.id + 1 }]);
      const note = (await ok(c, "mem_remember", { ...keyed, kind: "note" })).structuredContent;
      assert.deepEqual(note, { id: stored.id + 1, inserted: true, status: "stored" });

      const refusals = [
        [{ text: "t", evidence: { e: 1 } }, "evidence requires at least one source atom"],
        [{ text: "t", sources: null }, "invalid type: null, expected a sequence"],
        [{ text: "t", sources: [4, 4], idempotency_key: " " }, "atom ids must not contain duplicates"],
        [{ text: "t", sources: [999999] }, `atom 999999 is not live in region 'default'`],
        [{ text: "t", confidence: 1.5 }, "confidence must be finite and between 0 and 1"],
        [{ text: "t", embedding: [1] }, "unknown field `embedding`"],
        [{ text: "t", created_at: "5" }, 'invalid type: string "5", expected a JSON number'],
      ];
      for (const [args, message] of refusals) assert.equal(await refused(c, "mem_remember", args), message);
    });

    test("a keyed batch stores new entries and replays bound keys, all or nothing", async () => {
      const c = server.client;
      const batch = (atoms) => ok(c, "mem_remember_batch", { atoms });
      const first = (await batch([{ text: "b1", idempotency_key: "b1" }])).structuredContent.results;
      assert.equal(first[0].inserted, true);
      const mixed = (await batch([{ text: "b2", idempotency_key: "b2" }, { text: "b1", idempotency_key: "b1" }]))
        .structuredContent.results;
      assert.deepEqual(mixed.map((r) => r.inserted), [true, false]);
      assert.equal(mixed[1].id, first[0].id);
      const again = (await batch([{ text: "b2", idempotency_key: "b2" }, { text: "b1", idempotency_key: "b1" }]))
        .structuredContent.results;
      assert.deepEqual(again, mixed.map((r) => ({ id: r.id, inserted: false })));
      const refusal = await refused(c, "mem_remember_batch", {
        atoms: [{ text: "b3", idempotency_key: "b3" }, { text: "changed", idempotency_key: "b1" }] });
      assert.match(refusal, /idempotency key is already bound/);
      const replay = (await batch([{ text: "b3", idempotency_key: "b3" }])).structuredContent.results;
      assert.equal(replay[0].inserted, true);

      const many = Array.from({ length: 1000 }, (_, n) => ({ text: `m${n}`, idempotency_key: `m${n}` }));
      const stored = (await batch(many)).structuredContent.results;
      assert.equal(stored.length, 1000);
      assert.ok(stored.every((r) => r.inserted));
    });

    test("evolve answers the atom's links and importance", async () => {
      const c = server.client;
      const id = (await ok(c, "mem_remember", { text: "evolving atom" })).structuredContent.id;
      await ok(c, "mem_remember", { text: "evolving neighbour" });
      const out = (await ok(c, "mem_evolve", { atom_id: id, max_distance: 2, neighbors: 100 })).structuredContent;
      assert.deepEqual(Object.keys(out).sort(), ["importance", "links_added"]);
      assert.ok(Number.isInteger(out.links_added) && out.links_added >= 0);
      assert.equal(typeof out.importance, "number");
      assert.ok(!(await c.callTool({ name: "mem_evolve", arguments: { atom_id: id, max_distance: 0, neighbors: 0 } })).isError);
    });

    test("get answers rows in request order with one link per found atom", async () => {
      const c = server.client;
      const id = (await ok(c, "mem_remember", { text: "gamma", importance: 1, confidence: 0.1 })).structuredContent.id;
      const result = await ok(c, "mem_get", { ids: [id + 100, id] });
      const [missing, found] = result.structuredContent.results;
      assert.deepEqual(missing, { atom: null, found: false, requested_id: id + 100 });
      assert.deepEqual(Object.keys(found.atom), ["confidence", "created_at", "distance", "expires_at",
        "graph_depth", "id", "immutable", "importance", "kind", "payload", "relevance", "text"]);
      assert.match(result.content[0].text, /"importance":1\.0,/);
      assert.match(result.content[0].text, /"confidence":0\.1,/);
      assert.deepEqual(result.content.slice(1), [{
        mimeType: "application/json", name: `atom ${id}`, type: "resource_link", uri: `memory://atom/${id}`,
      }]);
      assert.equal((await ok(c, "mem_get", { ids: [id + 100] })).content.length, 1);
      assert.equal(await refused(c, "mem_get", { ids: [9007199254740993] }), "expected an integer");
      assert.equal(await refused(c, "mem_get", { ids: [1], region: "x" }), "unknown field `region`, expected `ids`");
    });

    test("update and unlink over the engine", async () => {
      const c = server.client;
      const a = (await ok(c, "mem_remember", { text: "a", payload: { n: 1 } })).structuredContent.id;
      const b = (await ok(c, "mem_remember", { text: "b", sources: [a] })).structuredContent.id;
      assert.deepEqual((await ok(c, "mem_update", { id: a, payload: { n: 1 } })).structuredContent,
                       { changed: false, id: a });
      assert.deepEqual((await ok(c, "mem_update", { id: a, payload: null })).structuredContent,
                       { changed: true, id: a });
      assert.equal(await refused(c, "mem_update", { id: 0, payload: 1 }), "id must be a positive integer");
      assert.deepEqual((await ok(c, "mem_unlink", { src: b, dst: a, kind: "derived_from" })).structuredContent,
                       { removed: true });
      assert.deepEqual((await ok(c, "mem_unlink", { src: b, dst: a, kind: "derived_from" })).structuredContent,
                       { removed: false });
      assert.equal(await refused(c, "mem_unlink", { src: b, dst: a, kind: "Causes" }), "unknown edge kind 'Causes'");
    });

    test("link writes one edge per triple and refuses self-links and cycles", async () => {
      const c = server.client;
      const a = (await ok(c, "mem_remember", { text: "link a" })).structuredContent.id;
      const b = (await ok(c, "mem_remember", { text: "link b" })).structuredContent.id;
      const linked = await ok(c, "mem_link", { src: a, dst: b, kind: "causes", evidence: { doc: 1 } });
      assert.deepEqual(linked.structuredContent, { status: "linked" });
      await ok(c, "mem_link", { src: a, dst: b, kind: "causes", weight: -2.5 });
      await ok(c, "mem_link", { src: b, dst: a, kind: "depends_on" });
      const refusals = [
        [{ src: a, dst: a, kind: "causes" }, `link ${a}->${a} would create a cycle`],
        [{ src: a, dst: b, kind: "depends_on" }, `link ${a}->${b} would create a cycle`],
        [{ src: a, dst: 999999, kind: "refines" }, `atom 999999 is not live in region 'default'`],
        [{ src: 0, dst: b, kind: "Causes" }, "src and dst must be positive integers"],
        [{ src: a, dst: b, kind: "causes", weight: null }, "invalid type: null, expected f32"],
      ];
      for (const [args, message] of refusals) assert.equal(await refused(c, "mem_link", args), message);
      assert.deepEqual((await ok(c, "mem_unlink", { src: a, dst: b, kind: "causes" })).structuredContent,
                       { removed: true });
      assert.deepEqual((await ok(c, "mem_unlink", { src: a, dst: b, kind: "causes" })).structuredContent,
                       { removed: false });
    });

    // Read charges: kind "fact" 4, the text's bytes, a payload {"p": s} 34
    // and s's bytes; the per-item limit is 5 MiB. Evidence s takes 2 x s's
    // bytes + 6 of the 10 MiB frame less the newline and the 4096 bytes kept
    // for the rest of an edge answer between two short atoms (an edge from
    // the wide atom leaves evidence the little room that atom leaves, as a
    // profile returns it with that atom). Every write road refuses one byte more
    // before storing anything, with a message about the write, and the reads
    // that failed on such items before keep working; an atom of exactly the
    // limit reads back.
    test("writes refuse what no read could return, before anything is stored", async () => {
      const c = server.client;
      const limit = 5 * 1024 * 1024;
      const small = (await ok(c, "mem_remember", { text: "upd" })).structuredContent.id;
      const wide = (await ok(c, "mem_remember", { text: "w".repeat(limit - 2000), kind: "wide" })).structuredContent.id;
      const peer = (await ok(c, "mem_remember", { text: "peer" })).structuredContent.id;
      const otherPeer = (await ok(c, "mem_remember", { text: "other peer" })).structuredContent.id;
      const atomOver = (size) =>
        `atom not stored: its kind, text and payload come to ${size} bytes, above the ${limit} bytes one atom may hold`;
      const evidenceFits = 5240828;
      const evidenceOver = "edge evidence not stored: an edge answer carries it in 10481664 bytes, above " +
        "the 10481663 bytes a response frame leaves for it";
      const p = (bytes) => ({ p: "p".repeat(bytes) });
      const over = [
        ["mem_update", { id: small, payload: p(limit - 4 - 3 - 34 + 1) }, atomOver(limit + 1)],
        // A text 2,000 bytes short of the limit with a 3,000-byte payload.
        ["mem_update", { id: wide, payload: { p: "p".repeat(3000 - 34) } }, atomOver(limit + 1004)],
        ["mem_remember", { text: "t", payload: p(limit - 4 - 1 - 34 + 1) }, atomOver(limit + 1)],
        ["mem_remember_batch", { atoms: [{ text: "fine", idempotency_key: "fine" },
                                         { text: "t", payload: p(limit - 39 + 1), idempotency_key: "over" }] },
         atomOver(limit + 1)],
        ["mem_link", { src: peer, dst: small, kind: "causes", evidence: "e".repeat(evidenceFits + 1) }, evidenceOver],
        ["mem_link", { src: wide, dst: small, kind: "causes", evidence: "e".repeat(1000) },
         "edge evidence not stored: an edge answer carries it in 2006 bytes, above the 1633 bytes a response frame leaves for it"],
        ["mem_remember", { text: "derived", sources: [small], evidence: "e".repeat(evidenceFits + 1) }, evidenceOver],
      ];
      const before = (await ok(c, "mem_fetch", { kind: "fact" })).structuredContent;
      const summary = (await ok(c, "mem_summarize", {})).structuredContent;
      for (const [tool, args, message] of over) assert.equal(await refused(c, tool, args), message, tool);
      assert.deepEqual((await ok(c, "mem_fetch", { kind: "fact" })).structuredContent, before);
      assert.deepEqual((await ok(c, "mem_summarize", {})).structuredContent, summary);
      assert.deepEqual((await ok(c, "mem_edges", { src: wide })).structuredContent.edges, []);
      await ok(c, "mem_recall", { query: "upd", kinds: ["fact"] });
      await ok(c, "mem_get", { ids: [small] });

      const fitting = limit - 4 - 3 - 34;
      assert.deepEqual((await ok(c, "mem_update", { id: small, payload: p(fitting) })).structuredContent,
                       { changed: true, id: small });
      const read = await c.readResource({ uri: `memory://atom/${small}` });
      assert.equal(JSON.parse(read.contents[0].text).payload.p.length, fitting);
      await ok(c, "mem_link", { src: peer, dst: otherPeer, kind: "causes", evidence: "e".repeat(evidenceFits) });
      const [edge] = (await ok(c, "mem_edges", { src: peer })).structuredContent.edges;
      assert.equal(edge.evidence.length, evidenceFits);
      assert.deepEqual((await ok(c, "mem_unlink", { src: peer, dst: otherPeer, kind: "causes" })).structuredContent,
                       { removed: true });
      await ok(c, "mem_forget", { ids: [small, wide, peer, otherPeer] });
    });

    test("a payload JSONB cannot hold is refused on a plaintext region and sealed on an encrypted one", async () => {
      const c = server.client;
      const payload = { note: "a\u0000b" };
      if (mode === "plaintext") {
        assert.equal(await refused(c, "mem_remember", { text: "nul", payload }),
                     "payload cannot be represented as JSONB: unsupported Unicode escape sequence \\u0000");
      } else {
        const id = (await ok(c, "mem_remember", { text: "nul", payload })).structuredContent.id;
        const rows = (await ok(c, "mem_get", { ids: [id] })).structuredContent.results;
        assert.deepEqual(rows[0].atom.payload, payload);
      }
    });

    test("nothing acknowledged is lost when the client closes", async () => {
      const ids = [];
      for (let n = 0; n < 50; n++)
        ids.push((await ok(server.client, "mem_remember", { text: `atom ${n}` })).structuredContent.id);
      const started = Date.now();
      await server.client.close();
      assert.deepEqual(await server.exited, { code: 0, signal: null });
      assert.ok(Date.now() - started < 2000, "the server outlived the SDK's grace period");
      const again = await startServer(join(dir, "mem.odb"), mode);
      const rows = (await ok(again.client, "mem_get", { ids })).structuredContent.results;
      assert.deepEqual(rows.map((r) => [r.found, r.atom.text]), ids.map((_, n) => [true, `atom ${n}`]));
      server = again;
    });

    // Last: it closes the client.
    test("an atom above the tool read budget is refused before it is stored", async () => {
      const c = server.client;
      const summary = (await ok(c, "mem_summarize", {})).structuredContent;
      assert.match(await refused(c, "mem_remember", { text: "x".repeat(6 * 1024 * 1024) }),
                   /^atom not stored: its kind, text and payload come to \d+ bytes, above the 5242880 bytes one atom may hold$/);
      assert.deepEqual((await ok(c, "mem_summarize", {})).structuredContent, summary);
      assert.deepEqual(await c.ping(), {});
      await c.close();
      assert.deepEqual(await server.exited, { code: 0, signal: null });
    });
  });
}
