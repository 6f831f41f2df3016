// The MCP server driven by the official MCP TypeScript SDK as a real client:
// the handshake it negotiates, the catalogue, the errors it maps to
// McpError, the tool rate limit, and a clean end when the client closes.
import { strict as assert } from "node:assert";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { EmptyResultSchema, McpError } from "@modelcontextprotocol/sdk/types.js";

import { sanitizerEnv } from "./sanitizer_env.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORVANTA_BUILD_DIR ?? resolve(here, "..", "..", "build");
const launcher = join(buildDir, "orvantadb-mcp");

// One server process over a fresh database, with what it wrote to standard
// error, every transport error the client saw, and how the process ended.
async function startServer(dir) {
  const db = join(dir, "mcp.odb");
  const transport = new StdioClientTransport({
    command: launcher,
    args: ["--db", db, "--embedder", "mock"],
    env: { ...sanitizerEnv(), ORVANTA_KEY: "node test key" },
    stderr: "pipe",
  });
  const stderr = [];
  transport.stderr.on("data", (chunk) => stderr.push(chunk));
  const errors = [];
  let negotiated;
  // The client hands the answered version to transports that want it.
  transport.setProtocolVersion = (version) => {
    negotiated = version;
  };
  const client = new Client({ name: "orvantadb-node-tests", version: "1.0.0" });
  client.onerror = (error) => errors.push(error);
  await client.connect(transport);
  const child = transport._process;
  const exited = new Promise((done) => child.once("exit", (code, signal) => done({ code, signal })));
  return {
    client, db, errors, exited,
    negotiated: () => negotiated,
    stderr: () => Buffer.concat(stderr).toString("utf8"),
  };
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("expected the request to fail");
}

describe("orvantadb-mcp with the MCP SDK client", () => {
  let dir;
  let server;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "orvantadb-mcp-"));
    server = await startServer(dir);
  });

  after(() => rmSync(dir, { recursive: true, force: true }));

  test("initialize negotiates the SDK's latest version and the server's identity", () => {
    assert.equal(server.negotiated(), "2025-11-25");
    assert.deepEqual(server.client.getServerVersion(), { name: "orvanta-mem", version: "2.7.0" });
    assert.deepEqual(server.client.getServerCapabilities(), { resources: {}, tools: {} });
  });

  test("ping and the catalogue", async () => {
    assert.deepEqual(await server.client.ping(), {});
    assert.deepEqual((await server.client.listTools()).tools.map((tool) => tool.name),
                     ["mem_recall", "mem_fetch", "mem_get", "mem_edges", "mem_profile", "mem_summarize",
                      "mem_verify", "mem_remember", "mem_remember_batch", "mem_update", "mem_link",
                      "mem_unlink", "mem_evolve", "mem_evict", "mem_forget"]);
    assert.deepEqual((await server.client.listResourceTemplates()).resourceTemplates.map((t) => t.uriTemplate),
                     ["memory://atom/{id}"]);
  });

  test("errors arrive as McpError with the server's code and message", async () => {
    const cases = [
      [server.client.readResource({ uri: "file:x" }), -32602, "no resource handles uri: file:x"],
      [server.client.callTool({ name: "nope" }), -32602, "unknown tool: nope"],
    ];
    for (const [request, code, message] of cases) {
      const error = await rejection(request);
      assert.ok(error instanceof McpError, String(error));
      assert.equal(error.code, code);
      assert.equal(error.message, `MCP error ${code}: ${message}`);
    }
  });

  test("tool calls beyond the burst are refused with a retry hint, pings never", async () => {
    let refusal;
    for (let n = 0; n < 60 && refusal === undefined; n++) {
      const error = await rejection(server.client.callTool({ name: "nope" }));
      assert.ok(error instanceof McpError);
      if (error.code === -31999) refusal = error;
      else assert.equal(error.code, -32602);
      assert.deepEqual(await server.client.ping(), {});
    }
    assert.ok(refusal, "no tool call was refused");
    assert.equal(refusal.message, "MCP error -31999: tool invocation rate limit exceeded");
    assert.equal(refusal.data.burst, 20);
    assert.equal(refusal.data.limitPerMinute, 120);
    assert.ok(refusal.data.retryAfterMs >= 1 && refusal.data.retryAfterMs <= 500, String(refusal.data.retryAfterMs));
  });

  test("closing the client ends the server cleanly", async () => {
    const started = Date.now();
    await server.client.close();
    const { code, signal } = await server.exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.ok(Date.now() - started < 2000, "the server outlived the SDK's grace period");
    assert.deepEqual(server.errors, []);
    const lines = server.stderr().split("\n");
    assert.deepEqual(lines.slice(2), [""]);
    assert.match(lines[0], /^orvantadb-mcp: WARNING mock embedder \(dim=256, metric=Cosine\)/);
    assert.equal(lines[1], `orvantadb-mcp: serving region 'default' (encrypted, embedder=mock) from ${server.db} (MCP stdio)`);
  });
});

// The client reads a frame and its newline into one buffer of 10 MiB. The
// method-not-found answer echoes the method, so its frame can be sized to
// the byte: the frame that with its newline fills the buffer is answered,
// the one that would overflow it and a larger one are the oversize error,
// and the connection carries on after each.
describe("responses at the frame limit with the SDK client", () => {
  const limit = 10485760;
  let dir;
  let server;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "orvantadb-mcp-frame-"));
    server = await startServer(dir);
  });

  after(async () => {
    await server.client.close();
    rmSync(dir, { recursive: true, force: true });
  });

  test("a frame whose newline reaches the limit is read, one byte more is refused", async () => {
    const c = server.client;
    const frameBytes = (method, id) =>
      `{"error":{"code":-32601,"message":"method not found: ${method}"},"id":${id},"jsonrpc":"2.0"}`.length;
    for (const [textBytes, code] of [[limit - 1, -32601], [limit, -32603], [limit + 1, -32603]]) {
      // The SDK numbers its requests; the next one takes this id.
      const id = c._requestMessageId;
      assert.equal(typeof id, "number");
      const method = "m".repeat(textBytes - frameBytes("", id));
      assert.equal(frameBytes(method, id), textBytes);
      const error = await rejection(c.request({ method }, EmptyResultSchema));
      assert.ok(error instanceof McpError, `${textBytes}: ${error}`);
      assert.equal(error.code, code, `${textBytes}: ${error.message.slice(0, 80)}`);
      if (code === -32603) {
        assert.equal(error.message, "MCP error -32603: response exceeds stdio frame limit");
        assert.deepEqual(error.data, { hint: "narrow the query or lower its limit", maxFrameBytes: limit });
      }
      assert.deepEqual(await c.ping(), {});
    }
    assert.deepEqual(server.errors, []);
  });
});
