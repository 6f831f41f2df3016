// Cancellation and shutdown with the official SDK client as the peer: a keyed
// batch aborted through the SDK's AbortController (which sends
// notifications/cancelled) is stored whole or not at all, and closing the
// client ends the server cleanly with every answered write kept.
import { strict as assert } from "node:assert";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { ok, startServer } from "./memory_client.mjs";

const PAD = "p".repeat(8 * 1024);

function batchOf(kind) {
  return Array.from({ length: 1000 }, (_, n) => ({
    text: `${kind} ${n} ${PAD}`, kind, idempotency_key: `${kind}-${n}`,
  }));
}

// Every atom of one kind, paged by id.
async function fetchKind(c, kind) {
  const ids = [];
  let after_id = null;
  do {
    const page = (await ok(c, "mem_fetch", { kind, limit: 250, after_id })).structuredContent;
    ids.push(...page.atoms.map((a) => a.id));
    after_id = page.next_after_id;
  } while (after_id !== null);
  return ids;
}

const settle = (ms) => new Promise((done) => setTimeout(done, ms));

for (const mode of ["encrypted", "plaintext"]) {
  describe(`cancellation and shutdown, ${mode} region`, () => {
    let dir;
    before(() => { dir = mkdtempSync(join(tmpdir(), "orvantadb-mcp-cancel-")); });
    after(() => rmSync(dir, { recursive: true, force: true }));

    test("an aborted batch of 1000 atoms is stored whole or not at all", async () => {
      const server = await startServer(join(dir, "batch.odb"), mode);
      const c = server.client;
      // A whole batch first, to time the abort into the middle of the next.
      const started = Date.now();
      assert.equal((await ok(c, "mem_remember_batch", { atoms: batchOf("whole") }))
        .structuredContent.results.length, 1000);
      const batchMillis = Date.now() - started;

      // Aborted at once (queued or just started), then further into the run.
      for (const [n, delay] of [0, batchMillis / 8, batchMillis / 4].entries()) {
        const kind = `aborted${n}`;
        const seen = server.errors.length;
        const controller = new AbortController();
        const outcome = c.callTool({ name: "mem_remember_batch", arguments: { atoms: batchOf(kind) } },
                                   undefined, { signal: controller.signal })
          .then(() => "answered", (error) => error);
        await settle(delay);
        controller.abort("the test gave up");
        const answer = await outcome;
        if (answer !== "answered") assert.equal(answer.code, -32001);
        // The worker runs one request at a time: the fetch follows the batch.
        const stored = await fetchKind(c, kind);
        assert.ok(stored.length === 0 || stored.length === 1000, `${stored.length} of 1000 atoms stored`);
        await settle(100);
        const strays = server.errors.slice(seen).filter((e) => /unknown message ID/.test(e.message));
        if (stored.length === 0) assert.deepEqual(strays, [], "a cancelled batch was answered");
      }
      assert.equal((await fetchKind(c, "whole")).length, 1000);
      await c.close();
      assert.deepEqual(await server.exited, { code: 0, signal: null });
    });

    test("closing the client keeps every answered write", async () => {
      const db = join(dir, "close.odb");
      const server = await startServer(db, mode);
      // Fewer calls than the request queue holds, so none is refused as busy.
      const calls = Array.from({ length: 12 }, (_, n) =>
        server.client.callTool({ name: "mem_remember", arguments: { text: `closing ${n} ${PAD}` } })
          .then((r) => (r.isError ? null : r.structuredContent.id), () => null));
      await calls[3];
      await server.client.close();
      assert.deepEqual(await server.exited, { code: 0, signal: null });
      const answered = (await Promise.all(calls)).filter((id) => id !== null);
      assert.ok(answered.length >= 4);

      const again = await startServer(db, mode);
      const rows = (await ok(again.client, "mem_get", { ids: answered })).structuredContent.results;
      assert.deepEqual(rows.filter((r) => !r.found).map((r) => r.requested_id), []);
      await again.client.close();
      assert.deepEqual(await again.exited, { code: 0, signal: null });
    });
  });
}
