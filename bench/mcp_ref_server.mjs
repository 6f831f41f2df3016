// The reference for bench/mcp_stdio_bench.py: an MCP server over stdio
// written with the official MCP TypeScript SDK (McpServer and
// StdioServerTransport) and nothing else, so its ping rate is the SDK's own.
// Its one tool, mem_get, answers the JSON that orvantadb-mcp's mem_get gives
// for one small atom, so a tool call costs what the SDK's own path costs.
// It takes the SDK installed for the tests (npm ci --prefix tests/mcp).
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const require = createRequire(new URL("../tests/mcp/package.json", import.meta.url));

async function sdk(path) {
  const module = await import(pathToFileURL(require.resolve(`@modelcontextprotocol/sdk/${path}`)).href);
  return module.default ?? module;
}

const { McpServer } = await sdk("server/mcp.js");
const { StdioServerTransport } = await sdk("server/stdio.js");
const { CallToolRequestSchema } = await sdk("types.js");

const atom = {
  confidence: 1.0, created_at: 1765780000000000, distance: null, expires_at: null,
  graph_depth: null, id: 1, immutable: false, importance: 0.0, kind: "fact", payload: null,
  relevance: null, text: "a small atom",
};
const structuredContent = { results: [{ atom, found: true, requested_id: 1 }] };
const result = {
  content: [
    { type: "text", text: JSON.stringify(structuredContent) },
    { type: "resource_link", uri: "memory://atom/1", name: "atom 1", mimeType: "application/json" },
  ],
  structuredContent,
  isError: false,
};

const server = new McpServer({ name: "mcp-ref-server", version: "1.0.0" });
server.server.registerCapabilities({ tools: {} });
server.server.setRequestHandler(CallToolRequestSchema, async () => result);
await server.connect(new StdioServerTransport());
