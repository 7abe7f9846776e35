// Runs query texts on the embedded reference engine and prints one JSON line per text:
//   {"results": [{"ok": true, "value": …} | {"ok": false, "error": "…"}, …]} or {"failed": "…"}
// Input: one JSON object per line on standard input: {"text": "…"}. Every line runs against the
// same in-memory database, in order. Used by the differential tests and the benchmark.
import { createInterface } from "node:readline";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

// argv[2]: the folder that holds node_modules (tests/tools); argv[3]: the address (mem://).
const tools = process.argv[2];
const address = process.argv[3] ?? "mem://";
const load = (rel) => import(pathToFileURL(join(tools, "node_modules", rel)).href);
const { Surreal } = await load("surrealdb/dist/surrealdb.mjs");
const { createNodeEngines } = await load("@surrealdb/node/dist/surrealdb-node.mjs");
const db = new Surreal({ engines: createNodeEngines() });
await db.connect(address);
await db.use({ namespace: "test", database: "test" });

const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  if (!line.trim()) continue;
  const { text, vars } = JSON.parse(line);
  try {
    const responses = await db.query(text, vars ?? {}).json().responses();
    const results = responses.map((r) =>
      r.success ? { ok: true, value: r.result ?? null } : { ok: false, error: String(r.error?.message ?? r.error) });
    process.stdout.write(JSON.stringify({ results }) + "\n");
  } catch (e) {
    process.stdout.write(JSON.stringify({ failed: String(e?.message ?? e) }) + "\n");
  }
}
// The engine may keep the event loop alive after its last answer: leave once output is flushed.
process.stdout.write("", () => process.exit(0));
