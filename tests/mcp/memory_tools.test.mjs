// The memory tools served to the official MCP SDK client, on an encrypted
// and a plaintext region: the catalogue the client lists, results the client
// checks against each tool's output schema, refusals as isError results, the
// tool read budget, and that nothing acknowledged is lost at shutdown.
import { strict as assert } from "node:assert";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORVANTA_BUILD_DIR ?? resolve(here, "..", "..", "build");
const launcher = join(buildDir, "orvantadb-mcp");

async function startServer(db, mode) {
  const transport = new StdioClientTransport({
    command: launcher,
    args: ["--db", db, "--embedder", "mock", "--region-mode", mode,
           "--tool-rate-limit", "4294967295"],
    env: { ORVANTA_KEY: "node memory tools key" },
    stderr: "pipe",
  });
  const client = new Client({ name: "orvantadb-memory-tests", version: "1.0.0" });
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
  // The output validators are cached by listTools.
  const tools = (await client.listTools()).tools;
  return { client, exited, tools };
}

// A successful call: the structured content, after checking that the text
// item holds the same JSON.
async function ok(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
  return result;
}

async function refused(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.structuredContent, undefined);
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}

const CATALOGUE = [
  ["mem_get", { readOnlyHint: true, idempotentHint: true, openWorldHint: false }],
  ["mem_remember", { readOnlyHint: false, destructiveHint: false, idempotentHint: false, openWorldHint: false }],
  ["mem_update", { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false }],
  ["mem_link", { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false }],
  ["mem_unlink", { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: false }],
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

    test("the catalogue lists the built tools in order with their hints and stamped schemas", () => {
      assert.deepEqual(server.tools.map((t) => [t.name, t.annotations]), CATALOGUE);
      for (const tool of server.tools) {
        assert.equal(tool.inputSchema.$schema, "https://json-schema.org/draft/2020-12/schema");
        assert.equal(tool.outputSchema.$schema, "https://json-schema.org/draft/2020-12/schema");
      }
      assert.match(server.tools[0].description, /^Fetch specific atoms by id without ranking/);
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

    // Last: the engine's fetch of any atom then reads past the oversized one.
    test("an atom above the tool read budget is stored but never returned", async () => {
      const c = server.client;
      const id = (await ok(c, "mem_remember", { text: "x".repeat(6 * 1024 * 1024) })).structuredContent.id;
      assert.match(await refused(c, "mem_get", { ids: [id] }),
                   /^memory read limit exceeded: item is \d+ bytes, per-item limit is 5242880 bytes, \d+ bytes remain$/);
      assert.deepEqual(await c.ping(), {});
      await c.close();
      assert.deepEqual(await server.exited, { code: 0, signal: null });
    });
  });
}
