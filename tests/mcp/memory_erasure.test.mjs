// Forgetting through the official SDK client: the erasure receipt on an
// encrypted and a plaintext region, immutable atoms kept, and the guard of
// the protected erasures (forget's force, evict's purge_region): the server
// opt-in first, then the exact region name.
import { strict as assert } from "node:assert";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { ok, refused, startServer } from "./memory_client.mjs";

async function remember(c, args) {
  return (await ok(c, "mem_remember", args)).structuredContent.id;
}

async function found(c, ids) {
  return (await ok(c, "mem_get", { ids })).structuredContent.results.map((r) => r.found);
}

for (const mode of ["encrypted", "plaintext"]) {
  describe(`mem_forget and mem_evict on a ${mode} region`, () => {
    let dir;
    before(() => { dir = mkdtempSync(join(tmpdir(), "orvantadb-mcp-erasure-")); });
    after(() => rmSync(dir, { recursive: true, force: true }));

    test("the receipt tells how the atoms were erased; immutable targets stay", async () => {
      const { client: c } = await startServer(join(dir, "plain.odb"), mode);
      const a = await remember(c, { text: "a" });
      const b = await remember(c, { text: "b" });
      const kept = await remember(c, { text: "kept", immutable: true });
      const receipt = (await ok(c, "mem_forget", { ids: [a, b, kept], confirm_region: "wrong" })).structuredContent;
      assert.deepEqual(receipt.immutableSkipped, [kept]);
      assert.equal(receipt.rowsDeleted, 2);
      if (mode === "encrypted") {
        assert.deepEqual([receipt.cryptographicErasure, receipt.algorithm, receipt.wrappedKeySize],
                         [true, "AES-256-KW(RFC3394)", 40]);
        assert.deepEqual(receipt.slotsErased.map((s) => s.atomId).sort(), [a, b]);
        for (const s of receipt.slotsErased) assert.ok(s.oldGen < s.newGen);
      } else {
        assert.deepEqual([receipt.cryptographicErasure, receipt.algorithm, receipt.wrappedKeySize,
                          receipt.slotsErased], [false, "", 0, []]);
      }
      assert.deepEqual(await found(c, [a, b, kept]), [false, false, true]);

      const table = [
        [{ ids: [7, 7], force: true }, "atom ids must not contain duplicates"],
        [{ ids: [kept], force: true, confirm_region: "default" },
         "force is disabled; restart with --allow-protected-memory-erasure"],
        [{ ids: [kept], force: null }, "invalid type: null, expected a boolean"],
      ];
      for (const [args, message] of table) assert.equal(await refused(c, "mem_forget", args), message);
      assert.equal(await refused(c, "mem_evict", { policy: "purge_region", confirm_region: "default" }),
                   "purge_region is disabled; restart with --allow-protected-memory-erasure");
      await c.close();
    });

    test("a cascade forgets the derived atoms; an immutable dependent refuses it", async () => {
      const { client: c } = await startServer(join(dir, "cascade.odb"), mode);
      const root = await remember(c, { text: "root" });
      const child = await remember(c, { text: "child", sources: [root] });
      const grandchild = await remember(c, { text: "grandchild", sources: [child] });
      const guarded = await remember(c, { text: "guarded" });
      const frozen = await remember(c, { text: "frozen", immutable: true, sources: [guarded] });
      const receipt = (await ok(c, "mem_forget", { ids: [root], cascade_dependents: true })).structuredContent;
      assert.equal(receipt.rowsDeleted, 3);
      assert.equal(receipt.cryptographicErasure, mode === "encrypted");
      assert.deepEqual(await found(c, [root, child, grandchild]), [false, false, false]);
      const refusal = await refused(c, "mem_forget", { ids: [guarded], cascade_dependents: true });
      assert.equal(refusal, `atom ${frozen} is not live and mutable in region 'default'`);
      assert.deepEqual(await found(c, [guarded, frozen]), [true, true]);
      await c.close();
    });

    test("evict removes what its policy selects", async () => {
      const { client: c } = await startServer(join(dir, "evict.odb"), mode);
      const past = Date.now() * 1000 - 86_400_000_000;
      const expired = await remember(c, { text: "gone", expires_at: past });
      const tagged = await remember(c, { text: "tagged", payload: { topic: "x", n: 1 } });
      const other = await remember(c, { text: "other", payload: { topic: "y" } });
      const evict = async (args) => (await ok(c, "mem_evict", args)).structuredContent;
      assert.deepEqual(await evict({ policy: "predicate_match", predicate: { topic: "z" } }), { removed: 0 });
      assert.deepEqual(await evict({ policy: "expired" }), { removed: 1 });
      assert.deepEqual(await evict({ policy: "predicate_match", predicate: { topic: "x" } }), { removed: 1 });
      assert.deepEqual(await found(c, [expired, tagged, other]), [false, false, true]);
      await c.close();
    });

    test("with the opt-in, only the exact region name unlocks a protected erasure", async () => {
      const { client: c } = await startServer(join(dir, "notes.odb"), mode,
                                              ["--region", "notes", "--allow-protected-memory-erasure"]);
      const kept = await remember(c, { text: "kept", immutable: true });
      const wrong = "confirm_region must exactly equal 'notes'";
      for (const confirm of [undefined, null, "Notes", "notes ", ""]) {
        const args = confirm === undefined ? { ids: [kept], force: true } : { ids: [kept], force: true, confirm_region: confirm };
        assert.equal(await refused(c, "mem_forget", args), wrong);
      }
      for (const confirm of ["Notes", "notes "])
        assert.equal(await refused(c, "mem_evict", { policy: "purge_region", confirm_region: confirm }), wrong);
      assert.equal(await refused(c, "mem_evict", { policy: "purge_region" }), "missing field `confirm_region`");
      const receipt = (await ok(c, "mem_forget", { ids: [kept], force: true, confirm_region: "notes" })).structuredContent;
      assert.deepEqual([receipt.rowsDeleted, receipt.immutableSkipped], [1, []]);
      assert.deepEqual(await found(c, [kept]), [false]);
      const frozen = await remember(c, { text: "frozen", immutable: true });
      const loose = await remember(c, { text: "loose" });
      assert.deepEqual((await ok(c, "mem_evict", { policy: "purge_region", confirm_region: "notes" })).structuredContent,
                       { removed: 2 });
      assert.deepEqual(await found(c, [frozen, loose]), [false, false]);
      await c.close();
    });
  });
}
